// sources: src/tools/base.cpp src/tools/filesystem.cpp src/tools/shell.cpp src/tools/registry.cpp
// sources: src/platform/files.cpp src/platform/fs.cpp src/platform/os.cpp src/platform/process.cpp src/rt/runtime.cpp src/rt/blocking.cpp
// sources: src/base/utf8.cpp src/base/utf8_stream.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
// sources: src/base/json_reader.cpp src/base/json_writer.cpp src/base/json_cursor.cpp src/base/number_text.cpp
// libs: -pthread
// The tool bodies without Python: schemas, the stream decoder, the shell
// answer's assembly and cut, the file and listing bodies and the child
// processes, run on the runtime.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "base/utf8_stream.hpp"
#include "check.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "rt/runtime.hpp"
#include "tools/base.hpp"
#include "tools/filesystem.hpp"
#include "tools/registry.hpp"
#include "tools/shell.hpp"

using namespace tavik;
using namespace tavik::tools;
namespace fs = std::filesystem;

namespace {

// Runs a tool body on the runtime and waits for its answer (bounded).
template <class F>
std::string run(F make) {
    // Each answer travels back through this promise. The completion handler turns any exception
    // from the coroutine into the text "<exception>", so a throwing body shows up as a plain
    // mismatch in the test.
    std::promise<std::string> p;
    auto fut = p.get_future();
    // The handler holds the promise by reference, so this frame has to outlive the coroutine. That
    // is why a stuck body below ends the process with _Exit instead of returning, which would
    // leave the handler pointing at a destroyed promise.
    asio::co_spawn(asio::make_strand(rt::runtime_get()), make(), [&p](std::exception_ptr ep, std::string s) {
        if (ep)
            p.set_value("<exception>");
        else
            p.set_value(std::move(s));
    });
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "tool body did not finish\n");
        std::_Exit(1);
    }
    return fut.get();
}

// The parameters move into a shared_ptr, and the inner coroutine lambda takes body and owned as
// parameters rather than captures. Parameters are copied into the coroutine frame, while captures
// would live in a temporary closure that is gone before the coroutine resumes. The outer [&]
// lambda is safe because run calls it at once.
std::string call(asio::awaitable<std::string> (*body)(const ToolParams&), ToolParams params) {
    auto owned = std::make_shared<ToolParams>(std::move(params));
    return run([&] { return [](auto body, auto owned) -> asio::awaitable<std::string> {
        std::string answer = co_await body(*owned);
        co_return answer;
    }(body, owned); });
}

// This follows the same ownership pattern as call. Settings and params travel together in one
// shared pair so that the coroutine frame owns both.
std::string call_exec(ExecSettings settings, ToolParams params) {
    auto owned = std::make_shared<std::pair<ExecSettings, ToolParams>>(std::move(settings), std::move(params));
    return run([&] { return [](auto owned) -> asio::awaitable<std::string> {
        std::string answer = co_await execute_exec(owned->first, owned->second);
        co_return answer;
    }(owned); });
}

// Schema objects dump with their keys in ascending order, so "new_text" comes first among path,
// old_text and new_text. The schema text must also read back through read_json to the same
// properties.
void test_schemas() {
    CHECK_EQ(string_property_schema("x").dump(), std::string(R"({"description":"x","type":"string"})"));
    ParametersSchema s = edit_file_parameters();
    CHECK_EQ(s.size(), std::size_t{3});
    CHECK_EQ(s.at("type"), JsonValue("object"));
    CHECK_EQ(s.at("required").dump(), std::string(R"(["path","old_text","new_text"])"));
    CHECK_EQ(s.at("properties").begin().key(), std::string("new_text"));  // keys ascend
    const std::string text = schema_json_text(s);
    JsonValue back;
    CHECK(base::read_json(text, back));
    CHECK_EQ(back["properties"], s.at("properties"));
    // The check accepts either compact text with no spaces at all, or text that contains "The "
    // and so may take its spaces from description wording.
    CHECK(text.find(' ') == std::string::npos || text.find("The ") != std::string::npos);
    CHECK_EQ(std::string(kExecSpec.name), std::string("exec"));
}

