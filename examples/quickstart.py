"""A first tour of tavik_core: run it with `make demo`."""
import asyncio
import json
import os
import pathlib
import tempfile

import tavik_core
from tavik_core import InboundMessage, OutboundMessage, SessionManager, SkillsLoader

print(f"tavik_core exports {len(tavik_core.__all__)} names")

# --- Messages: what chat channels hand to the agent, and what it answers
msg = InboundMessage("telegram", "user-42", "chat-7", "Hello agent!\nCan you help?",
                     media=["photo.jpg"], metadata={"lang": "en"})
print(msg)                      # quoted, escaped fields
print("session key:", msg.session_key)
reply = OutboundMessage(msg.channel, msg.chat_id, "Sure, what do you need?", reply_to="m-1")
print(reply, "in reply to", reply.reply_to)

# --- Message bus: a channel task publishes, an agent task consumes and answers
async def bus_demo() -> None:
    bus = tavik_core.MessageBus()

    async def channel() -> None:
        for text in ["hi", "what can you do?", "bye"]:
            await bus.publish_inbound(InboundMessage("cli", "user-1", "chat-1", text))
        for _ in range(3):
            out = await bus.consume_outbound()
            print("channel got:", out.content)

    async def agent() -> None:
        for _ in range(3):
            m = await bus.consume_inbound()
            await bus.publish_outbound(OutboundMessage(m.channel, m.chat_id, f"echo: {m.content}"))

    await asyncio.gather(channel(), agent())
    print(bus)


asyncio.run(bus_demo())

# --- Agent tools: definitions for the model, then files, a folder and a command
async def tools_demo(folder: str) -> None:
    tools = tavik_core.ToolRegistry()
    for tool in (tavik_core.ReadFileTool(), tavik_core.WriteFileTool(), tavik_core.EditFileTool(),
                 tavik_core.ListDirTool(), tavik_core.ExecTool(timeout=10, working_dir=folder)):
        tools.register(tool)
    print(tools, "definitions:")
    for d in sorted(tools.get_definitions(), key=lambda d: d["function"]["name"]):
        print(" ", json.dumps(d["function"], sort_keys=True)[:100], "...")
    notes = os.path.join(folder, "notes", "todo.md")
    # the model's arguments arrive as a dict; every value is passed on as text
    print(await tools.execute("write_file", {"path": notes, "content": "- buy milk\n- call Bob\n"}))
    print(await tools.execute("edit_file", {"path": notes, "old_text": "call Bob", "new_text": "call Alice"}))
    print(await tools.execute("read_file", {"path": notes}), end="")
    print(await tools.execute("list_dir", {"path": folder}))
    print(await tools.execute("exec", {"command": "wc -l notes/todo.md; ls missing"}))
    print(await tools.execute("web_search", {"query": "x"}))   # not a registrable tool


with tempfile.TemporaryDirectory() as tmp:
    asyncio.run(tools_demo(tmp))

# --- Sessions and skills, inside a throw-away home folder
with tempfile.TemporaryDirectory() as tmp:
    old_home, os.environ["HOME"] = os.environ.get("HOME"), tmp   # keep the demo out of your real home
    try:
        # conversations are JSONL files under HOME/.tavik/sessions
        sessions = SessionManager(tmp)
        convo = sessions.get_or_create("telegram:chat-7")
        convo.add_message("user", "Hello agent!")
        convo.add_message("assistant", "Hi! How can I help?", model="demo")
        sessions.save(convo)
        again = SessionManager(tmp).get_or_create("telegram:chat-7")   # a new manager reads the file
        print("reloaded:", again.get_history())
        print("stored sessions:", [(s["key"], s["updated_at"]) for s in sessions.list_sessions()])

        # skills are SKILL.md files with front matter, filtered by their requirements
        skill_dir = pathlib.Path(tmp, "workspace", "skills", "weather")
        skill_dir.mkdir(parents=True)
        (skill_dir / "SKILL.md").write_text(
            '---\ndescription: Look up the weather\nmetadata: {"tavik": {"requires.bins": "sh"}}\n---\n'
            "Run `curl wttr.in` to get the forecast.\n")
        skills = SkillsLoader(pathlib.Path(tmp, "workspace"))
        print("skills:", [s["name"] for s in skills.list_skills()])
        print(skills.build_skills_summary())
    finally:
        if old_home is None:
            del os.environ["HOME"]
        else:
            os.environ["HOME"] = old_home

# --- Memory: day and long-term notes, indexed and searched by similarity
# (no API key in the environment here, so the vectors are local SHA-256 ones: no network)
with tempfile.TemporaryDirectory() as tmp:
    saved = {k: os.environ.pop(k) for k in ("OPENAI_API_KEY", "OPENROUTER_API_KEY") if k in os.environ}
    try:
        memory = tavik_core.MemoryStore(tmp)
        memory.write_long_term("The user prefers short answers.")
        memory.append_today("Booked the train to Lyon for Friday.")
        memory.append_today("Bob's birthday is next week.")
        print(memory.get_memory_context())
        print("day files:", [os.path.basename(p) for p in memory.list_memory_files()])
        print("indexed windows:", memory.build_index())
        for hit in memory.search("The user prefers short answers.", max_results=2):
            print(f"  {hit['score']:.3f} {hit['path']}: {hit['snippet'][:40]!r}")
    finally:
        os.environ.update(saved)

