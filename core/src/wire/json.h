// JSON as every reader of this node takes it: well-formed, and no object repeats a member
// (the library would keep the last of two silently). Used by tokens, SIGNAL and the tracker API.
#pragma once

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// One JSON value. Errors: the parser's message without its "[json.exception...] " tag, or
// "duplicate key "x"" for the first member repeated in an object at any level.
Result<nlohmann::json> parse_json_strict(std::string_view text);

// Compact JSON; invalid UTF-8 in texts is written as U+FFFD.
std::string dump_json(const nlohmann::ordered_json& j);

// The value, or null when absent.
template <typename T>
nlohmann::ordered_json json_or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace vyr
