#include "wire/protocol.h"

#include "wire/frame.h"
#include "wire/json.h"

#include "base/platform_address.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

namespace vyr {

namespace {

// HMAC labels: the fixed texts in front of the authenticated fields. Every node must use the same
// ones; they differ so that a HELLO MAC can never pass as a SIGNAL MAC or the other way round.
constexpr std::string_view HELLO_LABEL = "VYR-HI";    // 6 bytes
constexpr std::string_view SIGNAL_LABEL = "VYR-SIG";  // 7 bytes
static_assert(HELLO_LABEL.size() == 6 && SIGNAL_LABEL.size() == 7);

// HELLO layout: id (36) | 0x00 | public key (32) | [HMAC (32)].
constexpr std::size_t HELLO_SEPARATOR_AT = NODE_ID_LEN;              // 36
constexpr std::size_t HELLO_KEY_AT = HELLO_SEPARATOR_AT + 1;         // 37
constexpr std::size_t HELLO_LEN = HELLO_KEY_AT + 32;                 // 69
constexpr std::size_t HELLO_WITH_HMAC_LEN = HELLO_LEN + 32;          // 101

constexpr std::size_t HELLO_READ_CHUNK = 4096;

constexpr std::string_view SIGNAL_TAG = "VYR-SIGNAL/1";
constexpr std::size_t HMAC_LEN = 32;

// Most significant byte first whatever the machine's own order: 0x01020304 becomes 01 02 03 04.
// The caller provides four writable bytes; get_u32 is the exact inverse.
void put_u32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Does no bounds check of its own: at + 32 must lie within bytes. parse_punch and hello_accept
// both test the total length before they call it.
Key32 key_at(ByteView bytes, std::size_t at) {
    Key32 k{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), k.size(), k.begin());
    return k;
}

// "1.2.3.4:9443", "[::1]:9443".
std::string tcp_endpoint_text(const asio::ip::tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// "IP:PORT" with an IPv4 address in dotted form or an IPv6 address in brackets.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view address,
                                                            std::uint16_t port) {
    // The address parsers read a C string: a NUL would hide whatever follows it.
    if (address.find('\0') != std::string_view::npos) return std::nullopt;
    // Only the characters of the address itself: Windows' parser also takes a port or a scope
    // after the address ("1.2.3.4:80") and would keep the address.
    const auto only = [](std::string_view text, std::string_view allowed) {
        return text.find_first_not_of(allowed) == std::string_view::npos;
    };
    asio::error_code ec;
    // The brackets alone choose the address family. The size test has to come first, since front()
    // and back() on an empty view are undefined.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        const std::string inner(address.substr(1, address.size() - 2));
        if (!only(inner, "0123456789abcdefABCDEF:.")) return std::nullopt;  // no zone ids
        auto v6 = asio::ip::make_address_v6(inner, ec);
        if (ec) return std::nullopt;
        return asio::ip::udp::endpoint(v6, port);
    }
    // Text without brackets is tried as IPv4 and nothing else, so "2001:db8::1" is refused while
    // "[2001:db8::1]" is taken above.
    auto v4 = platform::parse_ipv4(address);
    if (!v4) return std::nullopt;
    return asio::ip::udp::endpoint(*v4, port);
}

}  // namespace

// --- punch datagrams ---

Result<Bytes> encode_punch(Type type, std::string_view own_id, const Key32& own_public) {
    // The receiver finds the key by offset, not by a length field. With another id length the key
    // would no longer start at byte 37 (1 + 36) and the total would not be 69.
    if (own_id.size() != NODE_ID_LEN) return Error("node id must be 36 bytes for punch");
    Bytes out;
    out.reserve(PUNCH_LEN);
    out.push_back(static_cast<std::uint8_t>(type));
    out.insert(out.end(), own_id.begin(), own_id.end());
    out.insert(out.end(), own_public.begin(), own_public.end());
    return out;
}

