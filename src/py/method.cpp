#include "py/method.hpp"

#include <deque>
#include <mutex>

namespace tavik::py::detail {

void bad_signature(const char* why) { throw Crash(std::string("bad signature: ") + why); }

const char* keep_text(std::string s) {
    // Table texts are made while the module's tables are initialised and
    // live for the process; a deque never moves what it holds.
    static std::mutex& m = *new std::mutex;
    static std::deque<std::string>& kept = *new std::deque<std::string>;
    std::lock_guard<std::mutex> lock(m);
    return kept.emplace_back(std::move(s)).c_str();
}

const char* method_doc(std::string_view name, std::string_view list, bool self, const char* doc) {
    std::string text(name);
    text += '(';
    if (self) {
        text += "$self";
        if (!list.empty()) text += ", ";
    }
    text += list;
    text += ")\n--\n\n";
    text += doc;
    return keep_text(std::move(text));
}

}  // namespace tavik::py::detail