// Only a leading "~/" expands; "~", "~\\" and "~bob" stay as they are. A remainder that starts
// with "/" replaces HOME, so "~//etc" gives "/etc", and HOME "/" gives "/x" rather than "//x". The
// test overwrites HOME for the whole process, and main runs it last.
void test_expand_home() {
    ::setenv("HOME", "/home/u", 1);
    CHECK_EQ(expand_home_path("~/"), std::string("/home/u/"));
    CHECK_EQ(expand_home_path("~/notes/a.txt"), std::string("/home/u/notes/a.txt"));
    CHECK_EQ(expand_home_path("~"), std::string("~"));
    CHECK_EQ(expand_home_path("~\\notes"), std::string("~\\notes"));
    CHECK_EQ(expand_home_path("~bob/x"), std::string("~bob/x"));
    CHECK_EQ(expand_home_path("~//etc"), std::string("/etc"));
    ::setenv("HOME", "/", 1);
    CHECK_EQ(expand_home_path("~/x"), std::string("/x"));
}

void test_stream_decoder() {
    // The fixed seed makes every run see the same rounds.
    std::mt19937 rng(7);
    // The atoms have different lengths and some are not valid UTF-8 on their own, so random joins
    // and splits create sequences that are cut across feed boundaries.
    const std::vector<std::string> atoms = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xC3",
                                            "\xE2\x82", "\xF0\x9F", "\xED\xA0\x80", "\x80", "\xF4\x90\x80\x80"};
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) bytes += atoms[rng() % atoms.size()];
        base::Utf8StreamDecoder d;
        std::string out;
        std::size_t at = 0;
        while (at < bytes.size()) {
            // Chunks of 1 to 4 bytes split multi-byte sequences at every possible offset. substr
            // clamps the last chunk to the bytes that remain.
            const std::size_t step = 1 + rng() % 4;
            d.feed(std::string_view(bytes).substr(at, step), out);
            at += step;
        }
        // finish flushes any bytes still pending from an incomplete sequence, so the result must
        // equal one lossy decode of the whole input.
        d.finish(out);
        if (out != base::utf8_lossy(bytes)) {
            CHECK(!"stream decoding differs from decoding at once");
            // The loop stops at the first mismatch so that a single fault does not report 3000
            // failures.
            break;
        }
    }
}

void test_occurrences_and_listing() {
    // Matches do not overlap, so "aaa" holds "aa" once. An empty needle counts the gaps between
    // code points: "héllo" has 5 code points, giving 6, and "" gives 1.
    CHECK_EQ(count_occurrences("aaa", "aa"), std::size_t{1});
    CHECK_EQ(count_occurrences("h\xC3\xA9llo", ""), std::size_t{6});
    CHECK_EQ(count_occurrences("", ""), std::size_t{1});
    CHECK_EQ(count_occurrences("abab", "ab"), std::size_t{2});
    std::vector<platform::DirEntry> e = {{"b.txt", false}, {"\xC3\xA9", false}, {"a.txt", false}, {"A", true},
                                         {"\xFF", false}};
    // Directories come first, then files in byte order. The invalid name is shown with U+FFFD, and
    // the last line has no trailing newline.
    CHECK_EQ(list_dir_text(e), std::string("\xF0\x9F\x93\x81 A\n\xF0\x9F\x93\x84 a.txt\n\xF0\x9F\x93\x84 b.txt\n"
                                           "\xF0\x9F\x93\x84 \xC3\xA9\n\xF0\x9F\x93\x84 \xEF\xBF\xBD"));
}

void test_parent_path() {
    CHECK(platform::parent_path("a/b/c.txt") == std::optional<std::string>("a/b"));
    CHECK(platform::parent_path("c.txt") == std::optional<std::string>(""));
    CHECK(platform::parent_path("/c") == std::optional<std::string>("/"));
    // Repeated and trailing separators are dropped, so "a//b/" has parent "a". A bare name has the
    // empty parent, while "/" and "" have none.
    CHECK(platform::parent_path("a//b/") == std::optional<std::string>("a"));
    CHECK(!platform::parent_path("/"));
    CHECK(!platform::parent_path(""));
}

