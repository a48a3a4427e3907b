// Punch and transport datagrams, HELLO and SIGNAL parsers fed random bytes and damaged valid
// messages: they answer with a value or a refusal, never read past what they were given, and
// never accept what the authentication should refuse.
#include "wire/protocol.h"
#include "testing/fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vyr {
namespace {

using namespace test;

// Feeds the datagram, HELLO and SIGNAL parsers random bytes and damaged copies of valid messages,
// then checks each answer against rules worked out from the input itself. Most tests build one
// valid message, vary it by cutting, with mutate or by flipping bits, and parse the result; others
// use noise_bytes or texty alone. An accepted input is not a failure in itself: the fields that
// come back must then agree with the bytes that went in, or with what was signed. The random tests
// seed their own generator from the shared constant plus a different offset, so a failing round
// comes back on the next run.
constexpr std::uint32_t SEED = 0x9e37'79b9;
const std::string OWN_ID = "aaaaaaaa-1111-2222-3333-444444444444";
const std::string PEER_ID = "bbbbbbbb-5555-6666-7777-888888888888";

// Bytes that look like text now and then: ASCII, multi-byte lead and continuation bytes mixed.
std::string texty(std::mt19937& rng, std::size_t n) {
    static constexpr std::uint8_t pool[] = {'a', '0', ' ', '"', '\\', '{', '}', ':', ',', '.', '[', ']',
                                            0x00, 0x7F, 0x80, 0xBF, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
    std::string s(n, ' ');
    for (auto& c : s) {
        // About half the characters come from the pool, the rest are arbitrary bytes. The upper
        // bound of pick is inclusive, hence the - 1 for the last index.
        c = pick(rng, 0, 1) == 0 ? static_cast<char>(pool[pick(rng, 0, sizeof pool - 1)])
                                 : static_cast<char>(rng());
    }
    return s;
}

// A copy in a buffer of exactly its size, so the sanitizer sees any read beyond it.
Bytes exact(ByteView v) { return Bytes(v.begin(), v.end()); }

// Damages the buffer in place in one of five ways. The result can equal the input, for instance
// when a byte already had the extreme value or the truncation keeps the full size, so callers must
// not assume that the message is now invalid. The empty checks matter because size() - 1 would
// wrap around on an empty buffer.
void mutate(std::mt19937& rng, Bytes& b) {
    switch (pick(rng, 0, 4)) {
        case 0:  // bit flip
            if (!b.empty()) b[pick(rng, 0, b.size() - 1)] ^= static_cast<std::uint8_t>(1u << pick(rng, 0, 7));
            break;
        case 1:  // byte set to an extreme
            if (!b.empty()) b[pick(rng, 0, b.size() - 1)] = pick(rng, 0, 1) ? 0xFF : 0x00;
            break;
        case 2:  // truncation
            b.resize(pick(rng, 0, b.size()));
            break;
        case 3: {  // extension
            auto more = noise_bytes(rng, pick(rng, 1, 64));
            b.insert(b.end(), more.begin(), more.end());
            break;
        }
        default:  // a slice duplicated
            if (!b.empty()) {
                const std::size_t from = pick(rng, 0, b.size() - 1);
                // The length is limited to what follows the start: with 10 bytes and from = 7 it
                // is 1 to 3.
                const std::size_t len = pick(rng, 1, b.size() - from);
                // Copied out first, because a vector's insert must not be given a range of its own
                // elements.
                Bytes slice(b.begin() + static_cast<std::ptrdiff_t>(from),
                            b.begin() + static_cast<std::ptrdiff_t>(from + len));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(rng, 0, b.size())), slice.begin(), slice.end());
            }
            break;
    }
}

