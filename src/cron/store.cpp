#include "cron/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "base/json.hpp"
#include "platform/files.hpp"  // parent_path, create_dir_all
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"

namespace tavik::cron {
namespace {

using base::Error;
using base::JsonValue;
using base::Result;

// ------------------------------------------------------------------ writing

void text_or_null(base::JsonTextWriter& w, const std::optional<std::string>& v) {
    if (v) w.string(*v);
    else w.null();
}

void integer_or_null(base::JsonTextWriter& w, const std::optional<std::int64_t>& v) {
    if (v) w.int64(*v);
    else w.null();
}

void write_job(base::JsonTextWriter& w, const CronJob& j) {
    w.begin_object();
    w.plain_key("id").string(j.id);
    w.plain_key("name").string(j.name);
    w.plain_key("enabled").boolean(j.enabled);

    w.plain_key("schedule").begin_object();
    w.plain_key("kind").string(j.schedule.kind);
    integer_or_null(w.plain_key("atMs"), j.schedule.at_ms);
    integer_or_null(w.plain_key("everyMs"), j.schedule.every_ms);
    text_or_null(w.plain_key("expr"), j.schedule.expr);
    text_or_null(w.plain_key("tz"), j.schedule.tz);
    w.end_object();

    w.plain_key("payload").begin_object();
    w.plain_key("kind").string(j.payload.kind);
    w.plain_key("message").string(j.payload.message);
    w.plain_key("deliver").boolean(j.payload.deliver);
    text_or_null(w.plain_key("channel"), j.payload.channel);
    text_or_null(w.plain_key("to"), j.payload.to);
    w.end_object();

    w.plain_key("state").begin_object();
    integer_or_null(w.plain_key("nextRunAtMs"), j.state.next_run_at_ms);
    integer_or_null(w.plain_key("lastRunAtMs"), j.state.last_run_at_ms);
    text_or_null(w.plain_key("lastStatus"), j.state.last_status);
    text_or_null(w.plain_key("lastError"), j.state.last_error);
    w.end_object();

    w.plain_key("createdAtMs").int64(j.created_at_ms);
    w.plain_key("updatedAtMs").int64(j.updated_at_ms);
    w.plain_key("deleteAfterRun").boolean(j.delete_after_run);
    w.end_object();
}

// ------------------------------------------------------------------ reading

// The keys of each record in field order, which is also the order of the
// values of a record written as an array. Both readers below take them from
// here.
constexpr std::string_view kStoreKeys[] = {"version", "jobs"};
constexpr std::string_view kJobKeys[] = {"id",    "name",        "enabled",     "schedule",      "payload",
                                         "state", "createdAtMs", "updatedAtMs", "deleteAfterRun"};
constexpr std::string_view kScheduleKeys[] = {"kind", "atMs", "everyMs", "expr", "tz"};
constexpr std::string_view kPayloadKeys[] = {"kind", "message", "deliver", "channel", "to"};
constexpr std::string_view kStateKeys[] = {"nextRunAtMs", "lastRunAtMs", "lastStatus", "lastError"};

// A field by its key: its place in `keys`, at compile time (a key that is
// not there does not compile). Both readers name fields this way, so the
// tables above are the one place that says where each field stands.
template <std::size_t N>
consteval std::size_t field(const std::string_view (&keys)[N], std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
        if (keys[i] == key) return i;
    throw "no such key";
}

// The fields of `names`, one bit each at their places in `keys`.
template <std::size_t N>
consteval std::uint32_t fields(const std::string_view (&keys)[N], std::initializer_list<std::string_view> names) {
    static_assert(N <= 32);
    std::uint32_t mask = 0;
    for (const std::string_view name : names) mask |= std::uint32_t{1} << field(keys, name);
    return mask;
}

const char* type_name(const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::value_t::null: return "null";
        case JsonValue::value_t::boolean: return "a boolean";
        case JsonValue::value_t::string: return "a string";
        case JsonValue::value_t::array: return "an array";
        case JsonValue::value_t::object: return "an object";
        case JsonValue::value_t::number_float: return "a floating point number";
        default: return "an integer";
    }
}

Error invalid_type(const JsonValue& v, std::string_view expected) {
    return Error::value(std::string("invalid type: ") + type_name(v) + ", expected " + std::string(expected));
}

// A record's fields, from an object (by key, unknown keys skipped) or from an
// array holding exactly one value per key in table order. Absent optional
// fields read as null.
class Fields {
public:
    static Result<Fields> of(const JsonValue& v, std::span<const std::string_view> keys, std::string_view record) {
        Fields f;
        f.keys_ = keys;
        f.values_.assign(f.keys_.size(), nullptr);
        if (v.is_object()) {
            for (std::size_t i = 0; i < f.keys_.size(); ++i) {
                if (auto it = v.find(f.keys_[i]); it != v.end()) f.values_[i] = &*it;
            }
        } else if (v.is_array()) {
            if (v.size() != f.keys_.size()) {
                return Error::value("invalid length " + std::to_string(v.size()) + ", expected struct " +
                                    std::string(record) + " with " + std::to_string(f.keys_.size()) + " elements");
            }
            for (std::size_t i = 0; i < f.keys_.size(); ++i) f.values_[i] = &v[i];
        } else {
            return invalid_type(v, "struct " + std::string(record));
        }
        return f;
    }

