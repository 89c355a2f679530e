"""An agent loop over every part of tavik_core: run it with `make demo`.

A channel task publishes chat messages on the bus. The agent task answers each
one inside its chat's session: ContextBuilder makes the system prompt and the
message list (bootstrap files, memory and skills from a workspace this script
creates), the router picks a model, and a stand-in model function (no network)
calls the file, folder and shell tools through the ToolRegistry. The session is
saved and the reply published; a sender task delivers it. A cron job and the
heartbeat each wake the agent once through Python callbacks, then everything
stops.
"""
import asyncio
import json
import os
import pathlib
import tempfile
from typing import Any

import tavik_core
from tavik_core import (ContextBuilder, CronJob, CronSchedule, CronService, ExecTool, HeartbeatService,
                        InboundMessage, ListDirTool, MemoryStore, MessageBus, OutboundMessage, ReadFileTool,
                        SessionManager, ToolRegistry)

Message = dict[str, Any]

# Tools the agent's Python side keeps for itself, beside the registry's.
PYTHON_TOOLS: list[Message] = [{
    "type": "function",
    "function": {"name": "remember", "description": "Write a note into today's memory.",
                 "parameters": {"type": "object", "properties": {"note": {"type": "string"}},
                                "required": ["note"]}},
}]


def prompt_sections(system_prompt: str, heading: str) -> list[str]:
    """The lines of one "# heading" part of the system prompt."""
    for part in system_prompt.split("\n\n---\n\n"):
        if part.startswith(f"# {heading}\n"):
            return [line for line in part.splitlines()[1:] if line and not line.startswith("#")]
    return []


class StandInModel:
    """Answers the way a chat-completion API would, without a network: a
    request that needs a tool gets one tool call, and the tool's result gets a
    short answer."""

    def __init__(self, workspace: str) -> None:
        self.workspace = workspace

    def complete(self, model: str, messages: list[Message], tools: list[Message]) -> Message:
        last = messages[-1]
        if last["role"] == "tool":
            lines = last["content"].strip().splitlines() or ["(nothing)"]
            if last["name"] == "read_file" and "HEARTBEAT.md" in str(messages[-2]["tool_calls"]):
                tasks = [ln[6:] for ln in last["content"].splitlines() if ln.startswith("- [ ] ")]
                return {"role": "assistant", "content": f"Done: {tasks[0]}" if tasks else "HEARTBEAT_OK"}
            return {"role": "assistant", "content": f"{last['name']} answered: {' | '.join(lines[:6])}"}
        text: str = last["content"]
        system_prompt: str = messages[0]["content"]
        call = self.pick_tool(text)
        if call is None:
            if text.startswith("what do you remember"):
                notes = prompt_sections(system_prompt, "Memory")
                return {"role": "assistant", "content": "I remember: " + " / ".join(notes)}
            sections = [ln[2:] for ln in system_prompt.splitlines() if ln.startswith("# ")][1:]
            bootstrap = [ln[3:] for ln in system_prompt.splitlines() if ln.startswith("## ") and ln.endswith(".md")]
            return {"role": "assistant",
                    "content": f"Hello from {model}! My prompt has {', '.join(sections)} and {', '.join(bootstrap)}."}
        name, args = call
        assert name in {t["function"]["name"] for t in tools}, name
        return {"role": "assistant", "content": None, "tool_calls": [
            {"id": f"call_{len(messages)}", "type": "function",
             "function": {"name": name, "arguments": json.dumps(args)}}]}

    def pick_tool(self, text: str) -> tuple[str, dict[str, str]] | None:
        if "HEARTBEAT.md" in text:
            return "read_file", {"path": os.path.join(self.workspace, "HEARTBEAT.md")}
        if text.startswith("list "):
            return "list_dir", {"path": self.workspace}
        if text.startswith("read "):
            return "read_file", {"path": os.path.join(self.workspace, text[5:])}
        if text.startswith("run "):
            return "exec", {"command": text[4:]}
        if text.startswith("remember "):
            return "remember", {"note": text[9:]}
        return None


class Agent:
    def __init__(self, workspace: str, bus: MessageBus) -> None:
        self.bus = bus
        self.sessions = SessionManager(workspace)
        self.context = ContextBuilder(workspace)
        self.memory = MemoryStore(workspace)
        self.tools = ToolRegistry()
        for tool in (ReadFileTool(), ListDirTool(), ExecTool(timeout=10, working_dir=workspace)):
            self.tools.register(tool)
        self.model = StandInModel(workspace)

    async def run(self) -> None:
        """Answers inbound messages until the control message "/stop"."""
        while True:
            msg = await self.bus.consume_inbound()
            if msg.channel == "system" and msg.content == "/stop":
                await self.bus.publish_outbound(OutboundMessage("system", msg.chat_id, "/stop"))
                return
            reply = await self.turn(msg.session_key, msg.content)
            await self.bus.publish_outbound(OutboundMessage(msg.channel, msg.chat_id, reply))

    async def turn(self, session_key: str, text: str) -> str:
        session = self.sessions.get_or_create(session_key)
        route = json.loads(tavik_core.route_text(text, 0))
        print(f"agent: {session_key} <- {text.splitlines()[0]!r} ({route['tier']}: {route['model']})")
        messages = self.context.build_messages(session.get_history(), text)
        definitions: list[Message] = [dict(d) for d in self.tools.get_definitions()] + PYTHON_TOOLS
        answer = self.model.complete(route["model"], messages, definitions)
        for _ in range(3):   # a few tool rounds at most
            calls = answer.get("tool_calls")
            if not calls:
                break
            self.context.add_assistant_message(messages, answer["content"], calls)
            for call in calls:
                name = call["function"]["name"]
                result = await self.call_tool(name, json.loads(call["function"]["arguments"]))
                self.context.add_tool_result(messages, call["id"], name, result)
            answer = self.model.complete(route["model"], messages, definitions)
        reply = str(answer["content"] or "")
        session.add_message("user", text)
        session.add_message("assistant", reply, model=route["model"], tier=route["tier"])
        self.sessions.save(session)
        return reply

    async def call_tool(self, name: str, args: dict[str, str]) -> str:
        if name == "remember":
            self.memory.append_today(args["note"])
            return "Noted."
        return await self.tools.execute(name, args)


