// base64, hex, the sealed box and sealed contact addresses fed random and damaged input: every
// answer is a value or a refusal, canonical forms round-trip, and nothing damaged ever opens.
#include "wire/crypto.h"
#include "testing/fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vyr {
namespace {

using namespace test;

constexpr std::uint32_t SEED = 0xc0ff'ee11;

// Text drawn mostly from `alphabet`, now and then any byte.
std::string drawn(std::mt19937& rng, std::string_view alphabet, std::size_t n) {
    std::string s(n, ' ');
    for (auto& c : s) {
        c = pick(rng, 0, 15) == 0 ? static_cast<char>(rng()) : alphabet[pick(rng, 0, alphabet.size() - 1)];
    }
    return s;
}

constexpr std::string_view B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr std::string_view HEX = "0123456789abcdefABCDEF";

TEST(CryptoFuzz, Base64DecodesOnlyCanonicalTextAndRoundTrips) {
    std::mt19937 rng(SEED);
    for (int round = 0; round < 30000; ++round) {
        const std::string text = drawn(rng, B64, pick(rng, 0, 4) == 0 ? pick(rng, 0, 13) : 4 * pick(rng, 0, 6));
        auto bytes = base64_decode(text);
        // Whatever decodes is canonical: encoding it again gives the very same text.
        if (bytes) { EXPECT_EQ(base64_encode(*bytes), text) << text; }
    }
    for (int round = 0; round < 3000; ++round) {
        const Bytes b = noise_bytes(rng, pick(rng, 0, 70));
        const std::string text = base64_encode(b);
        auto back = base64_decode(text);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(*back, b);
        // Every proper truncation of a non-empty text is refused or decodes to a prefix.
        for (std::size_t cut = 0; cut < text.size(); ++cut) {
            auto part = base64_decode(std::string(text.substr(0, cut)));
            if (part) {
                EXPECT_EQ(cut % 4, 0u);
                EXPECT_TRUE(std::equal(part->begin(), part->end(), b.begin()));
            }
        }
    }
}

TEST(CryptoFuzz, HexDecodesEvenDigitStringsOnly) {
    std::mt19937 rng(SEED + 1);
    for (int round = 0; round < 30000; ++round) {
        const std::string text = drawn(rng, HEX, pick(rng, 0, 20));
        auto bytes = from_hex(text);
        const bool all_digits = std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
        ASSERT_EQ(bytes.has_value(), all_digits && text.size() % 2 == 0) << text;
        if (bytes) {
            std::string lower = text;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(to_hex(*bytes), lower);
        }
    }
}

TEST(CryptoFuzz, OpenRefusesNoiseAndEveryDamagedBox) {
    std::mt19937 rng(SEED + 2);
    Key32 key{};
    random_bytes(key);
    for (int round = 0; round < 3000; ++round) {
        const Bytes box = noise_bytes(rng, pick(rng, 0, 120));
        auto plain = open(key, box);
        ASSERT_FALSE(plain.ok());
        const std::string_view expected = box.size() < SEAL_OVERHEAD ? OPEN_TOO_SHORT : OPEN_AUTH_FAILED;
        EXPECT_EQ(plain.error().message(), expected);
        // A key of the wrong size is refused before anything is read.
        auto bad_key = open(ByteView(key).first(pick(rng, 0, 31)), box);
        EXPECT_FALSE(bad_key.ok());
    }

    const Bytes message = noise_bytes(rng, 300);
    const Bytes sealed = seal(key, message);
    for (int round = 0; round < 3000; ++round) {
        Bytes box = sealed;
        switch (round % 3) {
            case 0: box[pick(rng, 0, box.size() - 1)] ^= static_cast<std::uint8_t>(1u << pick(rng, 0, 7)); break;
            case 1: box.resize(pick(rng, 0, box.size() - 1)); break;
            default: {
                auto more = noise_bytes(rng, pick(rng, 1, 40));
                box.insert(box.end(), more.begin(), more.end());
                break;
            }
        }
        EXPECT_FALSE(open(key, box).ok()) << round;
        // open_into writes no more than the box's ciphertext length.
        if (box.size() >= SEAL_OVERHEAD) {
            Bytes out(box.size() - SEAL_OVERHEAD);
            EXPECT_FALSE(open_into(key, box, out.data()).ok());
        }
    }
    auto back = open(key, sealed);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, message);
}

