// The search for the largest datagram the path to one peer carries whole, by PATH_PROBE
// (datagram packetization layer path MTU discovery, RFC 8899): between two nodes that announced
// large DATA, each sender's flows go on with CHUNK-byte DATA until a larger size is confirmed.
#pragma once

#include "base/runtime.h"
#include "wire/protocol.h"

#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vyr {

class PathMtuSearch {
public:
    // Probes of one size sent without an answer before the next smaller size is tried (RFC 8899's
    // MAX_PROBES).
    static constexpr unsigned PROBE_TRIES = 3;
    // Link MTUs tried, largest first: jumbo frames, Ethernet, PPPoE, then what tunnels (VPNs,
    // IPv6-in-IPv4, mobile carriers) commonly leave. Each becomes a datagram size by the IP and
    // UDP headers, and sizes a CHUNK-byte DATA already fills are left out.
    static constexpr std::array<std::size_t, 10> LINK_MTUS{9000, 1500, 1492, 1472, 1450, 1420, 1400, 1380, 1350, 1300};

    explicit PathMtuSearch(bool ipv6);

    struct Probe {
        std::uint32_t token = 0;
        std::size_t size = 0;  // datagram bytes
    };
    // The probe to send at `now`, if one is due: the next size to try, or the current one again
    // when `timeout` passed without its answer. A new probe takes `token`. Nothing once the
    // search ended (a size confirmed, or every size tried).
    std::optional<Probe> due(Clock::time_point now, Clock::duration timeout, std::uint32_t token);
    // The system would not send `size` whole (it is larger than the local link): the next size.
    void too_big(std::size_t size);
    // A PATH_PROBE_ACK: the DATA plaintext size it confirms (the datagram less header and seal),
    // or nothing when it answers no probe of the search or confirms no more than one before. A
    // late answer to a larger size tried before counts too.
    std::optional<std::size_t> confirmed(std::uint32_t token, std::uint32_t size);
    bool done() const;
    // The largest datagram size confirmed so far (0: none).
    std::size_t largest() const;

private:
    std::size_t size_at(std::size_t index) const;
    mutable std::mutex mutex_;
    const std::size_t headers_;  // IP and UDP
    std::size_t index_ = 0;      // into LINK_MTUS
    unsigned tries_ = 0;         // probes sent of the size at index_
    std::optional<Probe> outstanding_;
    Clock::time_point sent_{};
    bool done_ = false;
    std::array<Probe, PROBE_TRIES * LINK_MTUS.size()> tried_{};  // every probe sent
    std::size_t n_tried_ = 0;
    std::size_t best_ = 0;  // the largest size confirmed
};

// How long a probe waits for its answer: three smoothed round trips (`srtt_us`, 0 when unknown),
// within [50 ms, 500 ms]; 300 ms before the first sample.
Clock::duration path_probe_timeout(std::uint64_t srtt_us);

// One pass of a sender's search toward `to`: sends the probe that is due, if one is, padded to its
// size and unfragmented; a size the local link refuses moves the search on at once.
void send_path_probe(PathMtuSearch& search, asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                     std::uint64_t srtt_us);

// The PATH_PROBE_ACK for a PATH_PROBE of `length` bytes: its token, and the length it arrived with.
std::array<std::uint8_t, TRANSPORT_HEADER_LEN> path_probe_answer(const TransportMsg& probe, std::size_t length);

}  // namespace vyr
