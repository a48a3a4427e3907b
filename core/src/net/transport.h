// The guest's tunnel transport: many flows (one per proxied TCP connection) over the punched UDP
// path to one host, each an encrypted, acknowledged, in-order byte stream.
//
// Usage (the proxy, the UDP HTTP probe):
//   auto t = transport_start(node, peer, key);
//   auto opened = co_await open_flow(*t, "example.org:443");     // UDP-SYN until SYN-ACK
//   co_await relay_flow(*t, std::move(*opened), std::move(local)); // both directions, then done
// or, driving the two directions yourself:
//   upstream:   co_await pump_flow(*t, opened->id, local);         // local reads -> DATA, then CLOSE
//   downstream: read opened->rx (see FlowEnd below) and write each chunk to the local connection.
#pragma once

#include "wire/crypto.h"
#include "base/error.h"
#include "net/congestion.h"
#include "net/network.h"
#include "net/path_mtu.h"
#include "net/reliable.h"
#include "base/runtime.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>

namespace vyr {

inline constexpr auto SYN_TIMEOUT = std::chrono::seconds(5);
inline constexpr auto SYN_RESEND = std::chrono::milliseconds(500);
// To a host of this version, which answers a repeated UDP-SYN of a flow it is still connecting
// with nothing and one of a connected flow with its SYN-ACK again (never connecting twice), the
// UDP-SYN goes again after SYN_RESEND_RTTS smoothed round trips, SYN_RESEND_MIN at the least: a
// UDP-SYN or SYN-ACK lost on the way then costs a few round trips, not SYN_RESEND. A host that
// follows the plain protocol may take a repeated UDP-SYN for a new flow, and gets SYN_RESEND.
inline constexpr unsigned SYN_RESEND_RTTS = 3;
inline constexpr auto SYN_RESEND_MIN = std::chrono::milliseconds(30);

// CLOSE ends one direction of a flow. Its second field is the number of DATA datagrams that
// direction sent (0 for an empty one), and it is sent only after all of them were acknowledged;
// CLOSE_ABORT there means the flow broke (data lost for good, or the connection at that end
// failed) and the receiver resets its connection instead of ending it. The receiver acknowledges
// a CLOSE with an ACK carrying the same two fields, and the sender resends it until then.
inline constexpr std::uint32_t CLOSE_ABORT = 0xFFFFFFFFu;

struct GuestFlow;  // transport.cpp

// One guest transport. Shared by its tasks (receive loop, retransmission, replay sweep) and the
// flows that use it; it lives as long as they do.
struct Transport : std::enable_shared_from_this<Transport> {
    std::shared_ptr<NodeSocket> node;
    udp::endpoint peer;
    Key32 key{};
    ConcurrentMap<std::uint32_t, std::shared_ptr<GuestFlow>> flows;
    ConcurrentMap<std::uint32_t, std::shared_ptr<ByteChannel>> syn_waiters;  // SYN-ACK signals
    ConcurrentMap<WindowKey, ReplayWindow, WindowKeyHash> recv_windows;
    RetransmitTable send_queue;
    // What the controlled flows measured of the path to the host (their warm start).
    std::shared_ptr<PathModel> path = std::make_shared<PathModel>();
    // What the flows' inboxes hold together (see InboxBudget).
    std::shared_ptr<InboxBudget> inbox_budget = std::make_shared<InboxBudget>(INBOX_BUDGET);
    // Set when the receive loop ended (socket error or transport_stop); the other tasks then end.
    std::atomic<bool> stopped{false};
    // Ids of flows whose opening was given up, last ABANDONED_KEPT of them: should the host have
    // opened one anyway, its SYN-ACK or DATA is answered with CLOSE_ABORT so that the host ends it.
    static constexpr std::size_t ABANDONED_KEPT = 64;
    std::mutex abandoned_mutex;
    std::array<std::uint32_t, ABANDONED_KEPT> abandoned{};
    std::array<bool, ABANDONED_KEPT> abandoned_valid{};
    std::size_t abandoned_next = 0;
    // How long open_flow sends UDP-SYN, and how often; tests shorten them. To a host of this
    // version (peer_window set) the resend comes sooner once the path's round trip is known (see
    // syn_resend_after).
    Clock::duration syn_timeout = SYN_TIMEOUT;
    Clock::duration syn_resend = SYN_RESEND;
    // The host's receive window when both ends offered congestion-controlled flows in the punch
    // (0: the host did not; flows keep the fixed window and the designed receive span).
    std::uint32_t peer_window = 0;
    bool wide_receive = false;
    bool ack_lists = false;  // the host takes ACK_LIST in place of an ACK per datagram
    bool ack_floor = false;  // ... and ACK_FLOOR
    // Set when the host takes DATA of up to LARGE_CHUNK and answers PATH_PROBE, and the path to it
    // is direct (through a relay the search is left out): our flows' DATA grow to what the search
    // confirms (path->chunk()), and the host's probes get their answers.
    std::shared_ptr<PathMtuSearch> mtu;

