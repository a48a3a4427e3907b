// The client side of multiplexed TCP sessions to a TCP exit: one session per exit address, many
// proxied connections on it as flows of OPEN / DATA / CLOSE frames.
//
// A flow's inbound channel carries the exit's bytes for that flow, one chunk per message; an empty
// message means the flow has ended (the exit closed it, the session ended, or our side ended it).
#pragma once

#include "base/concurrent_map.h"
#include "wire/crypto.h"
#include "base/error.h"
#include "base/runtime.h"

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vyr {

using asio::ip::tcp;

// An asynchronous mutex: waiting for it suspends the task, never a thread. Built on a channel of
// capacity one whose single slot is the lock.
class AsyncMutex {
public:
    explicit AsyncMutex(const asio::any_io_executor& ex) : slot_(ex, 1) {}
    awaitable<void> lock();
    // Takes the lock only when it is free at once.
    bool try_lock();
    void unlock();

private:
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

// Holds an AsyncMutex until the end of the scope.
class AsyncLockGuard {
public:
    static awaitable<AsyncLockGuard> acquire(AsyncMutex& m);
    AsyncLockGuard(AsyncLockGuard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    AsyncLockGuard& operator=(AsyncLockGuard&&) = delete;
    ~AsyncLockGuard() { if (m_ != nullptr) m_->unlock(); }

private:
    explicit AsyncLockGuard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
};

// The session's clock: how long the multiplexer waits, and for what. Tests shorten them.
struct MuxTimings {
    // TCP connect to the exit; the HELLO wait of 5 s comes after it.
    Clock::duration connect = std::chrono::seconds(5);
    // A session that has heard nothing from its exit this long gets a PING ...
    Clock::duration ping_after = std::chrono::seconds(10);
    // ... and one silent this long is taken as dead: it is closed, and the next flow for that
    // exit establishes a new session.
    Clock::duration dead_after = std::chrono::seconds(25);
    // After the client ended its direction (CLOSE sent), the flow waits for the exit's CLOSE while
    // the exit keeps sending; this long without a frame for the flow ends it.
    Clock::duration half_close_quiet = std::chrono::seconds(30);
};

// One open flow on a session.
struct MuxFlowEntry {
    std::shared_ptr<ByteChannel> tx;  // the exit's bytes for this flow
    std::shared_ptr<std::atomic<std::uint32_t>> send_seq;  // next DATA sequence number
};

// One TCP session to an exit, shared by its reader task and every flow on it.
struct MuxSession {
    MuxSession(tcp::socket s, std::string peer, const Key32& session_key, tcp::endpoint exit_addr)
        : socket(std::move(s)), peer_id(std::move(peer)), key(session_key), exit(exit_addr),
          writer(socket.get_executor()) {}

    tcp::socket socket;  // read only by the reader; written only under `writer`
    std::string peer_id;
    Key32 key{};
    tcp::endpoint exit;
    AsyncMutex writer;  // one frame is written whole while it is held
    ConcurrentMap<std::uint32_t, MuxFlowEntry> flows;
    std::atomic<bool> closed{false};  // set once the reader has ended (or the exit fell silent)
    // Liveness: when the reader last got bytes, and whether it is waiting for room in a flow's
    // channel (a slow client, not a dead exit).
    std::atomic<Clock::rep> last_heard{Clock::now().time_since_epoch().count()};
    std::atomic<bool> delivering{false};
    MuxTimings timings;
};

// What open_mux_flow hands back for one client connection.
struct MuxFlow {
    std::shared_ptr<MuxSession> session;
    std::uint32_t flow_id = 0;
    std::shared_ptr<ByteChannel> rx;  // chunks from the exit; an empty chunk ends the flow
};

// One per proxy: the node's identity for HELLO and the table of sessions by exit address.
class Mux {
public:
    Mux(const asio::any_io_executor& ex, std::string own_id, std::optional<std::string> secret,
        MuxTimings timings = {});

    const std::string& own_id() const { return own_id_; }
    const MuxTimings& timings() const { return timings_; }

private:
    friend awaitable<Result<MuxFlow>> open_mux_flow(Mux& mux, std::string host, std::uint16_t port,
                                                    tcp::endpoint exit, std::optional<Bytes> initial);
    struct Establishing;
    awaitable<Result<std::shared_ptr<MuxSession>>> session_for(const tcp::endpoint& exit);
    awaitable<Result<std::shared_ptr<MuxSession>>> establish(const tcp::endpoint& exit);

    asio::any_io_executor ex_;  // where session readers run and flow channels live
    std::string own_id_;
    std::optional<std::string> secret_;
    MuxTimings timings_;
    // Guards the two tables for one lookup or update at a time, never across a wait: a session
    // being established (connect, HELLO) holds up only the callers for that same exit, who wait
    // for its outcome instead of starting their own.
    std::mutex sessions_lock_;
    std::map<tcp::endpoint, std::shared_ptr<MuxSession>> sessions_;
    std::map<tcp::endpoint, std::shared_ptr<Establishing>> establishing_;
};

// Gets (or establishes) the session to `exit`, opens a flow to host:port on it and sends
// `initial` as its first DATA. Errors: "bind 0.0.0.0:0", "tcp connect {}" (refused, or "timed
// out" after MuxTimings::connect), the HELLO exchange's ("no HELLO from {}", "connection closed
// before HELLO", "read timeout", hello_accept's).
awaitable<Result<MuxFlow>> open_mux_flow(Mux& mux, std::string host, std::uint16_t port,
                                         tcp::endpoint exit, std::optional<Bytes> initial = {});

// Seals `bytes` and writes them as the flow's next DATA frame.
awaitable<Status> send_data(MuxSession& session, std::uint32_t flow_id, ByteView bytes);
// Writes a CLOSE frame for the flow.
awaitable<Status> send_close(MuxSession& session, std::uint32_t flow_id);

// Removes the flow from the session's table. Returns its channel when this call removed it; the
// caller then owes the flow's reader the end marker (end_flow_channel).
std::shared_ptr<ByteChannel> remove_mux_flow(MuxSession& session, std::uint32_t flow_id);
// Queues the end marker on a flow channel, waiting for room.
awaitable<void> end_flow_channel(std::shared_ptr<ByteChannel> channel);

// Ends a flow whose client will never be served (the reply could not be written): the flow goes,
// its channel is emptied and the exit gets CLOSE.
awaitable<void> abandon_mux_flow(const MuxFlow& flow);

// Relays one client connection over its flow until both directions have ended, then makes sure
// the flow is gone from the session. The client's end of stream ends only its own direction: CLOSE
// goes to the exit and the exit's bytes still reach the client until the exit's CLOSE (or
// MuxTimings::half_close_quiet without a frame for the flow).
awaitable<void> relay_mux_flow(tcp::socket& client, MuxFlow flow);

// "1.2.3.4:9443", "[::1]:9443".
std::string address_text(const tcp::endpoint& ep);

}  // namespace vyr
