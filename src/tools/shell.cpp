/*
 * Runs shell-tool calls in two phases: start_exec spawns the child at once and wraps it, or an
 * early error answer, in an ExecStart, and run_started_exec later drains both pipes and builds the
 * answer. Each StreamText decodes its stream incrementally and keeps only the first kKeep bytes,
 * the full length and whether any text is not White_Space. assemble_exec_answer joins stdout, a
 * labelled stderr and a non-zero exit code, then cuts the result at kExecOutputLimit and reports
 * how many bytes were dropped.
 */
#include "tools/shell.hpp"

#include <chrono>
#include <utility>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"

namespace tavik::tools {

namespace {

// Bytes of each stream's text kept: the limit, plus enough to see where the
// character that straddles it ends.
constexpr std::size_t kKeep = kExecOutputLimit + 4;

constexpr std::string_view kStderrHead = "STDERR:\n";

struct RunOutcome {
    int failure = 0;  // errno of a failed read or wait
    int exit_code = 0;
};

// Both pipes to their end and the child's exit; nothing when the deadline
// passed first.
asio::awaitable<std::optional<RunOutcome>> run_child(platform::AsyncChild& child, StreamText& out, StreamText& err) {
    using Stream = platform::AsyncChild::Stream;
    // Each chunk goes to the StreamText of its own pipe; an empty result means the deadline
    // passed.
    auto ended =
        co_await child.run([&](Stream which, std::string_view bytes) { (which == Stream::out ? out : err).feed(bytes); });
    if (!ended) co_return std::nullopt;
    out.finish();
    err.finish();
    const auto [failure, exit_code] = *ended;
    // After a failed read or wait, the exit code means nothing and is reported as 0.
    co_return RunOutcome{failure, failure == 0 ? exit_code : 0};
}

std::string executing_error(int e) { return "Error executing command: " + platform::os_error_text(e); }

std::string working_folder(const ExecSettings& settings, const ToolParams& params) {
    // The call's working_dir comes first, then the tool's setting, then the process's current
    // folder, and "." when that cannot be read.
    if (auto it = params.find("working_dir"); it != params.end()) return expand_home_path(it->second);
    if (settings.working_dir) return expand_home_path(*settings.working_dir);
    return platform::current_dir().value_or(".");
}

}  // namespace

ParametersSchema exec_parameters() {
    return object_schema({{"command", string_property_schema("The shell command to execute")},
                          {"working_dir", string_property_schema("Optional working directory for the command")}},
                         {"command"});
}

const ToolSpec kExecSpec{"exec", "Execute a shell command and return its output. Use with caution.",
                         &exec_parameters};

void StreamText::feed(std::string_view bytes) {
    // The decoder keeps a partial character across calls, so a chunk may end inside a character;
    // scratch is reused to avoid a new buffer per chunk.
    scratch_.clear();
    decoder_.feed(bytes, scratch_);
    take(scratch_);
}

void StreamText::finish() {
    scratch_.clear();
    decoder_.finish(scratch_);
    take(scratch_);
    // Assigning a fresh string releases scratch's buffer once the stream is over.
    scratch_ = std::string();
}

void StreamText::take(std::string_view text) {
    // Counts every decoded byte, kept or not.
    size_ += text.size();
    if (kept_.size() < kKeep) {
        // Whole characters only: up to the first boundary at or past kKeep.
        std::size_t want = kKeep - kept_.size();
        // Example: with 9998 bytes kept and kKeep at 10004, want is 6; if text[6] is a
        // continuation byte, end moves on to the next lead byte, so kept may pass kKeep by up to
        // three bytes.
        std::size_t end = want >= text.size() ? text.size() : want;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
        kept_.append(text.substr(0, end));
    }
    // The scan stops at the first non-white-space character, and later chunks are not scanned once
    // it is found.
    if (!has_text_) {
        for (std::size_t i = 0; i < text.size();) {
            if (!base::is_white_space(base::utf8_next(text, i))) {
                has_text_ = true;
                break;
            }
        }
    }
}

std::string assemble_exec_answer(const StreamText& out, const StreamText& err, int exit_code) {
    // An exit code of 0 adds no line.
    const std::string exit_line = exit_code != 0 ? "\nExit code: " + std::to_string(exit_code) : std::string();
    // The pieces, each as its kept text and its full length.
    struct Piece {
        std::string_view head;
        std::string_view kept;
        std::uint64_t size;
    };
    Piece pieces[3];
    std::size_t count = 0;
    if (out.size() > 0) pieces[count++] = {{}, out.kept(), out.size()};
    // Stderr made only of white space is dropped, while stdout counts as soon as it has any byte;
    // stderr's size includes its head.
    if (err.has_non_white_space()) pieces[count++] = {kStderrHead, err.kept(), kStderrHead.size() + err.size()};
    if (!exit_line.empty()) pieces[count++] = {{}, exit_line, exit_line.size()};
    if (count == 0) return "(no output)";

    // Example: 20 bytes of stdout and a 13-byte exit line give a total of 20 + 13 + 1 = 34.
    std::uint64_t total = count - 1;  // the line feeds between pieces
    for (std::size_t k = 0; k < count; ++k) total += pieces[k].size;
    // The answer's first bytes: every piece is kept whole up to kKeep bytes,
    // so this holds the whole answer, or at least its first kKeep bytes.
    std::string text;
    // Once kKeep bytes are gathered, later pieces are skipped; total still counts them.
    for (std::size_t k = 0; k < count && text.size() < kKeep; ++k) {
        if (k > 0) text += '\n';
        text.append(pieces[k].head);
        text.append(pieces[k].kept);
    }
    if (total <= kExecOutputLimit) return text;
    // The cut is on a character boundary at or below the limit, and the count is in bytes: a total
    // of 15000 cut at 10000 reports 5000 more.
    const std::size_t cut = base::utf8_floor_boundary(text, kExecOutputLimit);
    text.resize(cut);
    text += "... (truncated, " + std::to_string(total - cut) + " more chars)";
    return text;
}

// take_child leaves the source with a default child, so only one of the two destructors hands a
// child to the reaper.
ExecStart::ExecStart(ExecStart&& o) noexcept
    : answer_(std::move(o.answer_)), child_(o.take_child()), reaper_(std::move(o.reaper_)) {}

ExecStart::~ExecStart() {
    // Never run: the pipes close now, the child is reaped once it ends.
    if (child_.pid >= 0) platform::AsyncChild(reaper_, take_child());
}

platform::SpawnedChild ExecStart::take_child() { return std::exchange(child_, platform::SpawnedChild{}); }

ExecStart start_exec(const ExecSettings& settings, const ToolParams& params, const platform::Environment* env,
                     const asio::any_io_executor& reaper) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    auto command = params.find("command");
    if (command == params.end()) return ExecStart("Error: Missing required parameter 'command'");
    // The deadline; one that the clock cannot represent means no limit.
    const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    const bool limited = settings.timeout < static_cast<std::uint64_t>(headroom);
    const Clock::time_point deadline =
        limited ? now + std::chrono::seconds(static_cast<std::int64_t>(settings.timeout)) : Clock::time_point::max();
    platform::SpawnedChild spawned;
    // A non-zero return is the error number of a failed start, and it becomes the answer.
    if (int e = platform::spawn_shell(command->second, working_folder(settings, params), spawned, env,
                                      limited ? &deadline : nullptr))
        return ExecStart(executing_error(e));
    return ExecStart(spawned, reaper);
}

asio::awaitable<std::string> run_started_exec(const ExecSettings& settings, ExecStart start) {
    // A call that never started answers with its early text and spawns nothing.
    if (start.answer()) co_return *start.answer();
    platform::AsyncChild child(co_await asio::this_coro::executor, start.take_child());
    StreamText out, err;
    const std::optional<RunOutcome> run = co_await run_child(child, out, err);
    if (!run) co_return "Error: Command timed out after " + std::to_string(settings.timeout) + " seconds";
    if (run->failure != 0) co_return executing_error(run->failure);
    co_return assemble_exec_answer(out, err, run->exit_code);
}

asio::awaitable<std::string> execute_exec(const ExecSettings& settings, const ToolParams& params,
                                          std::shared_ptr<const platform::Environment> env) {
    auto ex = co_await asio::this_coro::executor;
    // The child starts and is then run at once, with the current executor serving as the reaper.
    co_return co_await run_started_exec(settings, start_exec(settings, params, env.get(), ex));
}

}  // namespace tavik::tools
