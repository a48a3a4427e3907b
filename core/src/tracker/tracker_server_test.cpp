// The tracker over real TCP: raw requests in, the exact answers (or a silent close) out.
#include "tracker/tracker_server.h"

#include "base/platform_limits.h"
#include "testing/raw_tcp.h"
#include "testing/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

namespace vyr {
namespace {

using namespace std::chrono_literals;

// What a raw client saw: the bytes the server sent before closing.
using Seen = test::RawTcp::Seen;

// A thin client over one TCP connection. Requests go out as raw bytes, so tests can send halves,
// malformed heads and wrong lengths that an HTTP library would not produce.
class RawClient {
public:
    // A failed connection is reported with ADD_FAILURE because gtest's ASSERT macros return from
    // the function and cannot be used in a constructor. The object is still built, and later calls
    // run on the unconnected socket.
    explicit RawClient(std::uint16_t port) : tcp_(port) {
        if (!tcp_.connected()) ADD_FAILURE() << "connect to tracker failed";
    }

    void send(std::string_view bytes) { tcp_.send(bytes); }  // the server may have closed already
    // Ends only the sending side. The tracker then sees that the peer has ended, while its answer
    // can still be read here.
    void end_sending() { tcp_.end_sending(); }
    // True when something (bytes or the end) arrives within `wait`.
    bool readable_within(std::chrono::milliseconds wait) { return tcp_.readable_within(wait); }
    // Reads until the server closes or `wait` passes without anything arriving.
    Seen receive(std::chrono::milliseconds wait = 5s) { return tcp_.receive(wait); }

private:
    test::RawTcp tcp_;
};

// Writes the whole expected answer, so comparisons cover headers, their order and the length as
// well as the body. For 404 with {"error":"not found"} the status line reads "HTTP/1.1 404 OK" and
// the length is 21.
std::string answer_text(int status, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {} OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, body.size(), body);
}

// Carries no Content-Length, so the request is complete at its blank line and the tracker has no
// body to wait for.
std::string get(std::string_view path) { return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path); }

// The length is counted from the body, so the request is complete as sent. Tests that need a wrong
// or unfinished length write their request by hand.
std::string post(std::string_view path, std::string_view body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", path,
                       body.size(), body);
}

// Everything after the first blank line. An answer without one, such as the empty text of a
// dropped connection, gives an empty string, which differs from the "[]" of an empty list.
std::string body_of(const std::string& answer) {
    auto p = answer.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : answer.substr(p + 4);
}

// An in-process tracker on an ephemeral loopback port, with a clock the test moves.
class TrackerServer : public ::testing::Test {
protected:
    // Builds the tracker, serves it and learns its port; the tests depend on all three. A failed
    // ASSERT here leaves only this function, but gtest skips the test body after a fatal failure
    // in SetUp.
    void start(std::optional<std::string> secret = std::nullopt, TrackerLimits limits = {}) {
        // The tracker ages its entries by base_ plus offset_, so for them time stands still until
        // a test calls advance(). The lambda keeps a pointer to the fixture and runs on the
        // runtime's threads.
        tracker_ = std::make_shared<Tracker>(std::move(secret),
                                             [this] { return base_ + offset_.load(); }, limits);
        runtime_.start();
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        spawn(runtime_.executor(), tracker_serve(0, tracker_));
        // The log line is the only place the chosen port is shown, so nothing can connect before
        // it has appeared.
        ASSERT_TRUE(lines_.wait_for("[TRACKER] listening on", 5s));
        for (const auto& l : lines_.lines()) {
            if (l.starts_with("[TRACKER] listening on 0.0.0.0:")) {
                // The prefix is 31 characters long, so substr(31) starts at the port's first
                // digit. std::stoi stops at the first character that is not a digit, so text after
                // the port does no harm.
                port_ = static_cast<std::uint16_t>(std::stoi(l.substr(31)));
            }
        }
        ASSERT_NE(port_, 0);
    }
    void SetUp() override { start(); }

    // A load followed by a store is not one atomic step. That is enough while only the test thread
    // moves the clock and the tracker's threads just read it.
    void advance(std::chrono::seconds d) { offset_.store(offset_.load() + d); }

    // One request, the whole answer.
    std::string ask(std::string_view request) {
        // Each request gets its own connection, because the tracker closes after one answer. A
        // request dropped without answer comes back as an empty string.
        RawClient c(port_);
        c.send(request);
        return c.receive().bytes;
    }

    // Builds a valid registration. The optional parts bring their own leading comma, so `extra`
    // must start with one: punch 40000 and no extra ends in "port":9443,"punch_port":40000}. `id`
    // and `extra` go in unescaped, which lets tests insert any members they like.
    std::string register_body(std::string_view id, std::optional<int> punch = std::nullopt,
                              std::string_view extra = "") {
        return fmt::format(R"({{"nodeId":"{}","host":"10.0.0.1","port":9443{}{}}})", id,
                           punch ? fmt::format(R"(,"punch_port":{})", *punch) : "", extra);
    }

    // Declared before the runtime, so it is in place before the tracker logs its first line and is
    // destroyed after the runtime.
    test::LineCapture lines_;
    Runtime runtime_{2};
    // Shared with the serving task. Tests keep their own pointer so that they can read counts()
    // without sending a request.
    std::shared_ptr<Tracker> tracker_;
    std::uint16_t port_ = 0;
    // Read once per test; the tracker's clock does not follow real time from here on.
    Clock::time_point base_ = Clock::now();
    // Atomic because the test thread writes it while the runtime's threads read it through the
    // tracker's clock.
    std::atomic<Clock::duration> offset_{Clock::duration::zero()};
};

