#include "net/turn.h"

#include "base/output.h"
#include "base/platform.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>

// GCC 12 inlines Asio's coroutine-frame allocation and then mistakes its matching delete for a
// mismatched one (a known false positive of -Wmismatched-new-delete with awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vyr {

namespace {

constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
constexpr std::size_t HEADER_LEN = 20;
constexpr std::size_t INTEGRITY_LEN = 20;  // HMAC-SHA1
constexpr std::uint8_t PROTOCOL_UDP = 17;
constexpr std::uint32_t LIFETIME_S = 600;
constexpr auto REFRESH_EVERY = std::chrono::seconds(240);  // permissions last 300 s
constexpr auto RESEND = std::chrono::milliseconds(500);
constexpr int SENDS = 7;
constexpr std::size_t MAX_STAND_INS = 16;
constexpr std::size_t RECEIVE_BUFFER = 65535;

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
}
void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
}
void set_u16(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v & 0xff);
}

std::array<std::uint8_t, INTEGRITY_LEN> hmac_sha1(const std::array<std::uint8_t, 16>& key, ByteView data) {
    std::array<std::uint8_t, INTEGRITY_LEN> mac{};
    unsigned len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &len);
    return mac;
}

std::string tx_text(const turn::TxId& tx) { return to_hex(ByteView(tx.data(), tx.size())); }

// Percent-decoding of the user and password parts of the URL.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        unsigned v = 0;
        auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
        if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

}  // namespace

// --- the URL -------------------------------------------------------------------------------------

std::string TurnUrl::server_text() const {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Result<TurnUrl> parse_turn_url(std::string_view text) {
    constexpr std::string_view scheme = "turn://";
    const Error bad("relay must be turn://USER:PASS@HOST:PORT");
    if (text.substr(0, scheme.size()) != scheme) return bad;
    std::string_view rest = text.substr(scheme.size());
    // The credentials end at the last "@", so a password may hold one only percent-encoded, and
    // the host part never does.
    auto at = rest.rfind('@');
    if (at == std::string_view::npos) return bad;
    std::string_view creds = rest.substr(0, at), where = rest.substr(at + 1);
    if (!where.empty() && where.back() == '/') where.remove_suffix(1);
    auto colon = creds.find(':');
    if (colon == std::string_view::npos) return bad;
    auto user = percent_decode(creds.substr(0, colon));
    auto pass = percent_decode(creds.substr(colon + 1));
    if (!user || !pass || user->empty() || pass->empty()) return bad;

    TurnUrl url;
    url.user = std::move(*user);
    url.password = std::move(*pass);
    std::string_view host = where, port;
    if (!where.empty() && where.front() == '[') {
        auto close = where.find(']');
        if (close == std::string_view::npos) return bad;
        host = where.substr(1, close - 1);
        std::string_view after = where.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad;
            port = after.substr(1);
        }
    } else if (auto pc = where.rfind(':'); pc != std::string_view::npos) {
        host = where.substr(0, pc);
        port = where.substr(pc + 1);
        if (host.find(':') != std::string_view::npos) return bad;
    }
    if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos) return bad;
    url.host = std::string(host);
    if (!port.empty()) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) return bad;
        url.port = static_cast<std::uint16_t>(v);
    } else if (where.size() > host.size() && where.back() == ':') {
        return bad;
    }
    return url;
}

// --- the codec -----------------------------------------------------------------------------------

