/*
 * Provides the key agreement, key derivation, authenticated encryption and text encodings used for
 * sessions and for sealed addresses. For a session, an X25519 shared secret and the two ids go
 * through HKDF to a key, and datagrams are then sealed and opened under it with AES-256-GCM.
 * Addresses take the same sealing path with a key derived from a secret and a contact id, and
 * travel as base64. A sealed box is laid out as nonce, tag, ciphertext, and both directions depend
 * on that order. Cipher contexts and the nonce pool belong to the calling thread, so sealing and
 * opening take no locks here. Bad input comes back as an error or an empty optional, while a
 * failing OpenSSL primitive generally ends the process.
 */
#include "wire/crypto.h"

#include "base/platform_thread.h"
#include "base/text.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vyr {

namespace {

// Salts and prefixes are part of what both ends must agree on: changing one changes every key
// derived with it, and peers or stored texts using the old value no longer open. The separate
// pairs keep session keys and address keys apart even for equal input.
constexpr std::string_view SESSION_SALT = "XQZ-k9-mint";
constexpr std::string_view SESSION_INFO_PREFIX = "VYR-v2|";
constexpr std::string_view ADDRESS_SALT = "XQZ-locp-brim";
constexpr std::string_view ADDRESS_INFO_PREFIX = "VYR-addr|";
// The length of a raw X25519 key, private or public, and of an AES-256 key.
constexpr std::size_t KEY_LEN = 32;

// The position of a character is its 6-bit value; base64_value is the inverse and has to change
// together with it.
constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// OpenSSL wants a non-null pointer even for empty inputs (an empty network secret is valid).
const std::uint8_t EMPTY_INPUT[1] = {0};
// Callers still pass the real size of 0, so the placeholder byte is never taken as input.
const std::uint8_t* data_or_empty(ByteView v) { return v.empty() ? EMPTY_INPUT : v.data(); }

// A broken cryptographic library or random source leaves nothing safe to do: never fall back to a
// weaker nonce or key.
[[noreturn]] void crypto_fatal(const char* what) {
    std::fprintf(stderr, "fatal: %s failed\n", what);
    std::abort();
}

// These deleters let the OpenSSL objects be released on each early return; unique_ptr does not
// call them for null.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once for the process; the algorithm objects are immutable and shared by all threads.
EVP_CIPHER* aes_gcm() {
    // Initialisation of a local static runs once even if several threads arrive together. The
    // object is kept until the process ends, so no context can outlive it.
    static EVP_CIPHER* cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (c == nullptr) crypto_fatal("AES-256-GCM fetch");
        return c;
    }();
    return cipher;
}

EVP_KDF* hkdf() {
    static EVP_KDF* kdf = [] {
        EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        if (k == nullptr) crypto_fatal("HKDF fetch");
        return k;
    }();
    return kdf;
}

// One cipher context per thread and direction, set up with the cipher once. It keeps the key it
// was last given: a datagram under the same session key as the one before (the usual case) only
// loads its nonce, and the key schedule is not computed again. The kept copy of the key is wiped
// when the thread ends.
struct ThreadCipher {
    // Only the cipher and the direction are set here; the context is not usable until load has
    // given it a key and a nonce.
    explicit ThreadCipher(bool encrypt) : ctx(EVP_CIPHER_CTX_new()) {
        if (!ctx) crypto_fatal("EVP_CIPHER_CTX_new");
        if (EVP_CipherInit_ex(ctx.get(), aes_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1)
            crypto_fatal("AES-256-GCM init");
    }
    ~ThreadCipher() { OPENSSL_cleanse(key.data(), key.size()); }

    // The context, loaded with key and nonce.
    EVP_CIPHER_CTX* load(const std::uint8_t* new_key, const std::uint8_t* nonce) {
        // keyed stays false until the first load, so the initial contents of key are never
        // mistaken for a key the context holds. The comparison takes constant time because both
        // sides are secret.
        const bool same = keyed && CRYPTO_memcmp(key.data(), new_key, key.size()) == 0;
        // A null cipher and -1 keep the algorithm and direction from the constructor, and a null
        // key keeps the computed key schedule. The nonce is passed every time, as GCM must not
        // reuse one under the same key.
        if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, same ? nullptr : new_key, nonce, -1) != 1)
            crypto_fatal("AES-256-GCM key");
        if (!same) {
            // Recorded only after the context took the key, so the copy and the context agree.
            std::memcpy(key.data(), new_key, key.size());
            keyed = true;
        }
        return ctx.get();
    }

    CipherCtxPtr ctx;
    // Copy of the key now in ctx, kept only to recognise it in the next load.
    Key32 key{};
    bool keyed = false;
};