# --- Prompt context: the system prompt and the message list for one model call of a session
with tempfile.TemporaryDirectory() as tmp:
    workspace = pathlib.Path(tmp, "workspace")
    workspace.mkdir()
    (workspace / "SOUL.md").write_text("Be brief and friendly.")             # bootstrap files go into the prompt
    tavik_core.MemoryStore(workspace).write_long_term("The user prefers short answers.")
    pathlib.Path(tmp, "cat.png").write_bytes(b"\x89PNG\r\n\x1a\n")          # a (tiny) picture the user sent
    convo = tavik_core.Session("cli:chat-1")
    convo.add_message("user", "Hello agent!")
    convo.add_message("assistant", "Hi! How can I help?")
    history = convo.get_history()
    context = tavik_core.ContextBuilder(workspace)
    messages = context.build_messages(history, "What is in this picture?", media=[os.path.join(tmp, "cat.png")])
    print("prompt parts:", [part.split("\n")[0] for part in messages[0]["content"].split("\n\n---\n\n")])
    print("history kept as the same objects:", all(a is b for a, b in zip(messages[1:3], history)))
    print("user content:", [part["type"] for part in messages[-1]["content"]],
          messages[-1]["content"][0]["image_url"]["url"][:40] + "...")
    # the model answers with a tool call; its result goes back in the same list
    context.add_assistant_message(messages, None, [{"id": "call-1", "type": "function",
                                                    "function": {"name": "read_file", "arguments": "{}"}}])
    context.add_tool_result(messages, "call-1", "read_file", "a cat")
    print("roles:", [m["role"] for m in messages])

# --- Web fetch: a page from a small local server, read back as Markdown
import http.server
import threading


class DemoPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        body = (b"<html><head><title>Release notes</title></head><body>"
                b"<h1>Version 2</h1><p>What changed:</p><ul><li>Faster <b>search</b></li>"
                b"<li>See <a href='/docs/intro'>the docs</a> &amp; more</li></ul></body></html>")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:
        pass


web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), DemoPage)
threading.Thread(target=web.serve_forever, daemon=True).start()
os.environ["no_proxy"] = "127.0.0.1"   # a local page needs no proxy


async def fetch_demo() -> str:
    return await tavik_core.WebFetchTool().execute(f"http://127.0.0.1:{web.server_port}/notes")


fetched = json.loads(asyncio.run(fetch_demo()))
print(f"fetched {fetched['finalUrl']} (status {fetched['status']}, {fetched['extractor']}):")
print(fetched["text"])
web.shutdown()

# --- Scheduled services: a cron job run through a Python callback, and a heartbeat
async def scheduled_demo(folder: str) -> None:
    async def on_job(job: tavik_core.CronJob) -> None:   # called with a copy of the job; awaited on this loop
        print(f"job {job.name!r} asks: {job.payload.message}")

    cron = tavik_core.CronService(os.path.join(folder, "cron", "jobs.json"), on_job)
    job = await cron.add_job("Morning digest", tavik_core.CronSchedule("cron", expr="0 0 8 * * ?"),
                             "Summarise the inbox")
    await cron.run_job(job.id)      # run it once now, without waiting for 08:00 UTC
    print("after the run:", (await cron.list_jobs())[0].state.last_status, cron.status())

    beat = asyncio.Event()

    async def on_heartbeat(prompt: str) -> str:
        beat.set()
        return "HEARTBEAT_OK"       # what the agent answers when nothing needs doing

    pathlib.Path(folder, "HEARTBEAT.md").write_text("# Tasks\n- [ ] water the plants\n")
    heartbeat = tavik_core.HeartbeatService(folder, on_heartbeat, interval_s=0)
    print("heartbeat answer:", await heartbeat.trigger_now())
    beat.clear()
    beats = heartbeat.start()       # the loop; its "[heartbeat] ..." lines go to standard error
    await beat.wait()
    heartbeat.stop()                # the loop ends at its next look at the flag
    await beats


with tempfile.TemporaryDirectory() as tmp:
    asyncio.run(scheduled_demo(tmp))

# --- Model router: score a prompt, pick a tier and a model
# (the first call fetches model prices once from openrouter.ai; offline, built-in prices apply)
for prompt in ["What time is it?",
               "First write a function that parses the JSON, then test it",
               "Prove this theorem formally, step by step"]:
    d = json.loads(tavik_core.route_text(prompt, 0))
    print(f"{d['tier']:<9} {d['model']:<28} {d['explain']}  <- {prompt}")
print("fallback from MEDIUM:", tavik_core.get_fallback_model("MEDIUM"))
print("metrics:", tavik_core.get_router_metrics())
