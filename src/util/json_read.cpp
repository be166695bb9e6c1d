/*
 * Reads JSON that comes from outside the program. Library exceptions become failures whose text
 * has the bracketed tag removed. The parse is watched so that a key repeated within one object is
 * refused. Values of the wrong type are described in words, for refusal messages such as those
 * invalid_type builds.
 */
#include "util/json_read.h"

#include <optional>
#include <set>
#include <vector>

namespace ruk::json {

std::string library_message(const std::exception& e) {
    std::string text = e.what();
    // Only a leading tag closed by "] " is removed; other text is returned unchanged.
    if (text.starts_with('[')) {
        if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

Result<Json> parse(std::string_view text) {
    // The tree would keep only one of two equal keys: the parse is watched.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> duplicate;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open.empty() && parsed.is_string()) {
                    const auto& key = parsed.get_ref<const std::string&>();
                    // Only the first repeated key is remembered, and it is the one the failure
                    // names.
                    if (!open.back().insert(key).second && !duplicate) duplicate = key;
                }
                break;
            default: break;
        }
        // Returning true keeps every parsed value in the tree.
        return true;
    };
    Json root;
    try {
        root = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception& e) {
        return fail(library_message(e));
    }
    // This check comes after the parse, so a syntax error is reported ahead of a duplicate key.
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");
    return root;
}

std::string described(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        // The replace handler lets a string with invalid UTF-8 be shown without throwing, and
        // ensure_ascii is off.
        case Json::value_t::string: return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::unexpected<Error> invalid_type(const Json& value, std::string_view key, std::string_view expected) {
    return fail("invalid type for `" + std::string(key) + "`: " + described(value) + ", expected " +
                std::string(expected));
}

}  // namespace ruk::json