// Two distinct types, so that thread_object can be asked for one context per direction.
struct SealCipher : ThreadCipher {
    SealCipher() : ThreadCipher(true) {}
};
struct OpenCipher : ThreadCipher {
    OpenCipher() : ThreadCipher(false) {}
};

// The context stays owned by the thread's object, and the next call for the same direction reloads
// it. Finish one message before starting another, and do not free the pointer or hand it to
// another thread.
EVP_CIPHER_CTX* cipher_ctx(bool encrypt, const std::uint8_t* key, const std::uint8_t* nonce) {
    // The cast gives both branches a common type; the two sibling structs have no conversion to
    // each other.
    ThreadCipher& cipher = encrypt ? static_cast<ThreadCipher&>(platform::thread_object<SealCipher>())
                                   : platform::thread_object<OpenCipher>();
    return cipher.load(key, nonce);
}

// Nonces come from the random source like every other random byte, drawn for many datagrams at a
// time: one call to the generator per NONCE_BATCH seals instead of one per seal.
constexpr std::size_t NONCE_BATCH = 64;

void next_nonce(std::uint8_t* out) {
    thread_local std::array<std::uint8_t, NONCE_LEN * NONCE_BATCH> pool{};
    // Starts as if the pool were used up, so the first call on a thread fills it. After 64 nonces
    // used is 64 again and the next call refills.
    thread_local std::size_t used = NONCE_BATCH;
    if (used == NONCE_BATCH) {
        random_bytes(pool);
        used = 0;
    }
    std::uint8_t* n = pool.data() + used * NONCE_LEN;
    std::memcpy(out, n, NONCE_LEN);
    OPENSSL_cleanse(n, NONCE_LEN);  // each nonce is handed out once
    ++used;
}

}  // namespace

// The result depends on all three inputs and any of them may be empty. It is deterministic, which
// is what lets two peers arrive at the same key separately.
Key32 hkdf_sha256(ByteView ikm, ByteView salt, ByteView info) {
    KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdf()));
    if (!ctx) crypto_fatal("EVP_KDF_CTX_new");
    // A writable array because the parameter constructor takes a plain char pointer; the length 0
    // passed with it means that OpenSSL measures the string.
    char digest[] = "SHA256";
    // The entries point at the caller's memory and copy nothing, so the inputs must stay alive
    // until the derive call. The const_casts only satisfy the signature, as the derivation reads
    // them. The end entry marks where the list stops.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<std::uint8_t*>(data_or_empty(ikm)), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(data_or_empty(salt)), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                          const_cast<std::uint8_t*>(data_or_empty(info)), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Key32 out{};
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) crypto_fatal("HKDF-SHA256");
    return out;
}

namespace {

// X25519 accepts any 32 bytes as a private key, so a failure here lies with the library and not
// with the key, and aborting is right.
PkeyPtr x25519_private(const PrivateKey& key) {
    PkeyPtr p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.bytes().data(), KEY_LEN));
    if (!p) crypto_fatal("X25519 private key");
    return p;
}

// Returns -1 for anything outside the alphabet, '=' included, so base64_decode handles padding
// before it calls this.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Takes both letter cases, although to_hex writes only lower case.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