TEST(CryptoFuzz, OpenAddressRefusesGarbageAndDamagedSealedAddresses) {
    std::mt19937 rng(SEED + 3);
    const std::string secret = "net-secret";
    const std::string id = "cccccccc-1111-2222-3333-444444444444";
    const std::string sealed = seal_address(secret, id, "203.0.113.5:9443");
    ASSERT_EQ(open_address(secret, id, sealed), "203.0.113.5:9443");

    for (int round = 0; round < 4000; ++round) {
        std::string text;
        switch (round % 4) {
            case 0: text = drawn(rng, B64, pick(rng, 0, 120)); break;
            case 1: text = base64_encode(noise_bytes(rng, pick(rng, 0, 80))); break;
            case 2: {
                text = sealed;
                text[pick(rng, 0, text.size() - 1)] = B64[pick(rng, 0, B64.size() - 1)];
                break;
            }
            default: text = sealed.substr(0, pick(rng, 0, sealed.size() - 1)); break;
        }
        auto opened = open_address(secret, id, text);
        if (opened) { EXPECT_EQ(*opened, "203.0.113.5:9443") << text; }  // only a no-op change may open
    }
    // A box that opens but holds bytes that are not UTF-8 gives nothing.
    const Key32 key = derive_address_key(secret, id);
    const Bytes not_text = {0xC0, 0x80, 0xFF};
    EXPECT_FALSE(open_address(secret, id, base64_encode(seal(key, not_text))).has_value());
    EXPECT_FALSE(open_address("other", id, sealed).has_value());
    EXPECT_FALSE(open_address(secret, "dddddddd-1111-2222-3333-444444444444", sealed).has_value());
}

Key32 key32(std::string_view hex) {
    const auto b = from_hex(hex);
    Key32 k{};
    if (b && b->size() == k.size()) std::copy(b->begin(), b->end(), k.begin());
    return k;
}

TEST(CryptoFuzz, PeerPublicKeysOfAnyValueGiveASecretOrARefusal) {
    // RFC 7748, 6.1: Alice's private key with Bob's public key.
    const PrivateKey alice(key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    auto known = shared_secret(alice, key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    ASSERT_TRUE(known.ok());
    EXPECT_EQ(to_hex(*known), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    // Keys of low order (0, 1, the two points of order 8, p-1, p, p+1) give an all-zero secret
    // and are refused.
    for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                            "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        EXPECT_FALSE(shared_secret(alice, key32(low)).ok()) << low;
    }

    // Any other value is a point of the curve or of its twist and gives a secret; a peer that
    // made its key properly gets the same secret on its side.
    std::mt19937 rng(SEED + 4);
    const KeyPair own = generate_keypair();
    for (int round = 0; round < 500; ++round) {
        Key32 peer{};
        const auto b = noise_bytes(rng, 32);
        std::copy(b.begin(), b.end(), peer.begin());
        if (round % 10 == 0) peer.fill(0xFF);
        EXPECT_TRUE(shared_secret(own.private_key, peer).ok()) << to_hex(peer);
    }
    for (int round = 0; round < 50; ++round) {
        const KeyPair other = generate_keypair();
        auto ours = shared_secret(own.private_key, other.public_key);
        auto theirs = shared_secret(other.private_key, own.public_key);
        ASSERT_TRUE(ours.ok() && theirs.ok());
        EXPECT_EQ(*ours, *theirs);
    }
}

}  // namespace
}  // namespace vyr