StreamText text_of(const std::string& s) {
    StreamText t;
    t.feed(s);
    t.finish();
    return t;
}

// "(no output)" appears only when stdout is empty and stderr is blank. Whitespace includes U+3000
// but not \x1c, and stdout made only of newlines is kept as it is.
void test_assembly() {
    StreamText none = text_of("");
    CHECK_EQ(assemble_exec_answer(none, none, 0), std::string("(no output)"));
    CHECK_EQ(assemble_exec_answer(none, text_of(" \n\t\u3000"), 0), std::string("(no output)"));
    CHECK_EQ(assemble_exec_answer(text_of("\n\n"), none, 0), std::string("\n\n"));
    CHECK_EQ(assemble_exec_answer(none, none, 1), std::string("\nExit code: 1"));
    // The answer joins "a\n", "\nSTDERR:\n", "oops\n" and "\n\nExit code: 1". A zero exit code
    // adds no trailer.
    CHECK_EQ(assemble_exec_answer(text_of("a\n"), text_of("oops\n"), 1),
             std::string("a\n\nSTDERR:\noops\n\n\nExit code: 1"));
    CHECK_EQ(assemble_exec_answer(none, text_of("\x1c"), 0), std::string("STDERR:\n\x1c"));
    // Exactly the limit, one byte over, and a cut inside a character.
    CHECK_EQ(assemble_exec_answer(text_of(std::string(10000, 'x')), none, 0), std::string(10000, 'x'));
    CHECK_EQ(assemble_exec_answer(text_of(std::string(10001, 'x')), none, 0),
             std::string(10000, 'x') + "... (truncated, 1 more chars)");
    // With 9999 'x' plus a 2-byte é, the limit of 10000 falls inside é. The cut steps back to 9999
    // bytes, and the "more chars" figure counts the 2 bytes left out.
    CHECK_EQ(assemble_exec_answer(text_of(std::string(9999, 'x') + "\xC3\xA9"), none, 0),
             std::string(9999, 'x') + "... (truncated, 2 more chars)");
    // A long stream keeps only its head but counts all of it.
    StreamText big;
    for (int k = 0; k < 1000; ++k) big.feed(std::string(1000, 'y'));
    big.finish();
    // StreamText keeps only a head slightly over the limit, yet size() counts every byte fed to
    // it.
    CHECK(big.kept().size() < 10100);
    CHECK_EQ(big.size(), std::uint64_t{1000000});
    // The count covers the whole assembled answer: 1000000 bytes of stdout, "\n", "STDERR:\nerr"
    // (11 bytes), "\n" and "\nExit code: 3" (13 bytes). That is 1000026 bytes minus the 10000
    // kept, so 990026.
    CHECK_EQ(assemble_exec_answer(big, text_of("err"), 3),
             std::string(10000, 'y') + "... (truncated, " + std::to_string(1000000 + 1 + 11 + 1 + 13 - 10000) +
                 " more chars)");
    // Invalid bytes count as the three bytes of U+FFFD.
    CHECK_EQ(assemble_exec_answer(text_of("\xFF"), none, 0), std::string("\xEF\xBF\xBD"));
}