PrivateKey::~PrivateKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// The private key is 32 random bytes and the public key is computed from it by OpenSSL, so the two
// match.
KeyPair generate_keypair() {
    KeyPair pair;
    Key32 scalar{};
    random_bytes(scalar);
    pair.private_key = PrivateKey(scalar);
    // PrivateKey wipes its own bytes on destruction, but this local array needs wiping by hand.
    OPENSSL_cleanse(scalar.data(), scalar.size());

    PkeyPtr p = x25519_private(pair.private_key);
    // Goes in as the room available and comes out as the length written.
    std::size_t len = pair.public_key.size();
    if (EVP_PKEY_get_raw_public_key(p.get(), pair.public_key.data(), &len) != 1 || len != KEY_LEN)
        crypto_fatal("X25519 public key");
    return pair;
}

// Both ends get the same value, each from its own private key and the other's public key. The peer
// key comes from outside, so a problem with it is returned as an Error instead of aborting. The
// raw result is meant as input to derive_session_key.
Result<Key32> shared_secret(const PrivateKey& own, const Key32& peer_public) {
    PkeyPtr mine = x25519_private(own);
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), KEY_LEN));
    if (!peer) return Error("x25519: bad peer public key");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return Error("x25519: bad peer public key");
    Key32 out{};
    std::size_t len = out.size();
    // OpenSSL refuses an all-zero result, which a low-order peer key produces.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != KEY_LEN)
        return Error("x25519: degenerate peer public key");
    return out;
}

Key32 derive_session_key(const Key32& shared, std::string_view own_id, std::string_view peer_id) {
    // std::string_view compares bytewise as unsigned chars; a strict prefix sorts first.
    std::string_view low = own_id;
    std::string_view high = peer_id;
    // Ordering the ids makes the info text the same on both sides: with ids "b" and "a", each end
    // builds "VYR-v2|a|b" whichever of them is its own. Without the swap the two keys would
    // differ.
    if (high < low) std::swap(low, high);
    std::string info;
    info.reserve(SESSION_INFO_PREFIX.size() + low.size() + 1 + high.size());
    info.append(SESSION_INFO_PREFIX).append(low).append("|").append(high);
    return hkdf_sha256(shared, as_bytes(SESSION_SALT), as_bytes(info));
}

// The contact id is part of the info, so one secret gives a different key for each contact, and an
// address sealed for one does not open for another.
Key32 derive_address_key(std::string_view secret, std::string_view contact_id) {
    std::string info;
    info.reserve(ADDRESS_INFO_PREFIX.size() + contact_id.size());
    info.append(ADDRESS_INFO_PREFIX).append(contact_id);
    return hkdf_sha256(as_bytes(secret), as_bytes(ADDRESS_SALT), as_bytes(info));
}

// out must have room for plaintext.size() + SEAL_OVERHEAD bytes; nothing here can check that.
void seal_into(const Key32& key, ByteView plaintext, std::uint8_t* out) {
    std::uint8_t* nonce = out;
    std::uint8_t* tag = out + NONCE_LEN;
    std::uint8_t* ciphertext = out + SEAL_OVERHEAD;
    // Must come before cipher_ctx, which reads the nonce from its place in the box. It is sent in
    // the clear because the receiver needs it to open.
    next_nonce(nonce);

    EVP_CIPHER_CTX* ctx = cipher_ctx(true, key.data(), nonce);
    int len = 0;
    // An empty plaintext skips this step and gives a box of just nonce and tag, which still
    // authenticates.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx, ciphertext, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        crypto_fatal("AES-256-GCM encrypt");
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx, ciphertext + len, &final_len) != 1) crypto_fatal("AES-256-GCM final");
    // GCM has the tag ready only after the final step, even though it sits before the ciphertext
    // in the box.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LEN), tag) != 1)
        crypto_fatal("AES-256-GCM tag");
}

Bytes seal(const Key32& key, ByteView plaintext) {
    Bytes box(plaintext.size() + SEAL_OVERHEAD);
    seal_into(key, plaintext, box.data());
    return box;
}

