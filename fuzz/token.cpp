// Invite token text, as pasted by a user or handed out by a tracker; then the peer spec and the
// short code, which take the same kind of typed text.
#include "check.h"
#include "wire/token.h"

using namespace vyr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::text(data, size);
    if (auto t = decode_token(in)) {
        FUZZ_CHECK(t->v == TOKEN_VERSION);
        FUZZ_CHECK(t->my_id.size() == 36);
        // What decodes encodes back to the same token.
        auto again = decode_token(encode_token(*t));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(*again == *t);
        InviteToken opened = *t;
        open_contacts(opened);
    } else {
        FUZZ_CHECK(!t.error().message().empty());
    }
    if (auto p = token_from_peer_spec(in, std::nullopt, 1080)) {
        FUZZ_CHECK(p->contacts.size() == 1);
        FUZZ_CHECK(!p->contacts[0].ip.empty());
    }
    (void)normalize_short_code(in);
    (void)parse_decimal_u16(in);
    return 0;
}