    Result<const JsonValue*> required(std::size_t i) const {
        if (!values_[i]) return Error::value("missing field `" + std::string(keys_[i]) + "`");
        return values_[i];
    }
    // nullptr for an absent key or null.
    const JsonValue* optional(std::size_t i) const {
        return values_[i] && !values_[i]->is_null() ? values_[i] : nullptr;
    }

private:
    std::span<const std::string_view> keys_;
    std::vector<const JsonValue*> values_;
};

Result<std::string> as_text(const JsonValue& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<bool> as_bool(const JsonValue& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

Result<std::int64_t> as_int(const JsonValue& v, std::int64_t lo, std::int64_t hi, std::string_view what) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi)) {
            return Error::value("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(what));
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if (s < lo || s > hi) {
            return Error::value("invalid value: integer `" + std::to_string(s) + "`, expected " + std::string(what));
        }
        return s;
    }
    return invalid_type(v, what);
}

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

#define TRY_ASSIGN(lhs, expr)                 \
    do {                                      \
        auto tavik_r_ = (expr);               \
        if (!tavik_r_) return tavik_r_.error(); \
        lhs = std::move(*tavik_r_);           \
    } while (0)

Result<std::int64_t> as_i64(const JsonValue& v) { return as_int(v, kI64Min, kI64Max, "i64"); }

template <class T>
using Reader = Result<T> (*)(const JsonValue&);

template <class T>
Result<T> required(const Fields& f, std::size_t i, Reader<T> read) {
    auto v = f.required(i);
    if (!v) return v.error();
    return read(**v);
}

template <class T>
Result<std::optional<T>> optional(const Fields& f, std::size_t i, Reader<T> read) {
    const JsonValue* v = f.optional(i);
    if (!v) return std::optional<T>{};
    auto r = read(*v);
    if (!r) return r.error();
    return std::optional<T>(std::move(*r));
}

Result<CronSchedule> read_schedule(const JsonValue& v) {
    auto f = Fields::of(v, kScheduleKeys, "CronScheduleJson");
    if (!f) return f.error();
    CronSchedule s;
    TRY_ASSIGN(s.kind, required(*f, field(kScheduleKeys, "kind"), as_text));
    TRY_ASSIGN(s.at_ms, optional(*f, field(kScheduleKeys, "atMs"), as_i64));
    TRY_ASSIGN(s.every_ms, optional(*f, field(kScheduleKeys, "everyMs"), as_i64));
    TRY_ASSIGN(s.expr, optional(*f, field(kScheduleKeys, "expr"), as_text));
    TRY_ASSIGN(s.tz, optional(*f, field(kScheduleKeys, "tz"), as_text));
    return s;
}

Result<CronPayload> read_payload(const JsonValue& v) {
    auto f = Fields::of(v, kPayloadKeys, "CronPayloadJson");
    if (!f) return f.error();
    CronPayload p;
    TRY_ASSIGN(p.kind, required(*f, field(kPayloadKeys, "kind"), as_text));
    TRY_ASSIGN(p.message, required(*f, field(kPayloadKeys, "message"), as_text));
    TRY_ASSIGN(p.deliver, required(*f, field(kPayloadKeys, "deliver"), as_bool));
    TRY_ASSIGN(p.channel, optional(*f, field(kPayloadKeys, "channel"), as_text));
    TRY_ASSIGN(p.to, optional(*f, field(kPayloadKeys, "to"), as_text));
    return p;
}

Result<CronJobState> read_state(const JsonValue& v) {
    auto f = Fields::of(v, kStateKeys, "CronJobStateJson");
    if (!f) return f.error();
    CronJobState st;
    TRY_ASSIGN(st.next_run_at_ms, optional(*f, field(kStateKeys, "nextRunAtMs"), as_i64));
    TRY_ASSIGN(st.last_run_at_ms, optional(*f, field(kStateKeys, "lastRunAtMs"), as_i64));
    TRY_ASSIGN(st.last_status, optional(*f, field(kStateKeys, "lastStatus"), as_text));
    TRY_ASSIGN(st.last_error, optional(*f, field(kStateKeys, "lastError"), as_text));
    return st;
}

Result<CronJob> read_job(const JsonValue& v) {
    auto f = Fields::of(v, kJobKeys, "CronJobJson");
    if (!f) return f.error();
    CronJob j;
    TRY_ASSIGN(j.id, required(*f, field(kJobKeys, "id"), as_text));
    TRY_ASSIGN(j.name, required(*f, field(kJobKeys, "name"), as_text));
    TRY_ASSIGN(j.enabled, required(*f, field(kJobKeys, "enabled"), as_bool));
    TRY_ASSIGN(j.schedule, required(*f, field(kJobKeys, "schedule"), read_schedule));
    TRY_ASSIGN(j.payload, required(*f, field(kJobKeys, "payload"), read_payload));
    TRY_ASSIGN(j.state, required(*f, field(kJobKeys, "state"), read_state));
    TRY_ASSIGN(j.created_at_ms, required(*f, field(kJobKeys, "createdAtMs"), as_i64));
    TRY_ASSIGN(j.updated_at_ms, required(*f, field(kJobKeys, "updatedAtMs"), as_i64));
    TRY_ASSIGN(j.delete_after_run, required(*f, field(kJobKeys, "deleteAfterRun"), as_bool));
    return j;
}

#undef TRY_ASSIGN

// Reads the store as format_store lays it out straight from the text into the
// records, with no JSON value in between: objects holding the records' keys
// (in any order, the optional ones maybe absent), with any white space. Any
// other store (a record written as an array, a key the records do not know,
// null or a mistyped value where a record needs a value, a repeated key) and
// any fault make read() answer false, and parse_store hands the text to the
// general reader above, which accepts or refuses it and names the fault.
// Tokens, white space and nesting go through the same JSON cursor as in that
// reader, so what this one accepts that one accepts too, with the same values.
class DirectReader : base::JsonCursor {
public:
    explicit DirectReader(std::string_view text) : JsonCursor(text) {}

