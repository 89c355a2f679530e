// Python values to and from JSON values (base::JsonValue), for records that
// keep caller-given data (session metadata, message fields, tool arguments).
#pragma once
#include "base/json.hpp"
#include "base/ordered_map.hpp"
#include "py/core.hpp"

namespace tavik::py {

// A Python value as JSON: None, bool, integers (64-bit), floats (NaN and
// infinities as null), str, list, dict with str keys (sorted); anything else
// as its str() text. Self-referencing values raise RecursionError.
base::JsonValue py_to_json(PyObject* o);
// Every entry of a dict, in the dict's order.
base::OrderedMap<base::JsonValue> py_dict_to_json_map(PyObject* dict);
// A new Python object for a JSON value.
PyRef json_to_py(const base::JsonValue& v);
// A str of `text` (UTF-8); texts of up to 32 bytes come from a small cache
// of str objects kept for the life of the process, so that keys and other
// short texts read again cost a look-up and keep their hash. Needs the
// interpreter lock.
PyRef cached_str(std::string_view text);
// Sets the members of an object's text without its braces (`"k":v,...`, as the
// compact writer writes them, so valid and without white space) as items of
// `dict`, in text order, each value as json_to_py would make it, without
// building JsonValues first.
void json_members_text_into_dict(PyObject* dict, std::string_view members);

}  // namespace tavik::py