void test_file_bodies(const fs::path& dir) {
    const std::string d = dir.string();
    CHECK_EQ(call(execute_edit_file, {}), std::string("Error: Missing required parameter 'path'"));
    CHECK_EQ(call(execute_edit_file, {{"path", "x"}}), std::string("Error: Missing required parameter 'old_text'"));
    CHECK_EQ(call(execute_write_file, {{"path", d + "/n/x"}}),
             std::string("Error: Missing required parameter 'content'"));
    // A missing parameter is reported before anything touches the disk, so no directory is
    // created.
    CHECK(!fs::exists(dir / "n"));
    // Missing parent directories are created, and the byte count reported is that of the UTF-8
    // content.
    CHECK_EQ(call(execute_write_file, {{"path", d + "/a/b/c.txt"}, {"content", "h\xC3\xA9llo"}}),
             "Successfully wrote 6 bytes to " + d + "/a/b/c.txt");
    CHECK_EQ(call(execute_read_file, {{"path", d + "/a/b/c.txt"}}), std::string("h\xC3\xA9llo"));
    // An empty old_text matches 6 times in "héllo", so the edit is refused as ambiguous.
    CHECK_EQ(call(execute_edit_file, {{"path", d + "/a/b/c.txt"}, {"old_text", ""}, {"new_text", "z"}}),
             std::string("Warning: old_text appears 6 times. Please provide more context to make it unique."));
    CHECK_EQ(call(execute_edit_file, {{"path", d + "/a/b/c.txt"}, {"old_text", "llo"}, {"new_text", "LLO"}}),
             "Successfully edited " + d + "/a/b/c.txt");
    CHECK_EQ(call(execute_read_file, {{"path", d + "/a/b/c.txt"}}), std::string("h\xC3\xA9LLO"));
    CHECK_EQ(call(execute_read_file, {{"path", d + "/missing"}}), "Error: File not found: " + d + "/missing");
    // Creating the directory "c.txt" fails because a regular file already has that name. OS errors
    // appear as their message followed by the errno.
    CHECK_EQ(call(execute_write_file, {{"path", d + "/a/b/c.txt/d"}, {"content", ""}}),
             std::string("Error creating directories: File exists (os error 17)"));
    CHECK_EQ(call(execute_read_file, {{"path", std::string("a\0b", 3)}}),
             std::string("Error reading file: Invalid argument (os error 22)"));
    CHECK_EQ(call(execute_read_file, {{"path", d}}), std::string("Error reading file: Is a directory (os error 21)"));
    ::mkfifo((d + "/fifo").c_str(), 0600);
    // A FIFO, and a symlink to /dev/zero, are refused with EINVAL instead of being read, so the
    // body neither blocks nor reads without end.
    CHECK_EQ(call(execute_read_file, {{"path", d + "/fifo"}}),
             std::string("Error reading file: Invalid argument (os error 22)"));
    ::symlink("/dev/zero", (d + "/zero").c_str());
    CHECK_EQ(call(execute_read_file, {{"path", d + "/zero"}}),
             std::string("Error reading file: Invalid argument (os error 22)"));
    // Only regular files are written: the refusal is the read's.
    for (const std::string& special : {d + "/fifo", d + "/zero", std::string("/dev/null")}) {
        CHECK_EQ(call(execute_write_file, {{"path", special}, {"content", "x"}}),
                 std::string("Error writing file: Invalid argument (os error 22)"));
        // edit reads the file before it writes, so for special files the error reported is the
        // read's.
        CHECK_EQ(call(execute_edit_file, {{"path", special}, {"old_text", ""}, {"new_text", "x"}}),
                 std::string("Error reading file: Invalid argument (os error 22)"));
    }
    // Listing.
    fs::create_directory(dir / "l");
    CHECK_EQ(call(execute_list_dir, {{"path", d + "/l"}}), "Directory " + d + "/l is empty");
    fs::create_directory(dir / "l" / "A");
    std::FILE* f = std::fopen((d + "/l/b").c_str(), "w");
    std::fclose(f);
    ::symlink((d + "/l/A").c_str(), (d + "/l/link").c_str());
    // The symlink to a directory is listed with the file marker, so links are not followed.
    CHECK_EQ(call(execute_list_dir, {{"path", d + "/l"}}),
             std::string("\xF0\x9F\x93\x81 A\n\xF0\x9F\x93\x84 b\n\xF0\x9F\x93\x84 link"));
    CHECK_EQ(call(execute_list_dir, {{"path", d + "/l/b"}}), "Error: Not a directory: " + d + "/l/b");
    CHECK_EQ(call(execute_list_dir, {{"path", d + "/nope"}}), "Error: Directory not found: " + d + "/nope");
}

