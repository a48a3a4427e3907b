/*
 * Checks key agreement, key derivation, sealed boxes, hidden addresses and the small encoders in
 * three ways: against fixed vectors, by round trips, and with input that must be refused. The
 * fixed vectors matter most for a change, since a round trip still passes when both directions
 * change together, while peers and stored tokens would no longer match. The helpers turn hex
 * vectors into bytes through from_hex, which is itself under test, so a break there shows up in
 * many tests at once. The only state shared between tests is the OpenSSL allocation hook,
 * installed during static initialisation and counting only while one test switches it on.
 */
#include "wire/crypto.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace vyr {
namespace {

// Counts OpenSSL's heap allocations while `counting` is set. Installed before main, ahead of any
// OpenSSL allocation, so the hook takes effect.
std::atomic<bool> counting{false};
// Atomic because OpenSSL may allocate on whichever thread is using it, and constant-initialised,
// so it is usable by hooks called before main.
std::atomic<int> openssl_allocs{0};
// OpenSSL passes the source file and line of the call as the last two arguments, which are ignored
// here. The block comes from std::malloc whether or not counting is on, so blocks obtained in
// either state can be released the same way.
void* counting_malloc(std::size_t n, const char*, int) {
    if (counting) ++openssl_allocs;
    return std::malloc(n);
}
// Growing a block counts as an allocation too; otherwise a context that enlarged a buffer on each
// call would look allocation-free.
void* counting_realloc(void* p, std::size_t n, const char*, int) {
    if (counting) ++openssl_allocs;
    return std::realloc(p, n);
}
// Releases are not counted. The hook must still be replaced together with the other two, so that
// each block goes back to the allocator it came from.
void counting_free(void* p, const char*, int) { std::free(p); }
// CRYPTO_set_mem_functions returns 1 on success and 0 once OpenSSL has already allocated. The
// result is kept so that the allocation test can skip itself instead of reporting a meaningless
// count of zero.
const bool alloc_hook_installed =
    CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) == 1;

// A bad literal is recorded as a failure and yields empty bytes. EXPECT is used because the ASSERT
// macros return without a value and cannot appear in a function that returns one.
Bytes hex(std::string_view h) {
    auto b = from_hex(h);
    EXPECT_TRUE(b.has_value()) << h;
    return b.value_or(Bytes{});
}

// A literal of the wrong length fails the test but stays within bounds: the copy takes the smaller
// of the two sizes, so 31 bytes leave the last key byte zero and 33 lose their last byte.
Key32 key32(std::string_view h) {
    Bytes b = hex(h);
    Key32 k{};
    EXPECT_EQ(b.size(), k.size());
    std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
    return k;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// --- X25519 (RFC 7748) ---

TEST(X25519, MatchesRfc7748ScalarMultiplicationVectors) {
    struct Case { const char* scalar; const char* u; const char* out; };
    // These inputs also exercise the bit masking inside X25519. The first scalar starts with 0xa5
    // and ends with 0xc4, so clamping changes both ends (to 0xa0 and 0x44); the second u ends with
    // 0x93, whose top bit must be ignored.
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        auto out = shared_secret(PrivateKey(key32(c.scalar)), key32(c.u));
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(to_hex(*out), c.out);
    }
}

