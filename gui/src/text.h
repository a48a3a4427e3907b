// Small text helpers of the panel: trimming, case, UTF-8 checks and address parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::gui {

// Leading and trailing white space removed (Unicode White_Space in its UTF-8 forms).
std::string_view trim(std::string_view s);
std::string to_upper_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool contains(std::string_view s, std::string_view part);

bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// At most `max_bytes` of `s`, shortened further so that no character is cut.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// An IPv4 address and a port ("1.2.3.4:9443") or a bracketed IPv6 address and a port
// ("[::1]:9443"); nothing else (no host names, no white space).
struct SocketAddr {
    bool v6 = false;
    std::uint8_t addr[16] = {};  // 4 bytes used for IPv4
    std::uint16_t port = 0;
};
std::optional<SocketAddr> parse_socket_addr(std::string_view s);

// Unsigned 16-bit decimal number, an optional leading "+" accepted.
std::optional<std::uint16_t> parse_u16(std::string_view s);

}  // namespace vyr::gui