def make_workspace(root: pathlib.Path) -> str:
    workspace = root / "workspace"
    (workspace / "skills" / "tidy").mkdir(parents=True)
    (workspace / "AGENTS.md").write_text("Prefer tools over guesses.\n")
    (workspace / "notes.txt").write_text("Groceries: milk, bread\n")
    (workspace / "HEARTBEAT.md").write_text("# Heartbeat tasks\n\n- [ ] Water the plants\n")
    (workspace / "skills" / "tidy" / "SKILL.md").write_text(
        "---\nname: tidy\ndescription: Keep the workspace tidy\nalways: true\n---\n"
        "After changing files, list the folder to check it.\n")
    MemoryStore(str(workspace)).write_long_term("The user's name is Alice.")
    return str(workspace)


async def channel(bus: MessageBus) -> None:
    """A chat channel: two users write to the agent."""
    for sender, text in [("alice", "hello!"), ("alice", "list my workspace"), ("bob", "read notes.txt"),
                         ("bob", "run echo 2+3=$((2+3))"), ("alice", "remember I like green tea"),
                         ("alice", "what do you remember?")]:
        await bus.publish_inbound(InboundMessage("cli", sender, sender, text))


async def sender(bus: MessageBus) -> None:
    """Delivers the agent's replies until the control message comes back."""
    while True:
        out = await bus.consume_outbound()
        if out.channel == "system":
            return
        print(f"-> {out.channel}/{out.chat_id}: {out.content}")


async def main(workspace: str) -> None:
    bus = MessageBus()
    agent = Agent(workspace, bus)
    cron = CronService(os.path.expanduser("~/.tavik/cron/jobs.json"))
    heartbeat = HeartbeatService(workspace, interval_s=1)

    async def on_job(job: CronJob) -> None:
        # The job's payload says what to ask and where the answer goes.
        chat = job.payload.to or job.id
        await bus.publish_inbound(InboundMessage(job.payload.channel or "cron", "cron", chat, job.payload.message))
        cron.stop()   # once is enough for a demo

    async def on_heartbeat(prompt: str) -> str:
        answer = await agent.turn("heartbeat:main", prompt)
        print(f"heartbeat answer: {answer}")
        heartbeat.stop()
        return answer

    cron.set_callback(on_job)
    heartbeat.set_callback(on_heartbeat)
    job = await cron.add_job("backup", CronSchedule("every", every_ms=1000), "run echo backup done",
                             deliver=True, channel="cli", to="bob")
    print(f"cron job {job.name!r} added, next run in about 1 s")

    agent_task = asyncio.create_task(agent.run())
    sender_task = asyncio.create_task(sender(bus))
    services = asyncio.gather(cron.start(), heartbeat.start())
    await channel(bus)
    await asyncio.wait_for(services, timeout=30)   # each wakes once; its callback stops it
    await bus.publish_inbound(InboundMessage("system", "main", "control", "/stop"))
    await asyncio.wait_for(asyncio.gather(agent_task, sender_task), timeout=30)
    bus.stop()

    print("sessions:", ", ".join(f"{s['key']} ({len(agent.sessions.get_or_create(s['key']).messages)} messages)"
                                 for s in sorted(agent.sessions.list_sessions(), key=lambda s: s["key"])))
    for j in await cron.list_jobs(include_disabled=True):
        print(f"cron job {j.name!r}: last run {j.state.last_status}, enabled {j.enabled}")
    windows = agent.memory.build_index()
    hits = agent.memory.search("green tea", max_results=1, min_score=-1.0)   # the best window, however weak
    print(f"memory: {len(agent.memory.list_memory_files())} day file(s), {windows} window(s) indexed, "
          f"search found {len(hits)} hit(s)")
    print(f"router: {tavik_core.get_router_metrics_count()} routed prompts")
    print(f"services stopped: cron {cron}, heartbeat running={heartbeat.is_running}")


if __name__ == "__main__":
    # Offline: memory uses its local embedding when no API key is set, and the
    # router's one model-catalog request fails at once (built-in prices apply).
    for key in ("OPENAI_API_KEY", "OPENROUTER_API_KEY"):
        os.environ.pop(key, None)
    os.environ["HTTPS_PROXY"] = os.environ["https_proxy"] = "http://127.0.0.1:9"
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["HOME"] = tmp   # sessions go to HOME/.tavik/sessions: keep them out of your real home
        asyncio.run(main(make_workspace(pathlib.Path(tmp))))