TEST(X25519, AliceAndBobAgreeAsInRfc7748) {
    PrivateKey alice(key32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    PrivateKey bob(key32("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    Key32 alice_pub = key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    Key32 bob_pub = key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

    // Each side combines its own private key with the other's public key; both results are
    // compared with the known secret, not just with each other, so a shared mistake cannot pass.
    auto a = shared_secret(alice, bob_pub);
    auto b = shared_secret(bob, alice_pub);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(to_hex(*a), shared);
    EXPECT_EQ(to_hex(*b), shared);
}

TEST(X25519, FreshKeyPairsAgreeAndDiffer) {
    KeyPair a = generate_keypair();
    KeyPair b = generate_keypair();
    EXPECT_NE(a.public_key, b.public_key);
    EXPECT_NE(a.private_key.bytes(), b.private_key.bytes());
    auto ab = shared_secret(a.private_key, b.public_key);
    auto ba = shared_secret(b.private_key, a.public_key);
    ASSERT_TRUE(ab.ok() && ba.ok());
    EXPECT_EQ(*ab, *ba);
}

TEST(X25519, LowOrderPeerKeyIsRejected) {
    KeyPair a = generate_keypair();
    Key32 zero{};
    Key32 one{};
    // Coordinates are little-endian, so setting byte 0 makes u = 1. Both 0 and 1 are points of low
    // order, for which every clamped scalar gives an all-zero result, a secret that would not
    // depend on our private key.
    one[0] = 1;
    EXPECT_FALSE(shared_secret(a.private_key, zero).ok());
    EXPECT_FALSE(shared_secret(a.private_key, one).ok());
}

// --- HKDF, HMAC, session and address keys ---

TEST(Hkdf, MatchesRfc5869TestCase1) {
    Bytes ikm(22, 0x0b);
    // HKDF does not mix the requested length into its output, so asking for 32 bytes gives exactly
    // the start of the longer published result.
    Key32 okm = hkdf_sha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"));
    // The first 32 of the 42 output bytes of the RFC's case.
    EXPECT_EQ(to_hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
}

TEST(Hmac, MatchesKnownValuesIncludingAnEmptyKey) {
    EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Default-constructed views have a null data pointer as well as size zero, so this covers both
    // the empty key and the empty message being passed on as null.
    EXPECT_EQ(to_hex(hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(SessionKey, IsHkdfOverTheSortedIdentifiersWithTheFixedSalt) {
    Key32 shared = key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    const std::string a = "11111111-2222-3333-4444-555555555555";
    const std::string b = "22222222-3333-4444-5555-666666666666";
    // HKDF-SHA256(shared, salt "XQZ-k9-mint", info "VYR-v2|" + low id + "|" + high id), worked out
    // with an independent HKDF.
    const char* expected = "aa2508da0bd9d5e0d8157771357a2ef1f44b17ff5044b83f8a6d1f2945c1e6fa";
    EXPECT_EQ(to_hex(derive_session_key(shared, a, b)), expected);
    EXPECT_EQ(to_hex(derive_session_key(shared, b, a)), expected);
}

TEST(SessionKey, BothEndsDeriveTheSameKeyWhicheverComputesIt) {
    Key32 shared{};
    random_bytes(shared);
    // The pairs cover a difference in the last byte, a strict prefix, an empty identifier, equal
    // identifiers, a byte above 0x7f and mixed case. Only symmetry is checked here: an order that
    // is wrong in the same way for both calls would pass, which is why the next test fixes exact
    // keys.
    const std::pair<std::string, std::string> pairs[] = {
        {"abc", "abd"}, {"abc", "ab"}, {"", "x"}, {"same", "same"}, {"\xff", "\x01"}, {"Z", "a"}};
    for (const auto& [x, y] : pairs) {
        EXPECT_EQ(derive_session_key(shared, x, y), derive_session_key(shared, y, x)) << x << " / " << y;
    }
}

// The identifier that must come first is passed second in both calls, so the function has to swap
// them. With signed chars 0xff would be -1 and sort before 'a' (97); as an unsigned byte it is 255
// and sorts after it.
TEST(SessionKey, StrictPrefixIsTheLowIdentifier) {
    Key32 shared = key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // info "VYR-v2|node|node-2"
    EXPECT_EQ(to_hex(derive_session_key(shared, "node-2", "node")),
              "41be166dcc81709cf0c7b8c185ba9ee888dba06cb63b3e5926aa14d5075f46a4");
    // Bytes compare unsigned: 0xff sorts after 'a' (info "VYR-v2|a|\xff").
    EXPECT_EQ(to_hex(derive_session_key(shared, "\xff", "a")),
              "764e5a4a453128e8954ef9be7379db8b0d4c85940a98d956553f35f4e802df71");
}

TEST(AddressKey, IsHkdfOverTheSecretBoundToTheContact) {
    // HKDF-SHA256(secret, salt "XQZ-locp-brim", info "VYR-addr|" + id), from an independent HKDF.
    const char* expected = "306da0cbe2b173f0c44ae5ab6b2b0d2088a1da5015408c569f2ea58bdfe1d8c0";
    EXPECT_EQ(to_hex(derive_address_key("s3cret", "id-1")), expected);
    EXPECT_NE(to_hex(derive_address_key("s3cret", "id-2")), expected);
    EXPECT_NE(to_hex(derive_address_key("", "id-1")), expected);
}

// --- sealed boxes ---

TEST(Seal, OpensAMcGrewViegaAes256GcmVectorLaidOutAsNonceTagCiphertext) {
    // GCM test case 15 (AES-256, 96-bit IV, no associated data).
    Key32 key = key32("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    Bytes box = hex("cafebabefacedbaddecaf888");
    Bytes tag = hex("b094dac5d93471bdec1a502270e3cc6c");
    Bytes ct = hex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
    // The usual GCM output order is ciphertext then tag, but the box puts the tag first. Here that
    // gives 12 + 16 + 64 = 92 bytes, which open must turn back into 64.
    box.insert(box.end(), tag.begin(), tag.end());
    box.insert(box.end(), ct.begin(), ct.end());
    auto plain = open(key, box);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(to_hex(*plain),
              "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
              "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");

    // Test case 13: the empty plaintext under the zero key and nonce is just nonce and tag.
    Bytes empty_box = hex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b");
    auto empty = open(Key32{}, empty_box);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(Seal, RoundTripsAndIs28BytesLonger) {
    Key32 key{};
    random_bytes(key);
    // 15, 16 and 17 straddle the AES block size, 0 leaves nothing but nonce and tag, and 70000
    // does not fit in 16 bits, so a length narrowed on the way would show.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1200u, 70000u}) {
        Bytes plain(n);
        random_bytes(plain);
        Bytes box = seal(key, plain);
        ASSERT_EQ(box.size(), n + SEAL_OVERHEAD);
        auto back = open(key, box);
        ASSERT_TRUE(back.ok()) << n;
        EXPECT_EQ(*back, plain);
    }
}

TEST(Seal, EmptyPlaintextGives28BytesThatOpen) {
    Key32 key{};
    random_bytes(key);
    Bytes box = seal(key, {});
    EXPECT_EQ(box.size(), 28u);
    auto back = open(key, box);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->empty());
}

TEST(Seal, TwoSealsOfTheSameInputDiffer) {
    Key32 key{};
    random_bytes(key);
    Bytes a = seal(key, as_bytes("same"));
    Bytes b = seal(key, as_bytes("same"));
    EXPECT_NE(a, b);
    // GCM gives the same output for the same key, nonce and plaintext, so the nonce has to change
    // per call. Comparing the first 12 bytes checks that directly; a repeated nonce under one key
    // would expose how two plaintexts differ.
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + NONCE_LEN, b.begin()));
}

TEST(Open, ReportsEachOfItsThreeFailures) {
    Key32 key{};
    random_bytes(key);
    Bytes box = seal(key, as_bytes("hello"));

    // 27 is one byte below the 28 of overhead, the largest size that must be refused for its
    // length alone.
    auto short_box = open(key, Bytes(27));
    ASSERT_FALSE(short_box.ok());
    EXPECT_EQ(short_box.error().message(), OPEN_TOO_SHORT);
    EXPECT_FALSE(open(key, Bytes{}).ok());

    // The key parameter is a view, so its length is checked at run time. The box itself is valid,
    // which leaves the 31-byte key as the only cause of failure.
    auto bad_key = open(ByteView(key).first(31), box);
    ASSERT_FALSE(bad_key.ok());
    EXPECT_EQ(bad_key.error().message(), OPEN_BAD_KEY);

    Key32 other = key;
    other[31] ^= 1;
    auto wrong = open(other, box);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), OPEN_AUTH_FAILED);
}

TEST(Open, FlippingAnyBitOfTheBoxFailsAuthentication) {
    Key32 key{};
    random_bytes(key);
    for (std::string_view text : {std::string_view(""), std::string_view("10.0.0.1:9443")}) {
        Bytes box = seal(key, as_bytes(text));
        // Bits 0 to 95 fall in the nonce, 96 to 223 in the tag and the rest in the ciphertext; bit
        // 100, for example, is bit 4 of byte 12, the first tag byte. The length never changes, so
        // the error must be the authentication one.
        for (std::size_t bit = 0; bit < box.size() * 8; ++bit) {
            Bytes bad = box;
            bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            auto r = open(key, bad);
            ASSERT_FALSE(r.ok()) << "bit " << bit;
            EXPECT_EQ(r.error().message(), OPEN_AUTH_FAILED) << "bit " << bit;
        }
    }
}

TEST(Open, IntoABufferWritesThePlaintextAndReturnsItsSize) {
    Key32 key{};
    random_bytes(key);
    Bytes plain = bytes("payload bytes");
    // Both functions write through a raw pointer with no size to check, so the caller must size
    // the buffers: 13 bytes of text need a 41-byte box, and opening it writes 13 bytes.
    std::vector<std::uint8_t> box(plain.size() + SEAL_OVERHEAD);
    seal_into(key, plain, box.data());
    std::vector<std::uint8_t> out(plain.size());
    auto n = open_into(key, box, out.data());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, plain.size());
    EXPECT_EQ(out, plain);
}

TEST(Seal, HotPathMakesNoOpenSslAllocationOnceWarm) {
    if (!alloc_hook_installed) GTEST_SKIP() << "OpenSSL allocated before the hook could be installed";
    Key32 key{};
    random_bytes(key);
    std::vector<std::uint8_t> plain(1200, 0x5a), box(plain.size() + SEAL_OVERHEAD), out(plain.size());
    seal_into(key, plain, box.data());  // first use on this thread sets up its contexts
    // Opening is warmed up as well as sealing, before counting starts, so one-time setup on either
    // path is not charged to the loop.
    ASSERT_TRUE(open_into(key, box, out.data()).ok());

    openssl_allocs = 0;
    counting = true;
    for (int i = 0; i < 100; ++i) {
        key[0] = static_cast<std::uint8_t>(i);  // a different session key each time
        seal_into(key, plain, box.data());
        auto n = open_into(key, box, out.data());
        // Leaves the loop instead of using ASSERT, which would return from the test with counting
        // still set.
        if (!n.ok()) break;
    }
    counting = false;
    EXPECT_EQ(openssl_allocs.load(), 0);
    EXPECT_EQ(out, plain);
}

// --- hidden addresses ---

TEST(Address, SealsAndOpensWithTheSameSecretAndContact) {
    std::string sealed = seal_address("net-secret", "id-1", "203.0.113.7:9443");
    EXPECT_TRUE(base64_decode(sealed).ok());
    EXPECT_EQ(open_address("net-secret", "id-1", sealed), "203.0.113.7:9443");
    EXPECT_EQ(open_address("net-secret", "id-2", sealed), std::nullopt);
    EXPECT_EQ(open_address("other", "id-1", sealed), std::nullopt);
    EXPECT_EQ(open_address("net-secret", "id-1", "not base64!"), std::nullopt);
    // This text is valid base64 but decodes to 27 bytes, so it passes the decoder and is refused
    // as a box. Callers see the same nullopt for bad text, a short box and a wrong key.
    EXPECT_EQ(open_address("net-secret", "id-1", base64_encode(Bytes(27))), std::nullopt);
}

TEST(Address, AnEmptySecretIsAValidSecret) {
    std::string sealed = seal_address("", "id-1", "[::1]:9443");
    EXPECT_EQ(open_address("", "id-1", sealed), "[::1]:9443");
    EXPECT_EQ(open_address(" ", "id-1", sealed), std::nullopt);
    EXPECT_EQ(open_address("x", "id-1", sealed), std::nullopt);
}

TEST(Address, OpenedTextMustBeUtf8) {
    Key32 key = derive_address_key("s", "id");
    // The box is sealed with the right key and authenticates, so only the UTF-8 check can refuse
    // it; 0xff never occurs in UTF-8.
    std::string sealed = base64_encode(seal(key, Bytes{'1', 0xff, ':', '1'}));
    EXPECT_EQ(open_address("s", "id", sealed), std::nullopt);
}

// --- primitives ---

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
    // The lengths run through every remainder modulo 3: "foob" leaves one byte over and gets two
    // padding signs, "fooba" leaves two and gets one, "foobar" leaves none.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), text);
        auto back = base64_decode(text);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(*back, bytes(plain));
    }
    // Covers every byte value, and the last two symbols of the alphabet: the bytes fc fd fe encode
    // as "/P3+". 256 bytes leave a remainder of one, so the text also ends in two padding signs.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    auto back = base64_decode(base64_encode(all));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, all);
}

