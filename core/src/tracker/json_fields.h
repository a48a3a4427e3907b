// Typed members of the JSON both ends of the tracker API read.
#pragma once

#include "base/error.h"
#include "wire/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// Readers of one member of `obj`. Each leaves `out` as it is when the member is absent (or, for
// the optional ones, null) and fails on a wrong type: "member "port": expected an integer 0-65535".
Status read_string(const nlohmann::json& obj, const char* name, std::string& out, bool required = false);
Status read_opt_string(const nlohmann::json& obj, const char* name, std::optional<std::string>& out);
Status read_port(const nlohmann::json& obj, const char* name, std::uint16_t& out);
Status read_opt_port(const nlohmann::json& obj, const char* name, std::optional<std::uint16_t>& out);

}  // namespace vyr