    bool read(std::vector<CronJob>& jobs) {
        constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
        std::int64_t version = 0;
        skip_ws();
        const bool ok = record(kStoreKeys, fields(kStoreKeys, {"version", "jobs"}), [&](std::size_t at) {
            return at == field(kStoreKeys, "version") ? integer(version, kI32Min, kI32Max) : job_list(jobs);
        });
        skip_ws();
        return ok && at_end();
    }

private:
    std::string key_;  // the key being read

    // The object at the position, whose keys are each one of `keys`, none
    // twice, the fields of `required` all there: read(i) reads the value of
    // keys[i] from its first byte. A field left out keeps its value.
    template <std::size_t N, class Read>
    bool record(const std::string_view (&keys)[N], std::uint32_t required, Read&& read) {
        static_assert(N <= 32);
        if (!next_is('{')) return false;
        std::uint32_t seen = 0;
        const bool ok = items([&] {
            if (!key_and_colon(key_)) return false;
            std::size_t i = 0;
            while (i < N && key_ != keys[i]) ++i;
            if (i == N || (seen >> i & 1)) return false;
            seen |= std::uint32_t{1} << i;
            skip_ws();
            return read(i);
        });
        return ok && (seen & required) == required;
    }

    bool job_list(std::vector<CronJob>& jobs) {
        if (!next_is('[')) return false;
        return items([&] { return job(jobs.emplace_back()); });
    }