std::optional<PunchMsg> parse_punch(ByteView datagram) {
    // Everything below indexes within the first 69 bytes, so this one test covers the id and the
    // key.
    if (datagram.size() < PUNCH_LEN) return std::nullopt;
    const std::string_view id = as_text(datagram.subspan(1, NODE_ID_LEN));
    if (!is_utf8(id)) return std::nullopt;
    PunchMsg m;
    m.id = std::string(id);
    m.public_key = key_at(datagram, 1 + NODE_ID_LEN);
    return m;
}

// --- flow-control capability ---

namespace {
constexpr std::string_view FLOW_CAPABILITY_TAG = "VYR+";
}

void append_flow_capability(Bytes& punch, const FlowCapability& capability) {
    punch.insert(punch.end(), FLOW_CAPABILITY_TAG.begin(), FLOW_CAPABILITY_TAG.end());
    punch.push_back(FLOW_CAPABILITY_VERSION);
    std::uint8_t w[4];
    put_u32(w, capability.receive_window);
    punch.insert(punch.end(), w, w + 4);
    std::uint8_t flags = 0;
    if (capability.ack_lists) flags |= FLOW_FLAG_ACK_LISTS;
    if (capability.ack_lists && capability.ack_floor) flags |= FLOW_FLAG_ACK_FLOOR;
    if (capability.ack_lists && capability.ack_floor && capability.large_data) flags |= FLOW_FLAG_LARGE_DATA;
    if (flags != 0) punch.push_back(flags);
}

std::optional<FlowCapability> parse_flow_capability(ByteView punch) {
    if (punch.size() < PUNCH_LEN + FLOW_CAPABILITY_LEN) return std::nullopt;
    const auto tail = punch.subspan(PUNCH_LEN);
    if (as_text(tail.first(FLOW_CAPABILITY_TAG.size())) != FLOW_CAPABILITY_TAG) return std::nullopt;
    if (tail[4] != FLOW_CAPABILITY_VERSION) return std::nullopt;
    const std::uint32_t window = (std::uint32_t{tail[5]} << 24) | (std::uint32_t{tail[6]} << 16) |
                                 (std::uint32_t{tail[7]} << 8) | tail[8];
    if (window == 0) return std::nullopt;
    const std::uint8_t flags = tail.size() > FLOW_CAPABILITY_LEN ? tail[FLOW_CAPABILITY_LEN] : 0;
    const bool lists = (flags & FLOW_FLAG_ACK_LISTS) != 0;
    const bool floor = lists && (flags & FLOW_FLAG_ACK_FLOOR) != 0;
    return FlowCapability{window, lists, floor, floor && (flags & FLOW_FLAG_LARGE_DATA) != 0};
}

// --- transport datagrams ---

void write_transport_header(std::uint8_t* out, Type type, std::uint32_t a, std::uint32_t b) {
    out[0] = static_cast<std::uint8_t>(type);
    put_u32(out + 1, a);
    put_u32(out + 5, b);
}

// The buffer is sized for header and payload at once, then filled in place. An empty payload gives
// a bare 9-byte datagram.
Bytes encode_transport(Type type, std::uint32_t a, std::uint32_t b, ByteView payload) {
    Bytes out(TRANSPORT_HEADER_LEN + payload.size());
    write_transport_header(out.data(), type, a, b);
    std::copy(payload.begin(), payload.end(), out.begin() + TRANSPORT_HEADER_LEN);
    return out;
}

std::optional<TransportMsg> parse_transport(ByteView datagram) {
    if (datagram.size() < TRANSPORT_HEADER_LEN) return std::nullopt;
    TransportMsg m;
    // Kept as a raw byte, so a number that Type doesn't list still parses. Comparing it with a
    // Type is left to the reader of the message, as parse_ack_list does.
    m.type = datagram[0];
    m.a = get_u32(datagram.data() + 1);
    m.b = get_u32(datagram.data() + 5);
    m.payload = datagram.subspan(TRANSPORT_HEADER_LEN);
    return m;
}

