// The shell command tool (exec): "/bin/sh -c <command>" in a working folder,
// under a time limit, answered with what the command wrote and how it ended.
#pragma once
#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/utf8_stream.hpp"
#include "platform/process.hpp"
#include "tools/base.hpp"

namespace tavik::tools {

extern const ToolSpec kExecSpec;
ParametersSchema exec_parameters();

// The largest answer (in bytes) returned whole.
inline constexpr std::size_t kExecOutputLimit = 10000;

// An ExecTool's settings, fixed at construction.
struct ExecSettings {
    std::uint64_t timeout = 60;  // seconds
    std::optional<std::string> working_dir;
};

// A command started when the call was made: its child, or the answer when
// it did not start (no command, a failed start). It owns the child until
// run_started_exec takes it; dropped before that, it closes the pipes and has
// the child reaped on `reaper` once it ends.
class ExecStart {
public:
    explicit ExecStart(std::string answer) : answer_(std::move(answer)) {}
    ExecStart(const platform::SpawnedChild& child, asio::any_io_executor reaper)
        : child_(child), reaper_(std::move(reaper)) {}
    ExecStart(ExecStart&& o) noexcept;
    ExecStart& operator=(ExecStart&&) = delete;
    ~ExecStart();

    const std::optional<std::string>& answer() const { return answer_; }
    // The child, now owned by the caller.
    platform::SpawnedChild take_child();

private:
    std::optional<std::string> answer_;
    platform::SpawnedChild child_;
    asio::any_io_executor reaper_;
};

// Starts the command of `params` at once, on the calling thread (which must
// keep the environment unchanged meanwhile: `env`, or the process's own when
// null, is read during the start).
ExecStart start_exec(const ExecSettings& settings, const ToolParams& params, const platform::Environment* env,
                     const asio::any_io_executor& reaper);

// The rest of the call: output, exit and the time limit (counted from the
// start).
asio::awaitable<std::string> run_started_exec(const ExecSettings& settings, ExecStart start);

// The body. `params` must outlive the returned awaitable. The command gets
// the environment `env`, taken when the call was made (the process's own at
// the start when null). The child is left running when the time limit passes
// or the awaitable is cancelled.
asio::awaitable<std::string> execute_exec(const ExecSettings& settings, const ToolParams& params,
                                          std::shared_ptr<const platform::Environment> env = nullptr);

// One output stream, decoded as it arrives and kept in bounded memory: the
// first bytes of its text (enough to cut any answer at the limit), the
// length of all of it, and whether any of it is not White_Space.
class StreamText {
public:
    void feed(std::string_view bytes);
    void finish();
    const std::string& kept() const { return kept_; }
    std::uint64_t size() const { return size_; }
    bool has_non_white_space() const { return has_text_; }

private:
    void take(std::string_view text);
    base::Utf8StreamDecoder decoder_;
    std::string scratch_;
    std::string kept_;
    std::uint64_t size_ = 0;
    bool has_text_ = false;
};

// The answer of a finished run (pieces joined, cut at the limit).
std::string assemble_exec_answer(const StreamText& out, const StreamText& err, int exit_code);

}  // namespace tavik::tools