// The two identifiers differ in their first eight characters, the part that the log lines show.
const std::string HOST_ID = "aaaaaaaa-1111-2222-3333-444444444444";
const std::string GUEST_ID = "bbbbbbbb-1111-2222-3333-444444444444";

TEST_F(TrackerServer, RoutesByMethodAndPathPrefix) {
    struct Case {
        std::string request;
        int status;
        std::string body;
    };
    // Paths match by prefix, so "/healthz" and "/nodes/anything" are served, while methods must
    // match exactly: "get" in lower case gets 404. A request line of just "GET" is read as path
    // "/", which has no endpoint. "/pending" without a node is a 400, since the route itself
    // exists.
    const std::vector<Case> cases = {
        {get("/health"), 200, "ok"},
        {get("/healthz"), 200, "ok"},
        {get("/health?x=1"), 200, "ok"},
        {get("/nodes/anything"), 200, "[]"},
        {get("/pending?node=x"), 200, "[]"},
        {get("/pending"), 400, R"({"error":"no node"})"},
        {post("/health", ""), 404, R"({"error":"not found"})"},
        {post("/nodes", ""), 404, R"({"error":"not found"})"},
        {get("/register"), 404, R"({"error":"not found"})"},
        {"DELETE /nodes HTTP/1.1\r\n\r\n", 404, R"({"error":"not found"})"},
        {"get /health HTTP/1.1\r\n\r\n", 404, R"({"error":"not found"})"},
        {get("/claim"), 404, R"({"error":"not found"})"},
        {get("/resolve?code=ABCDE"), 404, R"({"error":"not found"})"},
        {get("/"), 404, R"({"error":"not found"})"},
        {"GET\r\n\r\n", 404, R"({"error":"not found"})"},
    };
    for (const auto& c : cases) {
        // The whole answer, byte for byte: a 404 or 400 still says "OK" in its status line.
        EXPECT_EQ(ask(c.request), answer_text(c.status, c.body)) << c.request;
    }
}

TEST_F(TrackerServer, WaitsForTheAnnouncedBodyAndUsesWhatCameWhenThePeerEnds) {
    RawClient c(port_);
    // Ten bytes announced, four sent: an empty object and two spaces.
    c.send("POST /register HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}  ");
    // Silence can only be shown for a limited time; an answer given too early would arrive well
    // within 300 ms on loopback.
    EXPECT_FALSE(c.readable_within(300ms)) << "answered before the body was complete";
    // After this no more bytes can come, so the tracker stops waiting for the other six and works
    // with the four it has.
    c.end_sending();
    // The four bytes were parsed: a valid record that lacks its members.
    EXPECT_EQ(c.receive().bytes, answer_text(400, R"({"error":"missing fields"})"));
}

// In each block the check on `closed` tells a real close by the tracker from a receive that merely
// ran out of time, since both would show no bytes.
TEST_F(TrackerServer, DropsOversizeAndUnfinishedRequestsWithoutAnswer) {
    {
        SCOPED_TRACE("a head without blank line past 64 KiB");
        RawClient c(port_);
        // The client keeps its side open, so it is the size of the unfinished head, over 65536
        // bytes, that ends the connection.
        c.send("GET /health HTTP/1.1\r\nX-Pad: " + std::string(70000, 'a'));
        Seen seen = c.receive();
        EXPECT_TRUE(seen.closed);
        EXPECT_EQ(seen.bytes, "");
    }
    {
        SCOPED_TRACE("the peer ends before the head is complete");
        RawClient c(port_);
        c.send("GET /health HTTP/1.1\r\n");
        c.end_sending();
        Seen seen = c.receive();
        EXPECT_TRUE(seen.closed);
        EXPECT_EQ(seen.bytes, "");
    }
    {
        SCOPED_TRACE("a body announced larger than 64 KiB");
        RawClient c(port_);
        // Only one body byte is sent. The tracker closes on the announced length alone, one byte
        // over the limit, without waiting for the rest.
        c.send("POST /register HTTP/1.1\r\nContent-Length: 65537\r\n\r\n{");
        Seen seen = c.receive();
        EXPECT_TRUE(seen.closed);
        EXPECT_EQ(seen.bytes, "");
    }
}

TEST_F(TrackerServer, AnswersRequestsJustWithinTheLimits) {
    // A 60 KB head with its blank line is served.
    std::string head = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(60000, 'a') + "\r\n\r\n";
    EXPECT_EQ(ask(head), answer_text(200, "ok"));

    // A body of exactly 64 KiB is read and parsed.
    std::string body = register_body(HOST_ID);
    // JSON allows trailing spaces, so the padding brings the body to exactly 65536 bytes without
    // changing the record. One byte more would be dropped.
    body += std::string(MAX_BODY_BYTES - body.size(), ' ');
    ASSERT_EQ(body.size(), MAX_BODY_BYTES);
    EXPECT_EQ(ask(post("/register", body)), answer_text(200, "ok"));
}

