// A datagram arriving at a STUN query's socket, taken as the answer to transaction
// 0x00 0x01 ... 0x0b.
#include "check.h"
#include "net/network.h"

using namespace vyr;

namespace {
constexpr std::array<std::uint8_t, 12> TXID{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto ep = parse_stun_response(fuzz::bytes(data, size), TXID)) {
        FUZZ_CHECK(size >= 28);
        FUZZ_CHECK(data[0] == 0x01 && data[1] == 0x01);
        FUZZ_CHECK(std::equal(TXID.begin(), TXID.end(), data + 8));
        FUZZ_CHECK(ep->address().is_v4());
    }
    return 0;
}
