// Several datagrams per system call where the system offers it (recvmmsg/sendmmsg on Linux), one
// per call elsewhere. A datagram costs a system call each way on the plain path, and on a busy
// tunnel those calls, not the cipher, are where the time goes.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace vyr::platform {

// Datagrams one call moves at most.
inline constexpr std::size_t DATAGRAM_BATCH = 32;

// Whether a receive loop should wait for the socket to become readable and then take what is
// queued (Linux), rather than start a receive of one datagram and take the rest after it (Windows,
// where completion ports deliver the datagram with the wait).
#ifdef __linux__
inline constexpr bool WAIT_THEN_TAKE = true;
#else
inline constexpr bool WAIT_THEN_TAKE = false;
#endif

// One slot of a receive batch: the caller's buffer; size and sender are filled in. On a socket
// that coalesces (enable_receive_coalescing), a slot may hold several datagrams of one sender laid
// end to end: `segment` is then their size (the last may be shorter), 0 when the slot holds one.
struct DatagramIn {
    std::span<std::uint8_t> buffer;
    std::size_t size = 0;
    asio::ip::udp::endpoint from;
    std::size_t segment = 0;
};

// The largest slot a coalesced receive fills (the largest UDP payload).
inline constexpr std::size_t COALESCED_MAX = 65536;

// Lets the system hand a run of datagrams from one sender over in one slot (UDP generic receive
// offload on Linux), so that the run passes the network stack once instead of once per datagram;
// on loopback a run sent as one segmented message arrives as it was sent. True when the socket
// now coalesces. Only for a socket that one reader alone takes datagrams from, with slots of
// COALESCED_MAX bytes: a smaller buffer would cut a coalesced run short.
bool enable_receive_coalescing(asio::ip::udp::socket& socket);

// Takes up to in.size() datagrams the socket already holds, without waiting. Returns how many (0
// when none is queued: wait for the socket to become readable). A datagram larger than its buffer
// comes back with size 0 (dropped: the caller's buffers are larger than any datagram it accepts).
// An error (an ICMP report among them) stops the batch: `ec` holds it, after the datagrams taken
// before it.
std::size_t receive_queued(asio::ip::udp::socket& socket, std::span<DatagramIn> in, std::error_code& ec);

// Takes one datagram the socket already holds, without waiting, while other tasks send and
// receive on the same socket. Returns its length (0 for one larger than `buffer`, dropped), or
// nothing when none is queued (another task may have taken it); `ec` holds a receive error (an
// ICMP report among them). On Linux the socket's mode is left alone: a socket switched to blocking
// even for a moment makes another task's receive wait inside a worker thread.
std::optional<std::size_t> receive_one_now(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                           asio::ip::udp::endpoint& from, std::error_code& ec);

// One datagram of a send batch.
struct DatagramOut {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    asio::ip::udp::endpoint to;
};

// Hands up to out.size() datagrams to the system without waiting. Returns how many it took (fewer
// when the send queue is full: wait for the socket to become writable, then send the rest). A
// datagram the system refuses for itself alone (an unreachable address) counts as taken, as a
// datagram lost on the way would; `ec` then holds that error. On Linux a run of equal datagrams to
// one address goes down as one message that the system cuts apart (UDP segmentation offload).
std::size_t send_queued(asio::ip::udp::socket& socket, std::span<const DatagramOut> out, std::error_code& ec);

// Sends one datagram that must arrive whole or not at all (a path probe): it leaves with the
// don't-fragment bit, the system's own path MTU estimate is not applied to it, and a router on the
// way drops it rather than cut it. Other datagrams of the socket keep the system's defaults. True
// when it went out; `ec` is asio::error::message_size when it is larger than the local link, or
// the send error.
bool send_unfragmented(asio::ip::udp::socket& socket, std::span<const std::uint8_t> datagram,
                       const asio::ip::udp::endpoint& to, std::error_code& ec);

}  // namespace vyr::platform