TEST(ProtocolFuzz, PunchParsesOnlyWholeDatagramsAndReadsNothingBeyondThem) {
    std::mt19937 rng(SEED);
    const KeyPair keys = generate_keypair();
    auto valid = encode_punch(Type::PUNCH_ACK, PEER_ID, keys.public_key);
    ASSERT_TRUE(valid.ok());
    // The bound is inclusive, so the uncut datagram is tried as well; of all the prefixes only the
    // one of PUNCH_LEN bytes may parse.
    for (std::size_t cut = 0; cut <= valid->size(); ++cut) {
        const Bytes d = exact(ByteView(*valid).first(cut));
        auto m = parse_punch(d);
        EXPECT_EQ(m.has_value(), cut == PUNCH_LEN) << cut;
    }
    for (int round = 0; round < 20000; ++round) {
        // Odd rounds use pure noise on both sides of the length limit, even rounds a damaged copy
        // of the valid datagram.
        Bytes d = round % 2 ? noise_bytes(rng, pick(rng, 0, 140)) : *valid;
        if (round % 2 == 0) mutate(rng, d);
        auto m = parse_punch(d);
        if (d.size() < PUNCH_LEN) {
            EXPECT_FALSE(m.has_value());
            continue;
        }
        const std::string id(d.begin() + 1, d.begin() + 1 + NODE_ID_LEN);
        // From PUNCH_LEN bytes on, the identifier being UTF-8 is the only thing that decides.
        // Extra bytes at the end and an unknown type byte do not lead to a refusal, so a caller
        // has to look at the type itself.
        ASSERT_EQ(m.has_value(), is_utf8(id));
        if (m) {
            EXPECT_EQ(m->id, id);
            EXPECT_TRUE(std::equal(m->public_key.begin(), m->public_key.end(), d.begin() + 1 + NODE_ID_LEN));
        }
    }
}

TEST(ProtocolFuzz, TransportPayloadIsAlwaysTheDatagramAfterItsHeader) {
    std::mt19937 rng(SEED + 1);
    for (int round = 0; round < 20000; ++round) {
        // Short inputs keep hitting the header boundary; every hundredth round allows up to 2000
        // bytes.
        const Bytes d = noise_bytes(rng, pick(rng, 0, round % 100 == 0 ? 2000 : 40));
        auto m = parse_transport(d);
        ASSERT_EQ(m.has_value(), d.size() >= TRANSPORT_HEADER_LEN);
        if (!m) continue;
        EXPECT_EQ(m->type, d[0]);
        // Comparing pointers shows that the payload is a view into the datagram, not a copy, so it
        // may be used only while the datagram's buffer lives.
        EXPECT_EQ(m->payload.data(), d.data() + TRANSPORT_HEADER_LEN);
        EXPECT_EQ(m->payload.size(), d.size() - TRANSPORT_HEADER_LEN);
        // Encoding the parsed fields must give back every byte, which also proves a and b without
        // spelling out their positions.
        EXPECT_EQ(encode_transport(static_cast<Type>(m->type), m->a, m->b, m->payload), d);
    }
}

TEST(ProtocolFuzz, HelloTruncationsAndNoiseAreRefusedWithoutReadingPastTheEnd) {
    std::mt19937 rng(SEED + 2);
    const KeyPair own = generate_keypair();
    const KeyPair peer = generate_keypair();
    const std::optional<std::string> secret = std::string("net-secret");
    auto hello = hello_new(PEER_ID, peer.public_key, secret);
    ASSERT_TRUE(hello.ok());
    const Bytes valid = hello_encode(*hello);
    // 36 bytes of identifier, a separator, 32 of public key and 32 of MAC: 36 + 1 + 32 + 32 = 101.
    ASSERT_EQ(valid.size(), 101u);

    for (std::size_t cut = 0; cut < 69; ++cut) {
        const Bytes d = exact(ByteView(valid).first(cut));
        auto s = hello_accept(d, own, OWN_ID, secret);
        ASSERT_FALSE(s.ok()) << cut;
        // The exact text shows that the length check refused it, before any later check could.
        EXPECT_EQ(s.error().message(), fmt::format("hello too short: {} bytes", cut));
    }
    // 69..100 bytes carry no MAC and are accepted; 101 and more must carry the right one.
    for (std::size_t cut = 69; cut <= valid.size(); ++cut) {
        EXPECT_TRUE(hello_accept(exact(ByteView(valid).first(cut)), own, OWN_ID, secret).ok()) << cut;
    }

    for (int round = 0; round < 3000; ++round) {
        const Bytes d = noise_bytes(rng, pick(rng, 0, 160));
        auto s = hello_accept(d, own, OWN_ID, round % 2 ? secret : std::nullopt);
        // Noise that is long enough can have a zero at the separator by chance and be accepted, so
        // only the conditions that must hold in that case are checked.
        if (s.ok()) {
            EXPECT_GE(d.size(), 69u);
            EXPECT_EQ(d[36], 0x00);
        }
    }
}