namespace turn {

const Attribute* Message::find(std::uint16_t type) const {
    for (const auto& a : attributes)
        if (a.type == type) return &a;
    return nullptr;
}

void Message::add(std::uint16_t type, ByteView value) { attributes.push_back({type, Bytes(value.begin(), value.end())}); }
void Message::add(std::uint16_t type, std::string_view value) {
    add(type, ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

std::array<std::uint8_t, 16> long_term_key(std::string_view user, std::string_view realm, std::string_view password) {
    std::string input = fmt::format("{}:{}:{}", user, realm, password);
    std::array<std::uint8_t, 16> out{};
    unsigned len = 0;
    EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_md5(), nullptr);
    OPENSSL_cleanse(input.data(), input.size());
    return out;
}

Bytes encode(const Message& m, const std::optional<std::array<std::uint8_t, 16>>& key) {
    Bytes out;
    put_u16(out, static_cast<std::uint16_t>(m.method | static_cast<std::uint16_t>(m.cls)));
    put_u16(out, 0);
    put_u32(out, MAGIC_COOKIE);
    out.insert(out.end(), m.tx.begin(), m.tx.end());
    for (const auto& a : m.attributes) {
        put_u16(out, a.type);
        put_u16(out, static_cast<std::uint16_t>(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
        while (out.size() % 4 != 0) out.push_back(0);
    }
    if (key) {
        // The length counts the integrity attribute; the HMAC covers everything before it.
        set_u16(out, 2, static_cast<std::uint16_t>(out.size() - HEADER_LEN + 4 + INTEGRITY_LEN));
        auto mac = hmac_sha1(*key, out);
        put_u16(out, ATTR_MESSAGE_INTEGRITY);
        put_u16(out, INTEGRITY_LEN);
        out.insert(out.end(), mac.begin(), mac.end());
    }
    set_u16(out, 2, static_cast<std::uint16_t>(out.size() - HEADER_LEN));
    return out;
}

std::optional<Message> parse(ByteView d) {
    if (d.size() < HEADER_LEN || (d[0] & 0xC0) != 0) return std::nullopt;
    std::uint32_t cookie = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
    if (cookie != MAGIC_COOKIE) return std::nullopt;
    std::size_t len = read_u16(&d[2]);
    if (len % 4 != 0 || HEADER_LEN + len > d.size()) return std::nullopt;
    Message m;
    std::uint16_t type = read_u16(&d[0]);
    m.cls = static_cast<Class>(type & 0x0110);
    m.method = type & static_cast<std::uint16_t>(~0x0110u);
    std::copy(d.begin() + 8, d.begin() + 20, m.tx.begin());
    std::size_t pos = HEADER_LEN, end = HEADER_LEN + len;
    while (end - pos >= 4) {
        std::uint16_t at = read_u16(&d[pos]);
        std::size_t alen = read_u16(&d[pos + 2]);
        if (alen > end - pos - 4) return std::nullopt;
        m.attributes.push_back({at, Bytes(d.begin() + pos + 4, d.begin() + pos + 4 + alen)});
        pos += 4 + ((alen + 3) & ~std::size_t{3});
        if (pos > end) return std::nullopt;
    }
    return m;
}

bool integrity_ok(ByteView d, const std::array<std::uint8_t, 16>& key) {
    if (d.size() < HEADER_LEN) return false;
    std::size_t end = std::min<std::size_t>(HEADER_LEN + read_u16(&d[2]), d.size());
    std::size_t pos = HEADER_LEN;
    while (end >= pos + 4) {
        std::uint16_t at = read_u16(&d[pos]);
        std::size_t alen = read_u16(&d[pos + 2]);
        if (alen > end - pos - 4) return false;
        if (at == ATTR_MESSAGE_INTEGRITY) {
            if (alen != INTEGRITY_LEN) return false;
            Bytes covered(d.begin(), d.begin() + pos);
            set_u16(covered, 2, static_cast<std::uint16_t>(pos - HEADER_LEN + 4 + INTEGRITY_LEN));
            auto mac = hmac_sha1(key, covered);
            return equal_ct(ByteView(mac.data(), mac.size()), d.subspan(pos + 4, INTEGRITY_LEN));
        }
        pos += 4 + ((alen + 3) & ~std::size_t{3});
    }
    return false;
}

Bytes xor_address(const udp::endpoint& ep, const TxId& tx) {
    Bytes v;
    v.push_back(0);
    const std::uint16_t port = ep.port() ^ static_cast<std::uint16_t>(MAGIC_COOKIE >> 16);
    std::array<std::uint8_t, 16> mask{};
    mask[0] = 0x21; mask[1] = 0x12; mask[2] = 0xA4; mask[3] = 0x42;
    std::copy(tx.begin(), tx.end(), mask.begin() + 4);
    if (ep.address().is_v4()) {
        v.push_back(0x01);
        put_u16(v, port);
        auto b = ep.address().to_v4().to_bytes();
        for (std::size_t i = 0; i < 4; ++i) v.push_back(b[i] ^ mask[i]);
    } else {
        v.push_back(0x02);
        put_u16(v, port);
        auto b = ep.address().to_v6().to_bytes();
        for (std::size_t i = 0; i < 16; ++i) v.push_back(b[i] ^ mask[i]);
    }
    return v;
}

std::optional<udp::endpoint> parse_xor_address(ByteView v, const TxId& tx) {
    if (v.size() < 8) return std::nullopt;
    std::array<std::uint8_t, 16> mask{};
    mask[0] = 0x21; mask[1] = 0x12; mask[2] = 0xA4; mask[3] = 0x42;
    std::copy(tx.begin(), tx.end(), mask.begin() + 4);
    const std::uint16_t port = read_u16(&v[2]) ^ static_cast<std::uint16_t>(MAGIC_COOKIE >> 16);
    if (v[1] == 0x01) {
        asio::ip::address_v4::bytes_type b;
        for (std::size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ mask[i];
        return udp::endpoint(asio::ip::address_v4(b), port);
    }
    if (v[1] == 0x02 && v.size() >= 20) {
        asio::ip::address_v6::bytes_type b;
        for (std::size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ mask[i];
        return udp::endpoint(asio::ip::address_v6(b), port);
    }
    return std::nullopt;
}

std::pair<int, std::string> error_code(const Message& m) {
    const auto* a = m.find(ATTR_ERROR_CODE);
    if (!a || a->value.size() < 4) return {0, {}};
    int code = (a->value[2] & 0x07) * 100 + a->value[3];
    std::string reason(a->value.begin() + 4, a->value.end());
    return {code, reason};
}

}  // namespace turn

// --- the relay -----------------------------------------------------------------------------------

struct TurnRelay::StandIn {
    StandIn(udp::socket s, udp::endpoint p) : socket(std::move(s)), peer(p) {}
    udp::socket socket;
    udp::endpoint peer;
    udp::endpoint address;  // 127.0.0.1:port of the socket
};

TurnRelay::TurnRelay(const asio::any_io_executor& ex, TurnUrl url, std::uint16_t node_port)
    : strand_(new_strand(ex)), url_(std::move(url)), node_port_(node_port), socket_(strand_) {}

TurnRelay::~TurnRelay() {
    OPENSSL_cleanse(url_.password.data(), url_.password.size());
    if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

awaitable<Result<std::shared_ptr<TurnRelay>>> TurnRelay::open(TurnUrl url, std::uint16_t node_port) {
    auto ex = co_await asio::this_coro::executor;
    const std::string where = url.server_text();
    std::shared_ptr<TurnRelay> r(new TurnRelay(ex, std::move(url), node_port));

    udp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(r->url_.host, std::to_string(r->url_.port), use_nothrow);
    if (rec) co_return Error::from(rec).context(fmt::format("lookup {}", where));
    std::optional<udp::endpoint> server;
    for (const auto& e : results) {
        if (e.endpoint().address().is_v4()) {
            server = e.endpoint();
            break;
        }
    }
    if (!server) co_return make_error("no IPv4 address for {}", where);
    r->server_ = *server;
    std::error_code ec;
    r->socket_.open(udp::v4(), ec);
    if (!ec) r->socket_.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) co_return Error::from(ec).context("bind relay socket");
    spawn(r->strand_, r->receive_loop());

    turn::Message alloc;
    alloc.method = turn::ALLOCATE;
    const std::uint8_t transport[4] = {PROTOCOL_UDP, 0, 0, 0};
    alloc.add(turn::ATTR_REQUESTED_TRANSPORT, ByteView(transport, 4));
    auto answer = co_await run_on(r->strand_, r->transact(alloc, true));
    if (!answer) {
        r->stop();
        co_return answer.take_error().context(fmt::format("TURN allocate on {}", where));
    }
    const auto* relayed = answer->find(turn::ATTR_XOR_RELAYED_ADDRESS);
    auto relayed_ep = relayed ? turn::parse_xor_address(relayed->value, answer->tx) : std::nullopt;
    if (!relayed_ep) {
        r->stop();
        co_return make_error("TURN allocate on {}: no relayed address", where);
    }
    r->relayed_ = *relayed_ep;
    if (const auto* m = answer->find(turn::ATTR_XOR_MAPPED_ADDRESS))
        if (auto ep = turn::parse_xor_address(m->value, answer->tx)) r->mapped_ = *ep;
    spawn(r->strand_, r->refresh_loop());
    co_return r;
}

awaitable<Result<turn::Message>> TurnRelay::transact(turn::Message request, bool authenticated) {
    // Up to two more rounds: the first answer may ask for credentials (401), a later one for a
    // fresh nonce (438).
    for (int round = 0; round < 3; ++round) {
        random_bytes(request.tx);
        turn::Message m = request;
        std::optional<std::array<std::uint8_t, 16>> key;
        if (authenticated) {
            std::lock_guard lock(auth_mutex_);
            if (key_) {
                m.add(turn::ATTR_USERNAME, url_.user);
                m.add(turn::ATTR_REALM, realm_);
                m.add(turn::ATTR_NONCE, nonce_);
                key = key_;
            }
        }
        const Bytes wire = turn::encode(m, key);
        auto waiter = make_channel<Bytes>(strand_, 4);
        const std::string id = tx_text(m.tx);
        waiters_.insert_or_assign(id, waiter);

        std::optional<Bytes> reply;
        for (int i = 0; i < SENDS && !reply && !stopped_; ++i) {
            auto [sec, n] = co_await socket_.async_send_to(asio::buffer(wire), server_, use_nothrow);
            (void)n;
            if (sec) {
                waiters_.erase(id);
                co_return Error::from(sec);
            }
            auto got = co_await with_timeout(waiter->async_receive(use_nothrow), RESEND * (i < 3 ? 1 : 2));
            if (got && !std::get<0>(*got)) reply = std::move(std::get<1>(*got));
        }
        waiters_.erase(id);
        if (!reply) co_return Error("no answer");
        auto answer = turn::parse(*reply);
        if (!answer) co_return Error("malformed answer");
        if (answer->cls == turn::Class::success) {
            if (key && !turn::integrity_ok(*reply, *key)) co_return Error("answer fails its integrity check");
            co_return std::move(*answer);
        }
        auto [code, reason] = turn::error_code(*answer);
        const auto* realm = answer->find(turn::ATTR_REALM);
        const auto* nonce = answer->find(turn::ATTR_NONCE);
        if (authenticated && (code == 401 || code == 438) && nonce && (code == 438 || !key) && realm) {
            std::lock_guard lock(auth_mutex_);
            realm_.assign(realm->value.begin(), realm->value.end());
            nonce_.assign(nonce->value.begin(), nonce->value.end());
            key_ = turn::long_term_key(url_.user, realm_, url_.password);
            continue;
        }
        if (code == 401) co_return make_error("401 {} (user or password refused)", reason);
        co_return make_error("{} {}", code, reason);
    }
    co_return Error("credentials refused");
}

awaitable<Status> TurnRelay::permit(asio::ip::address peer) {
    // An IPv6 address is XORed with the transaction id, which transact draws anew each round.
    if (peer.is_v6()) co_return Error("TURN permission: IPv6 peers are not supported");
    turn::Message m;
    m.method = turn::CREATE_PERMISSION;
    m.add(turn::ATTR_XOR_PEER_ADDRESS, turn::xor_address(udp::endpoint(peer, 0), m.tx));
    auto answer = co_await run_on(strand_, transact(m, true));
    if (!answer) co_return answer.take_error().context(fmt::format("TURN permission for {}", peer.to_string()));
    std::lock_guard lock(stand_ins_mutex_);
    if (std::find(permitted_.begin(), permitted_.end(), peer) == permitted_.end()) permitted_.push_back(peer);
    co_return Status{};
}

bool TurnRelay::permitted(const asio::ip::address& peer) const {
    std::lock_guard lock(stand_ins_mutex_);
    return std::find(permitted_.begin(), permitted_.end(), peer) != permitted_.end();
}

Result<udp::endpoint> TurnRelay::stand_in(const udp::endpoint& peer) {
    std::lock_guard lock(stand_ins_mutex_);
    for (const auto& s : stand_ins_)
        if (s->peer == peer) return s->address;
    if (stand_ins_.size() >= MAX_STAND_INS) return Error("too many relayed peers");
    udp::socket sock(strand_);
    std::error_code ec;
    sock.open(udp::v4(), ec);
    if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (ec) return Error::from(ec).context("bind relay stand-in");
    auto s = std::make_shared<StandIn>(std::move(sock), peer);
    s->address = s->socket.local_endpoint(ec);
    if (ec) return Error::from(ec).context("relay stand-in address");
    stand_ins_.push_back(s);
    spawn(strand_, stand_in_loop(s));
    return s->address;
}

std::optional<udp::endpoint> TurnRelay::peer_of(const udp::endpoint& address) const {
    std::lock_guard lock(stand_ins_mutex_);
    for (const auto& s : stand_ins_)
        if (s->address == address) return s->peer;
    return std::nullopt;
}

void TurnRelay::send_indication(const udp::endpoint& peer, ByteView data) {
    turn::Message m;
    m.method = turn::SEND;
    m.cls = turn::Class::indication;
    random_bytes(m.tx);
    m.add(turn::ATTR_XOR_PEER_ADDRESS, turn::xor_address(peer, m.tx));
    m.add(turn::ATTR_DATA, data);
    const Bytes wire = turn::encode(m);
    std::error_code ec;
    socket_.send_to(asio::buffer(wire), server_, 0, ec);  // a lost datagram is the transport's to resend
}

awaitable<void> TurnRelay::stand_in_loop(std::shared_ptr<StandIn> s) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(RECEIVE_BUFFER);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await s->socket.async_receive_from(asio::buffer(buf), from, use_nothrow);
        if (stopped_) co_return;
        if (ec) {
            if (platform::is_icmp_unreachable(ec) || platform::is_oversized_datagram(ec)) continue;
            co_return;
        }
        // Only the node socket speaks through a stand-in.
        if (from.port() != node_port_ || !from.address().is_loopback()) continue;
        send_indication(s->peer, ByteView(buf.data(), n));
    }
}

awaitable<void> TurnRelay::receive_loop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(RECEIVE_BUFFER);
    const udp::endpoint node(asio::ip::address_v4::loopback(), node_port_);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, use_nothrow);
        if (stopped_) co_return;
        if (ec) {
            if (platform::is_icmp_unreachable(ec) || platform::is_oversized_datagram(ec)) continue;
            co_return;
        }
        if (from != server_) continue;
        const ByteView d(buf.data(), n);
        auto m = turn::parse(d);
        if (!m) continue;
        if (m->cls == turn::Class::indication && m->method == turn::DATA) {
            const auto* peer_attr = m->find(turn::ATTR_XOR_PEER_ADDRESS);
            const auto* data = m->find(turn::ATTR_DATA);
            if (!peer_attr || !data) continue;
            auto peer = turn::parse_xor_address(peer_attr->value, m->tx);
            if (!peer) continue;
            auto via = stand_in(*peer);
            if (!via) continue;
            std::shared_ptr<StandIn> s;
            {
                std::lock_guard lock(stand_ins_mutex_);
                for (const auto& c : stand_ins_)
                    if (c->peer == *peer) s = c;
            }
            if (!s) continue;
            std::error_code sec;
            s->socket.send_to(asio::buffer(data->value), node, 0, sec);
            continue;
        }
        if (m->cls == turn::Class::success || m->cls == turn::Class::error) {
            if (auto w = waiters_.get(tx_text(m->tx))) (*w)->try_send(asio::error_code{}, Bytes(d.begin(), d.end()));
        }
    }
}