TEST_F(TrackerServer, RegisterValidatesItsBody) {
    struct Case {
        std::string body;
        std::string error;
    };
    // "bad json" covers broken syntax, a repeated member, wrong types, numbers outside 16 bits and
    // texts over 256 bytes. "missing fields" is for a well-formed object without nodeId, host or
    // port. Port 0 counts as missing, not as malformed.
    const std::vector<Case> cases = {
        {"not json", "bad json"},
        {"[]", "bad json"},
        {R"({"nodeId":"a","nodeId":"b","host":"h","port":1})", "bad json"},  // given twice
        {R"({"nodeId":"a","host":"h","port":70000})", "bad json"},
        {R"({"nodeId":"a","host":"h","port":"1"})", "bad json"},
        {R"({"nodeId":"a","host":"h","port":-1})", "bad json"},
        {R"({"nodeId":null,"host":"h","port":1})", "bad json"},
        {R"({"nodeId":"a","host":"h","port":1,"punch_port":"x"})", "bad json"},
        {R"({"host":"h","port":1})", "missing fields"},
        {R"({"nodeId":"a","port":1})", "missing fields"},
        {R"({"nodeId":"a","host":"h"})", "missing fields"},
        {R"({"nodeId":"a","host":"h","port":0})", "missing fields"},
        // Kept texts longer than 256 bytes.
        {fmt::format(R"({{"nodeId":"{}","host":"h","port":1}})", std::string(257, 'n')), "bad json"},
        {fmt::format(R"({{"nodeId":"a","host":"{}","port":1}})", std::string(257, 'h')), "bad json"},
        {fmt::format(R"({{"nodeId":"a","host":"h","port":1,"external_ip":"{}"}})", std::string(257, 'e')), "bad json"},
        {fmt::format(R"({{"nodeId":"a","host":"h","port":1,"role":"{}"}})", std::string(257, 'r')), "bad json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(post("/register", c.body)),
                  answer_text(400, fmt::format(R"({{"error":"{}"}})", c.error)))
            << c.body;
    }
    // Unknown members and "nat" are ignored; null optionals are fine.
    EXPECT_EQ(ask(post("/register", R"({"nodeId":"a","host":"h","port":1,"nat":"x","zz":[1,{}],)"
                                    R"("external_ip":null,"role":null,"punch_port":null})")),
              answer_text(200, "ok"));
    // The exact text shows several things at once: the unknown members are gone, absent optionals
    // are written as null, and a single record is listed, so none of the refused bodies above left
    // a registration behind.
    EXPECT_EQ(body_of(ask(get("/nodes"))),
              R"([{"nodeId":"a","host":"h","port":1,"punch_port":null,"external_ip":null,)"
              R"("role":null,"secret":null}])");
    // 256 bytes are still fine.
    EXPECT_EQ(ask(post("/register", fmt::format(R"({{"nodeId":"a","host":"{}","port":1}})", std::string(256, 'h')))),
              answer_text(200, "ok"));
}

TEST_F(TrackerServer, RegistrationIsLoggedListedAndReplaced) {
    EXPECT_EQ(ask(post("/register", register_body(HOST_ID, 40000, R"(,"role":"host")"))),
              answer_text(200, "ok"));
    EXPECT_EQ(ask(post("/register", register_body(GUEST_ID))), answer_text(200, "ok"));
    // Identifiers are cut to eight characters in the log, and an optional port is written as
    // Some(40000) or None.
    EXPECT_TRUE(lines_.has_line("[TRACKER] register aaaaaaaa host=10.0.0.1 port=9443 punch=Some(40000)"));
    EXPECT_TRUE(lines_.has_line("[TRACKER] register bbbbbbbb host=10.0.0.1 port=9443 punch=None"));

    // This first listing makes the tracker write its "/nodes" answer. The next registration must
    // make it write a new one, or the second listing would show the old host.
    ASSERT_EQ(nlohmann::json::parse(body_of(ask(get("/nodes")))).size(), 2u);

    // A second registration under the same identifier replaces the first, also in a listing
    // that was already handed out once.
    EXPECT_EQ(ask(post("/register", R"({"nodeId":")" + HOST_ID +
                                        R"(","host":"10.0.0.2","port":1,"external_ip":"5.6.7.8"})")),
              answer_text(200, "ok"));
    // ordered_json keeps members in the order they were received. Plain json sorts them by name,
    // and the dump below could not check the order the tracker writes.
    auto nodes = nlohmann::ordered_json::parse(body_of(ask(get("/nodes"))));
    ASSERT_EQ(nodes.size(), 2u);
    // The tracker holds its nodes in an unordered map, so the record is looked up by identifier
    // instead of by position.
    for (const auto& n : nodes) {
        if (n["nodeId"] == HOST_ID) {
            // The new record replaces the old one whole, with nothing merged: punch_port 40000 and
            // role "host" came with the first registration only, so both are null now.
            EXPECT_EQ(n.dump(), R"({"nodeId":")" + HOST_ID +
                                    R"(","host":"10.0.0.2","port":1,"punch_port":null,)"
                                    R"("external_ip":"5.6.7.8","role":null,"secret":null})");
        }
    }
}

// Checks both sides of the limit: an entry lives while its age is below 120 s and goes at exactly
// 120 s.
TEST_F(TrackerServer, RegistrationsExpireAtOneHundredTwentySeconds) {
    ASSERT_EQ(ask(post("/register", register_body(HOST_ID))), answer_text(200, "ok"));
    advance(119s);
    EXPECT_NE(body_of(ask(get("/nodes"))), "[]") << "a node 119 s old is still listed";
    advance(1s);
    EXPECT_EQ(body_of(ask(get("/nodes"))), "[]") << "a node 120 s old is removed";
    // Turns the clock back to the moment of registration. A record merely hidden because of its
    // age would be listed again; one that was removed stays away.
    offset_ = Clock::duration::zero();
    EXPECT_EQ(body_of(ask(get("/nodes"))), "[]") << "the removal is final";
}

