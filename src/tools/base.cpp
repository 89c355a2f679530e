/*
 * Builds the plain, Python-free pieces of a tool's parameters schema: a string property, the
 * object schema that wraps the properties, the schema's compact JSON text, and "~/" expansion of
 * paths. The builders move their arguments into JsonValue objects, and schema_json_text writes
 * every top-level entry through one JsonTextWriter into a single buffer.
 */
#include "tools/base.hpp"

#include "platform/fs.hpp"
#include "platform/os.hpp"

namespace tavik::tools {

JsonValue string_property_schema(std::string_view description) {
    JsonValue v = JsonValue::object();
    v["description"] = std::string(description);
    v["type"] = "string";
    return v;
}

ParametersSchema object_schema(std::map<std::string, JsonValue> properties, std::vector<std::string> required) {
    JsonValue props = JsonValue::object();
    // Each property value is moved out of the by-value map, so the caller's copies are not
    // touched.
    for (auto& [k, v] : properties) props[k] = std::move(v);
    JsonValue req = JsonValue::array();
    for (auto& name : required) req.push_back(std::move(name));
    ParametersSchema schema;
    schema.emplace("type", "object");
    schema.emplace("properties", std::move(props));
    schema.emplace("required", std::move(req));
    return schema;
}

std::string schema_json_text(const ParametersSchema& schema) {
    std::string out;
    out.reserve(128);
    base::JsonTextWriter w(out);
    w.begin_object();
    for (const auto& [key, value] : schema) (void)base::write_json_value(w.key(key), value);
    w.end_object();
    return out;
}

std::string expand_home_path(std::string_view path) {
    // Only a leading "~/" counts; a bare "~" or "~name/..." is returned unchanged. For example,
    // "~/notes.txt" with home "/home/u" becomes join_path("/home/u", "notes.txt").
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
        if (auto home = platform::home_dir()) return platform::join_path(*home, path.substr(2));
    }
    return std::string(path);
}

}  // namespace tavik::tools
