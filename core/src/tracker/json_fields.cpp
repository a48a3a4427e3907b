/*
 * Reads single members of a JSON object into typed variables, writing the output only after the
 * value has passed its type check. The two port readers share one range check, and the optional
 * readers differ from the plain ones in taking null as absent.
 */
#include "tracker/json_fields.h"


namespace vyr {

using json = nlohmann::json;

namespace {

std::optional<std::uint16_t> as_port(const json& v) {
    // The JSON parser stores non-negative integers as unsigned, so -1, 80.0 and "80" are all
    // refused here.
    if (!v.is_number_unsigned()) return std::nullopt;
    auto n = v.get<std::uint64_t>();
    // Checked at 64 bits before narrowing: 65536 cast straight to 16 bits would become 0.
    if (n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

}  // namespace

Status read_string(const json& obj, const char* name, std::string& out, bool required) {
    auto it = obj.find(name);
    if (it == obj.end()) {
        return required ? Status(make_error("missing member \"{}\"", name)) : Status{};
    }
    // Null is not absence here: it fails as a wrong type even when the member is not required.
    if (!it->is_string()) return make_error("member \"{}\": expected a string", name);
    out = it->get<std::string>();
    return {};
}

Status read_opt_string(const json& obj, const char* name, std::optional<std::string>& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return make_error("member \"{}\": expected a string or null", name);
    out = it->get<std::string>();
    return {};
}

Status read_port(const json& obj, const char* name, std::uint16_t& out) {
    auto it = obj.find(name);
    if (it == obj.end()) return {};
    auto p = as_port(*it);
    if (!p) return make_error("member \"{}\": expected an integer 0-65535", name);
    out = *p;
    return {};
}

Status read_opt_port(const json& obj, const char* name, std::optional<std::uint16_t>& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return {};
    auto p = as_port(*it);
    if (!p) return make_error("member \"{}\": expected an integer 0-65535 or null", name);
    out = *p;
    return {};
}

}  // namespace vyr
