// A SOCKS5 client's bytes as the local proxy reads them: the greeting and its methods, then the
// request, parsed at every length the proxy reads it to.
#include "check.h"
#include "proxy/socks5.h"

using namespace vyr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView in = fuzz::bytes(data, size);
    if (auto n = parse_socks5_greeting(in.first(std::min<std::size_t>(size, 2)))) {
        FUZZ_CHECK(*n <= 255);
        in = in.subspan(std::min(size, 2 + *n));
    }

    // The proxy reads `need` bytes, parses, and reads more while it is asked to.
    std::size_t have = std::min<std::size_t>(in.size(), 4);
    for (;;) {
        const Socks5Request r = parse_socks5_request(in.first(have));
        if (r.kind == Socks5Request::Kind::connect) {
            FUZZ_CHECK(r.host.size() <= 255);
            break;
        }
        if (r.kind != Socks5Request::Kind::need_more) {
            FUZZ_CHECK(!r.reason.empty());
            break;
        }
        FUZZ_CHECK(r.need > have);
        FUZZ_CHECK(r.need <= 4 + 1 + 255 + 2);  // the longest request: a 255-byte name
        if (r.need > in.size()) break;
        have = r.need;
    }
    return 0;
}
