// Native driver of bench/cron.py: times the cron dialect's parse and
// next-fire search over a table of expressions, and the job store's text
// (format and strict parse) and file save for a list of jobs. Prints one
// line of JSON with the seconds of every round of each.
//   cron_store JOBS ROUNDS FOLDER
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cron/schedule.hpp"
#include "cron/store.hpp"

using namespace tavik::cron;

namespace {

// Runs `f` `rounds` times and returns each run's steady-clock seconds as the text of a JSON array,
// e.g. two rounds give "[0.001234567, 0.001198765]"; zero or negative rounds give "[]".
template <class F>
std::string rounds_of(int rounds, F&& f) {
    std::string out = "[";
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        char buf[32];
        // The separator is left out only before the first value, so the array has no leading
        // comma.
        std::snprintf(buf, sizeof buf, "%s%.9f", r ? ", " : "", s);
        out += buf;
    }
    return out + "]";
}

// Odd indexes get an "every" schedule whose value is 60000 + i, and even ones a cron expression
// text; i also offsets the state and update timestamps and the payload's `to`.
std::vector<CronJob> sample_jobs(int n) {
    std::vector<CronJob> jobs;
    for (int i = 0; i < n; ++i) {
        CronJob j;
        j.id = new_job_id();
        j.name = "Job number " + std::to_string(i) + " \xc3\xa9";
        j.schedule = {i % 2 ? "every" : "cron", {}, i % 2 ? std::optional<std::int64_t>(60000 + i) : std::nullopt,
                      i % 2 ? std::nullopt : std::optional<std::string>("0 */5 * * * *"), {}};
        // The quotes and the newline make the format and parse rounds handle escapes.
        j.payload.message = "Check the inbox and answer \"urgent\" mail\nthen report";
        j.payload.channel = "telegram";
        j.payload.to = std::to_string(100000 + i);
        j.state = {1767232800412 + i, 1767229200000 + i, std::string("ok"), {}};
        j.created_at_ms = 1767225600000;
        j.updated_at_ms = 1767229200412 + i;
        jobs.push_back(std::move(j));
    }
    return jobs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s JOBS ROUNDS FOLDER\n", argv[0]);
        return 2;
    }
    const int n = std::atoi(argv[1]);
    // atoi gives 0 for text that is not a number, and then every rounds_of array printed is "[]".
    const int rounds = std::atoi(argv[2]);
    const std::string path = std::string(argv[3]) + "/jobs.json";

    const char* exprs[] = {"* * * * * *", "0 */5 * * * *", "0 30 9 * * MON-FRI", "0 0 0 1 * *",
                           "@weekly",     "0 0 0 29 2 *",  "0 0 12 13 * FRI",    "0 0 0 31 2 *"};
    constexpr int kPerExpr = 2000;
    // Every next-fire result is added to sink, and sink is printed, so the timed calls have a
    // visible result.
    std::int64_t sink = 0;
    const std::int64_t start = 1767225600123;
    const std::string fire_s = rounds_of(rounds, [&] {
        for (const char* e : exprs) {
            for (int i = 0; i < kPerExpr; ++i) {
                auto parsed = parse_cron_expr(e);
                // The expression is parsed again on every call, so parsing is timed along with the
                // search; the parse result is dereferenced without a check, and a search with no
                // next fire adds 0.
                sink += next_fire_after(*parsed, start + i * 7919).value_or(0);
            }
        }
    });
    // 8 expressions times 2000 gives 16000 calls per round.
    const int fire_calls = static_cast<int>(std::size(exprs)) * kPerExpr;

    const auto jobs = sample_jobs(n);
    std::string text;
    const std::string format_s = rounds_of(rounds, [&] { text = format_store(jobs); });
    std::size_t loaded = 0;
    // Parses the text left by the last format round, so the format rounds have to run first.
    const std::string parse_s = rounds_of(rounds, [&] { loaded = parse_store(text)->size(); });
    const std::string save_s = rounds_of(rounds, [&] { (void)save_store(path, jobs); });
    // The load counts are added to the count from the parse rounds, so they also reach the printed
    // sink.
    const std::string load_s = rounds_of(rounds, [&] { loaded += load_store(path).jobs.size(); });

    std::printf(
        "{\"fire_calls\": %d, \"fire_seconds\": %s, \"bytes\": %zu, \"format_seconds\": %s, "
        "\"parse_seconds\": %s, \"save_seconds\": %s, \"load_seconds\": %s, \"sink\": %lld}\n",
        fire_calls, fire_s.c_str(), text.size(), format_s.c_str(), parse_s.c_str(), save_s.c_str(), load_s.c_str(),
        static_cast<long long>(sink + loaded));
    return 0;
}