    bool job(CronJob& j) {
        constexpr std::uint32_t kRequired = fields(kJobKeys, {"id", "name", "enabled", "schedule", "payload", "state",
                                                              "createdAtMs", "updatedAtMs", "deleteAfterRun"});
        return record(kJobKeys, kRequired, [&](std::size_t at) {
            switch (at) {
            case field(kJobKeys, "id"): return text(j.id);
            case field(kJobKeys, "name"): return text(j.name);
            case field(kJobKeys, "enabled"): return boolean(j.enabled);
            case field(kJobKeys, "schedule"): return schedule(j.schedule);
            case field(kJobKeys, "payload"): return payload(j.payload);
            case field(kJobKeys, "state"): return state(j.state);
            case field(kJobKeys, "createdAtMs"): return integer(j.created_at_ms);
            case field(kJobKeys, "updatedAtMs"): return integer(j.updated_at_ms);
            case field(kJobKeys, "deleteAfterRun"): return boolean(j.delete_after_run);
            default: return false;
            }
        });
    }

    bool schedule(CronSchedule& s) {
        return record(kScheduleKeys, fields(kScheduleKeys, {"kind"}), [&](std::size_t at) {
            switch (at) {
            case field(kScheduleKeys, "kind"): return text(s.kind);
            case field(kScheduleKeys, "atMs"): return optional_integer(s.at_ms);
            case field(kScheduleKeys, "everyMs"): return optional_integer(s.every_ms);
            case field(kScheduleKeys, "expr"): return optional_text(s.expr);
            case field(kScheduleKeys, "tz"): return optional_text(s.tz);
            default: return false;
            }
        });
    }

    bool payload(CronPayload& p) {
        return record(kPayloadKeys, fields(kPayloadKeys, {"kind", "message", "deliver"}), [&](std::size_t at) {
            switch (at) {
            case field(kPayloadKeys, "kind"): return text(p.kind);
            case field(kPayloadKeys, "message"): return text(p.message);
            case field(kPayloadKeys, "deliver"): return boolean(p.deliver);
            case field(kPayloadKeys, "channel"): return optional_text(p.channel);
            case field(kPayloadKeys, "to"): return optional_text(p.to);
            default: return false;
            }
        });
    }

    bool state(CronJobState& st) {
        return record(kStateKeys, fields(kStateKeys, {}), [&](std::size_t at) {
            switch (at) {
            case field(kStateKeys, "nextRunAtMs"): return optional_integer(st.next_run_at_ms);
            case field(kStateKeys, "lastRunAtMs"): return optional_integer(st.last_run_at_ms);
            case field(kStateKeys, "lastStatus"): return optional_text(st.last_status);
            case field(kStateKeys, "lastError"): return optional_text(st.last_error);
            default: return false;
            }
        });
    }

    bool text(std::string& out) {
        if (!next_is('"')) return false;
        out.clear();
        return string(out);
    }

    bool boolean(bool& out) {
        if (next_is('t')) {
            out = true;
            return literal("true", 4);
        }
        if (next_is('f')) {
            out = false;
            return literal("false", 5);
        }
        return false;
    }