TEST_F(TrackerServer, EachRegistrationAgesOnItsOwn) {
    // Sorted, because the tracker lists nodes in no particular order.
    auto listed = [&] {
        std::vector<std::string> ids;
        for (const auto& n : nlohmann::json::parse(body_of(ask(get("/nodes"))))) ids.push_back(n["nodeId"]);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const std::string third = "cccccccc-1111-2222-3333-444444444444";
    ASSERT_EQ(ask(post("/register", register_body(HOST_ID))), answer_text(200, "ok"));   // t=0
    ASSERT_EQ(ask(post("/register", register_body(third))), answer_text(200, "ok"));     // t=0
    advance(60s);
    ASSERT_EQ(ask(post("/register", register_body(GUEST_ID))), answer_text(200, "ok"));  // t=60
    advance(40s);
    // Renewing moves this node's expiry from t=120 to t=220. The others keep theirs: HOST_ID goes
    // at t=120 and GUEST_ID at t=180.
    ASSERT_EQ(ask(post("/register", register_body(third))), answer_text(200, "ok"));     // renewed at t=100
    EXPECT_EQ(listed(), (std::vector<std::string>{HOST_ID, GUEST_ID, third}));
    advance(20s);  // t=120
    // HOST_ID is exactly 120 s old. The third node first registered at the same moment, and stays
    // only because its renewal is 20 s old.
    EXPECT_EQ(listed(), (std::vector<std::string>{GUEST_ID, third}));
    advance(59s);  // t=179
    EXPECT_EQ(listed(), (std::vector<std::string>{GUEST_ID, third}));
    advance(1s);   // t=180
    // GUEST_ID, registered at t=60, reaches 120 s here. Removing the first node must have left the
    // tracker with the right time for its next check, or this one would still be listed.
    EXPECT_EQ(listed(), (std::vector<std::string>{third}));
    advance(40s);  // t=220
    EXPECT_EQ(listed(), std::vector<std::string>{});
}

TEST_F(TrackerServer, PunchQueuesARequestThatPendingHandsOutOnce) {
    ASSERT_EQ(ask(post("/register", register_body(HOST_ID, 40000))), answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/register", register_body(GUEST_ID, 50000, R"(,"external_ip":"5.6.7.8")"))),
              answer_text(200, "ok"));

    std::string req = fmt::format(R"({{"from":"{}","to":"{}"}})", GUEST_ID, HOST_ID);
    EXPECT_EQ(ask(post("/punch", req)), answer_text(200, "ok"));
    // Asked again before the host fetched its list: the same address waits once.
    EXPECT_EQ(ask(post("/punch", req)), answer_text(200, "ok"));
    EXPECT_TRUE(lines_.has_line("[TRACKER] punch request bbbbbbbb -> aaaaaaaa"));

    std::string entry = fmt::format(R"({{"from":"{}","ip":"5.6.7.8","punch_port":50000}})", GUEST_ID);
    // Fetching empties the list, so the same question asked again gets "[]". The single entry also
    // shows that the repeated punch was not queued twice.
    EXPECT_EQ(ask(get("/pending?node=" + HOST_ID)), answer_text(200, "[" + entry + "]"));
    EXPECT_EQ(ask(get("/pending?node=" + HOST_ID)), answer_text(200, "[]"));
    // Once fetched, a new request is queued again.
    EXPECT_EQ(ask(post("/punch", req)), answer_text(200, "ok"));
    EXPECT_EQ(ask(get("/pending?node=" + HOST_ID)), answer_text(200, "[" + entry + "]"));

    // Without external address the "from" host is where to punch.
    std::string back = fmt::format(R"({{"from":"{}","to":"{}"}})", HOST_ID, GUEST_ID);
    // The direction is reversed: the host now asks for the guest, and the host registered without
    // external_ip.
    EXPECT_EQ(ask(post("/punch", back)), answer_text(200, "ok"));
    EXPECT_EQ(body_of(ask(get("/pending?node=" + GUEST_ID))),
              fmt::format(R"([{{"from":"{}","ip":"10.0.0.1","punch_port":40000}}])", HOST_ID));
}

TEST_F(TrackerServer, PunchRefusesUnknownNodesAndMissingPunchPorts) {
    ASSERT_EQ(ask(post("/register", register_body(HOST_ID, 40000))), answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/register", register_body(GUEST_ID))), answer_text(200, "ok"));
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // Both ends must be registered, and the "from" node must have given a punch_port, since that
    // is what the other side is told. GUEST_ID registered without one, so its request gets 400
    // although both nodes are known.
    const std::vector<Case> cases = {
        {fmt::format(R"({{"from":"{}","to":"nobody"}})", HOST_ID), 404, "unknown node"},
        {fmt::format(R"({{"from":"nobody","to":"{}"}})", HOST_ID), 404, "unknown node"},
        {fmt::format(R"({{"from":"{}","to":"{}"}})", GUEST_ID, HOST_ID), 400, "no punch_port"},
        {fmt::format(R"({{"from":"{}"}})", HOST_ID), 400, "bad json"},
        {R"({"from":1,"to":"x"})", 400, "bad json"},
        {"{", 400, "bad json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(post("/punch", c.body)),
                  answer_text(c.status, fmt::format(R"({{"error":"{}"}})", c.error)))
            << c.body;
    }
    // A refused request must leave nothing in the target's queue.
    EXPECT_EQ(ask(get("/pending?node=" + HOST_ID)), answer_text(200, "[]"));
}

TEST_F(TrackerServer, InvalidUtf8InPathAndBodyIsReplacedNotFatal) {
    // "\xff" in an identifier becomes U+FFFD, both in the body and in the query.
    ASSERT_EQ(ask(post("/register", "{\"nodeId\":\"n\xff\",\"host\":\"h\",\"port\":1,\"punch_port\":2}")),
              answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/register", register_body(HOST_ID, 1))), answer_text(200, "ok"));
    // The raw byte is sent again here. The lookup succeeds because both bodies go through the same
    // replacement, so they arrive at the same identifier.
    EXPECT_EQ(ask(post("/punch", "{\"from\":\"n\xff\",\"to\":\"" + HOST_ID + "\"}")),
              answer_text(200, "ok"));
    // EF BF BD is U+FFFD in UTF-8; the answer carries the replaced identifier, not the byte that
    // was sent.
    EXPECT_EQ(body_of(ask(get("/pending?node=" + HOST_ID))),
              "[{\"from\":\"n\xEF\xBF\xBD\",\"ip\":\"h\",\"punch_port\":2}]");
}

TEST_F(TrackerServer, PunchRequestsExpireAtOneHundredTwentySeconds) {
    ASSERT_EQ(ask(post("/register", register_body(HOST_ID, 40000))), answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/register", register_body(GUEST_ID, 50000))), answer_text(200, "ok"));
    const std::string req = fmt::format(R"({{"from":"{}","to":"{}"}})", GUEST_ID, HOST_ID);
    const std::string entry = fmt::format(R"([{{"from":"{}","ip":"10.0.0.1","punch_port":50000}}])", GUEST_ID);

    ASSERT_EQ(ask(post("/punch", req)), answer_text(200, "ok"));
    advance(119s);
    EXPECT_EQ(body_of(ask(get("/pending?node=" + HOST_ID))), entry) << "a request 119 s old is handed out";

    // Registrations are renewed as hosts do; only the request ages out.
    ASSERT_EQ(ask(post("/register", register_body(HOST_ID, 40000))), answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/register", register_body(GUEST_ID, 50000))), answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/punch", req)), answer_text(200, "ok"));
    // The registrations are 120 s old by now as well. That does not affect the question below,
    // because "/pending" answers with a list for unregistered nodes too.
    advance(120s);
    EXPECT_EQ(body_of(ask(get("/pending?node=" + HOST_ID))), "[]") << "a request 120 s old is forgotten";

    // An expired request waiting for the same address does not hold a new one back.
    ASSERT_EQ(ask(post("/register", register_body(HOST_ID, 40000))), answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/register", register_body(GUEST_ID, 50000))), answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/punch", req)), answer_text(200, "ok"));
    // The queued request is now 120 s old and has not been fetched. Both nodes must register again
    // before the next punch, or it would be refused as coming from an unknown node.
    advance(120s);
    ASSERT_EQ(ask(post("/register", register_body(HOST_ID, 40000))), answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/register", register_body(GUEST_ID, 50000))), answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/punch", req)), answer_text(200, "ok"));
    // Had the old request counted as a duplicate, the new one would have been skipped and the list
    // would be empty. Had it been kept, there would be two entries.
    EXPECT_EQ(body_of(ask(get("/pending?node=" + HOST_ID))), entry);
}

