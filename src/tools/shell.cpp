#include "tools/shell.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <exception>
#include <tuple>
#include <variant>
#include <vector>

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

// Reads `pipe` to its end into `text`: 0, or the errno of a failed read.
asio::awaitable<int> drain(asio::posix::stream_descriptor& pipe, StreamText& text) {
    std::vector<char> buf(65536);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
        if (n > 0) text.feed(std::string_view(buf.data(), n));
        if (!ec) continue;
        text.finish();
        if (ec == asio::error::eof || ec == asio::error::operation_aborted) co_return 0;
        co_return ec.value() != 0 ? ec.value() : EIO;
    }
}

struct RunOutcome {
    int failure = 0;  // errno of a failed read or wait
    int exit_code = 0;
};

// Several branches of an awaitable operator that failed together (each of
// them cancelled) fail as the first of them.
[[noreturn]] void rethrow_first(const asio::multiple_exceptions& e) {
    std::exception_ptr first = e.first_exception();
    for (;;) {
        try {
            std::rethrow_exception(first);
        } catch (const asio::multiple_exceptions& inner) {
            first = inner.first_exception();
        }
    }
}

// Both pipes to their end and the child's exit.
asio::awaitable<RunOutcome> run_child(platform::AsyncChild& child, StreamText& out, StreamText& err) {
    using namespace asio::experimental::awaitable_operators;
    std::tuple<int, int, std::pair<int, int>> ends;
    try {
        ends = co_await (drain(child.stdout_pipe(), out) && drain(child.stderr_pipe(), err) && child.wait());
    } catch (const asio::multiple_exceptions& e) {
        // A cancelled call: a reader resumed with data stops at its next read.
        rethrow_first(e);
    }
    auto [out_failure, err_failure, waited] = ends;
    if (waited.first != 0) co_return RunOutcome{waited.first, 0};
    if (out_failure != 0) co_return RunOutcome{out_failure, 0};
    if (err_failure != 0) co_return RunOutcome{err_failure, 0};
    co_return RunOutcome{0, waited.second};
}

std::string executing_error(int e) { return "Error executing command: " + platform::os_error_text(e); }

std::string working_folder(const ExecSettings& settings, const ToolParams& params) {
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
    scratch_.clear();
    decoder_.feed(bytes, scratch_);
    take(scratch_);
}

void StreamText::finish() {
    scratch_.clear();
    decoder_.finish(scratch_);
    take(scratch_);
    scratch_ = std::string();
}

void StreamText::take(std::string_view text) {
    size_ += text.size();
    if (kept_.size() < kKeep) {
        // Whole characters only: up to the first boundary at or past kKeep.
        std::size_t want = kKeep - kept_.size();
        std::size_t end = want >= text.size() ? text.size() : want;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
        kept_.append(text.substr(0, end));
    }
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
    if (err.has_non_white_space()) pieces[count++] = {kStderrHead, err.kept(), kStderrHead.size() + err.size()};
    if (!exit_line.empty()) pieces[count++] = {{}, exit_line, exit_line.size()};
    if (count == 0) return "(no output)";

    std::uint64_t total = count - 1;  // the line feeds between pieces
    for (std::size_t k = 0; k < count; ++k) total += pieces[k].size;
    // The answer's first bytes: every piece is kept whole up to kKeep bytes,
    // so this holds the whole answer, or at least its first kKeep bytes.
    std::string text;
    for (std::size_t k = 0; k < count && text.size() < kKeep; ++k) {
        if (k > 0) text += '\n';
        text.append(pieces[k].head);
        text.append(pieces[k].kept);
    }
    if (total <= kExecOutputLimit) return text;
    const std::size_t cut = base::utf8_floor_boundary(text, kExecOutputLimit);
    text.resize(cut);
    text += "... (truncated, " + std::to_string(total - cut) + " more chars)";
    return text;
}

asio::awaitable<std::string> execute_exec(const ExecSettings& settings, const ToolParams& params,
                                          std::shared_ptr<const platform::Environment> env) {
    using namespace asio::experimental::awaitable_operators;
    auto command = params.find("command");
    if (command == params.end()) co_return "Error: Missing required parameter 'command'";
    const std::string folder = working_folder(settings, params);

    // The deadline; one that the clock cannot represent means no limit.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    const bool limited = settings.timeout < static_cast<std::uint64_t>(headroom);

    platform::SpawnedChild spawned;
    if (int e = platform::spawn_shell(command->second, folder, spawned, env.get())) co_return executing_error(e);
    auto ex = co_await asio::this_coro::executor;
    platform::AsyncChild child(ex, spawned);
    StreamText out, err;
    RunOutcome run;
    if (limited) {
        asio::steady_timer timer(ex, now + std::chrono::seconds(static_cast<std::int64_t>(settings.timeout)));
        std::variant<RunOutcome, std::monostate> first;
        try {
            first = co_await (run_child(child, out, err) || timer.async_wait(asio::use_awaitable));
        } catch (const asio::multiple_exceptions& e) {
            // Both sides failed: only a cancellation of the call does that.
            rethrow_first(e);
        }
        if (first.index() != 0)
            co_return "Error: Command timed out after " + std::to_string(settings.timeout) + " seconds";
        run = std::get<0>(first);
    } else {
        run = co_await run_child(child, out, err);
    }
    if (run.failure != 0) co_return executing_error(run.failure);
    co_return assemble_exec_answer(out, err, run.exit_code);
}

}  // namespace tavik::tools
