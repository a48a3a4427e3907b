// Datagrams in batches for the receive loops and the senders of DATA: one system call moves many
// datagrams where the system allows it (see base/platform_batch.h).
#pragma once

#include "base/platform_batch.h"
#include "base/runtime.h"
#include "wire/crypto.h"
#include "wire/protocol.h"

#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace vyr {

using asio::ip::udp;

// The receiving side of a loop that alone reads its socket.
//   DatagramReader reader(socket);
//   auto [ec, n] = co_await reader.next();   // at least one datagram, or an error
//   for (i < n) handle(reader.datagram(i), reader.from(i));
class DatagramReader {
public:
    // Larger than any datagram a node accepts (a path probe of PATH_PROBE_MAX); a larger one is
    // dropped.
    static constexpr std::size_t SLOT_SIZE = 9216;
    // Slots of a coalescing reader (platform::COALESCED_MAX bytes each).
    static constexpr std::size_t COALESCED_SLOTS = 8;

    // A loop that finds datagrams waiting at every call would keep its thread to itself as long
    // as a peer sends: the flows' writers and the readers of their targets, which make room and
    // bring the next bytes, would wait until the socket runs dry, while the inboxes fill and
    // refuse DATA. So a call lets the thread's other ready tasks run first when the reader last
    // waited, or let them run, this long ago or more. (Where a datagram is only taken through the
    // scheduler, every call gives them their turn.)
    static constexpr Clock::duration TURN_EVERY = std::chrono::microseconds(200);

    // With `coalesce`, the system may hand over a run of one sender's datagrams in one slot
    // (platform::enable_receive_coalescing): for a socket this reader alone takes datagrams from.
    explicit DatagramReader(udp::socket& socket, bool coalesce = false, Clock::duration turn_every = TURN_EVERY);

    // Waits until datagrams are there and takes what one call brings: up to
    // platform::DATAGRAM_BATCH slots, each one datagram or a coalesced run of them. An error comes
    // with the datagrams taken before it (n may be 0); the loop handles those, then decides.
    awaitable<std::pair<std::error_code, std::size_t>> next();
    ByteView datagram(std::size_t i) const { return datagrams_[i].bytes; }
    const udp::endpoint& from(std::size_t i) const { return slots_[datagrams_[i].slot].from; }
    bool coalescing() const { return coalescing_; }
    // Slots so far that held a coalesced run of more than one datagram.
    std::size_t runs_seen() const { return runs_seen_; }

private:
    struct Datagram {
        ByteView bytes;
        std::size_t slot = 0;
    };
    // Cuts the slots the last call filled into their datagrams; returns how many.
    std::size_t cut(std::size_t slots);

    udp::socket& socket_;
    bool coalescing_ = false;
    std::size_t runs_seen_ = 0;
    // Not zeroed: only the pages datagrams were received into become resident.
    std::unique_ptr<std::uint8_t[]> storage_;
    std::vector<platform::DatagramIn> slots_;
    std::vector<Datagram> datagrams_;
    Clock::duration turn_every_;
    // When the loop last let the other tasks of its thread run (a wait, or a turn given).
    Clock::time_point last_turn_ = Clock::now();
};

// The word that a receiver which refused `flow`'s DATA for want of room (Replies::full, with
// `floor`) has room again (write_room_again), sent at once from whichever task finds it; a
// failed send is ignored, as a lost datagram is (the sender's probes still come).
void send_room_again(udp::socket& socket, const udp::endpoint& to, std::uint32_t flow, std::uint32_t floor);

// Short answers a receive loop owes for one batch (ACKs, PONGs, PUNCH_ACKs), sent together when
// the batch is done (or when it fills up). A send never waits on the loop: what the system cannot
// take at once goes out one by one with a plain send.
//
// The ACK a received DATA or CLOSE owes goes through ack(): to a peer that takes acknowledgement
// lists, a flow's ACKs of one batch leave together as one ACK_LIST (one ACK alone stays an ACK),
// after the batch's other answers; given the flow's floor (every number below it was received;
// only for a peer that takes ACK_FLOOR), as one ACK_FLOOR with the largest floor given, one ACK
// alone included.
class Replies {
public:
    // Larger answers are sent at once, after those held.
    static constexpr std::size_t MAX_REPLY = (ACK_LIST_MAX_LEN + 15) / 16 * 16;

    explicit Replies(udp::socket& socket) : socket_(socket) {}
    void add(ByteView bytes, const udp::endpoint& to);
    void ack(std::uint32_t flow, std::uint32_t seq, const udp::endpoint& to, bool as_list,
             std::optional<std::uint32_t> floor = std::nullopt);
    // A datagram of a flow sent again (DATA an acknowledgement showed lost): it goes with the
    // batch's answers, the resends of the batch together, many per call (a run of equal ones to
    // one peer as one segmented message).
    void resend(Bytes datagram, const udp::endpoint& to);
    // The note that the flow refused DATA for want of room and holds what lies below `floor`
    // (an ACK_FLOOR without numbers), once per batch; numbers acknowledged in the same batch go
    // in its place, as they show the receiver took some.
    void full(std::uint32_t flow, const udp::endpoint& to, std::uint32_t floor);
    void flush();

private:
    struct PendingList {
        udp::endpoint to;
        std::uint32_t flow = 0;
        std::size_t count = 0;
        std::array<std::uint32_t, ACK_LIST_MAX> seqs{};
        std::optional<std::uint32_t> floor;
    };
    // The list held for the flow and peer, a new one when there is none.
    PendingList& list_of(std::uint32_t flow, const udp::endpoint& to);
    // Hands the datagrams to the system at once; what it cannot take goes out one by one.
    void send_now(std::span<const platform::DatagramOut> out);
    void send_held();
    void send_lists();
    void send_resends();

    udp::socket& socket_;
    std::array<std::array<std::uint8_t, MAX_REPLY>, platform::DATAGRAM_BATCH> bytes_{};
    std::array<platform::DatagramOut, platform::DATAGRAM_BATCH> out_{};
    std::size_t count_ = 0;
    std::array<PendingList, platform::DATAGRAM_BATCH> lists_{};
    std::size_t list_count_ = 0;
    struct Resend {
        Bytes datagram;
        udp::endpoint to;
    };
    std::vector<Resend> resends_;
};

// Sends every datagram to `to`, many per call; waits for the socket to become writable while the
// system's queue is full. A datagram refused on its own is skipped as lost. Returns the error that
// ended the wait, if any (the socket closed).
awaitable<std::error_code> send_batch(udp::socket& socket, const std::vector<Bytes>& datagrams,
                                      std::size_t count, const udp::endpoint& to);

}  // namespace vyr
