/*
 * Parses JSON through the library's parser while a callback watches the members of each open
 * object, and turns both syntax errors and repeated members into an error Result instead of an
 * exception; the writer produces one compact line.
 */
#include "wire/json.h"

#include <set>
#include <vector>

namespace vyr {

using json = nlohmann::json;

Result<json> parse_json_strict(std::string_view text) {
    std::vector<std::set<std::string>> keys;  // members seen, one set per open object
    std::optional<std::string> duplicate;
    json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case json::parse_event_t::key:
                // The set for the innermost open object is the one consulted: {"b":{"b":1}}
                // passes, {"b":1,"b":2} is recorded. The first repeat found is kept.
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        json j = json::parse(text.begin(), text.end(), track);
        // Looked at after the whole text has parsed, so a syntax error later in the text is
        // reported in place of the duplicate.
        if (duplicate) return make_error("duplicate key \"{}\"", *duplicate);
        return j;
    } catch (const json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, ..." without the tag.
        std::string_view what = e.what();
        if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
        return Error(std::string(what));
    }
}

std::string dump_json(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vyr