// --- acknowledgement lists ---

std::size_t write_ack_list(std::uint8_t* out, std::uint32_t flow, std::span<const std::uint32_t> seqs,
                           std::optional<std::uint32_t> floor) {
    const auto n = std::min(seqs.size(), ACK_LIST_MAX);
    write_transport_header(out, floor ? Type::ACK_FLOOR : Type::ACK_LIST, flow, static_cast<std::uint32_t>(n));
    std::uint8_t* p = out + TRANSPORT_HEADER_LEN;
    if (floor) {
        put_u32(p, *floor);
        p += 4;
    }
    for (std::size_t i = 0; i < n; ++i) put_u32(p + 4 * i, seqs[i]);
    return static_cast<std::size_t>(p - out) + 4 * n;
}

std::size_t write_room_again(std::uint8_t* out, std::uint32_t flow, std::uint32_t floor) {
    if (floor == 0) return 0;
    const std::uint32_t below = floor - 1;
    return write_ack_list(out, flow, std::span(&below, 1), floor);
}

std::optional<AckList> parse_ack_list(const TransportMsg& msg) {
    const bool with_floor = msg.type == static_cast<std::uint8_t>(Type::ACK_FLOOR);
    if (!with_floor && msg.type != static_cast<std::uint8_t>(Type::ACK_LIST)) return std::nullopt;
    const std::size_t lead = with_floor ? 4 : 0;
    if ((msg.b == 0 && !with_floor) || msg.b > ACK_LIST_MAX || msg.payload.size() != lead + 4 * std::size_t{msg.b}) return std::nullopt;
    AckList list;
    list.flow = msg.a;
    list.count = msg.b;
    if (with_floor) list.floor = get_u32(msg.payload.data());
    for (std::size_t i = 0; i < list.count; ++i) list.seqs[i] = get_u32(msg.payload.data() + lead + 4 * i);
    return list;
}

// --- sessions ---

Result<Session> accept_peer(std::string_view peer_id, const Key32& peer_public, const KeyPair& own,
                            std::string_view own_id) {
    // A peer key that shared_secret refuses ends here with its error, before a Session is filled
    // in.
    auto shared = shared_secret(own.private_key, peer_public);
    if (!shared) return shared.take_error();
    Session s;
    s.peer_id = std::string(peer_id);
    s.peer_public = peer_public;
    // The two ends call this with the ids swapped, each putting its own first, and still have to
    // arrive at the same key.
    s.key = derive_session_key(*shared, own_id, peer_id);
    // The shared value is no longer needed; do not leave it on the heap.
    volatile std::uint8_t* wipe = shared->data();
    // Runs after the key has been derived, since it clears the input of that step. The volatile
    // pointer keeps the compiler from dropping the writes as dead stores.
    for (std::size_t i = 0; i < shared->size(); ++i) wipe[i] = 0;
    return s;
}

// --- HELLO ---

Key32 hello_hmac(std::string_view secret, std::string_view id) {
    std::string data;
    data.reserve(HELLO_LABEL.size() + id.size());
    data.append(HELLO_LABEL).append(id);
    return hmac_sha256(as_bytes(secret), as_bytes(data));
}

Key32 signal_hmac(std::string_view secret, std::string_view id, std::string_view address,
                  std::uint16_t port) {
    std::string data(SIGNAL_LABEL);
    data.append(id).append(":").append(address).append(":").append(std::to_string(port));
    return hmac_sha256(as_bytes(secret), as_bytes(data));
}

Result<Hello> hello_new(std::string_view own_id, const Key32& own_public,
                        const std::optional<std::string>& secret) {
    if (own_id.size() != NODE_ID_LEN) return make_error("node id must be 36 bytes, got {}", own_id.size());
    Hello h;
    h.id = std::string(own_id);
    h.public_key = own_public;
    // The presence of the secret decides, not its length.
    if (secret) h.hmac = hello_hmac(*secret, own_id);
    return h;
}