awaitable<void> TurnRelay::refresh_loop() {
    auto self = shared_from_this();
    for (;;) {
        co_await sleep_for(REFRESH_EVERY);
        if (stopped_) co_return;
        turn::Message m;
        m.method = turn::REFRESH;
        const std::uint8_t life[4] = {0, 0, (LIFETIME_S >> 8) & 0xff, LIFETIME_S & 0xff};
        m.add(turn::ATTR_LIFETIME, ByteView(life, 4));
        if (auto r = co_await transact(m, true); !r)
            say("[RELAY] refresh on {} failed: {:#}", url_.server_text(), r.error());
        std::vector<asio::ip::address> peers;
        {
            std::lock_guard lock(stand_ins_mutex_);
            peers = permitted_;
        }
        for (const auto& p : peers) (void)co_await permit(p);
    }
}

void TurnRelay::release_allocation() {
    if (relayed_ == udp::endpoint{}) return;
    turn::Message m;
    m.method = turn::REFRESH;
    random_bytes(m.tx);
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    m.add(turn::ATTR_LIFETIME, ByteView(zero, 4));
    std::optional<std::array<std::uint8_t, 16>> key;
    {
        std::lock_guard lock(auth_mutex_);
        if (!key_) return;
        m.add(turn::ATTR_USERNAME, url_.user);
        m.add(turn::ATTR_REALM, realm_);
        m.add(turn::ATTR_NONCE, nonce_);
        key = key_;
    }
    // Sent once, unanswered: should it be lost, the allocation ends with its lifetime.
    const Bytes wire = turn::encode(m, key);
    std::error_code ec;
    socket_.send_to(asio::buffer(wire), server_, 0, ec);
}

void TurnRelay::stop() {
    if (stopped_.exchange(true)) return;
    auto self = shared_from_this();
    asio::post(strand_, [self] {
        self->release_allocation();
        std::error_code ec;
        self->socket_.close(ec);
        std::lock_guard lock(self->stand_ins_mutex_);
        for (auto& s : self->stand_ins_) s->socket.close(ec);
    });
}

}  // namespace vyr