    Transport(std::shared_ptr<NodeSocket> n, udp::endpoint p, const Key32& k)
        : node(std::move(n)), peer(p), key(k) {}
};

// Builds the transport on the punched socket and starts its receive loop, retransmission task and
// replay-window sweep. Nothing else may read the socket afterwards. `direct` is false when the
// path to the host passes a relay; `inbox_budget` is what its flows' inboxes hold together.
std::shared_ptr<Transport> transport_start(std::shared_ptr<NodeSocket> node, udp::endpoint peer,
                                           Key32 key, bool direct = true,
                                           std::size_t inbox_budget = INBOX_BUDGET);
// Ends the transport's tasks (closes nothing the caller owns; the socket is cancelled).
void transport_stop(Transport& t);

// How a flow's downstream channel (OpenedFlow::rx) is read: each message is (ec, chunk).
//   !ec                       -> a chunk of the host's bytes, in order (1..LARGE_CHUNK bytes)
//   ec == asio::error::eof    -> the host ended its direction cleanly: every byte was delivered
//   any other ec              -> the flow broke (bytes were lost, or the flow was closed locally):
//                                reset the local connection rather than ending it normally
using FlowEnd = asio::error_code;

// The guest's handle of an open flow. Dropping it stops downstream delivery (the channel closes),
// so a reader that gives up never stalls the transport.
struct OpenedFlow {
    std::uint32_t id = 0;
    std::shared_ptr<ByteChannel> rx;
    std::shared_ptr<GuestFlow> flow;  // keeps the flow's state; internal

    OpenedFlow() = default;
    OpenedFlow(OpenedFlow&&) = default;
    // A chunk taken from rx is written out: it no longer counts against what the transport's
    // flows may hold (InboxBudget), and its buffer takes the next payloads. A reader that keeps
    // taking without this holds the budget until the flow ends.
    void written(Bytes chunk);
    OpenedFlow& operator=(OpenedFlow&& other) noexcept;
    ~OpenedFlow();

private:
    void release() noexcept;
};

// How long open_flow waits for the SYN-ACK before it sends the UDP-SYN again.
Clock::duration syn_resend_after(const Transport& t);

// Opens a flow to `target` ("host:port"): UDP-SYN every 500 ms (syn_resend_after) until the
// SYN-ACK, at most 5 s.
// Errors: "udp-syn timeout for {target}", "syn-ack channel closed", or the send error.
awaitable<Result<OpenedFlow>> open_flow(Transport& t, std::string target);

// Sends the bytes as the flow's next DATA datagrams (FlowCongestion::chunk bytes each, CHUNK for a
// flow without the controller), as many at a time as the
// window has room for, in one batch, and tracks them. Errors: "flow {id} is closed" when the flow is gone or broke, or the send error.
awaitable<Status> send_on_flow(Transport& t, std::uint32_t flow, ByteView bytes);

// The upstream task of one flow: reads the local connection (1200-byte reads) into DATA until end
// of stream. Then it waits until the host has acknowledged everything and sends one CLOSE (clean);
// on a read or send error it breaks the flow instead (CLOSE_ABORT). The downstream direction stays
// open after a clean end (half-close) until the host closes its direction.
awaitable<void> pump_flow(Transport& t, std::uint32_t flow, asio::ip::tcp::socket& local);

// Runs both directions of an opened flow over the local connection and returns when both ended:
// upstream as pump_flow, downstream writing the channel's chunks. A clean end shuts down the
// local sending direction; a broken flow resets the local connection (RST) at once.
awaitable<void> relay_flow(Transport& t, OpenedFlow flow, asio::ip::tcp::socket local);

// Removes the flow from the transport and sends one CLOSE for it (send errors ignored).
awaitable<void> close_flow(Transport& t, std::uint32_t flow);

}  // namespace vyr
