// Every UDP datagram two nodes exchange, the HELLO that opens a stream session and the SIGNAL a
// guest sends to a host's signalling port. Encoders and parsers are pure; hello_exchange is the
// one piece that touches a socket (the connecting side of a stream session).
#pragma once

#include "wire/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "base/runtime.h"

#include <asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vyr {

// One numbering for UDP datagrams and stream frames.
enum class Type : std::uint8_t {
    OPEN = 0x01,
    DATA = 0x02,
    ACK = 0x03,
    CLOSE = 0x04,
    PING = 0x05,
    PONG = 0x06,
    ACK_LIST = 0x07,   // only to a peer that announced it takes them (FlowCapability)
    ACK_FLOOR = 0x08,  // an ACK_LIST with a floor, likewise (FlowCapability::ack_floor)
    PATH_PROBE = 0x09,      // only to a peer that announced FlowCapability::large_data
    PATH_PROBE_ACK = 0x0A,  // its answer
    HELLO = 0x0B,
    PUNCH_REQ = 0x10,
    PUNCH_ACK = 0x11,
    SYN_ACK = 0x12,
    UDP_SYN = 0x13,
    PUNCH_PREPARE = 0x14,
};

inline constexpr std::size_t NODE_ID_LEN = 36;
inline constexpr std::size_t PUNCH_LEN = 69;
inline constexpr std::size_t TRANSPORT_HEADER_LEN = 9;
// Plaintext bytes one DATA datagram or frame carries at most.
inline constexpr std::size_t CHUNK = 1200;

// --- punch datagrams: type | 36-byte id | 32-byte public key ---
struct PunchMsg {
    std::string id;
    Key32 public_key{};
};
// Fails with "node id must be 36 bytes for punch".
Result<Bytes> encode_punch(Type type, std::string_view own_id, const Key32& own_public);
// 69 bytes or more (extra ignored), UTF-8 identifier; nothing otherwise. The type byte is not checked.
std::optional<PunchMsg> parse_punch(ByteView datagram);

// --- flow-control capability, carried after the 69 bytes of a punch datagram ---
// A node that offers congestion-controlled flows appends "VYR+" | version (1) | its receive window
// in DATA datagrams (u32) to its PUNCH_REQ; a host that offers them too answers that request (and
// only that one) with the same tail on its PUNCH_ACK. Receivers of punches ignore bytes after the
// 69th, so a peer that knows nothing of it parses and answers the datagram as before, and is
// never sent a tail it did not ask for.
// A flags byte may follow the window; bit 0 says the node takes acknowledgement lists (ACK_LIST,
// below), bit 1 that it takes them with a floor too (ACK_FLOOR). A tail without it (nodes from
// before the lists) reads as no flags, and such a node, which reads its own 9 bytes and ignores
// the rest, is sent plain ACKs only; a node that announced lists alone is sent ACK_LIST alone.
// Bit 2 says the node takes DATA of up to LARGE_CHUNK plaintext bytes and answers PATH_PROBE
// (below); it is announced only beside bits 0 and 1, and a node that did not announce it is
// never sent either.
inline constexpr std::uint8_t FLOW_CAPABILITY_VERSION = 1;
inline constexpr std::size_t FLOW_CAPABILITY_LEN = 9;
inline constexpr std::uint8_t FLOW_FLAG_ACK_LISTS = 0x01;
inline constexpr std::uint8_t FLOW_FLAG_ACK_FLOOR = 0x02;
inline constexpr std::uint8_t FLOW_FLAG_LARGE_DATA = 0x04;
struct FlowCapability {
    std::uint32_t receive_window = 0;  // DATA sequence numbers the sender keeps ahead of a gap
    bool ack_lists = false;            // takes ACK_LIST in place of an ACK per datagram
    bool ack_floor = false;            // takes ACK_FLOOR too (announced only beside ack_lists)
    bool large_data = false;           // takes DATA up to LARGE_CHUNK, answers PATH_PROBE (beside ack_floor)
};
// Appends the tail to a punch datagram built by encode_punch.
void append_flow_capability(Bytes& punch, const FlowCapability& capability);
// The tail of a punch datagram: nothing when absent, of another version, or with a window of 0.
std::optional<FlowCapability> parse_flow_capability(ByteView punch);

