/*
 * Serves the tracker's HTTP requests and keeps registrations and waiting punches in memory.
 * tracker_serve binds the port, then runs the accept loop beside a periodic sweep until either
 * ends. An accepted socket gets its own strand and a deadline: exchange collects bytes until
 * read_request yields a request, Tracker::handle turns it into an Answer, and the connection ends
 * after that one answer. Connections share one Tracker, whose two maps sit behind two mutexes that
 * are never held together. Both nodes must be registered before a punch between them is accepted,
 * and fetching a node's waiting punches removes them.
 */
#include "tracker/tracker_server.h"

#include "base/output.h"
#include "base/platform.h"
#include "base/platform_limits.h"
#include "tracker/json_fields.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

namespace vyr {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using asio::ip::tcp;

// Reads from a connection take at most this many bytes at a time.
constexpr std::size_t READ_PIECE = 4096;
// After an accept failure that can pass (out of descriptors or memory), wait this long.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);
constexpr std::size_t SHORT_ID_CHARS = 8;
// Descriptors kept aside from connections: the listener, the runtime, the standard streams.
constexpr std::size_t DESCRIPTOR_RESERVE = 64;

constexpr std::string_view BODY_OK = "ok";
constexpr std::string_view ERR_NOT_FOUND = R"({"error":"not found"})";
constexpr std::string_view ERR_FORBIDDEN = R"({"error":"forbidden"})";
constexpr std::string_view ERR_NO_NODE = R"({"error":"no node"})";
constexpr std::string_view ERR_BAD_JSON = R"({"error":"bad json"})";
constexpr std::string_view ERR_MISSING_FIELDS = R"({"error":"missing fields"})";
constexpr std::string_view ERR_NO_PUNCH_PORT = R"({"error":"no punch_port"})";
constexpr std::string_view ERR_UNKNOWN_NODE = R"({"error":"unknown node"})";
constexpr std::string_view ERR_TRACKER_FULL = R"({"error":"tracker full"})";
constexpr int STATUS_FULL = 503;

// The text sits behind a shared pointer so that list_nodes can give one cached listing to many
// answers without copying it. A bare string literal would be ambiguous between the two overloads.
Answer answer(int status, std::string body) {
    return Answer{status, std::make_shared<const std::string>(std::move(body))};
}
Answer answer(int status, std::string_view body) { return answer(status, std::string(body)); }

bool starts_with_ci(std::string_view line, std::string_view lower_prefix) {
    if (line.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != lower_prefix[i]) return false;
    }
    return true;
}

