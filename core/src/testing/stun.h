// STUN answers as a server would write them, for the tests of the STUN client.
#pragma once

#include "base/runtime.h"

#include <asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr::test {

using Txid = std::array<std::uint8_t, 12>;

inline constexpr std::uint16_t STUN_MAPPED = 0x0001;
inline constexpr std::uint16_t STUN_XOR_MAPPED = 0x0020;
inline constexpr std::uint16_t STUN_SOFTWARE = 0x8022;

inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// A Binding Success Response to `txid` carrying the given attributes (type, value), each padded
// to 4 bytes.
inline Bytes stun_response(const Txid& txid, const std::vector<std::pair<std::uint16_t, Bytes>>& attrs) {
    Bytes body;
    for (const auto& [type, value] : attrs) {
        put16(body, type);
        put16(body, static_cast<std::uint16_t>(value.size()));
        body.insert(body.end(), value.begin(), value.end());
        while (body.size() % 4 != 0) body.push_back(0);
    }
    Bytes msg = {0x01, 0x01};
    put16(msg, static_cast<std::uint16_t>(body.size()));
    msg.insert(msg.end(), {0x21, 0x12, 0xA4, 0x42});
    msg.insert(msg.end(), txid.begin(), txid.end());
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

// The value of an IPv4 MAPPED-ADDRESS, or XOR-MAPPED-ADDRESS when `xored`.
inline Bytes stun_address(std::string_view ip, std::uint16_t port, bool xored) {
    const auto a = asio::ip::make_address_v4(std::string(ip)).to_bytes();
    Bytes v = {0x00, 0x01};
    put16(v, xored ? static_cast<std::uint16_t>(port ^ 0x2112) : port);
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) v.push_back(xored ? a[i] ^ cookie[i] : a[i]);
    return v;
}

}  // namespace vyr::test
