#include "cron/records.hpp"

#include <openssl/rand.h>

#include <random>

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
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The system source is out of reach: fall back to the C++ one.
        std::random_device rd;
        const unsigned v = rd();
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(8, '0');
    for (int i = 0; i < 4; ++i) {
        id[2 * i] = kHex[bytes[i] >> 4];
        id[2 * i + 1] = kHex[bytes[i] & 0xf];
    }
    return id;
}

}  // namespace tavik::cron