// An unsigned decimal with an optional leading "+"; anything else (overflow included) is 0.
std::uint64_t parse_length(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. With n =
        // 1844674407370955161, a next digit 5 passes and gives exactly UINT64_MAX, while 6 lowers
        // the bound by one and the result is 0.
        if (n > (UINT64_MAX - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

// The first eight characters of an identifier, for log lines.
std::string short_id(std::string_view id) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < id.size() && chars < SHORT_ID_CHARS) {
        ++i;
        while (i < id.size() && (static_cast<unsigned char>(id[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return std::string(id.substr(0, i));
}

// A text a registration keeps and hands out in every "/nodes" answer; a long one would let one
// client make every listing large.
bool too_long(std::string_view text) { return text.size() > MAX_FIELD_BYTES; }

// Whole seconds, as registrations are aged.
bool expired(Clock::time_point at, Clock::time_point now, std::chrono::seconds ttl) {
    // The cast rounds down: for a ttl of 60 s an age of 59.9 s counts as 59 and is alive, while
    // 60.0 s is expired. The limit thus falls exactly on at + ttl, the moment that next_expiry_ is
    // computed from.
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) >= ttl;
}

std::string optional_port_text(const std::optional<std::uint16_t>& p) {
    return p ? fmt::format("Some({})", *p) : std::string("None");
}

// A failed bind names the address: "bind 0.0.0.0:9443: Address already in use".
Status bind_listener(tcp::acceptor& acceptor, std::uint16_t port) {
    tcp::endpoint at(asio::ip::address_v4::any(), port);
    asio::error_code ec;
    if (!ec) acceptor.open(at.protocol(), ec);
    // Has to stand between open and bind, because it needs an open socket and must be in force
    // when the address is claimed.
    if (!ec) platform::set_exclusive_listener(acceptor, ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::from(ec).context(fmt::format("bind 0.0.0.0:{}", port));
    return {};
}

// Accept failures that pass by themselves: the tracker pauses and goes on accepting.
bool accept_error_passes(const asio::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == std::errc::too_many_files_open_in_system;
}

// One connection: read the request, answer it, close. True when an answer was written.
awaitable<bool> exchange(tcp::socket& socket, const tcp::endpoint& peer, Tracker& tracker) {
    std::string received;
    std::array<char, READ_PIECE> piece;
    bool peer_closed = false;
    // The request is judged only once that can change something: the end of the head has
    // arrived (or the head grew too large), then once the announced body is complete. Bytes that
    // trickle in are scanned once, never the whole buffer again.
    bool head_found = false;
    // Where the next search starts. It is set three bytes back from the end because the terminator
    // may be split between reads: if 10 bytes end in \r\n\r, the search resumes at index 7 and
    // succeeds once the last \n arrives.
    std::size_t scanned = 0;
    // Zero lets the first judgement happen as soon as the head is there. For a head ending at
    // offset 100 with 50 bytes of body announced, read_request then asks for 154, and reads until
    // that size are only appended.
    std::size_t judge_at = 0;
    for (;;) {
        if (!head_found) {
            head_found = received.find("\r\n\r\n", scanned) != std::string::npos;
            scanned = received.size() >= 3 ? received.size() - 3 : 0;
        }
        // Judging after peer_closed always ends the loop: read_request then returns a request or a
        // drop, never NeedMore, so no read follows the end of the stream.
        bool judge = peer_closed || (head_found ? received.size() >= judge_at : received.size() > MAX_HEAD_BYTES);
        if (judge) {
            auto outcome = read_request(received, peer_closed);
            if (auto* request = std::get_if<HttpRequest>(&outcome)) {
                Answer a = tracker.handle(*request, peer);
                std::string head = answer_head(a);
                std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(a.text())};
                // A write error only ends this connection; the socket closes as the task ends.
                co_await asio::async_write(socket, bytes, use_nothrow);
                co_return true;
            }
            if (auto* drop = std::get_if<DropRequest>(&outcome)) {
                spdlog::debug("tracker: dropped request from {}: {}", endpoint_text(peer), drop->reason);
                co_return false;
            }
            judge_at = std::get<NeedMore>(outcome).at_least;
        }

        auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), use_nothrow);
        if (ec == asio::error::eof) {
            // Not a failure yet: a client may close only its sending side and still wait for the
            // answer, so what has arrived is judged once more.
            peer_closed = true;
        } else if (ec) {
            co_return false;
        } else {
            received.append(piece.data(), n);
        }
    }
}

// The connections being served, in the order they were accepted. One more than the bound ends the
// oldest: a client that holds connections open without finishing its requests (slowloris) loses
// them first, and everyone else is still answered.
class Connections {
public:
    explicit Connections(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}

    // Registers a connection, ending the oldest when there are too many; returns its number.
    std::uint64_t add(std::shared_ptr<tcp::socket> socket) {
        std::shared_ptr<tcp::socket> oldest;
        std::uint64_t number = 0;
        {
            std::lock_guard lock(m_);
            // Numbers only grow and the map is sorted by them, so begin() is the connection
            // accepted longest ago; max_ is at least 1, so it exists. With a bound of 2 and
            // connections 0 and 1 open, adding 2 ends 0.
            if (open_.size() >= max_) {
                oldest = std::move(open_.begin()->second);
                open_.erase(open_.begin());
            }
            number = next_++;
            open_.emplace(number, std::move(socket));
        }
        if (oldest) end(std::move(oldest));
        return number;
    }

    // Does nothing for a number that add has already displaced. Numbers are not reused, so a late
    // removal cannot hit a newer connection.
    void remove(std::uint64_t number) {
        std::lock_guard lock(m_);
        open_.erase(number);
    }

private:
    // Closed on the connection's own strand, so it never races the task that uses the socket;
    // that task's pending read ends and the task with it.
    static void end(std::shared_ptr<tcp::socket> socket) {
        auto ex = socket->get_executor();
        asio::post(ex, [socket = std::move(socket)] {
            asio::error_code ec;
            socket->close(ec);
        });
    }

    const std::size_t max_;
    std::mutex m_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::shared_ptr<tcp::socket>> open_;
};

awaitable<void> serve_connection(std::shared_ptr<tcp::socket> socket, tcp::endpoint peer,
                                 std::shared_ptr<Tracker> tracker, std::shared_ptr<Connections> connections,
                                 std::uint64_t number) {
    // Gives the place in connections back however the coroutine ends, by return, timeout or
    // exception. The reference stays valid because the connections parameter outlives this local.
    struct Leave {
        Connections& connections;
        std::uint64_t number;
        ~Leave() { connections.remove(number); }
    } leave{*connections, number};
    // A client that has not sent its request and taken its answer by the deadline is dropped.
    co_await with_timeout(exchange(*socket, peer, *tracker), tracker->limits().connection_deadline);
}

awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<Tracker> tracker) {
    auto ex = co_await asio::this_coro::executor;
    auto connections = std::make_shared<Connections>(tracker->limits().max_connections);
    for (;;) {
        // Each connection runs on a strand of its own, where it can also be ended from outside.
        auto strand = new_strand(ex);
        tcp::endpoint peer;
        auto [accept_ec, accepted] = co_await acceptor.async_accept(strand, peer, use_nothrow);
        if (accept_ec == asio::error::operation_aborted) co_return;  // the tracker is stopping
        if (accept_ec) {
            say("[TRACKER] error: accept: {}", Error::from(accept_ec).message());
            if (!accept_error_passes(accept_ec)) co_return;
            co_await sleep_for(ACCEPT_RETRY_PAUSE);
            continue;
        }
        auto socket = std::make_shared<tcp::socket>(std::move(accepted));
        // Entered before the task starts; otherwise the task could finish and remove its number
        // first, leaving an entry behind for a connection that is over.
        auto number = connections->add(socket);
        spawn(strand, serve_connection(std::move(socket), peer, tracker, connections, number));
    }
}

awaitable<void> sweep_expired(std::shared_ptr<Tracker> tracker) {
    for (;;) {
        co_await sleep_for(tracker->limits().sweep_period);
        tracker->sweep();
    }
}

}  // namespace

// --- the request reader ---

ReadOutcome read_request(std::string_view received, bool peer_closed) {
    auto head_end = received.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        if (peer_closed) return DropRequest{"connection ended before the end of the head"};
        if (received.size() > MAX_HEAD_BYTES) {
            return DropRequest{fmt::format("head larger than {} bytes", MAX_HEAD_BYTES)};
        }
        return NeedMore{received.size() + 1};
    }

    // The converted copy serves for splitting lines only. Conversion may change the length, while
    // head_end is an offset into the raw bytes, so the body below is cut from received.
    std::string head = utf8_lossy(received.substr(0, head_end));
    std::string_view rest(head);
    auto line_end = rest.find('\n');
    std::string_view first = rest.substr(0, line_end);

    HttpRequest request;
    auto sp = first.find(' ');
    request.method = std::string(first.substr(0, sp));
    if (sp == std::string_view::npos) {
        request.path = "/";
    } else {
        std::string_view after = first.substr(sp + 1);
        request.path = std::string(after.substr(0, after.find(' ')));
    }

    std::uint64_t content_length = 0;
    while (line_end != std::string_view::npos) {
        rest.remove_prefix(line_end + 1);
        line_end = rest.find('\n');
        std::string_view line = rest.substr(0, line_end);
        constexpr std::string_view CL = "content-length:";
        if (starts_with_ci(line, CL)) content_length = parse_length(trim(line.substr(CL.size())));
    }
    // Checked before the number is used: it bounds the body that exchange waits for and keeps the
    // cast and the sum below from overflowing.
    if (content_length > MAX_BODY_BYTES) {
        return DropRequest{fmt::format("body of {} bytes announced, more than {}", content_length,
                                       MAX_BODY_BYTES)};
    }

    std::string_view body = received.substr(head_end + 4);
    if (body.size() < content_length && !peer_closed) {
        return NeedMore{head_end + 4 + static_cast<std::size_t>(content_length)};
    }
    request.body = utf8_lossy(body);
    return request;
}