// --- path probes: PATH_PROBE | token (u32) | 0 (u32) | zero padding ---
// A DATA datagram of CHUNK bytes fits every path. Between two nodes that announced large_data,
// each sender looks for the largest datagram its path carries whole (datagram packetization layer
// path MTU discovery, RFC 8899): it sends PATH_PROBE datagrams of the sizes it tries, padded with
// zeros and never fragmented on the way, and the receiver answers each with
// PATH_PROBE_ACK | token | the probe's length in bytes. Once a size is confirmed, the sender's DATA
// carry up to that size less the header and seal (LARGE_CHUNK at most). The receiver keeps no state
// for a probe, and its answer is smaller than the probe.
inline constexpr std::size_t LARGE_CHUNK = 8935;  // a 9000-byte IPv4 packet: 20 + 8 + 9 + 28 + 8935
inline constexpr std::size_t PATH_PROBE_MIN = TRANSPORT_HEADER_LEN;
inline constexpr std::size_t PATH_PROBE_MAX = TRANSPORT_HEADER_LEN + SEAL_OVERHEAD + LARGE_CHUNK;

// --- transport datagrams: type | A (u32) | B (u32) | payload ---
struct TransportMsg {
    std::uint8_t type = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    ByteView payload;  // points into the parsed datagram
};
Bytes encode_transport(Type type, std::uint32_t a, std::uint32_t b, ByteView payload = {});
// Writes the 9-byte header into out[0..9).
void write_transport_header(std::uint8_t* out, Type type, std::uint32_t a, std::uint32_t b);
// Nothing when shorter than 9 bytes.
std::optional<TransportMsg> parse_transport(ByteView datagram);

// --- acknowledgement lists: ACK_LIST | flow (u32) | count (u32) | count x sequence number (u32) ---
// The DATA (and CLOSE) sequence numbers of one flow that one batch of received datagrams
// acknowledges, in the order they arrived, in one datagram instead of an ACK each. Each number
// means exactly what an ACK carrying it would. Sent only to a peer whose flow-control tail
// announced it takes them; a peer that follows the plain protocol never receives one.
//
// --- with a floor: ACK_FLOOR | flow (u32) | count (u32) | floor (u32) | count x sequence number ---
// The same list, and a promise: the receiver holds every DATA sequence number of the flow below
// the floor (it has handed them on in order). The sender takes each datagram still unacknowledged
// below it as acknowledged, without a round-trip sample. A lost list then costs nothing once the
// next one arrives: without the floor, the numbers after it would show the lost list's datagrams
// lost by the count, and up to ACK_LIST_MAX of them would be resent for nothing and taken for a
// burst of congestion. Sent only to a peer that announced it takes them.
// Without numbers (count 0) it is a receiver's note that it holds what lies below the floor and
// refused the flow's DATA for want of room: its reader is behind. The sender holds its resends
// and probes instead; a peer that knows nothing of the note parses nothing from it (its count is
// out of range) and resends on its timer as before.
// Once its reader has read on, the receiver that sent the note says so: an ACK_FLOOR with the
// note's floor and one number, the one below it, acknowledged before (write_room_again). Its
// number means what it always does, so a sender that knows nothing of this takes it as an
// acknowledgement repeated; one that does probes at once instead of at its next probe time.
inline constexpr std::size_t ACK_LIST_MAX = 32;
inline constexpr std::size_t ACK_LIST_MAX_LEN = TRANSPORT_HEADER_LEN + 4 + 4 * ACK_LIST_MAX;
struct AckList {
    std::uint32_t flow = 0;
    std::size_t count = 0;
    std::array<std::uint32_t, ACK_LIST_MAX> seqs{};
    std::optional<std::uint32_t> floor;  // an ACK_FLOOR's
};
// Writes the datagram for seqs (1 to ACK_LIST_MAX of them, or none with a floor: the note) into
// out, which holds ACK_LIST_MAX_LEN bytes: an ACK_FLOOR with a floor, an ACK_LIST without.
// Returns its length.
std::size_t write_ack_list(std::uint8_t* out, std::uint32_t flow, std::span<const std::uint32_t> seqs,
                           std::optional<std::uint32_t> floor = std::nullopt);