// Writes the id without checking its length. The offsets hello_accept uses hold because hello_new
// lets through 36-byte ids and nothing else.
Bytes hello_encode(const Hello& hello) {
    Bytes out;
    out.reserve(HELLO_WITH_HMAC_LEN);
    out.insert(out.end(), hello.id.begin(), hello.id.end());
    out.push_back(0x00);
    out.insert(out.end(), hello.public_key.begin(), hello.public_key.end());
    if (hello.hmac) out.insert(out.end(), hello.hmac->begin(), hello.hmac->end());
    return out;
}

// Checks run in a fixed order: length, id encoding, separator, MAC, then the key agreement. The
// first failure is the one reported, and a message with a wrong MAC never reaches accept_peer.
Result<Session> hello_accept(ByteView message, const KeyPair& own, std::string_view own_id,
                             const std::optional<std::string>& secret) {
    if (message.size() < HELLO_LEN) return make_error("hello too short: {} bytes", message.size());
    const std::string_view peer_id = as_text(message.first(NODE_ID_LEN));
    if (!is_utf8(peer_id)) return Error("node id is not utf8");
    if (message[HELLO_SEPARATOR_AT] != 0x00) return Error("hello separator is not 0x00");
    const Key32 peer_public = key_at(message, HELLO_KEY_AT);
    // Lengths 70..100 carry no MAC; bytes after 100 are ignored.
    if (secret && message.size() >= HELLO_WITH_HMAC_LEN) {
        // Recomputed from the id the message claims, which is a view into message; accept_peer
        // later copies it into the session.
        const Key32 expected = hello_hmac(*secret, peer_id);
        if (!equal_ct(expected, message.subspan(HELLO_LEN, HMAC_LEN))) {
            return make_error("bad HMAC from {}", peer_id);
        }
    }
    return accept_peer(peer_id, peer_public, own, own_id);
}

// GCC 12 wrongly pairs Asio's coroutine frame allocator (aligned_alloc) with its matching
// operator delete and warns at -O2; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Result<HelloResult>> hello_exchange(asio::ip::tcp::endpoint peer, std::string own_id,
                                              const KeyPair& own, std::optional<std::string> secret,
                                              Clock::duration deadline) {
    const std::string peer_text = tcp_endpoint_text(peer);
    auto hello = hello_new(own_id, own.public_key, secret);
    if (!hello) co_return hello.take_error();

    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_ec] = co_await socket.async_connect(peer, use_nothrow);
    if (connect_ec) co_return Error::from(connect_ec).context(fmt::format("tcp connect {}", peer_text));

    const Bytes frame = encode_frame(static_cast<std::uint8_t>(Type::HELLO), 0, 0, hello_encode(*hello));
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(frame), use_nothrow);
    (void)written;
    if (write_ec) co_return Error::from(write_ec).context(fmt::format("send HELLO to {}", peer_text));

    // The clock starts once our HELLO is written, so the time spent connecting and sending does
    // not count.
    const auto until = Clock::now() + deadline;
    FrameDecoder decoder;
    std::vector<std::uint8_t> chunk(HELLO_READ_CHUNK);
    for (;;) {
        // Recomputed for each read, so a peer that trickles bytes cannot stretch the total: with 5
        // s allowed and a first read that took 3 s, the next one gets 2 s.
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) co_return make_error("no HELLO from {}", peer_text);
        auto read = co_await with_timeout(socket.async_read_some(asio::buffer(chunk), use_nothrow), left);
        if (!read) co_return Error("read timeout");
        auto [read_ec, n] = *read;
        if (read_ec == asio::error::eof || (!read_ec && n == 0)) {
            co_return Error("connection closed before HELLO");
        }
        if (read_ec) co_return Error("connection closed before HELLO", Error::from(read_ec));
        decoder.feed(ByteView(chunk.data(), n));
        // Takes all complete frames out before reading again, since one chunk may hold several. A
        // HELLO split over two reads simply yields no frame until the later chunk is fed.
        while (auto f = decoder.next()) {
            if (f->type != static_cast<std::uint8_t>(Type::HELLO)) continue;  // nothing else counts yet
            auto session = hello_accept(f->payload, own, own_id, secret);
            if (!session) co_return session.take_error();
            // The peer may send session frames right behind its HELLO. Bytes already read will not
            // come out of the socket again, so dropping the rest would lose them.
            co_return HelloResult{std::move(socket), std::move(*session), decoder.take_rest()};
        }
    }
}
#pragma GCC diagnostic pop