// out must hold box.size() - SEAL_OVERHEAD bytes, and the returned count is exactly that. Its
// contents may be used only if the call succeeds, since decryption writes there before the tag has
// been checked.
Result<std::size_t> open_into(ByteView key, ByteView box, std::uint8_t* out) {
    // Checked before the box is split, so the nonce and tag pointers and the subspan stay inside
    // it. A box of exactly SEAL_OVERHEAD bytes passes and opens to an empty text.
    if (box.size() < SEAL_OVERHEAD) return Error(std::string(OPEN_TOO_SHORT));
    // The key is a view of any length here, and ThreadCipher::load reads a full Key32 from the
    // bare pointer.
    if (key.size() != KEY_LEN) return Error(std::string(OPEN_BAD_KEY));
    const std::uint8_t* nonce = box.data();
    const std::uint8_t* tag = box.data() + NONCE_LEN;
    ByteView ciphertext = box.subspan(SEAL_OVERHEAD);

    EVP_CIPHER_CTX* ctx = cipher_ctx(false, key.data(), nonce);
    int len = 0;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
        return Error(std::string(OPEN_AUTH_FAILED));
    // The expected tag has to be set before the final step, because that is where it is compared.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LEN),
                            const_cast<std::uint8_t*>(tag)) != 1)
        crypto_fatal("AES-256-GCM tag");
    int final_len = 0;
    if (EVP_DecryptFinal_ex(ctx, out + len, &final_len) != 1) {
        // Nothing unauthenticated leaves this function.
        if (!ciphertext.empty()) OPENSSL_cleanse(out, ciphertext.size());
        return Error(std::string(OPEN_AUTH_FAILED));
    }
    return ciphertext.size();
}

Result<Bytes> open(ByteView key, ByteView box) {
    // Repeated from open_into because the subtraction below would wrap to a huge size for a short
    // box.
    if (box.size() < SEAL_OVERHEAD) return Error(std::string(OPEN_TOO_SHORT));
    Bytes plain(box.size() - SEAL_OVERHEAD);
    auto n = open_into(key, box, plain.data());
    if (!n) return n.take_error();
    return plain;
}

// Each call draws a new nonce, so sealing the same address twice gives different texts; they
// cannot be compared to find equal addresses.
std::string seal_address(std::string_view secret, std::string_view contact_id, std::string_view address) {
    Key32 key = derive_address_key(secret, contact_id);
    std::string text = base64_encode(seal(key, as_bytes(address)));
    OPENSSL_cleanse(key.data(), key.size());
    return text;
}

// Bad base64, a wrong secret or contact id, altered bytes and text that is not UTF-8 all give
// nullopt, so the caller cannot tell them apart.
std::optional<std::string> open_address(std::string_view secret, std::string_view contact_id,
                                        std::string_view sealed) {
    auto box = base64_decode(sealed);
    if (!box) return std::nullopt;
    Key32 key = derive_address_key(secret, contact_id);
    auto plain = open(key, *box);
    // Wiped before the result is looked at, so the failure return below is covered too.
    OPENSSL_cleanse(key.data(), key.size());
    if (!plain || !check_utf8(*plain)) return std::nullopt;
    return std::string(plain->begin(), plain->end());
}

// The first four bytes as eight hex digits: enough to tell keys apart in output without showing
// the whole key.
std::string key_fingerprint(const Key32& key) { return to_hex(ByteView(key).first(4)); }

void random_bytes(std::span<std::uint8_t> out) {
    // An empty span may carry a null pointer, so it never reaches OpenSSL.
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) crypto_fatal("RAND_bytes");
}

std::uint32_t random_u32() {
    std::array<std::uint8_t, 4> b{};
    random_bytes(b);
    // The first byte becomes the highest: 01 02 03 04 gives 0x01020304.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::string to_hex(ByteView bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s.push_back(DIGITS[b >> 4]);
        s.push_back(DIGITS[b & 0x0f]);
    }
    return s;
}

