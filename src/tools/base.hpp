// What every agent tool shares, without Python: the parameter map a tool body
// takes, the builders of parameters schemas, the schema's compact JSON text,
// a tool's fixed name/description/schema, and "~/" expansion of paths.
//
// The Python side (definitions in function-calling form, the common
// attributes and to_schema_py) is in tools/base_py.hpp.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"

namespace tavik::tools {

using base::JsonValue;

// The input of every tool body: parameter name -> value text.
using ToolParams = std::unordered_map<std::string, std::string>;

// A parameters schema: exactly "type", "properties" and "required". The three
// top-level entries are a hash map, so their order in the written text is
// not fixed; "properties" and every property schema are JsonValue objects,
// whose keys ascend in byte order.
using ParametersSchema = std::unordered_map<std::string, JsonValue>;

// {"description": description, "type": "string"}
JsonValue string_property_schema(std::string_view description);

// {"type": "object", "properties": {...}, "required": [...]}, the required
// names kept in the given order.
ParametersSchema object_schema(std::map<std::string, JsonValue> properties, std::vector<std::string> required);

// The schema as compact JSON text (top-level keys in the map's iteration
// order, non-ASCII characters as UTF-8) written into a fresh buffer whose
// first allocation is 128 bytes.
std::string schema_json_text(const ParametersSchema& schema);

// A tool's fixed data: its name, its description and its parameters builder
// (called anew for every use: nothing is cached).
struct ToolSpec {
    const char* name;
    const char* description;
    ParametersSchema (*parameters)();
};

// A leading "~/" becomes the home folder joined with the rest (a separator
// is put in unless the home folder ends with one; an absolute rest replaces
// the home folder). Anything else, or no home folder, leaves `path` as is.
std::string expand_home_path(std::string_view path);

}  // namespace tavik::tools
