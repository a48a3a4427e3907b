// The panel's settings file (config.json), which anyone with access to the user's settings
// folder may have written. A file that reads is written back and reads as the same settings.
#include "check.h"
#include "config.h"

using namespace vyr::gui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cfg = parse_config(vyr::fuzz::text(data, size));
    if (!cfg) return 0;
    auto again = parse_config(serialize_config(*cfg));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *cfg);
    Config repaired = *cfg;
    (void)repair_config(repaired);
    FUZZ_CHECK(repaired.node_id.size() == 36);
    return 0;
}
