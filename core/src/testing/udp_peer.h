// A plain blocking UDP socket on loopback that stands in for a peer, a target or a server: the
// test sends from it and collects what arrives.
#pragma once

#include "base/runtime.h"

#include <asio/ip/udp.hpp>

#include <chrono>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace vyr::test {

struct UdpPeer {
    asio::io_context io;
    asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};

    asio::ip::udp::endpoint endpoint() const { return socket.local_endpoint(); }

    // Datagrams that arrive within `window`, each with its sender.
    std::vector<std::pair<Bytes, asio::ip::udp::endpoint>> collect_from(std::chrono::milliseconds window) {
        return collect_until(std::numeric_limits<std::size_t>::max(), window, [](const Bytes&, const asio::ip::udp::endpoint&) { return false; });
    }

    // Datagrams until `count` of them are `wanted` or `limit` has passed, each with its sender:
    // the wait ends on the event, the limit only bounds a failing test.
    template <typename Wanted>
    std::vector<std::pair<Bytes, asio::ip::udp::endpoint>> collect_until(std::size_t count,
                                                                       std::chrono::milliseconds limit,
                                                                       Wanted wanted) {
        std::vector<std::pair<Bytes, asio::ip::udp::endpoint>> out;
        socket.non_blocking(true);
        std::size_t seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (seen < count && std::chrono::steady_clock::now() < deadline) {
            Bytes buf(1500);
            asio::ip::udp::endpoint from;
            std::error_code ec;
            const auto n = socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            buf.resize(n);
            if (wanted(buf, from)) ++seen;
            out.emplace_back(std::move(buf), from);
        }
        return out;
    }

    // The datagrams alone.
    std::vector<Bytes> collect(std::chrono::milliseconds window) {
        std::vector<Bytes> out;
        for (auto& [bytes, from] : collect_from(window)) out.push_back(std::move(bytes));
        return out;
    }
};

}  // namespace vyr::test