TEST_F(TrackerServer, OneHostWaitsForAtMostSixteenRequestsTheNewestKept) {
    ASSERT_EQ(ask(post("/register", register_body(HOST_ID, 40000))), answer_text(200, "ok"));
    std::vector<std::string> entries;
    // Each guest has its own identifier and punch port (g00 with 30000 up to g19 with 30019), so
    // none is taken for a repeat of another and all twenty are queued.
    for (int i = 0; i < 20; ++i) {
        const std::string id = fmt::format("g{:02}", i);
        ASSERT_EQ(ask(post("/register", register_body(id, 30000 + i))), answer_text(200, "ok"));
        ASSERT_EQ(ask(post("/punch", fmt::format(R"({{"from":"{}","to":"{}"}})", id, HOST_ID))),
                  answer_text(200, "ok"));
        entries.push_back(fmt::format(R"({{"from":"{}","ip":"10.0.0.1","punch_port":{}}})", id, 30000 + i));
    }
    // Requests g04 .. g19, in the order they came.
    std::vector<std::string> kept(entries.begin() + 4, entries.end());
    // Twenty requests with room for sixteen push out the first four, so the list starts with g04
    // at port 30004. Entries are joined by a bare comma, as the tracker writes them.
    EXPECT_EQ(body_of(ask(get("/pending?node=" + HOST_ID))), fmt::format("[{}]", fmt::join(kept, ",")));
}

// The same tracker with bounds small enough to reach in a few requests.
class SmallTracker : public TrackerServer {
protected:
    void SetUp() override {
        TrackerLimits limits;
        limits.max_nodes = 3;
        limits.max_connections = 4;
        // The sweep timer runs on real time, unlike the ages it checks. At 20 ms a sweep follows
        // soon after a test has moved the clock.
        limits.sweep_period = 20ms;
        start(std::nullopt, limits);
    }
};

TEST_F(SmallTracker, ARegistrationBeyondTheTableWaitsForRoom) {
    const std::vector<std::string> ids = {"n1", "n2", "n3"};
    for (const auto& id : ids) ASSERT_EQ(ask(post("/register", register_body(id))), answer_text(200, "ok"));
    // The three nodes are now 30 s old, so a later renewal of n1 gives it a different expiry from
    // n2 and n3.
    advance(30s);
    EXPECT_EQ(ask(post("/register", register_body("n4"))), answer_text(503, R"({"error":"tracker full"})"));
    EXPECT_EQ(ask(post("/register", register_body("n5"))), answer_text(503, R"({"error":"tracker full"})"));
    // Said once, not once per refusal.
    EXPECT_TRUE(lines_.has_line("[TRACKER] register n4 refused: 3 nodes registered, no room"));
    // The table had no free place between the two refusals, so the second is not reported.
    EXPECT_FALSE(lines_.has_line_containing("register n5"));
    EXPECT_FALSE(lines_.has_line_containing("register n4 host="));

    // Nodes already registered renew as always.
    EXPECT_EQ(ask(post("/register", register_body("n1"))), answer_text(200, "ok"));
    // Once n2 and n3 have expired, new nodes get their places.
    advance(90s);
    // At t=120 n2 and n3 are 120 s old and gone, while n1, renewed at t=30, is 90 s old. That
    // leaves two places, just enough for n4 and n5.
    EXPECT_EQ(ask(post("/register", register_body("n4"))), answer_text(200, "ok"));
    EXPECT_EQ(ask(post("/register", register_body("n5"))), answer_text(200, "ok"));
    std::vector<std::string> listed;
    for (const auto& n : nlohmann::json::parse(body_of(ask(get("/nodes"))))) listed.push_back(n["nodeId"]);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"n1", "n4", "n5"}));
}