    // An integer in [lo, hi] written without fraction or exponent; "-0" is 0.
    bool integer(std::int64_t& out, std::int64_t lo = kI64Min, std::int64_t hi = kI64Max) {
        base::JsonNumber n;
        if (at_end() || !starts_number(*p_) || !number(n)) return false;
        if (n.kind == base::JsonNumber::unsigned_int && n.u <= static_cast<std::uint64_t>(hi)) {
            out = static_cast<std::int64_t>(n.u);
        } else if (n.kind == base::JsonNumber::signed_int && n.i >= lo) {
            out = n.i;
        } else if (n.minus_zero) {
            out = 0;
        } else {
            return false;
        }
        return true;
    }

    // null reads as empty.
    bool optional_text(std::optional<std::string>& out) {
        if (!next_is('n')) return text(out.emplace());
        out.reset();
        return literal("null", 4);
    }
    bool optional_integer(std::optional<std::int64_t>& out) {
        if (!next_is('n')) return integer(out.emplace());
        out.reset();
        return literal("null", 4);
    }
};

// ------------------------------------------------------------------ files

// The prefix of the store's temporary files (see platform::TempFile).
constexpr std::string_view kTempPrefix = "cron-store";

}  // namespace

std::string format_store(const std::vector<CronJob>& jobs) {
    std::string out;
    out.reserve(64 + jobs.size() * 640);
    base::JsonTextWriter w(out, base::JsonLayout::pretty);
    w.begin_object();
    w.plain_key("version").int64(1);
    w.plain_key("jobs").begin_array();
    for (const CronJob& j : jobs) write_job(w, j);
    w.end_array();
    w.end_object();
    return out;
}