// The receiver's word that it has room again after its note with `floor` (above), into out
// (ACK_LIST_MAX_LEN bytes); returns its length, 0 when floor is 0 (no number lies below it).
std::size_t write_room_again(std::uint8_t* out, std::uint32_t flow, std::uint32_t floor);
// An ACK_LIST or ACK_FLOOR datagram's numbers: nothing unless its count is 1 to ACK_LIST_MAX (0
// too for ACK_FLOOR, the note) and the datagram holds exactly that many (and, for ACK_FLOOR, the
// floor before them).
std::optional<AckList> parse_ack_list(const TransportMsg& msg);

// --- sessions from punches and HELLOs ---
struct Session {
    std::string peer_id;
    Key32 peer_public{};
    Key32 key{};  // the session key
};
// Shared value of our private key and the peer's public key, session key over both identifiers.
Result<Session> accept_peer(std::string_view peer_id, const Key32& peer_public, const KeyPair& own,
                            std::string_view own_id);

// --- HELLO: id (36) | 0x00 | public key (32) | [HMAC (32)] ---
struct Hello {
    std::string id;
    Key32 public_key{};
    std::optional<Key32> hmac;
};
// Fails with "node id must be 36 bytes, got {}".
Result<Hello> hello_new(std::string_view own_id, const Key32& own_public,
                        const std::optional<std::string>& secret);
Bytes hello_encode(const Hello& hello);  // 69 or 101 bytes
// Parses, verifies (HMAC when both sides have one) and derives the session key.
Result<Session> hello_accept(ByteView message, const KeyPair& own, std::string_view own_id,
                             const std::optional<std::string>& secret);
Key32 hello_hmac(std::string_view secret, std::string_view id);
Key32 signal_hmac(std::string_view secret, std::string_view id, std::string_view address,
                  std::uint16_t port);

// The connecting side's HELLO exchange over a new TCP connection: the peer's HELLO must arrive
// within `deadline` of ours being sent. On success the connection is handed back with the peer's
// session.
inline constexpr auto HELLO_DEADLINE = std::chrono::seconds(5);
struct HelloResult {
    asio::ip::tcp::socket socket;
    Session session;
    Bytes leftover;  // bytes read after the peer's HELLO frame, not yet decoded
};
awaitable<Result<HelloResult>> hello_exchange(asio::ip::tcp::endpoint peer, std::string own_id,
                                              const KeyPair& own, std::optional<std::string> secret,
                                              Clock::duration deadline = HELLO_DEADLINE);

// --- SIGNAL: "VYR-SIGNAL/1 <hmac hex>\n" + {"id":"..","ip":"..","port":N}\n ---
std::string signal_message(std::string_view own_id, std::string_view ip, std::uint16_t port,
                           std::string_view secret);

enum class SignalVerdict { ok, deny, bad };
struct SignalJudgement {
    SignalVerdict verdict = SignalVerdict::bad;
    std::string id;        // the claimed identifier (when the JSON had one)
    std::string address;   // address text as sent
    std::uint16_t port = 0;
    std::optional<asio::ip::udp::endpoint> endpoint;  // set when OK
};
// The receiver's rules over the two lines as read (before trimming). A secret turns the HMAC check on.
SignalJudgement judge_signal(std::string_view line1, std::string_view line2,
                             const std::optional<std::string>& secret);

}  // namespace vyr
