// The tracker: a small HTTP/1.1 server over plain TCP where nodes register, list each other and
// leave punch requests for hosts. Everything lives in memory.
//
// The request reader and the request handler are pure (bytes in, a request or a reason out; a
// request in, an answer out); the network code only moves bytes between them and the socket.
#pragma once

#include "base/error.h"
#include "base/runtime.h"
#include "base/text.h"
#include "tracker/tracker.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vyr {

// A registration is forgotten once it is this old (whole seconds).
inline constexpr std::chrono::seconds NODE_TTL{120};
// A punch request not fetched by its host within this long is forgotten, as registrations are.
inline constexpr std::chrono::seconds PENDING_TTL{120};
// At most this many nodes are registered at once; a new identifier beyond it is refused.
inline constexpr std::size_t MAX_NODES = 10000;
// At most this many punch requests wait for one host; a newer one pushes out the oldest.
inline constexpr std::size_t MAX_PENDING_PER_NODE = 16;
// Texts a registration keeps ("nodeId", "host", "external_ip", "role") are at most this long.
inline constexpr std::size_t MAX_FIELD_BYTES = 256;
// Expired registrations and punch requests are swept out this often.
inline constexpr std::chrono::seconds SWEEP_PERIOD{10};
// At most this many connections are served at once; a new one beyond it ends the oldest, so
// clients that hold connections open without finishing a request (slowloris) cannot lock the
// tracker out. Lowered further to what the process may open.
inline constexpr std::size_t MAX_CONNECTIONS = 4096;
// A head that has not ended within this many bytes is dropped without answer.
inline constexpr std::size_t MAX_HEAD_BYTES = 65536;
// A request announcing a larger body is dropped without answer.
inline constexpr std::size_t MAX_BODY_BYTES = 65536;
// A connection gets this long to send its request and take its answer.
inline constexpr std::chrono::seconds CONNECTION_DEADLINE{10};

// A registration: the body of "/register" and an element of the "/nodes" answer.
struct NodeRec {
    std::string nodeId;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> punch_port;
    std::optional<std::string> external_ip;
    std::optional<std::string> role;
    // As presented by the registering node; used for the authorisation check only, never stored
    // or handed out.
    std::optional<std::string> secret;

    bool operator==(const NodeRec&) const = default;
};

// The body of "/punch".
struct Req {
    std::string from;
    std::string to;
};

// --- the request reader ---

struct HttpRequest {
    std::string method;
    std::string path;  // with its query
    std::string body;  // everything after the head, at least the announced length unless cut short
};

struct NeedMore {
    // Nothing can change until this many bytes have been received (or the peer has ended).
    std::size_t at_least = 0;
};
struct DropRequest {
    std::string reason;
};
using ReadOutcome = std::variant<NeedMore, HttpRequest, DropRequest>;

// Judges the bytes received so far on a connection. `peer_closed` says the peer has ended its
// side, so no more bytes will come.
ReadOutcome read_request(std::string_view received, bool peer_closed);

// --- pure helpers ---

// "%XX" sequences decoded; anything else, malformed escapes included, kept as it is.
std::string percent_decode(std::string_view text);
// The value of the first query parameter `name` of the path (percent-decoded), if any.
std::optional<std::string> query_param(std::string_view path, std::string_view name);

// Strict readers of the two request bodies; the error is the reason.
Result<NodeRec> parse_node_rec(std::string_view body);
Result<Req> parse_req(std::string_view body);
// A JSON array of records with all seven members in order; "secret" is always written as null.
std::string node_recs_json(const std::vector<NodeRec>& nodes);

struct Answer {
    int status = 200;
    // Shared, so that a cached answer ("/nodes") goes out without being copied.
    std::shared_ptr<const std::string> body;

    std::string_view text() const { return body ? std::string_view(*body) : std::string_view(); }
};
// The head of an answer; the status line always reads "HTTP/1.1 <status> OK".
std::string answer_head(const Answer& answer);
// Head and body together.
std::string answer_bytes(const Answer& answer);

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

// --- the tracker's state and its endpoints ---

// The bounds of a tracker; tests make them small (and its deadlines short).
struct TrackerLimits {
    std::size_t max_nodes = MAX_NODES;
    std::size_t max_pending_per_node = MAX_PENDING_PER_NODE;
    std::size_t max_connections = MAX_CONNECTIONS;
    Clock::duration sweep_period = SWEEP_PERIOD;
    Clock::duration connection_deadline = CONNECTION_DEADLINE;
};

// What the tracker holds right now.
struct TrackerCounts {
    std::size_t nodes = 0;
    std::size_t pending = 0;  // punch requests, over all hosts
};

class Tracker {
public:
    using ClockFn = std::function<Clock::time_point()>;

    // `now` is the clock registrations and punch requests are aged by; tests move it.
    explicit Tracker(std::optional<std::string> secret, ClockFn now = [] { return Clock::now(); },
                     TrackerLimits limits = {});

    // Routes one request and carries it out; `peer` is the connection's remote address.
    Answer handle(const HttpRequest& request, const asio::ip::tcp::endpoint& peer);

    // Forgets registrations and punch requests that are 120 s old or older.
    void sweep();
    TrackerCounts counts();

    bool has_secret() const { return secret_.has_value(); }
    const TrackerLimits& limits() const { return limits_; }

private:
    struct Registration {
        NodeRec rec;
        Clock::time_point at;
    };
    struct Queued {
        PendingPunch punch;
        Clock::time_point at;
    };

    bool secret_matches(std::string_view presented) const;
    bool authorised(std::string_view path) const;

    Answer register_node(const HttpRequest& request, const asio::ip::tcp::endpoint& peer);
    Answer list_nodes();
    Answer take_pending(const HttpRequest& request);
    Answer punch(const HttpRequest& request);

    // Under nodes_mutex_: removes registrations 120 s old or older once one may be due.
    void expire_nodes_locked(Clock::time_point now);

    const std::optional<std::string> secret_;
    const ClockFn now_;
    const TrackerLimits limits_;

    std::mutex nodes_mutex_;
    std::unordered_map<std::string, Registration> nodes_;
    // No registration expires before this instant, so "/nodes" scans only after it.
    Clock::time_point next_expiry_ = Clock::time_point::max();
    // The "/nodes" answer as last written; rebuilt after a registration or a removal.
    std::shared_ptr<const std::string> nodes_json_;
    // A full table was reported; reported again only after it had room once more.
    bool full_reported_ = false;

    std::mutex pending_mutex_;
    // Oldest first, one list per target, each at most max_pending_per_node long.
    std::unordered_map<std::string, std::deque<Queued>> pending_;
};

// --- serving ---

// Binds 0.0.0.0:port, logs "[TRACKER] listening on ..." and serves forever, one task per
// connection (at most the tracker's max_connections at once), sweeping expired entries on a
// timer. A bind error is logged as "[TRACKER] error: ..." and ends the task.
awaitable<void> tracker_serve(std::uint16_t port, std::optional<std::string> secret);
awaitable<void> tracker_serve(std::uint16_t port, std::shared_ptr<Tracker> tracker);

// Tracker mode of the program: creates the runtime and serves until a stop request (Ctrl-C,
// SIGTERM).
void run_tracker(std::uint16_t port, std::optional<std::string> secret);

}  // namespace vyr