TEST(ProtocolFuzz, AnyChangeToTheMacOrIdentifierOfAHelloIsRefused) {
    std::mt19937 rng(SEED + 3);
    const KeyPair own = generate_keypair();
    const KeyPair peer = generate_keypair();
    const std::optional<std::string> secret = std::string("net-secret");
    auto hello = hello_new(PEER_ID, peer.public_key, secret);
    ASSERT_TRUE(hello.ok());
    const Bytes valid = hello_encode(*hello);
    for (std::size_t at = 0; at < valid.size(); ++at) {
        if (at >= 37 && at < 69) continue;  // the public key is not under the MAC
        // Tries bits 0, 3 and 6 of each byte. With 37 bytes before the key and 32 after it, that
        // makes 69 * 3 = 207 damaged messages.
        for (int bit = 0; bit < 8; bit += 3) {
            Bytes d = valid;
            d[at] ^= static_cast<std::uint8_t>(1u << bit);
            EXPECT_FALSE(hello_accept(d, own, OWN_ID, secret).ok()) << "byte " << at << " bit " << bit;
        }
    }
    // Bytes after the MAC are ignored; the session is the same.
    for (int round = 0; round < 50; ++round) {
        Bytes d = valid;
        auto more = noise_bytes(rng, pick(rng, 1, 100));
        d.insert(d.end(), more.begin(), more.end());
        auto s = hello_accept(d, own, OWN_ID, secret);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s->peer_id, PEER_ID);
    }
}

// The two UTF-8 checkers of the node agree on every input.
TEST(ProtocolFuzz, Utf8CheckersAgree) {
    std::mt19937 rng(SEED + 4);
    for (int round = 0; round < 50000; ++round) {
        // At most 12 bytes, so multi-byte sequences are often cut off by the end of the string;
        // the empty string occurs too.
        const std::string s = texty(rng, pick(rng, 0, 12));
        EXPECT_EQ(is_utf8(s), check_utf8(as_bytes(s)).ok()) << to_hex(as_bytes(s));
    }
}

struct SignalLines {
    std::string line1;
    std::string line2;
};
// Expects two lines, each ended by a newline. The - 2 leaves out the first newline and the final
// one: for "A\nBC\n" the size is 5 and nl is 1, so line2 takes 5 - 1 - 2 = 2 characters, "BC".
SignalLines split_signal(const std::string& msg) {
    const auto nl = msg.find('\n');
    return {msg.substr(0, nl), msg.substr(nl + 1, msg.size() - nl - 2)};
}

TEST(ProtocolFuzz, SignalVerdictsOnNoiseAndDamagedMessagesAreConsistent) {
    std::mt19937 rng(SEED + 5);
    const std::string secret = "sig-secret";
    const std::string ip = "198.51.100.23";
    const std::uint16_t port = 40123;
    const auto valid = split_signal(signal_message(PEER_ID, ip, port, secret));
    // Makes sure the undamaged message passes; otherwise the keyed rounds below could refuse
    // everything and still succeed.
    ASSERT_EQ(judge_signal(valid.line1, valid.line2, secret).verdict, SignalVerdict::ok);

    for (int round = 0; round < 6000; ++round) {
        std::string l1 = valid.line1, l2 = valid.line2;
        // The round modulo 4 picks what is damaged and modulo 3 whether a secret is used. As 4 and
        // 3 share no factor, every 12 rounds cover all the combinations, 500 times over in 6000
        // rounds.
        switch (round % 4) {
            case 0: l1 = texty(rng, pick(rng, 0, 90)); l2 = texty(rng, pick(rng, 0, 90)); break;
            case 1: {
                Bytes b(l2.begin(), l2.end());
                mutate(rng, b);
                l2.assign(b.begin(), b.end());
                break;
            }
            case 2: {
                Bytes b(l1.begin(), l1.end());
                mutate(rng, b);
                l1.assign(b.begin(), b.end());
                break;
            }
            default: {
                Bytes b1(l1.begin(), l1.end()), b2(l2.begin(), l2.end());
                mutate(rng, b1);
                mutate(rng, b2);
                l1.assign(b1.begin(), b1.end());
                l2.assign(b2.begin(), b2.end());
                break;
            }
        }
        const bool keyed = round % 3 != 0;
        const auto j = judge_signal(l1, l2, keyed ? std::optional<std::string>(secret) : std::nullopt);
        // A refusal must not carry an endpoint that a caller could use by mistake.
        if (j.verdict != SignalVerdict::ok) {
            EXPECT_FALSE(j.endpoint.has_value());
            continue;
        }
        ASSERT_TRUE(j.endpoint.has_value());
        EXPECT_EQ(j.id.size(), NODE_ID_LEN);
        EXPECT_NE(j.port, 0);
        EXPECT_EQ(j.endpoint->port(), j.port);
        // The address text is exactly the address that will be punched.
        const std::string text = j.endpoint->address().is_v6()
                                     ? "[" + j.endpoint->address().to_string() + "]"
                                     : j.endpoint->address().to_string();
        // Only IPv4 text is compared, since one IPv6 address can be written in several ways.
        if (j.endpoint->address().is_v4()) { EXPECT_EQ(j.address, text) << l2; }
        EXPECT_EQ(j.address.find('\0'), std::string::npos) << l2;
        // With the secret, only the signed identifier, address and port get through.
        if (keyed) {
            // An accepted message is possible here, because mutate may change nothing; what counts
            // is that the values are still the signed ones.
            EXPECT_EQ(j.id, PEER_ID);
            EXPECT_EQ(j.address, ip);
            EXPECT_EQ(j.port, port);
        }
    }
}