TEST(Base64, RejectsNonCanonicalText) {
    // Each byte string must have exactly one accepted text. In "Zh==" the second symbol is 33
    // (100001), whose low four bits belong to no byte; a lenient decoder would drop them and
    // return "f", just as for "Zg==".
    const char* bad[] = {
        "Zg",        // padding missing
        "Zg=",       // padding incomplete
        "Zm8",       // padding missing
        "Zh==",      // unused bits not zero
        "Zm9=",      // unused bits not zero
        "Zg==Zg==",  // padding in the middle
        "Z===",      // too much padding
        "====",      // padding only
        "Zm9v====",  // a group of padding
        "Z=g=",      // data after padding
        "Zm-v",      // URL-safe alphabet
        "Zm_v",      // URL-safe alphabet
        "Zm9v\n",    // line break
        " Zm9v",     // blank
        "Zm9",       // truncated
    };
    for (const char* text : bad) EXPECT_FALSE(base64_decode(text).ok()) << text;
}

TEST(Hex, RoundTripsAndRejectsBadDigits) {
    EXPECT_EQ(to_hex(Bytes{0x00, 0x01, 0xab, 0xff}), "0001abff");
    // The extra parentheses keep the commas in the braced list from being read as separate macro
    // arguments.
    EXPECT_EQ(from_hex("0001ABff"), (Bytes{0x00, 0x01, 0xab, 0xff}));
    EXPECT_EQ(from_hex("abc"), std::nullopt);
    EXPECT_EQ(from_hex("zz"), std::nullopt);
    EXPECT_EQ(key_fingerprint(key32("deadbeef000000000000000000000000000000000000000000000000000000ff")),
              "deadbeef");
}

