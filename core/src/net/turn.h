// A TURN relay for the node (RFC 8656 over UDP, long-term credentials): when two NATs leave no
// direct path, the node allocates a relayed address on a TURN server and its peer reaches it
// there.
//
// The node socket never learns about TURN. For every remote peer the relay keeps a stand-in: a
// loopback UDP socket. What the node socket sends to a stand-in goes to that peer as a Send
// indication; what the peer sends to the relayed address arrives at the node socket from the
// stand-in. Punching, the session key and the transport work on the stand-in address exactly as
// on a direct one, and everything they send is already sealed or a punch datagram.
//
// Usage:
//   auto url = parse_turn_url("turn://user:pass@turn.example:3478");
//   auto relay = co_await TurnRelay::open(*url, node_local_port);   // Allocate
//   co_await relay->permit(host_ip);                                // CreatePermission
//   announce relay->relayed() to the peer; datagrams from it arrive from relay->stand_in(peer)
#pragma once

#include "base/concurrent_map.h"
#include "base/error.h"
#include "base/runtime.h"
#include "wire/crypto.h"

#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

using asio::ip::udp;

// --relay turn://USER:PASS@HOST:PORT (PORT defaults to 3478). USER and PASS may be
// percent-encoded (%3A for a colon, %40 for "@").
struct TurnUrl {
    std::string user;
    std::string password;
    std::string host;
    std::uint16_t port = 3478;

    // "HOST:PORT": what logs show of the URL (never the password).
    std::string server_text() const;
};
Result<TurnUrl> parse_turn_url(std::string_view text);

// --- the message codec (pure functions) ----------------------------------------------------------

namespace turn {

using TxId = std::array<std::uint8_t, 12>;

inline constexpr std::uint16_t ALLOCATE = 0x0003;
inline constexpr std::uint16_t REFRESH = 0x0004;
inline constexpr std::uint16_t SEND = 0x0006;
inline constexpr std::uint16_t DATA = 0x0007;
inline constexpr std::uint16_t CREATE_PERMISSION = 0x0008;

enum class Class : std::uint16_t { request = 0x0000, indication = 0x0010, success = 0x0100, error = 0x0110 };

inline constexpr std::uint16_t ATTR_USERNAME = 0x0006;
inline constexpr std::uint16_t ATTR_MESSAGE_INTEGRITY = 0x0008;
inline constexpr std::uint16_t ATTR_ERROR_CODE = 0x0009;
inline constexpr std::uint16_t ATTR_LIFETIME = 0x000D;
inline constexpr std::uint16_t ATTR_XOR_PEER_ADDRESS = 0x0012;
inline constexpr std::uint16_t ATTR_DATA = 0x0013;
inline constexpr std::uint16_t ATTR_REALM = 0x0014;
inline constexpr std::uint16_t ATTR_NONCE = 0x0015;
inline constexpr std::uint16_t ATTR_XOR_RELAYED_ADDRESS = 0x0016;
inline constexpr std::uint16_t ATTR_REQUESTED_TRANSPORT = 0x0019;
inline constexpr std::uint16_t ATTR_XOR_MAPPED_ADDRESS = 0x0020;

struct Attribute {
    std::uint16_t type = 0;
    Bytes value;
};

struct Message {
    std::uint16_t method = 0;
    Class cls = Class::request;
    TxId tx{};
    std::vector<Attribute> attributes;

    const Attribute* find(std::uint16_t type) const;
    void add(std::uint16_t type, ByteView value);
    void add(std::uint16_t type, std::string_view value);
};

// The long-term credential key: MD5(user ":" realm ":" password).
std::array<std::uint8_t, 16> long_term_key(std::string_view user, std::string_view realm,
                                           std::string_view password);

// The message on the wire; with `key` a MESSAGE-INTEGRITY attribute (HMAC-SHA1) ends it.
Bytes encode(const Message& m, const std::optional<std::array<std::uint8_t, 16>>& key = std::nullopt);
// Nothing when the datagram is not a well-formed STUN/TURN message (magic cookie, lengths).
std::optional<Message> parse(ByteView datagram);
// True when the datagram's MESSAGE-INTEGRITY is present and matches `key`.
bool integrity_ok(ByteView datagram, const std::array<std::uint8_t, 16>& key);

// XOR-PEER-ADDRESS and its kin (IPv4 and IPv6).
Bytes xor_address(const udp::endpoint& ep, const TxId& tx);
std::optional<udp::endpoint> parse_xor_address(ByteView value, const TxId& tx);
// ERROR-CODE as "CODE REASON"; 0 and empty when absent.
std::pair<int, std::string> error_code(const Message& m);

}  // namespace turn

// --- the relay -----------------------------------------------------------------------------------

class TurnRelay : public std::enable_shared_from_this<TurnRelay> {
public:
    // Resolves the server, allocates a relayed UDP address with the URL's credentials and starts
    // keeping the allocation alive. Stand-ins deliver to 127.0.0.1:node_port (the node socket).
    // Errors name the server, never the password.
    static awaitable<Result<std::shared_ptr<TurnRelay>>> open(TurnUrl url, std::uint16_t node_port);

    // The relayed address peers send to; the node's own address as the server saw it.
    udp::endpoint relayed() const { return relayed_; }
    udp::endpoint mapped() const { return mapped_; }

    // Lets datagrams from `peer` (any port) reach the relayed address; kept until stop().
    awaitable<Status> permit(asio::ip::address peer);
    // Whether `peer` holds a permission already.
    bool permitted(const asio::ip::address& peer) const;

    // The loopback stand-in for `peer` (made on first use). The node socket sends to it to reach
    // the peer through the relay.
    Result<udp::endpoint> stand_in(const udp::endpoint& peer);
    // The peer a stand-in address stands for, if it is one of ours.
    std::optional<udp::endpoint> peer_of(const udp::endpoint& stand_in) const;

    // Ends the allocation's tasks, asks the server to free the allocation (a Refresh with
    // lifetime 0, not waited for) and closes the stand-ins.
    void stop();

    ~TurnRelay();

private:
    struct StandIn;
    TurnRelay(const asio::any_io_executor& ex, TurnUrl url, std::uint16_t node_port);

    awaitable<Result<turn::Message>> transact(turn::Message request, bool authenticated);
    awaitable<void> receive_loop();
    awaitable<void> refresh_loop();
    awaitable<void> stand_in_loop(std::shared_ptr<StandIn> s);
    void send_indication(const udp::endpoint& peer, ByteView data);
    void release_allocation();

    // The relay's sockets are used, and closed, only here: the receive loop, the stand-in loops,
    // the transactions and stop() all run on this strand.
    const Strand strand_;
    TurnUrl url_;
    std::uint16_t node_port_;
    udp::socket socket_;
    udp::endpoint server_;
    udp::endpoint relayed_;
    udp::endpoint mapped_;
    std::string realm_;
    std::string nonce_;
    std::optional<std::array<std::uint8_t, 16>> key_;
    std::mutex auth_mutex_;  // realm_, nonce_, key_
    ConcurrentMap<std::string, std::shared_ptr<ByteChannel>> waiters_;  // by transaction id
    mutable std::mutex stand_ins_mutex_;  // stand_ins_, permitted_
    std::vector<std::shared_ptr<StandIn>> stand_ins_;
    std::vector<asio::ip::address> permitted_;
    std::atomic<bool> stopped_{false};
};

}  // namespace vyr
