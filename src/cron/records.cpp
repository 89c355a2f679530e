#include "cron/records.hpp"

#include "base/ids.hpp"
#include "base/unicode.hpp"

namespace tavik::cron {

std::string schedule_repr(const CronSchedule& s) {
    std::string out = "CronSchedule(kind=";
    base::append_quoted(out, s.kind);
    out += ')';
    return out;
}

std::string job_repr(const CronJob& j) {
    std::string out = "CronJob(id=";
    base::append_quoted(out, j.id);
    out += ", name=";
    base::append_quoted(out, j.name);
    out += j.enabled ? ", enabled=true)" : ", enabled=false)";
    return out;
}

std::string new_job_id() {
    // The first eight hex digits of a random UUID come from four random
    // bytes, untouched by its version and variant bits.
    return base::uuid4_text().substr(0, 8);
}

}  // namespace tavik::cron
