// The HELLO a stream session opens with, as the accepting side reads it. The first input byte
// says whether this side has a network secret.
#include "check.h"
#include "wire/protocol.h"

using namespace vyr;

namespace {
const std::string OWN_ID = "dddddddd-1111-2222-3333-444444444444";
const KeyPair& own() {
    static const KeyPair k = generate_keypair();
    return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::optional<std::string> secret =
        data[0] & 1 ? std::optional<std::string>("s3cret") : std::nullopt;
    const ByteView message = fuzz::bytes(data + 1, size - 1);
    auto s = hello_accept(message, own(), OWN_ID, secret);
    if (s) {
        FUZZ_CHECK(message.size() >= 69);
        FUZZ_CHECK(s->peer_id.size() == NODE_ID_LEN);
        FUZZ_CHECK(s->peer_id == fuzz::text(message.data(), NODE_ID_LEN));
    } else {
        FUZZ_CHECK(!s.error().message().empty());
    }
    return 0;
}