TEST(ProtocolFuzz, SignalAddressWithHiddenBytesAfterItIsBad) {
    // The address must be the whole text: nothing may hide behind a NUL or inside brackets.
    const char* cases[] = {
        R"({"id":"bbbbbbbb-5555-6666-7777-888888888888","ip":"1.2.3.4\u0000junk","port":5})",
        R"({"id":"bbbbbbbb-5555-6666-7777-888888888888","ip":"1.2.3.4\u0000","port":5})",
        R"({"id":"bbbbbbbb-5555-6666-7777-888888888888","ip":"[::1\u0000x]","port":5})",
    };
    for (const char* line2 : cases) {
        EXPECT_EQ(judge_signal("VYR-SIGNAL/1 00", line2, std::nullopt).verdict, SignalVerdict::bad) << line2;
    }
}

TEST(ProtocolFuzz, SignalJsonNestedDeeplyOrHugeIsJudgedWithoutCrashing) {
    // Each unclosed bracket is one more nesting level, so a parser that recurses per level without
    // a limit would run out of stack.
    const std::string deep_array(200'000, '[');
    const std::string deep_object = [] {
        std::string s;
        for (int i = 0; i < 50'000; ++i) s += "{\"a\":";
        return s;
    }();
    // Balanced, and so well-formed JSON, but an array rather than an object with id, ip and port;
    // it must be refused as well.
    std::string closed = std::string(100'000, '[') + std::string(100'000, ']');
    for (const std::string* line2 : std::vector<const std::string*>{&deep_array, &deep_object, &closed}) {
        EXPECT_EQ(judge_signal("VYR-SIGNAL/1 x", *line2, std::nullopt).verdict, SignalVerdict::bad);
    }
    // 1e999 is beyond the range of a double.
    EXPECT_EQ(judge_signal("x", R"({"id":"bbbbbbbb-5555-6666-7777-888888888888","ip":"1.2.3.4","port":1e999})",
                           std::nullopt)
                  .verdict,
              SignalVerdict::bad);
    // Converted to 16 bits without a range check, -1 would become port 65535.
    EXPECT_EQ(judge_signal("x", R"({"id":"bbbbbbbb-5555-6666-7777-888888888888","ip":"1.2.3.4","port":-1})",
                           std::nullopt)
                  .verdict,
              SignalVerdict::bad);
    // Too large for a 64-bit integer, so it must be refused rather than wrapped or clamped into a
    // port.
    EXPECT_EQ(judge_signal("x", R"({"id":"bbbbbbbb-5555-6666-7777-888888888888","ip":"1.2.3.4","port":99999999999999999999999})",
                           std::nullopt)
                  .verdict,
              SignalVerdict::bad);
}

}  // namespace
}  // namespace vyr