void test_exec() {
    ExecSettings s;
    CHECK_EQ(call_exec(s, {}), std::string("Error: Missing required parameter 'command'"));
    CHECK_EQ(call_exec(s, {{"command", "printf 'a\\n'; printf 'oops\\n' >&2; exit 1"}}),
             std::string("a\n\nSTDERR:\noops\n\n\nExit code: 1"));
    // A shell killed by SIGKILL reports 137, that is 128 + 9.
    CHECK_EQ(call_exec(s, {{"command", "kill -9 $$"}}), std::string("\nExit code: 137"));
    CHECK_EQ(call_exec(s, {{"command", "pwd"}, {"working_dir", "/"}}), std::string("/\n"));
    // An empty working_dir fails with ENOENT instead of falling back to the current directory.
    CHECK_EQ(call_exec(s, {{"command", "pwd"}, {"working_dir", ""}}),
             std::string("Error executing command: No such file or directory (os error 2)"));
    CHECK_EQ(call_exec(s, {{"command", std::string("echo a\0b", 8)}}),
             std::string("Error executing command: Invalid argument (os error 22)"));
    // SIGPIPE is back at its default in the child even though this process ignores it.
    ::signal(SIGPIPE, SIG_IGN);
    // Three bytes, "y\ny", arrive, and the command returns at all only because yes dies of SIGPIPE
    // once head exits.
    CHECK_EQ(call_exec(s, {{"command", "yes | head -c 3"}}), std::string("y\ny"));
    // A time-out with a background child that keeps the pipes open.
    s.timeout = 1;
    const auto t0 = std::chrono::steady_clock::now();
    CHECK_EQ(call_exec(s, {{"command", "sleep 5 & echo started"}}),
             std::string("Error: Command timed out after 1 seconds"));
    // The background sleep keeps the output pipes open for 5 seconds. Finishing in under 4 shows
    // that the timeout answer does not wait for the pipes to reach end of file.
    CHECK(std::chrono::steady_clock::now() - t0 < std::chrono::seconds(4));
    // A time-out that cannot be represented means no limit.
    s.timeout = ~std::uint64_t{0};
    CHECK_EQ(call_exec(s, {{"command", "echo ok"}}), std::string("ok\n"));
    // No zombie is left: the children of this process are all reaped.
    s.timeout = 60;
    for (int k = 0; k < 5; ++k) call_exec(s, {{"command", "true"}});
    // waitpid returns 0 when children exist but none have exited, and -1 when there are no
    // children. A positive value would mean an exited child was left unreaped.
    CHECK(::waitpid(-1, nullptr, WNOHANG) <= 0);
}

void test_registry() {
    auto tools = std::make_shared<ToolMap>();
    const std::string name = "read_file";
    const ToolParams params;
    std::string answer = run([&] { return execute_registered(tools, name, params); });
    // An unknown name is answered with an error that names the tool, not with an exception.
    CHECK_EQ(answer, std::string("Error: Tool 'read_file' not found"));
    // Once ReadFile is registered, the call goes to the read_file body, which reports its own
    // missing parameter.
    tools->entries.emplace("read_file", ToolKind{ToolKindTag::ReadFile, {}});
    answer = run([&] { return execute_registered(tools, name, params); });
    CHECK_EQ(answer, std::string("Error: Missing required parameter 'path'"));
}

}  // namespace

int main() {
    // The directory name includes the process id, and any leftover from an earlier run is removed
    // first.
    const fs::path dir = fs::temp_directory_path() / ("tavik-tools-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    test_schemas();
    test_stream_decoder();
    test_occurrences_and_listing();
    test_parent_path();
    test_assembly();
    test_file_bodies(dir);
    test_exec();
    test_registry();
    test_expand_home();
    fs::remove_all(dir);
    // finish returns the exit status that reflects every CHECK failure recorded above.
    return check::finish();
}