// --- pure helpers ---

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; an incomplete or wrong escape is kept as it
        // stands. "a%2Fb" becomes "a/b", while "50%" and "%zz" come out unchanged. A "+" is not
        // turned into a space.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Splits at "&" and "=" before decoding, so an encoded separator stays part of the value:
// "/pending?node=a%26b" gives "a&b" for node. The first match wins. A name without "=" yields an
// empty text; only an absent name yields nullopt. Decoded bytes need not be valid UTF-8, hence the
// utf8_lossy around each result.
std::optional<std::string> query_param(std::string_view path, std::string_view name) {
    auto q = path.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = path.substr(q + 1);
    for (;;) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        auto eq = part.find('=');
        std::string_view key = part.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
        if (utf8_lossy(percent_decode(key)) == name) return utf8_lossy(percent_decode(value));
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

Result<NodeRec> parse_node_rec(std::string_view body) {
    auto parsed = parse_json_strict(body);
    if (!parsed) return parsed.take_error();
    const json& j = *parsed;
    if (!j.is_object()) return Error("expected an object");
    NodeRec rec;
    // All the readers run before the loop looks at a result, and the first failure in this order
    // is returned. Whether the identifier, host and port are usable is decided later, in
    // register_node.
    for (Status s : {read_string(j, "nodeId", rec.nodeId, false),
                     read_string(j, "host", rec.host, false), read_port(j, "port", rec.port),
                     read_opt_port(j, "punch_port", rec.punch_port),
                     read_opt_string(j, "external_ip", rec.external_ip),
                     read_opt_string(j, "role", rec.role),
                     read_opt_string(j, "secret", rec.secret)}) {
        if (!s) return s.take_error();
    }
    return rec;
}

Result<Req> parse_req(std::string_view body) {
    auto parsed = parse_json_strict(body);
    if (!parsed) return parsed.take_error();
    const json& j = *parsed;
    if (!j.is_object()) return Error("expected an object");
    Req req;
    for (Status s : {read_string(j, "from", req.from, true), read_string(j, "to", req.to, true)}) {
        if (!s) return s.take_error();
    }
    return req;
}

std::string node_recs_json(const std::vector<NodeRec>& nodes) {
    ordered_json arr = ordered_json::array();
    for (const auto& n : nodes) {
        ordered_json o;
        o["nodeId"] = n.nodeId;
        o["host"] = n.host;
        o["port"] = n.port;
        o["punch_port"] = json_or_null(n.punch_port);
        o["external_ip"] = json_or_null(n.external_ip);
        o["role"] = json_or_null(n.role);
        o["secret"] = nullptr;  // kept for the authorisation check only, never handed out
        arr.push_back(std::move(o));
    }
    return dump_json(arr);
}

std::string answer_head(const Answer& a) {
    return fmt::format(
        "HTTP/1.1 {} OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        a.status, a.text().size());
}

std::string answer_bytes(const Answer& a) { return answer_head(a).append(a.text()); }

std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// --- the tracker ---

Tracker::Tracker(std::optional<std::string> secret, ClockFn now, TrackerLimits limits)
    : secret_(std::move(secret)), now_(std::move(now)), limits_(limits) {}

// Returns false when no secret is set, so authorised lets an open tracker pass before asking here.
// The lengths must agree first, as CRYPTO_memcmp reads that many bytes from both sides; its
// running time does not depend on where they differ.
bool Tracker::secret_matches(std::string_view presented) const {
    if (!secret_) return false;
    if (presented.size() != secret_->size()) return false;
    return presented.empty() ||
           CRYPTO_memcmp(presented.data(), secret_->data(), presented.size()) == 0;
}

bool Tracker::authorised(std::string_view path) const {
    if (!secret_) return true;
    auto presented = query_param(path, "secret");
    return presented && secret_matches(*presented);
}

// Routes by the start of the path because the path still carries its query. /health needs no
// secret, and /register leaves the check to register_node, since its secret may also come in the
// body. Connections on different strands can be in here at the same time; the methods called lock
// the maps themselves.
Answer Tracker::handle(const HttpRequest& request, const tcp::endpoint& peer) {
    const std::string& m = request.method;
    const std::string& path = request.path;
    if (m == "GET" && path.starts_with("/health")) return answer(200, BODY_OK);
    if (m == "GET" && path.starts_with("/nodes")) {
        if (!authorised(path)) return answer(403, ERR_FORBIDDEN);
        return list_nodes();
    }
    if (m == "GET" && path.starts_with("/pending")) {
        if (!authorised(path)) return answer(403, ERR_FORBIDDEN);
        return take_pending(request);
    }
    if (m == "POST" && path.starts_with("/register")) return register_node(request, peer);
    if (m == "POST" && path.starts_with("/punch")) {
        if (!authorised(path)) return answer(403, ERR_FORBIDDEN);
        return punch(request);
    }
    return answer(404, ERR_NOT_FOUND);
}

// Checks run in the order parse, secret, required fields, lengths, room. A known id has its record
// replaced and its age restarted, which is how a node stays registered beyond NODE_TTL.
Answer Tracker::register_node(const HttpRequest& request, const tcp::endpoint& peer) {
    auto parsed = parse_node_rec(request.body);
    if (!parsed) return answer(400, ERR_BAD_JSON);
    NodeRec rec = std::move(*parsed);

    bool allowed = authorised(request.path) || (rec.secret && secret_matches(*rec.secret));
    if (!allowed) {
        say("[TRACKER] reject register from {} (bad secret)", endpoint_text(peer));
        return answer(403, ERR_FORBIDDEN);
    }
    if (rec.nodeId.empty() || rec.host.empty() || rec.port == 0) {
        return answer(400, ERR_MISSING_FIELDS);
    }
    if (too_long(rec.nodeId) || too_long(rec.host) || too_long(rec.external_ip.value_or("")) ||
        too_long(rec.role.value_or(""))) {
        return answer(400, ERR_BAD_JSON);
    }

    rec.secret.reset();
    std::string id = rec.nodeId;
    const std::string line = fmt::format("[TRACKER] register {} host={} port={} punch={}", short_id(rec.nodeId),
                                         rec.host, rec.port, optional_port_text(rec.punch_port));
    Registration reg{std::move(rec), now_()};
    {
        std::lock_guard lock(nodes_mutex_);
        if (!nodes_.contains(id) && nodes_.size() >= limits_.max_nodes) {
            expire_nodes_locked(reg.at);
            if (nodes_.size() >= limits_.max_nodes) {
                // Nodes already registered keep renewing; a new one waits for room.
                if (!full_reported_) {
                    say("[TRACKER] register {} refused: {} nodes registered, no room", short_id(id), nodes_.size());
                    full_reported_ = true;
                }
                return answer(STATUS_FULL, ERR_TRACKER_FULL);
            }
        }
        // Rearms the refusal message, so a full table is logged once and not for each refused
        // node; it can be logged again only after a registration has found room here.
        if (nodes_.size() < limits_.max_nodes) full_reported_ = false;
        next_expiry_ = std::min(next_expiry_, reg.at + NODE_TTL);
        nodes_.insert_or_assign(std::move(id), std::move(reg));
        // The next listing is built afresh. Only this pointer is dropped; an answer still being
        // written keeps its own share of the old text.
        nodes_json_ = nullptr;
    }
    say("{}", line);
    return answer(200, BODY_OK);
}

// Call with nodes_mutex_ held. next_expiry_ is never later than the earliest real expiry, so
// before it the scan can be skipped. It may be too early: if A registers at 0 s, B at 10 s, and A
// renews at 20 s, all within NODE_TTL, it still stands at NODE_TTL; the scan then removes nothing
// and moves it to 10 s + NODE_TTL, when B expires.
void Tracker::expire_nodes_locked(Clock::time_point now) {
    if (now < next_expiry_) return;
    next_expiry_ = Clock::time_point::max();
    auto removed = std::erase_if(nodes_, [&](const auto& entry) {
        if (expired(entry.second.at, now, NODE_TTL)) return true;
        next_expiry_ = std::min(next_expiry_, entry.second.at + NODE_TTL);
        return false;
    });
    if (removed > 0) nodes_json_ = nullptr;
}

Answer Tracker::list_nodes() {
    std::lock_guard lock(nodes_mutex_);
    // Expiry comes before the cache test because removing a node clears nodes_json_; the other way
    // round, a listing with expired nodes could be sent.
    expire_nodes_locked(now_());
    if (!nodes_json_) {
        std::vector<NodeRec> live;
        live.reserve(nodes_.size());
        for (const auto& [id, reg] : nodes_) live.push_back(reg.rec);
        nodes_json_ = std::make_shared<const std::string>(node_recs_json(live));
    }
    return Answer{200, nodes_json_};
}

Answer Tracker::take_pending(const HttpRequest& request) {
    auto node = query_param(request.path, "node");
    if (!node) return answer(400, ERR_NO_NODE);
    // A punch is handed over once: the queue is moved out and its entry erased under the lock,
    // then ages are tested on this private copy. A node with nothing waiting, registered or not,
    // gets an empty list with status 200.
    std::deque<Queued> queued;
    {
        std::lock_guard lock(pending_mutex_);
        auto it = pending_.find(*node);
        if (it != pending_.end()) {
            queued = std::move(it->second);
            pending_.erase(it);
        }
    }
    const auto now = now_();
    std::vector<PendingPunch> list;
    for (auto& q : queued) {
        if (!expired(q.at, now, PENDING_TTL)) list.push_back(std::move(q.punch));
    }
    return answer(200, pending_list_json(list));
}

Answer Tracker::punch(const HttpRequest& request) {
    auto parsed = parse_req(request.body);
    if (!parsed) return answer(400, ERR_BAD_JSON);
    const Req& req = *parsed;

    // Copies, not iterators, because other requests may change nodes_ once the lock is gone. The
    // lock is released before pending_mutex_ is taken; keeping the two apart rules out a deadlock
    // over their order.
    std::optional<NodeRec> from, to;
    {
        std::lock_guard lock(nodes_mutex_);
        if (auto it = nodes_.find(req.from); it != nodes_.end()) from = it->second.rec;
        if (auto it = nodes_.find(req.to); it != nodes_.end()) to = it->second.rec;
    }
    if (!from || !to) return answer(404, ERR_UNKNOWN_NODE);

    std::string ip = from->external_ip ? *from->external_ip : from->host;
    if (!from->punch_port || *from->punch_port == 0) return answer(400, ERR_NO_PUNCH_PORT);

    {
        const auto now = now_();
        std::lock_guard lock(pending_mutex_);
        // Creates the queue when there is none. It is not left empty, since either a matching
        // request is already waiting or one is added below.
        auto& list = pending_[req.to];
        while (!list.empty() && expired(list.front().at, now, PENDING_TTL)) list.pop_front();
        // One waiting request per address: the host punches an address the same way whoever
        // asked, so repeats until it fetches its list add nothing.
        bool waiting = std::any_of(list.begin(), list.end(), [&](const Queued& q) {
            return q.punch.ip == ip && q.punch.punch_port == *from->punch_port;
        });
        // A repeat leaves the waiting entry with its first time, so asking again does not prolong
        // it, yet the answer is still ok. In a full queue the oldest request gives way; this
        // relies on a bound of at least 1, as pop_front needs an element.
        if (!waiting) {
            if (list.size() >= limits_.max_pending_per_node) list.pop_front();
            list.push_back(Queued{PendingPunch{req.from, std::move(ip), *from->punch_port}, now});
        }
    }
    say("[TRACKER] punch request {} -> {}", short_id(req.from), short_id(req.to));
    return answer(200, BODY_OK);
}

void Tracker::sweep() {
    const auto now = now_();
    {
        std::lock_guard lock(nodes_mutex_);
        expire_nodes_locked(now);
    }
    std::lock_guard lock(pending_mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto& list = it->second;
        while (!list.empty() && expired(list.front().at, now, PENDING_TTL)) list.pop_front();
        // erase returns the entry after the removed one, so the walk goes on without using an
        // invalid iterator. Dropping empty queues keeps the map from growing with every node ever
        // asked for.
        it = list.empty() ? pending_.erase(it) : std::next(it);
    }
}

// The two numbers are read under separate locks and need not belong to the same instant. Entries
// past their time are counted until a sweep or a request removes them.
TrackerCounts Tracker::counts() {
    TrackerCounts c;
    {
        std::lock_guard lock(nodes_mutex_);
        c.nodes = nodes_.size();
    }
    std::lock_guard lock(pending_mutex_);
    for (const auto& [id, list] : pending_) c.pending += list.size();
    return c;
}

// --- serving ---

awaitable<void> tracker_serve(std::uint16_t port, std::optional<std::string> secret) {
    co_await tracker_serve(port, std::make_shared<Tracker>(std::move(secret)));
}

awaitable<void> tracker_serve(std::uint16_t port, std::shared_ptr<Tracker> tracker) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    if (auto bound = bind_listener(acceptor, port); !bound) {
        say("[TRACKER] error: {:#}", bound.error());
        co_return;
    }
    asio::error_code ec;
    // Port 0 lets the system choose, so the socket is asked for the real port; if that fails, the
    // requested one is printed.
    auto local = acceptor.local_endpoint(ec);
    say("[TRACKER] listening on 0.0.0.0:{} (secret: {})", ec ? port : local.port(),
        tracker->has_secret() ? "on" : "off");

    using namespace asio::experimental::awaitable_operators;
    // Whichever finishes first cancels the other, so a fatal accept error also stops the sweep.
    // acceptor is passed by reference and lives in this frame until both are done.
    co_await (accept_connections(acceptor, tracker) || sweep_expired(tracker));
}

void run_tracker(std::uint16_t port, std::optional<std::string> secret) {
    TrackerLimits limits;
    // Every connection holds a descriptor; some are kept for the listener and the runtime.
    const std::size_t descriptors = platform::raise_open_file_limit();
    if (descriptors < limits.max_connections + DESCRIPTOR_RESERVE) {
        // The bound is only ever lowered. If 1024 descriptors are too few for the default, 1024 -
        // 64 = 960 connections remain. At 128 or fewer the reserve would take at least half, so
        // half is used instead: 100 gives 50. Connections raises a result of 0 to 1.
        limits.max_connections = descriptors > 2 * DESCRIPTOR_RESERVE ? descriptors - DESCRIPTOR_RESERVE : descriptors / 2;
    }
    auto tracker = std::make_shared<Tracker>(std::move(secret), [] { return Clock::now(); }, limits);

    using namespace asio::experimental::awaitable_operators;
    Runtime runtime;
    // Returns when either side finishes: Ctrl-C cancels the serving coroutine, and a failed bind
    // ends the wait for Ctrl-C.
    runtime.block_on(tracker_serve(port, std::move(tracker)) || wait_for_ctrl_c());
}

}  // namespace vyr