namespace detail {

std::optional<std::vector<CronJob>> read_store_direct(std::string_view text) {
    std::vector<CronJob> jobs;
    if (!DirectReader(text).read(jobs)) return std::nullopt;
    return jobs;
}

Result<std::vector<CronJob>> read_store_value(std::string_view text) {
    JsonValue root;
    std::string error;
    base::JsonReadOptions options;
    options.duplicates = base::JsonDuplicateKeys::refuse;
    options.minus_zero_is_integer = true;  // "-0" is an integer written without fraction or exponent
    if (!base::read_json(text, root, &error, options)) return Error::value(std::move(error));

    auto f = Fields::of(root, kStoreKeys, "CronStoreJson");
    if (!f) return f.error();
    auto version = f->required(field(kStoreKeys, "version"));
    if (!version) return version.error();
    if (auto v = as_int(**version, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                        "i32");
        !v) {
        return v.error();
    }
    auto list = f->required(field(kStoreKeys, "jobs"));
    if (!list) return list.error();
    if (!(*list)->is_array()) return invalid_type(**list, "a sequence");

    std::vector<CronJob> jobs;
    jobs.reserve((*list)->size());
    for (const JsonValue& item : **list) {
        auto job = read_job(item);
        if (!job) return job.error();
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

}  // namespace detail

Result<std::vector<CronJob>> parse_store(std::string_view text) {
    if (auto jobs = detail::read_store_direct(text)) return std::move(*jobs);
    return detail::read_store_value(text);
}

StoreLoad load_store(const std::string& path) {
    StoreLoad out;
    if (platform::has_nul(path) || path.empty()) return out;
    // Temporary files of saves killed part-way (where the system gives them
    // a name) are removed once their writer has gone.
    const std::optional<std::string> parent = platform::parent_path(platform::save_target(path, true).path);
    platform::remove_stale_temp_files(parent && !parent->empty() ? *parent : std::string("."), kTempPrefix);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return out;
    // Only a regular file holds jobs; a folder, a FIFO or a device loads as no
    // jobs and is left where it is (a save writes to a character device in
    // place and refuses the rest: see platform::save_target).
    if (!S_ISREG(st.st_mode)) return out;
    auto text = platform::read_whole_file(path);
    if (!text) {
        const int err = errno;
        // Removed, or replaced by something that is not a file, meanwhile.
        if (err == ENOENT || err == EISDIR || err == EINVAL) return out;
        // A shortage (descriptors, memory) or an I/O error says nothing of
        // the content: the store stays, to be read again.
        if (err != EFBIG) {
            out.unreadable = err == ENOMEM ? "out of memory" : platform::os_error_text(err);
            return out;
        }
    } else {
        try {
            auto jobs = parse_store(*text);
            if (jobs) {
                out.jobs = std::move(*jobs);
                return out;
            }
        } catch (const std::bad_alloc&) {
            out.unreadable = "out of memory";
            return out;
        }
    }
    // Keep a file that is not a store: the next save must not overwrite it.
    out.set_aside = platform::set_aside(path);
    return out;
}

std::string save_failure_text(const std::string& path, std::string_view why) {
    return "Failed to save the job store " + path + ": " + std::string(why);
}

Result<void> save_store(const std::string& path, const std::vector<CronJob>& jobs) {
    const auto failed = [&path](int err) { return Error::io(save_failure_text(path, platform::os_error_text(err))); };
    if (platform::has_nul(path) || path.empty()) return failed(EINVAL);
    const std::optional<std::string> parent = platform::parent_path(path);
    if (parent && !parent->empty()) (void)platform::create_dir_all(*parent);

    const std::string text = format_store(jobs);

    // A link to a store kept elsewhere stays a link: the file it names is
    // replaced. The temporary file sits beside the file it replaces, so that
    // the rename stays on one file system. What is neither a file nor
    // nothing is never renamed over: a device takes the text in place.
    const platform::SaveTarget where = platform::save_target(path, true);
    if (where.kind == platform::SaveTarget::Kind::refuse) return failed(where.error);
    if (where.kind == platform::SaveTarget::Kind::write_in_place) {
        if (const int err = platform::write_to_device(where.path, text)) return failed(err);
        return {};
    }
    const std::string& target = where.path;
    const std::optional<std::string> target_parent = platform::parent_path(target);
    const std::string dir = target_parent && !target_parent->empty() ? *target_parent : std::string(".");
    // The temporary file has no name where the system allows it, so a save
    // killed part-way leaves nothing behind (see platform::TempFile).
    auto tmp = platform::TempFile::create(dir, kTempPrefix);
    if (!tmp) return failed(errno);
    auto fail = [&](int err) {
        tmp->discard();
        return failed(err);
    };
    // A new store is private to its owner; a replaced one keeps its permissions.
    struct stat old;
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(tmp->fd(), old.st_mode & 07777);
    if (!platform::write_all(tmp->fd(), text) || ::fsync(tmp->fd()) != 0) return fail(errno);
    if (!tmp->replace_with(target)) return failed(errno);
    // Make the new name itself durable; the store is in place either way.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

void StoreWriter::write(std::uint64_t ticket, const std::vector<CronJob>& jobs) {
    std::lock_guard lock(write_mutex_);
    if (ticket <= last_written_) return;  // a newer copy is already on disk
    last_written_ = ticket;
    auto saved = save_store(path_, jobs);
    if (saved) {
        landed_.store(ticket, std::memory_order_release);
        return;
    }
    // The calls that asked for this save answer as if it landed: say that
    // it did not, once, so that a store that is never written is seen.
    platform::write_stderr_line("[cron] " + saved.error().text);
}

bool StoreWriter::queue(std::uint64_t ticket, std::vector<CronJob> jobs, std::function<void()> done) {
    {
        std::lock_guard lock(queue_mutex_);
        if (ticket > queued_ticket_) {
            queued_ticket_ = ticket;
            queued_ = std::move(jobs);
        }
        // Else a newer copy already waits: it answers for this one too.
        waiting_.push_back(std::move(done));
        if (draining_) return false;
        draining_ = true;
    }
    return true;
}

void StoreWriter::drain() {
    for (;;) {
        std::uint64_t ticket = 0;
        std::vector<CronJob> jobs;
        std::vector<std::function<void()>> done;
        {
            std::lock_guard lock(queue_mutex_);
            if (queued_ticket_ == 0) {
                draining_ = false;
                return;
            }
            ticket = std::exchange(queued_ticket_, 0);
            jobs = std::move(queued_);
            queued_.clear();
            done = std::move(waiting_);
            waiting_.clear();
        }
        write(ticket, jobs);
        for (auto& d : done) d();
    }
}

}  // namespace tavik::cron