// --- SIGNAL ---

std::string signal_message(std::string_view own_id, std::string_view ip, std::uint16_t port,
                           std::string_view secret) {
    // Computed over the plain texts, not their JSON form, because the receiver checks the MAC
    // after the JSON parser has undone the escapes.
    const Key32 mac = signal_hmac(secret, own_id, ip, port);
    // The texts are written as JSON strings, so a quote or backslash cannot break the line; for
    // ordinary identifiers and addresses this is the text itself in quotes.
    auto quoted = [](std::string_view s) {
        return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return fmt::format("{} {}\n{{\"id\":{},\"ip\":{},\"port\":{}}}\n", SIGNAL_TAG, to_hex(mac),
                       quoted(own_id), quoted(ip), port);
}

// The verdict starts as bad, so every early return that sets nothing means bad. Fields read before
// a refusal stay filled in for the caller.
SignalJudgement judge_signal(std::string_view line1, std::string_view line2,
                             const std::optional<std::string>& secret) {
    SignalJudgement j;

    // Line 1: "<tag> <hmac hex>"; only the second piece matters.
    std::string_view mac_text;
    const std::string_view head = trim(line1);
    if (const auto sp = head.find(' '); sp != std::string_view::npos) {
        mac_text = head.substr(sp + 1);
        // Cuts at the next space: "TAG ab cd" gives "ab". Two spaces after the tag give an empty
        // text, which fails the MAC check when there is a secret.
        mac_text = mac_text.substr(0, mac_text.find(' '));
    }

    const auto body = parse_json_strict(trim(line2));
    if (!body) return j;
    if (body->is_object()) {
        if (auto it = body->find("id"); it != body->end() && it->is_string()) j.id = it->get<std::string>();
        if (auto it = body->find("ip"); it != body->end() && it->is_string()) j.address = it->get<std::string>();
        // Takes non-negative integers alone. For -5, 40000.0 or "40000" the port stays 0 and the
        // signal is refused below.
        if (auto it = body->find("port"); it != body->end() && it->is_number_unsigned()) {
            // Keeps the low 16 bits: 65536 becomes 0 and is refused, 65537 becomes 1. The MAC is
            // then checked against the reduced number.
            j.port = static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
        }
    }
    if (j.id.size() != NODE_ID_LEN || j.address.empty() || j.port == 0) return j;

    if (secret) {
        const auto mac = from_hex(mac_text);
        const Key32 expected = signal_hmac(*secret, j.id, j.address, j.port);
        // The order matters: mac is dereferenced only after it is known to hold a value, and
        // compared only once it has 32 bytes.
        if (!mac || mac->size() != HMAC_LEN || !equal_ct(*mac, expected)) {
            j.verdict = SignalVerdict::deny;
            return j;
        }
    }

    // Comes after the MAC check, so a signal with a wrong MAC and a malformed address is denied,
    // not called bad.
    j.endpoint = parse_socket_address(j.address, j.port);
    if (!j.endpoint) return j;
    j.verdict = SignalVerdict::ok;
    return j;
}

}  // namespace vyr
