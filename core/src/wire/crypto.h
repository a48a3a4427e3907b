// Key agreement, derivation and sealing, plus the small primitives the rest of the node uses
// (random, hex, base64, HMAC, constant-time compare). Pure functions apart from the random source;
// safe to call from any thread.
#pragma once

#include "base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t SEAL_OVERHEAD = NONCE_LEN + TAG_LEN;  // 28

// An X25519 private scalar; its bytes are wiped when it is dropped.
class PrivateKey {
public:
    PrivateKey() = default;
    explicit PrivateKey(const Key32& bytes) : bytes_(bytes) {}
    PrivateKey(const PrivateKey&) = default;
    PrivateKey& operator=(const PrivateKey&) = default;
    ~PrivateKey();
    const Key32& bytes() const { return bytes_; }

private:
    Key32 bytes_{};
};

struct KeyPair {
    PrivateKey private_key;
    Key32 public_key{};
};

// Fresh key pair: 32 random bytes as the private scalar, X25519 with the base point.
KeyPair generate_keypair();
// X25519 of our private scalar and the peer's public key (fails on a degenerate peer key).
Result<Key32> shared_secret(const PrivateKey& own, const Key32& peer_public);
// HKDF-SHA256 over the shared secret, bound to both identifiers in ascending byte order.
Key32 derive_session_key(const Key32& shared, std::string_view own_id, std::string_view peer_id);
// HKDF-SHA256 over the network secret, bound to the contact's identifier.
Key32 derive_address_key(std::string_view secret, std::string_view contact_id);

// AES-256-GCM box: nonce (12) | tag (16) | ciphertext. Never fails.
Bytes seal(const Key32& key, ByteView plaintext);
// The same box written into `out`, which must hold plaintext.size() + SEAL_OVERHEAD bytes.
void seal_into(const Key32& key, ByteView plaintext, std::uint8_t* out);

// Messages of open's three failures.
inline constexpr std::string_view OPEN_TOO_SHORT = "sealed box too short";
inline constexpr std::string_view OPEN_BAD_KEY = "bad key";
inline constexpr std::string_view OPEN_AUTH_FAILED = "authentication failed";
// Opens a box; the error's message is one of the three texts above.
Result<Bytes> open(ByteView key, ByteView box);
// The same, writing the plaintext into `out` (box.size() - SEAL_OVERHEAD bytes); returns its size.
Result<std::size_t> open_into(ByteView key, ByteView box, std::uint8_t* out);

// Contact addresses hidden inside tokens: base64 of seal(address key, address text).
std::string seal_address(std::string_view secret, std::string_view contact_id, std::string_view address);
std::optional<std::string> open_address(std::string_view secret, std::string_view contact_id,
                                        std::string_view sealed);

// First 4 bytes of a key as 8 lowercase hex digits.
std::string key_fingerprint(const Key32& key);

// --- primitives ---
void random_bytes(std::span<std::uint8_t> out);
std::uint32_t random_u32();
std::string to_hex(ByteView bytes);  // lowercase
std::optional<Bytes> from_hex(std::string_view hex);  // either case; nothing on odd length or bad digit
std::string base64_encode(ByteView bytes);
// Standard alphabet, canonical padding required, unused bits zero.
Result<Bytes> base64_decode(std::string_view text);
Key32 hmac_sha256(ByteView key, ByteView data);
// HKDF-SHA256 (extract, then expand to 32 bytes).
Key32 hkdf_sha256(ByteView ikm, ByteView salt, ByteView info);
// Constant-time comparison; different lengths compare unequal.
bool equal_ct(ByteView a, ByteView b);
// Strict UTF-8 (no overlong forms, surrogates or code points above U+10FFFF); the error names the
// offending byte offset.
Status check_utf8(ByteView bytes);

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vyr
