"""Type information for tavik_core, the native core of the tavik agent framework.

Awaitable methods return futures of the caller's running event loop; their
work runs on the module's shared runtime. Every class is final.

Attribute getters return a new copy at every read: a list or dict read from an
attribute is typed as a read-only view (Sequence, Mapping), since changing it
would change only the copy. Assign the whole attribute to change it.
"""

import asyncio
from collections.abc import Awaitable, Callable, Mapping, Sequence
from os import PathLike
from typing import Any, Literal, Self, TypedDict, TypeVar, final

__all__ = [
    "InboundMessage",
    "OutboundMessage",
    "MessageBus",
    "ToolRegistry",
    "ReadFileTool",
    "WriteFileTool",
    "EditFileTool",
    "ListDirTool",
    "ExecTool",
    "WebSearchTool",
    "WebFetchTool",
    "Session",
    "SessionManager",
    "MemoryStore",
    "SkillsLoader",
    "ContextBuilder",
    "HeartbeatService",
    "CronService",
    "CronJob",
    "CronSchedule",
    "CronPayload",
    "CronJobState",
    "route_text",
    "get_context_length",
    "get_fallback_model",
    "get_tier_default_model",
    "get_model_cost",
    "get_tier_alternatives",
    "configure_providers",
    "reset_providers",
    "get_router_metrics",
    "reset_router_metrics",
    "get_router_metrics_count",
    "record_escalation",
]

_StrPath = str | PathLike[str]
_Messages = TypeVar("_Messages", bound=list[Any])
_ScheduleKind = Literal["at", "every", "cron"]
_Tier = Literal["SIMPLE", "MEDIUM", "COMPLEX", "REASONING"]

# --- Message records and bus ---------------------------------------------------

class _Message:
    """The fields both message records have; every one is read-write."""

    channel: str
    chat_id: str
    content: str
    @property
    def metadata(self) -> Mapping[str, Any]:
        """A new dict at every read (its values are the stored objects); assign a whole dict to change it."""
    @metadata.setter
    def metadata(self, value: dict[str, Any]) -> None: ...
    @property
    def media(self) -> Sequence[str]:
        """A new list at every read; assign a whole list to change it."""
    @media.setter
    def media(self, value: Sequence[str]) -> None: ...

