// The guest connect flow as a real process: its lines from the token to the punch, the tracker
// request, and the end of the flow when no host answers. STUN fails quickly here (nothing outside
// resolves), so no "[UDP] my external" line appears.
#include "testing/guest_fixture.h"

#include <nlohmann/json.hpp>

namespace vyr {
namespace {

using namespace guest_test;

// One run of the guest: the token to pass, further arguments, and the complete output expected on
// stdout. Token and expected lines are functions of the silent port because that port is known
// only once the test has its socket. An expected line ending in "*" is compared only up to the
// star.
struct TokenCase {
    std::string name;
    std::function<std::string(std::uint16_t silent_port)> token;
    std::vector<std::string> extra;
    std::function<std::vector<std::string>(std::uint16_t silent_port)> expected;
};

TEST(GuestFlowProcess, PrintsTheTokenLinesAndEndsWhereTheTokenFails) {
    SilentUdp silent;
    const std::vector<TokenCase> cases = {
        {"not a token", [](auto) { return std::string("@@@"); }, {},
         [](auto) {
             return std::vector<std::string>{"[TOKEN] parse failed: token is not valid base64: *"};
         }},
        {"no contacts",
         [](auto) {
             // The port does not matter here, as the contact holding it is removed before
             // encoding.
             auto t = contact_token(1);
             t.contacts.clear();
             return encode_token(t);
         },
         {},
         [](auto) {
             return std::vector<std::string>{
                 fmt::format("[TOKEN] v=4 type=node my_id={} secret=no contacts=0", HOST_ID),
                 "[TOKEN] contacts is empty -- punch impossible"};
         }},
        {"only contact hidden, wrong secret",
         [](auto port) {
             // The contact is hidden under one secret and the token then carries another, so it
             // decodes but its address cannot be opened. The hidden line still appears, because
             // run_guest notes hidden contacts before it tries to open them; the flow then stops
             // at the address check, before a socket is bound.
             auto t = contact_token(port);
             t.secret = "right";
             hide_contacts(t);
             t.secret = "wrong";
             return encode_token(t);
         },
         {},
         [](auto) {
             return std::vector<std::string>{
                 fmt::format("[TOKEN] v=4 type=node my_id={} secret=yes contacts=1", HOST_ID),
                 fmt::format("[TOKEN] contact {} -> адрес скрыт (расшифрован секретом)", HOST_ID),
                 "[TOKEN] bad contact address: invalid socket address syntax"};
         }},
        {"no tracker, no signal, no peer: straight to the punch",
         [](auto port) { return encode_token(contact_token(port, std::nullopt)); },
         {"--punch-timeout", "1"},
         [](auto port) {
             // The node socket binds port 0 and gets a different port on each run, hence the star
             // after my_port.
             return std::vector<std::string>{
                 fmt::format("[TOKEN] v=4 type=node my_id={} secret=no contacts=1", HOST_ID),
                 fmt::format("[TOKEN] contact {} -> 127.0.0.1:{}", HOST_ID, port),
                 fmt::format("[PUNCH] start: target=127.0.0.1:{} my_port=*", port),
                 fmt::format("[PUNCH] Failed: punch timeout (no ACK from 127.0.0.1:{})", port)};
         }},
        {"hidden contact that opens: the hidden line, then the opened address is punched",
         [](auto port) {
             auto t = contact_token(port);
             t.secret = "right";
             // The first contact stays visible; the second is hidden: the hidden line is chosen by
             // looking at every contact.
             t.contacts.push_back(Contact{OTHER_ID, "127.0.0.1", 9, std::nullopt});
             // Hiding applies to the first contact as well, so its address is put back by hand
             // below. Clearing addr_enc makes it an ordinary visible contact again, which leaves
             // only the second one to trigger the hidden line.
             hide_contacts(t);
             t.contacts[0].ip = "127.0.0.1";
             t.contacts[0].port = port;
             t.contacts[0].addr_enc.reset();
             return encode_token(t);
         },
         {"--punch-timeout", "1", "--no-reflexive"},
         [](auto port) {
             // No "[REFLEXIVE]" line is expected although the token names its host, since
             // --no-reflexive turns that step off. The second contact leaves no trace either: by
             // default further contacts wait 3 s, and this punch ends after 1 s.
             return std::vector<std::string>{
                 fmt::format("[TOKEN] v=4 type=node my_id={} secret=yes contacts=2", HOST_ID),
                 fmt::format("[TOKEN] contact {} -> адрес скрыт (расшифрован секретом)", HOST_ID),
                 fmt::format("[PUNCH] start: target=127.0.0.1:{} my_port=*", port),
                 fmt::format("[PUNCH] Failed: punch timeout (no ACK from 127.0.0.1:{})", port)};
         }},
        {"the token's host is expected (reflexive on)",
         [](auto port) { return encode_token(contact_token(port)); },
         {"--punch-timeout", "1"},
         [](auto port) {
             return std::vector<std::string>{
                 fmt::format("[TOKEN] v=4 type=node my_id={} secret=no contacts=1", HOST_ID),
                 fmt::format("[TOKEN] contact {} -> 127.0.0.1:{}", HOST_ID, port),
                 "[REFLEXIVE] guest expects host 33333333",
                 fmt::format("[PUNCH] start: target=127.0.0.1:{} my_port=*", port),
                 fmt::format("[PUNCH] Failed: punch timeout (no ACK from 127.0.0.1:{})", port)};
         }},
        {"own identifier not 36 bytes: the punch fails before it starts",
         [](auto port) { return encode_token(contact_token(port, std::nullopt)); },
         {"--node-id", "short"},
         [](auto port) {
             // The socket is bound by now, but the identifier has 5 bytes instead of 36, so the
             // failure comes without a "[PUNCH] start" line and without waiting for a timeout.
             return std::vector<std::string>{
                 fmt::format("[TOKEN] v=4 type=node my_id={} secret=no contacts=1", HOST_ID),
                 fmt::format("[TOKEN] contact {} -> 127.0.0.1:{}", HOST_ID, port),
                 "[PUNCH] Failed: node id must be 36 bytes for punch"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto argv = core({"--token", c.token(silent.port())});
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        auto r = test::run(argv, 20s);
        // Failed flows exit with 0 too: run_guest reports each outcome as a printed line and
        // returns no status.
        EXPECT_EQ(r.exit_code, 0);
        auto lines = r.out_lines();
        auto expected = c.expected(silent.port());
        // Stops the test on a mismatch, because the loop below indexes both lists with the same i.
        // Comparing the counts also catches any additional line the guest prints.
        ASSERT_EQ(lines.size(), expected.size()) << r.out << r.err;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (expected[i].ends_with("*")) {
                EXPECT_TRUE(lines[i].starts_with(expected[i].substr(0, expected[i].size() - 1))) << lines[i];
            } else {
                EXPECT_EQ(lines[i], expected[i]);
            }
        }
    }
}

TEST(GuestFlowProcess, APunchTimeoutTooLargeForTheClockStillPunches) {
    SilentUdp silent;
    // The value is the largest 64-bit unsigned number. run_guest caps it at PUNCH_TIMEOUT_MAX_S,
    // 3153600000 s; uncapped, it would turn into -1 as signed seconds and the deadline would
    // already have passed.
    test::Child guest(core({"--token", encode_token(contact_token(silent.port(), std::nullopt)),
                            "--punch-timeout", "18446744073709551615"}));
    // Must hold first: without a started punch, the missing failure line checked next would prove
    // nothing.
    ASSERT_TRUE(guest.wait_for("[PUNCH] start", 10s)) << guest.text();
    // A passing run spends the whole 1.5 s here, as it waits for a line that must not come.
    EXPECT_FALSE(guest.wait_for("[PUNCH] Failed", 1500ms)) << guest.text();
}

// The advertised address the guest registers with the tracker, by --advertise.
TEST(GuestFlowProcess, TellsTheTrackerItsAdvertisedAddress) {
    TrackerProcess tracker;
    SilentUdp silent;
    // The host is known to the tracker, so the guest's punch request is accepted.
    auto reg = http_exchange(tracker.port, "POST", "/register",
                             fmt::format(R"({{"nodeId":"{}","host":"127.0.0.1","port":9443,"punch_port":{},)"
                                         R"("external_ip":"127.0.0.1","role":"host"}})",
                                         HOST_ID, silent.port()));
    ASSERT_TRUE(reg.starts_with("HTTP/1.1 200")) << reg;

    struct Case {
        std::optional<std::string> advertise;
        bool local_port;          // the advertised port is the node socket's own port
        std::string host;         // advertised host
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"localhost", true, "localhost"},
        {"10.9.8.7", false, "10.9.8.7"},   // the external port: 0, as STUN fails
        {std::nullopt, false, "0.0.0.0"},  // no STUN, no --advertise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.advertise.value_or("(none)"));
        // The token names its host, so the guest has a target for its punch request. That request
        // runs in the background beside the punch, which keeps the process alive for 2 s while
        // nobody answers.
        auto argv = core({"--token", encode_token(contact_token(silent.port())), "--tracker-host", tracker.url(),
                          "--punch-timeout", "2"});
        if (c.advertise) {
            argv.push_back("--advertise");
            argv.push_back(*c.advertise);
        }
        auto r = test::run(argv, 20s);
        EXPECT_EQ(r.exit_code, 0);
        auto lines = r.out_lines();
        auto start = with_prefix(lines, "[PUNCH] start:");
        ASSERT_EQ(start.size(), 1u) << r.out;
        // my_port is the last field of the start line, so the text after the last "=" is the node
        // socket's port.
        const std::string my_port = start[0].substr(start[0].rfind('=') + 1);
        const std::string port = c.local_port ? my_port : "0";
        // Order: reflexive line, advertised line, then the punch.
        auto adv = std::find(lines.begin(), lines.end(), fmt::format("[TRACKER] my advertised {}:{}", c.host, port));
        ASSERT_NE(adv, lines.end()) << r.out;
        EXPECT_EQ(*(adv - 1), "[REFLEXIVE] guest expects host 33333333");
        // Either line may follow, since the tracker request is spawned and its answer races with
        // the start of the punch.
        EXPECT_TRUE((adv + 1)->starts_with("[PUNCH] start:") || (adv + 1)->starts_with("[TRACKER] punch requested"))
            << r.out;
        // The tracker queues a punch only for a guest with a punch port; without one the request
        // fails, silently.
        const bool requested = std::find(lines.begin(), lines.end(),
                                         "[TRACKER] punch requested: 22222222 -> 33333333") != lines.end();
        // Only the two loopback forms advertise the socket's own port; the others send port 0
        // here.
        EXPECT_EQ(requested, c.local_port) << r.out;

        if (c.advertise == "127.0.0.1") {
            // The tracker lists the guest with its role and the node socket's port.
            auto nodes = http_exchange(tracker.port, "GET", "/nodes");
            // The JSON starts after the blank line that ends the HTTP headers; 4 is the length of
            // that separator.
            auto body = nlohmann::json::parse(nodes.substr(nodes.find("\r\n\r\n") + 4));
            bool found = false;
            for (auto& n : body) {
                // The host registered above is in the same list, so entries other than the guest's
                // are skipped.
                if (n["nodeId"] != GUEST_ID) continue;
                found = true;
                EXPECT_EQ(n["role"], "guest");
                EXPECT_EQ(n["host"], "127.0.0.1");
                // The registered port is the fixed GUEST_REGISTER_PORT; the port to punch travels
                // separately in punch_port.
                EXPECT_EQ(n["port"], 9443);
                EXPECT_EQ(n["punch_port"], std::stoi(my_port));
                EXPECT_EQ(n["external_ip"], "127.0.0.1");
            }
            // Without this check a list lacking the guest would pass, as the loop would compare
            // nothing.
            EXPECT_TRUE(found) << nodes;
        }
    }
}

TEST(GuestFlowProcess, TheTokensTrackerIsUsedWithoutTrackerHost) {
    TrackerProcess tracker;
    SilentUdp silent;
    // With no peer in the token the guest has no punch target, so it registers with the tracker
    // and stops there.
    auto t = contact_token(silent.port(), std::nullopt);
    // Both fields are needed: run_guest joins them into "host:port", and only when --tracker-host
    // is absent.
    t.tracker_host = "127.0.0.1";
    t.tracker_port = tracker.port;
    auto r = test::run(core({"--token", encode_token(t), "--punch-timeout", "1", "--advertise", "127.0.0.1"}), 20s);
    auto lines = r.out_lines();
    ASSERT_EQ(with_prefix(lines, "[TRACKER] my advertised 127.0.0.1:").size(), 1u) << r.out;
    // Read from the tracker's own output, which proves that the registration reached the address
    // given in the token.
    EXPECT_TRUE(tracker.child->wait_for("[TRACKER] register 22222222 host=127.0.0.1 port=9443", 5s))
        << tracker.child->text();
}

}  // namespace
}  // namespace vyr
