// The two lines of a SIGNAL as the host's signalling port reads them. The first input byte says
// whether the host has a network secret; the rest is split at its first line feed.
#include "check.h"
#include "wire/protocol.h"

using namespace vyr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::optional<std::string> secret =
        data[0] & 1 ? std::optional<std::string>("s3cret") : std::nullopt;
    const std::string_view in = fuzz::text(data + 1, size - 1);
    const auto nl = in.find('\n');
    const std::string_view line1 = in.substr(0, nl);
    const std::string_view line2 = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    const SignalJudgement j = judge_signal(line1, line2, secret);
    if (j.verdict == SignalVerdict::ok) {
        FUZZ_CHECK(j.endpoint.has_value());
        FUZZ_CHECK(j.id.size() == NODE_ID_LEN);
        FUZZ_CHECK(j.port != 0);
        FUZZ_CHECK(j.endpoint->port() == j.port);
    } else {
        FUZZ_CHECK(!j.endpoint.has_value());
    }
    return 0;
}