@final
class InboundMessage(_Message):
    sender_id: str
    timestamp: float
    def __new__(
        cls,
        channel: str,
        sender_id: str,
        chat_id: str,
        content: str,
        timestamp: float | None = None,
        media: Sequence[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> Self: ...
    @property
    def session_key(self) -> str:
        """Unique key for session identification: "<channel>:<chat_id>"."""

@final
class OutboundMessage(_Message):
    reply_to: str | None
    def __new__(
        cls,
        channel: str,
        chat_id: str,
        content: str,
        reply_to: str | None = None,
        media: Sequence[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> Self: ...

@final
class MessageBus:
    """Two unbounded first-in first-out queues between chat channels and the agent."""

    def __new__(cls) -> Self: ...
    def publish_inbound(self, msg: InboundMessage) -> asyncio.Future[None]: ...
    def consume_inbound(self) -> asyncio.Future[InboundMessage]: ...
    def publish_outbound(self, msg: OutboundMessage) -> asyncio.Future[None]: ...
    def consume_outbound(self) -> asyncio.Future[OutboundMessage]: ...
    def stop(self) -> None: ...
    @property
    def inbound_size(self) -> int: ...
    @property
    def outbound_size(self) -> int: ...

# --- Agent tools ---------------------------------------------------------------

class _FunctionSchema(TypedDict):
    name: str
    description: str
    parameters: dict[str, Any]

class _ToolDefinition(TypedDict):
    type: Literal["function"]
    function: _FunctionSchema

class _Tool:
    """What every tool has: its function-calling definition and the parts of it."""

    def to_schema_py(self) -> _ToolDefinition: ...
    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def parameters(self) -> Mapping[str, Any]:
        """The JSON schema of the tool's arguments (a new dict at every read)."""

@final
class ReadFileTool(_Tool):
    def __new__(cls) -> Self: ...
    def execute(self, path: str) -> asyncio.Future[str]: ...

@final
class WriteFileTool(_Tool):
    def __new__(cls) -> Self: ...
    def execute(self, path: str, content: str) -> asyncio.Future[str]: ...

@final
class EditFileTool(_Tool):
    def __new__(cls) -> Self: ...
    def execute(self, path: str, old_text: str, new_text: str) -> asyncio.Future[str]: ...

@final
class ListDirTool(_Tool):
    def __new__(cls) -> Self: ...
    def execute(self, path: str) -> asyncio.Future[str]: ...

@final
class ExecTool(_Tool):
    def __new__(cls, timeout: int = 60, working_dir: str | None = None) -> Self: ...
    def execute(self, command: str, working_dir: str | None = None) -> asyncio.Future[str]: ...

@final
class WebSearchTool(_Tool):
    def __new__(cls, api_key: str | None = None, max_results: int = 5) -> Self: ...
    def execute(self, query: str, count: int | None = None) -> asyncio.Future[str]: ...

@final
class WebFetchTool(_Tool):
    def __new__(cls, max_chars: int = 50000) -> Self: ...
    def execute(
        self, url: str, extractMode: str = "markdown", maxChars: int | None = None
    ) -> asyncio.Future[str]:
        """Answers JSON text: the page with its final address and status, or "error" and "url"."""

_AnyTool = ReadFileTool | WriteFileTool | EditFileTool | ListDirTool | ExecTool | WebSearchTool | WebFetchTool

@final
class ToolRegistry:
    def __new__(cls) -> Self: ...
    def __len__(self) -> int: ...
    def __contains__(self, key: object, /) -> bool: ...
    def register(self, tool: _AnyTool) -> None:
        """Registers a file, listing or shell tool; the web tools are ignored."""
    def register_read_file(self, tool: ReadFileTool) -> None: ...
    def register_write_file(self, tool: WriteFileTool) -> None: ...
    def register_edit_file(self, tool: EditFileTool) -> None: ...
    def register_list_dir(self, tool: ListDirTool) -> None: ...
    def register_exec(self, tool: ExecTool) -> None: ...
    def unregister(self, name: str) -> None: ...
    def has(self, name: str) -> bool: ...
    def tool_names(self) -> list[str]: ...
    def get_definitions(self) -> list[_ToolDefinition]: ...
    def execute(self, name: str, params: dict[str, Any]) -> asyncio.Future[str]:
        """Every value is passed on as text: str as it is, int in decimal,
        bool as "true"/"false", anything else by its str()."""

# --- Sessions, memory, skills and prompt context -------------------------------

class _HistoryMessage(TypedDict):
    role: str
    content: str

class _SessionInfo(TypedDict):
    key: str
    created_at: str
    updated_at: str
    path: str

@final
class Session:
    def __new__(
        cls,
        key: str,
        messages: list[dict[str, Any]] | None = None,
        created_at: str | None = None,
        updated_at: str | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> Self: ...
    def add_message(self, role: str, content: str, **kwargs: Any) -> None: ...
    def get_history(self, max_messages: int = 50) -> list[_HistoryMessage]: ...
    def clear(self) -> None: ...
    @property
    def key(self) -> str: ...
    @property
    def messages(self) -> Sequence[Mapping[str, Any]]:
        """A new list of new dicts at every read: add messages with add_message()."""
    @property
    def metadata(self) -> Mapping[str, Any]:
        """A new dict at every read; assign a whole dict to change it."""
    @metadata.setter
    def metadata(self, value: dict[str, Any]) -> None: ...
    @property
    def created_at(self) -> str: ...
    @property
    def updated_at(self) -> str: ...

@final
class SessionManager:
    def __new__(cls, workspace: _StrPath) -> Self: ...
    def get_or_create(self, key: str) -> Session: ...
    def save(self, session: Session) -> None: ...
    def delete(self, key: str) -> bool: ...
    def list_sessions(self) -> list[_SessionInfo]: ...

class _SearchHit(TypedDict):
    path: str
    snippet: str
    score: float

@final
class MemoryStore:
    def __new__(cls, workspace: _StrPath) -> Self: ...
    @property
    def workspace(self) -> str: ...
    @property
    def memory_dir(self) -> str: ...
    @property
    def memory_file(self) -> str: ...
    def read_long_term(self) -> str: ...
    def write_long_term(self, content: str) -> None: ...
    def read_today(self) -> str: ...
    def append_today(self, content: str) -> None: ...
    def get_today_file(self) -> str: ...
    def get_recent_memories(self, days: int = 7) -> str: ...
    def get_memory_context(self) -> str: ...
    def list_memory_files(self) -> list[str]: ...
    def build_index(self) -> int:
        """Rewrites the index of the memory notes; answers the number of windows indexed."""
    def search(self, query: str, max_results: int = 5, min_score: float = 0.0) -> list[_SearchHit]: ...

class _SkillEntry(TypedDict):
    name: str
    path: str
    source: str

@final
class SkillsLoader:
    def __new__(cls, workspace: _StrPath, builtin_skills_dir: _StrPath | None = None) -> Self: ...
    def list_skills(self, filter_unavailable: bool = True) -> list[_SkillEntry]: ...
    def load_skill(self, name: str) -> str | None: ...
    def load_skills_for_context(self, skill_names: Sequence[str]) -> str: ...
    def build_skills_summary(self) -> str: ...
    def get_always_skills(self) -> list[str]: ...
    def get_skill_metadata(self, name: str) -> dict[str, str] | None: ...

@final
class ContextBuilder:
    def __new__(cls, workspace: _StrPath) -> Self: ...
    @property
    def workspace(self) -> str: ...
    def build_system_prompt(self, skill_names: Sequence[str] | None = None) -> str: ...
    def build_messages(
        self,
        history: list[Any],
        current_message: str,
        skill_names: Sequence[str] | None = None,
        media: Sequence[str] | None = None,
    ) -> list[dict[str, Any]]: ...
    def add_tool_result(self, messages: _Messages, tool_call_id: str, tool_name: str, result: str) -> _Messages:
        """Appends the tool message to `messages` and returns that same list."""
    def add_assistant_message(
        self, messages: _Messages, content: str | None, tool_calls: list[Any] | None = None
    ) -> _Messages:
        """Appends the assistant message to `messages` and returns that same list."""

# --- Scheduled services --------------------------------------------------------

@final
class HeartbeatService:
    def __new__(
        cls,
        workspace: _StrPath,
        on_heartbeat: Callable[[str], Awaitable[str]] | None = None,
        interval_s: int | None = None,
        enabled: bool = True,
    ) -> Self: ...
    def start(self) -> asyncio.Future[None]: ...
    def stop(self) -> None: ...
    def trigger_now(self) -> asyncio.Future[str | None]: ...
    def set_callback(self, callback: Callable[[str], Awaitable[str]] | None) -> None: ...
    @property
    def enabled(self) -> bool: ...
    @property
    def interval_s(self) -> int: ...
    @property
    def is_running(self) -> bool: ...
    @property
    def heartbeat_file(self) -> str: ...

class _CronStatus(TypedDict):
    enabled: bool
    jobs: int
    next_wake_at_ms: int | None

@final
class CronService:
    def __new__(cls, store_path: _StrPath, on_job: Callable[[CronJob], Awaitable[object]] | None = None) -> Self: ...
    def start(self) -> asyncio.Future[None]: ...
    def stop(self) -> None: ...
    def status(self) -> _CronStatus: ...
    def set_callback(self, callback: Callable[[CronJob], Awaitable[object]] | None) -> None: ...
    def add_job(
        self,
        name: str,
        schedule: CronSchedule,
        message: str,
        deliver: bool = False,
        channel: str | None = None,
        to: str | None = None,
        delete_after_run: bool = False,
    ) -> asyncio.Future[CronJob]: ...
    def remove_job(self, job_id: str) -> asyncio.Future[bool]: ...
    def enable_job(self, job_id: str, enabled: bool = True) -> asyncio.Future[CronJob | None]: ...
    def run_job(self, job_id: str, force: bool = False) -> asyncio.Future[bool]: ...
    def list_jobs(self, include_disabled: bool = False) -> asyncio.Future[list[CronJob]]: ...

@final
class CronJob:
    id: str
    name: str
    enabled: bool
    created_at_ms: int
    updated_at_ms: int
    delete_after_run: bool
    def __new__(
        cls,
        id: str,
        name: str,
        enabled: bool = True,
        schedule: CronSchedule | None = None,
        payload: CronPayload | None = None,
        state: CronJobState | None = None,
        created_at_ms: int = 0,
        updated_at_ms: int = 0,
        delete_after_run: bool = False,
    ) -> Self: ...
    @property
    def schedule(self) -> CronSchedule:
        """A new copy at every read."""
    @property
    def payload(self) -> CronPayload:
        """A new copy at every read."""
    @property
    def state(self) -> CronJobState:
        """A new copy at every read."""

@final
class CronSchedule:
    """When a job runs. A schedule that can never fire (a kind other than these
    three, a cron expression of five fields, an "at" time in the past) is
    stored and never runs: its job's state.next_run_at_ms stays None."""

    at_ms: int | None
    every_ms: int | None
    expr: str | None
    tz: str | None
    def __new__(
        cls,
        kind: _ScheduleKind,
        at_ms: int | None = None,
        every_ms: int | None = None,
        expr: str | None = None,
        tz: str | None = None,
    ) -> Self: ...
    @property
    def kind(self) -> str:
        """The kind as stored (a job store may hold any text)."""
    @kind.setter
    def kind(self, value: _ScheduleKind) -> None: ...

@final
class CronPayload:
    kind: str
    message: str
    deliver: bool
    channel: str | None
    to: str | None
    def __new__(
        cls,
        kind: str = "agent_turn",
        message: str = "",
        deliver: bool = False,
        channel: str | None = None,
        to: str | None = None,
    ) -> Self: ...

@final
class CronJobState:
    next_run_at_ms: int | None
    last_run_at_ms: int | None
    last_status: str | None
    last_error: str | None
    def __new__(
        cls,
        next_run_at_ms: int | None = None,
        last_run_at_ms: int | None = None,
        last_status: str | None = None,
        last_error: str | None = None,
    ) -> Self: ...

# --- Model router --------------------------------------------------------------

class _RouteScores(TypedDict):
    code: float
    creative: float
    format: float
    imperative: float
    multistep: float
    negation: float
    question: float
    reasoning: float
    technical: float
    token_count: float

class _RouteAnswer(TypedDict):
    """What json.loads(route_text(...)) gives."""

    confidence: float
    cost_estimate: float | None  # None where the catalog's price is not a finite number
    explain: str
    model: str
    scores: _RouteScores
    tier: _Tier

def route_text(prompt: str, _max_tokens: int) -> str:
    """JSON text of a _RouteAnswer: tier, model, confidence, cost estimate, scores and explanation.

    The first call in a process of this function, get_model_cost,
    get_context_length, get_fallback_model or get_tier_alternatives fetches
    the model catalog on the calling thread, holding the interpreter lock for
    up to 6 s for the reply head and 6 s more for its body."""

def get_context_length(model: str) -> int: ...
def get_fallback_model(current_tier: _Tier) -> str: ...
def get_tier_default_model(tier: _Tier) -> str: ...
def get_model_cost(model: str) -> float: ...
def get_tier_alternatives(tier: _Tier) -> str: ...
def configure_providers(providers: Sequence[str]) -> None: ...
def reset_providers() -> None: ...
def get_router_metrics() -> str: ...
def reset_router_metrics() -> None: ...
def get_router_metrics_count() -> int: ...
def record_escalation() -> None: ...