TEST_F(SmallTracker, ExpiredEntriesAreSweptWithoutAnyRequest) {
    ASSERT_EQ(ask(post("/register", register_body(HOST_ID, 40000))), answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/register", register_body(GUEST_ID, 50000))), answer_text(200, "ok"));
    ASSERT_EQ(ask(post("/punch", fmt::format(R"({{"from":"{}","to":"{}"}})", GUEST_ID, HOST_ID))),
              answer_text(200, "ok"));
    // Read straight from the tracker. The clock has not moved since the registrations, so no sweep
    // can have removed anything yet.
    auto held = tracker_->counts();
    EXPECT_EQ(held.nodes, 2u);
    EXPECT_EQ(held.pending, 1u);

    advance(120s);
    // No request comes; the sweep on its timer empties both tables.
    auto deadline = Clock::now() + 10s;
    // The limit of 10 s is measured on the real clock, because the tracker's clock stands still
    // while this loop waits.
    while ((tracker_->counts().nodes != 0 || tracker_->counts().pending != 0) && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Checked again after the loop, which also ends when its time has run out.
    EXPECT_EQ(tracker_->counts().nodes, 0u);
    EXPECT_EQ(tracker_->counts().pending, 0u);
}

TEST_F(SmallTracker, ANewConnectionBeyondTheBoundEndsTheOldest) {
    // Four clients hold connections open with half a request each.
    std::vector<std::unique_ptr<RawClient>> idle;
    // Four is this tracker's max_connections, so these fill it. Without the blank line none of the
    // requests is complete, and the connections stay open.
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<RawClient>(port_));
        idle.back()->send("GET /health HTTP/1.1\r\n");
    }
    // A fifth is still answered, and the oldest idle connection is the one that ends.
    EXPECT_EQ(ask(get("/health")), answer_text(200, "ok"));
    Seen oldest = idle[0]->receive(5s);
    EXPECT_TRUE(oldest.closed);
    EXPECT_EQ(oldest.bytes, "");
    for (std::size_t i = 1; i < idle.size(); ++i) {
        // Neither bytes nor an end of connection may arrive on the other three.
        EXPECT_FALSE(idle[i]->readable_within(100ms)) << "connection " << i << " was ended too";
    }
    // The survivors still get their answers.
    idle[3]->send("\r\n");
    EXPECT_EQ(idle[3]->receive().bytes, answer_text(200, "ok"));
}

TEST(TrackerMode, HealthIsAnsweredWhileAThousandSlowClientsHoldConnections) {
    // Each slow client holds a descriptor here; the tracker gets only 256 of its own, so the
    // connections it may hold at once are bounded well below the thousand.
    ASSERT_GE(platform::raise_open_file_limit(), 1100u) << "too few descriptors for the test";
    std::uint16_t port = test::free_tcp_port();
    // After `sh -c` the first argument becomes $0, here the program's path, and the rest become
    // "$@". The limit applies to what the shell then runs, and `exec` replaces the shell, so the
    // signal sent at the end reaches the tracker itself.
    test::Child core({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\"", test::core_path(), "--mode",
                      "tracker", "--port", std::to_string(port)});
    ASSERT_TRUE(core.wait_for("[TRACKER] listening on", 10s)) << core.text();

    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 1000; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        // An unfinished header line: the head does not end, so the tracker has to hold the
        // connection without being able to answer.
        slow.back()->send("GET /health HTTP/1.1\r\nX-Slow: ");
    }
    RawClient health(port);
    health.send(get("/health"));
    EXPECT_EQ(health.receive(10s).bytes, answer_text(200, "ok"));

    // The tracker never ran out of descriptors: the oldest slow connections were ended to make
    // room, without an answer.
    EXPECT_FALSE(core.wait_for("accept:", 0ms)) << core.text();
    // Fewer than 256 are held at once, so at least the oldest 744 were ended.
    int ended = 0;
    // The tracker can hold fewer than 256 connections, so of the thousand at least the first 1000
    // - 256 = 744 must have been closed to make room.
    for (std::size_t i = 0; i < 1000 - 256; ++i) {
        Seen seen = slow[i]->receive(5s);
        EXPECT_EQ(seen.bytes, "");
        // `closed` counts as 0 or 1, so the sum is the number of connections that the tracker
        // really ended.
        ended += seen.closed;
    }
    EXPECT_EQ(ended, 1000 - 256);
    // SIGTERM is a normal stop request, so the program ends with status 0.
    EXPECT_EQ(core.stop(SIGTERM), 0);
}

class SecretTracker : public TrackerServer {
protected:
    // A secret with every character that would change a query if it travelled unencoded.
    static constexpr std::string_view SECRET = "p&q=r #%s";
    // SECRET with "&", "=", the space, "#" and "%" written as %26, %3D, %20, %23 and %25. Decoding
    // must give back exactly the nine characters of SECRET.
    static constexpr std::string_view ENCODED = "p%26q%3Dr%20%23%25s";
    void SetUp() override { start(std::string(SECRET)); }
};

