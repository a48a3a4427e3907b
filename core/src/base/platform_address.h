// Reading an IPv4 address from text alike on every system.
#pragma once

#include <asio/ip/address_v4.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace vyr::platform {

// An IPv4 address in the strict dotted form that inet_pton reads on POSIX: four decimal parts of
// 0 to 255, without leading zeros, and nothing else. Asio on Windows reads addresses through
// WSAStringToAddress, which also takes the old shorthand forms ("1.2.3", "16909060", octal parts
// with a leading 0, so "010.0.0.1" is 8.0.0.1) and a port after the address: text from a peer or
// the command line would name another address there than on Linux, or one that Linux refuses.
inline std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
    asio::ip::address_v4::bytes_type bytes{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < bytes.size(); ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        unsigned value = 0;
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        const std::size_t digits = at - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (at != text.size()) return std::nullopt;
    return asio::ip::address_v4(bytes);
}

}  // namespace vyr::platform