// Returns nullopt for an odd length or any character that is not a hex digit; an empty text gives
// empty bytes. "4A" gives 4 << 4 | 10, which is 0x4a.
std::optional<Bytes> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]);
        int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

// Three bytes form a 24-bit number that is cut into four 6-bit indexes. Bytes 01 02 03 give 0, 16,
// 8 and 3, written "AQID".
std::string base64_encode(ByteView bytes) {
    std::string s;
    // Rounds up to whole groups of four: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    s.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        s.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
        s.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
        s.push_back(BASE64_ALPHABET[(v >> 6) & 63]);
        s.push_back(BASE64_ALPHABET[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // Eight bits fill one character and two bits of the next, the rest being zero: FF gives
        // indexes 63 and 48, written "/w==".
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        s.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
        s.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
        s.append("==");
    } else if (rest == 2) {
        // Sixteen bits fill two characters and four bits of the third, whose low two bits stay
        // zero. base64_decode insists on these zero bits.
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        s.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
        s.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
        s.push_back(BASE64_ALPHABET[(v >> 6) & 63]);
        s.push_back('=');
    }
    return s;
}

// Strict on purpose of its checks: full padding, no white space and zero spare bits, so a byte
// sequence has just one accepted text. Empty text decodes to empty bytes.
Result<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return make_error("invalid base64 length {} (padding missing or extra characters)", text.size());
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t q = 0; q < text.size(); q += 4) {
        const bool last = q + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[q + k];
            if (c == '=') {
                // Padding only in the last two places of the last group, and only at its end.
                if (!last || k < 2) return make_error("invalid base64 padding at offset {}", q + k);
                // Counts as zero bits so that the group can still be joined; pad later decides
                // which bytes are real.
                v[k] = 0;
                ++pad;
                continue;
            }
            // A character after '=' is refused, and the offset names the '=' itself: "AA=A"
            // reports 2.
            if (pad > 0) return make_error("invalid base64 padding at offset {}", q + k - 1);
            v[k] = base64_value(c);
            if (v[k] < 0) return make_error("invalid base64 character at offset {}", q + k);
        }
        std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                             (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        // With two '=' only the top two bits of the second character carry data. "AB==" would give
        // the same byte as "AA==", so it is refused; the next check does the same for the low two
        // bits of the third character.
        if (pad == 2 && (v[1] & 0x0f) != 0)
            return make_error("invalid base64 trailing bits at offset {}", q + 1);
        if (pad == 1 && (v[2] & 0x03) != 0)
            return make_error("invalid base64 trailing bits at offset {}", q + 2);
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        // One '=' leaves two bytes and two leave one.
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(bits));
    }
    return out;
}

// Either view may be empty. A null return or an unexpected length aborts, so callers have no
// failure to handle.
Key32 hmac_sha256(ByteView key, ByteView data) {
    Key32 out{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), data_or_empty(key), static_cast<int>(key.size()), data_or_empty(data), data.size(),
             out.data(), &len) == nullptr ||
        len != out.size())
        crypto_fatal("HMAC-SHA256");
    return out;
}

bool equal_ct(ByteView a, ByteView b) {
    // The length is not secret; the contents are compared in constant time.
    if (a.size() != b.size()) return false;
    // Two empty views are equal, and their pointers, which may be null, are not passed on.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Steps through the text one sequence at a time and stops at the first bad one, giving its byte
// offset. Empty input is valid.
Status check_utf8(ByteView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text.substr(i));
        if (!step.valid) {
            // A lead byte whose sequence runs into the end of the text is cut short.
            const auto lead = static_cast<unsigned char>(text[i]);
            // C2 to F4 covers the bytes that can start a multi-byte sequence, so a stray
            // continuation byte at the very end is called invalid and not incomplete.
            if (i + step.len == text.size() && lead >= 0xC2 && lead <= 0xF4)
                return make_error("incomplete utf-8 sequence at byte {}", i);
            return make_error("invalid utf-8 sequence at byte {}", i);
        }
        i += step.len;
    }
    return {};
}

}  // namespace vyr