TEST(EqualCt, ComparesContentsAndLength) {
    EXPECT_TRUE(equal_ct(as_bytes("abc"), as_bytes("abc")));
    EXPECT_FALSE(equal_ct(as_bytes("abc"), as_bytes("abd")));
    // The shorter value is a prefix of the longer, so a comparison over the common length alone
    // would wrongly find them equal.
    EXPECT_FALSE(equal_ct(as_bytes("abc"), as_bytes("ab")));
    EXPECT_TRUE(equal_ct({}, {}));
}

TEST(Utf8Check, NamesTheByteWhereTheTextBreaks) {
    EXPECT_TRUE(check_utf8(as_bytes("\xD0\xB0\xD0\xB4\xD1\x80\xD0\xB5\xD1\x81 \xe2\x82\xac")).ok());
    // The offset is that of the sequence's first byte, counted from 0, not of the byte where
    // decoding stopped. "Incomplete" means the text ended too early: e2 needs two more bytes and
    // "a\xe2\x82" holds only one, so the error names byte 1. The bytes ed a0 80 would decode to
    // U+D800, which makes them invalid although the sequence is full length.
    const std::pair<std::string, std::string> cases[] = {
        {"ab\xff", "invalid utf-8 sequence at byte 2"},
        {"a\xed\xa0\x80", "invalid utf-8 sequence at byte 1"},  // surrogate
        {"a\xe2\x82", "incomplete utf-8 sequence at byte 1"},
        {"\xc3", "incomplete utf-8 sequence at byte 0"},
    };
    for (const auto& [text, message] : cases) {
        auto s = check_utf8(as_bytes(text));
        ASSERT_FALSE(s.ok()) << message;
        EXPECT_EQ(s.error().message(), message);
    }
}

}  // namespace
}  // namespace vyr