TEST_F(SecretTracker, EndpointsNeedTheSecretAndNodesNeverShowIt) {
    const std::string good = fmt::format("?secret={}", ENCODED);
    // Registration by the body's secret, without the query secret.
    EXPECT_EQ(ask(post("/register", register_body(HOST_ID, 40000,
                                                  fmt::format(R"(,"secret":"{}")", SECRET)))),
              answer_text(200, "ok"));
    // Registration by the query secret.
    EXPECT_EQ(ask(post("/register" + good, register_body(GUEST_ID, 50000))), answer_text(200, "ok"));

    struct Case {
        std::string request;
        int status;
    };
    // The wrong secrets are near misses: cut short, one character too long, or differing only in
    // case. "/punch" with "{}" gets 403 and not 400, so the secret is checked before the body is
    // judged. "/health" needs no secret.
    const std::vector<Case> cases = {
        {get("/nodes"), 403},
        {get("/nodes?secret=p"), 403},
        {get(fmt::format("/nodes?secret={}", SECRET)), 403},  // unencoded: cut at "&"
        {get("/nodes?secret=" + std::string(ENCODED) + "x"), 403},
        {get("/pending?node=x"), 403},
        {get("/pending?node=x&secret=P%26q%3Dr%20%23%25s"), 403},
        {post("/punch", "{}"), 403},
        {get("/pending?node=x&secret=" + std::string(ENCODED)), 200},
        {get("/health"), 200},
    };
    for (const auto& c : cases) {
        std::string a = ask(c.request);
        // Only the status line is compared, because the two successful requests have different
        // bodies.
        EXPECT_TRUE(a.starts_with(fmt::format("HTTP/1.1 {} OK\r\n", c.status))) << c.request << a;
        if (c.status == 403) {
            EXPECT_EQ(body_of(a), R"({"error":"forbidden"})");
        }
    }

    std::string listed = body_of(ask(get("/nodes" + good)));
    auto nodes = nlohmann::json::parse(listed);
    ASSERT_EQ(nodes.size(), 2u);
    for (const auto& n : nodes) EXPECT_TRUE(n["secret"].is_null()) << listed;
    // Searches the whole text, so the secret would be found in any member, not just in the one
    // named "secret".
    EXPECT_EQ(listed.find("p&q"), std::string::npos);

    // The encoded secret works for /punch and /pending as well.
    EXPECT_EQ(ask(post("/punch" + good, fmt::format(R"({{"from":"{}","to":"{}"}})", GUEST_ID, HOST_ID))),
              answer_text(200, "ok"));
    EXPECT_EQ(body_of(ask(get("/pending?node=" + HOST_ID + "&secret=" + std::string(ENCODED)))),
              fmt::format(R"([{{"from":"{}","ip":"10.0.0.1","punch_port":50000}}])", GUEST_ID));
}

TEST_F(SecretTracker, RegistrationWithoutTheSecretIsRefusedAndLogged) {
    struct Case {
        std::string path;
        std::string extra;
    };
    // The secret is missing, wrong, null, or wrong in both places at once. In the last case the
    // body carries the right secret with an "x" added, so a comparison of the beginning alone
    // would let it through.
    const std::vector<Case> cases = {
        {"/register", ""},
        {"/register", R"(,"secret":"wrong")"},
        {"/register", R"(,"secret":null)"},
        {"/register?secret=wrong", fmt::format(R"(,"secret":"{}x")", SECRET)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(post(c.path, register_body(HOST_ID, 1, c.extra))),
                  answer_text(403, R"({"error":"forbidden"})"))
            << c.path << c.extra;
    }
    int rejects = 0;
    for (const auto& l : lines_.lines()) {
        // The client's port differs with each connection, so only the text before and after it is
        // compared.
        if (l.starts_with("[TRACKER] reject register from 127.0.0.1:") && l.ends_with(" (bad secret)")) {
            ++rejects;
        }
    }
    EXPECT_EQ(rejects, 4);
    EXPECT_EQ(ask(get(fmt::format("/nodes?secret={}", ENCODED))), answer_text(200, "[]"));
    // The reject lines read "[TRACKER] reject register", which does not contain this text, so a
    // match could only come from an accepted registration.
    EXPECT_FALSE(lines_.has_line_containing("[TRACKER] register "));
}

// The connection deadline (10 s in the node) cut short.
class ShortDeadlineTracker : public TrackerServer {
protected:
    // Long enough to tell a close at the deadline from an immediate one, short enough not to hold
    // up the test run.
    static constexpr auto DEADLINE = 1s;
    void SetUp() override {
        TrackerLimits limits;
        limits.connection_deadline = DEADLINE;
        start(std::nullopt, limits);
    }
};

TEST_F(ShortDeadlineTracker, ClosesAConnectionThatNeverCompletesItsRequest) {
    // Taken before connecting: the tracker's deadline starts at its accept, later.
    const auto started = Clock::now();
    RawClient c(port_);
    c.send("GET /health HTTP/1.1\r\n");
    // Waits well past the 1 s deadline, so it is the tracker's close that ends the wait.
    Seen seen = c.receive(15s);
    EXPECT_TRUE(seen.closed);
    EXPECT_EQ(seen.bytes, "");
    EXPECT_GE(Clock::now() - started, DEADLINE) << "ended before its deadline";
    // Meanwhile the tracker kept serving others.
    EXPECT_EQ(ask(get("/health")), answer_text(200, "ok"));
}

TEST(TrackerServe, ABusyPortEndsTheTrackerWithAnErrorLine) {
    test::LineCapture lines;
    asio::io_context io;
    // Port 0 picks a free port and the acceptor's constructor binds and listens at once. The
    // io_context need not run: holding the port is enough to make the tracker's bind fail.
    asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::any(), 0});
    std::uint16_t port = holder.local_endpoint().port();
    Runtime rt(1);
    // Returns only because the failed bind ends the task; a tracker that could bind would serve
    // forever and block here.
    rt.block_on(tracker_serve(port, std::nullopt));
    EXPECT_TRUE(lines.has_line(fmt::format("[TRACKER] error: bind 0.0.0.0:{}: Address already in use", port)))
        << fmt::format("{}", fmt::join(lines.lines(), "\n"));
}

