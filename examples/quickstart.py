"""A first tour of tavik_core: run it with `make demo`."""
import tavik_core
from tavik_core import InboundMessage, OutboundMessage

print(f"tavik_core exports {len(tavik_core.__all__)} names")

# --- Messages: what chat channels hand to the agent, and what it answers
msg = InboundMessage("telegram", "user-42", "chat-7", "Hello agent!\nCan you help?",
                     media=["photo.jpg"], metadata={"lang": "en"})
print(msg)                      # quoted, escaped fields
print("session key:", msg.session_key)
reply = OutboundMessage(msg.channel, msg.chat_id, "Sure, what do you need?", reply_to="m-1")
print(reply, "in reply to", reply.reply_to)