TEST(TrackerMode, TheNodeProgramServesTheTrackerOnItsPort) {
    std::uint16_t port = test::free_tcp_port();
    test::Child core({test::core_path(), "--mode", "tracker", "--port", std::to_string(port),
                      "--secret", "s&t"});
    ASSERT_TRUE(core.wait_for(fmt::format("[TRACKER] listening on 0.0.0.0:{} (secret: on)", port), 10s))
        << core.text();
    RawClient c(port);
    // The "&" travels as %26, so the query is not split there and decodes to the secret "s&t"
    // given on the command line.
    c.send(get("/nodes?secret=s%26t"));
    EXPECT_EQ(c.receive().bytes, answer_text(200, "[]"));

    // A second tracker on the same port says why it cannot serve and ends with status 0.
    auto second = test::run({test::core_path(), "--mode", "tracker", "--port", std::to_string(port)});
    EXPECT_EQ(second.exit_code, 0);
    // The error must be the only output, so the second program does not claim to be listening
    // first.
    EXPECT_EQ(second.out_lines(),
              std::vector<std::string>{fmt::format("[TRACKER] error: bind 0.0.0.0:{}: Address already in use", port)});
}

// --- the pure reader ---

TEST(ReadRequest, JudgesTheBytesReceivedSoFar) {
    struct Case {
        std::string received;
        bool closed;
        std::string expect;  // "more", "drop", or "METHOD PATH|BODY"
    };
    // The last Content-Length counts, and one that is no number, negative or too large for the
    // type is read as no body to wait for. A space before the colon makes it another header. Two
    // spaces after the method give an empty path. The last row is longer than the head limit yet
    // served: the limit applies only while no blank line has been found.
    const std::vector<Case> cases = {
        {"", false, "more"},
        {"GET /x HTTP/1.1\r\n", false, "more"},
        {"GET /x HTTP/1.1\r\n", true, "drop"},
        {"GET /x HTTP/1.1\r\n\r\n", false, "GET /x|"},
        {"GET /x HTTP/1.1\r\n\r\nextra", false, "GET /x|extra"},  // not cut to the length
        {"GET\r\n\r\n", false, "GET /|"},
        {"GET  /x HTTP/1.1\r\n\r\n", false, "GET |"},
        {"POST /r HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", false, "more"},
        {"POST /r HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", true, "POST /r|ab"},
        {"POST /r HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcd", false, "POST /r|abcd"},
        {"POST /r HTTP/1.1\r\nCONTENT-LENGTH:+2\r\n\r\nab", false, "POST /r|ab"},
        {"POST /r HTTP/1.1\r\ncontent-length:  2  \r\n\r\nab", false, "POST /r|ab"},
        {"POST /r HTTP/1.1\r\nContent-Length: x\r\n\r\nab", false, "POST /r|ab"},
        {"POST /r HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, "POST /r|"},
        {"POST /r HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, "POST /r|"},
        {"POST /r HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 1\r\n\r\na", false, "POST /r|a"},
        {"POST /r HTTP/1.1\r\nContent-Length : 9\r\n\r\na", false, "POST /r|a"},
        {"POST /r HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", false, "more"},
        {"POST /r HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", false, "drop"},
        {"GET /a\xff HTTP/1.1\r\n\r\n", false, "GET /a\xEF\xBF\xBD|"},
        {std::string(MAX_HEAD_BYTES, 'a'), false, "more"},
        {std::string(MAX_HEAD_BYTES + 1, 'a'), false, "drop"},
        {"GET /x HTTP/1.1\r\n" + std::string(MAX_HEAD_BYTES, 'a') + "\r\n\r\n", false, "GET /x|"},
    };
    for (const auto& c : cases) {
        auto out = read_request(c.received, c.closed);
        std::string got;
        if (std::holds_alternative<NeedMore>(out)) got = "more";
        if (std::holds_alternative<DropRequest>(out)) got = "drop";
        // The outcome is turned into one text so that a single comparison covers all three kinds.
        // The byte count of NeedMore and the reason of DropRequest are not compared.
        if (auto* r = std::get_if<HttpRequest>(&out)) got = r->method + " " + r->path + "|" + r->body;
        // Some inputs are over 64 KiB, so a failure message shows only their first 80 bytes.
        EXPECT_EQ(got, c.expect) << c.received.substr(0, 80);
    }
}

TEST(ReadRequest, QueryParametersArePercentDecoded) {
    struct Case {
        std::string path;
        std::string name;
        std::optional<std::string> want;
    };
    // The query starts at the first "?", is split at "&" and then at the first "=", and only then
    // decoded, so "%26" does not split a value. Names are decoded too: "sec%72et" is "secret". A
    // name without "=" gives an empty value, which differs from no value at all. "+" stays a plus
    // sign, and the first of two equal names wins.
    const std::vector<Case> cases = {
        {"/nodes", "secret", std::nullopt},
        {"/nodes?secret=abc", "secret", "abc"},
        {"/nodes?secret", "secret", ""},
        {"/nodes?x=1&secret=a=b&secret=c", "secret", "a=b"},
        {"/nodes?secret=a%26b%3Dc%20%23%25", "secret", "a&b=c #%"},
        {"/nodes?secret=a+b%2Bc", "secret", "a+b+c"},
        {"/nodes?secret=%zz%4", "secret", "%zz%4"},
        {"/nodes?secret=%ff", "secret", "\xEF\xBF\xBD"},
        {"/nodes?sec%72et=x", "secret", "x"},
        {"/pending?node=abc?def", "node", "abc?def"},
        {"/nodes?secretx=1", "secret", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(query_param(c.path, c.name), c.want) << c.path;
}

}  // namespace
}  // namespace vyr
