// The tracker client: its pure helpers, then every request against the real tracker on loopback,
// against a scripted HTTP peer that records what arrives, and over HTTPS through stunnel.
#include "tracker/tracker.h"

#include "testing/test_support.h"
#include "testing/raw_tcp.h"
#include "tracker/tracker_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace vyr {
namespace {

using namespace std::chrono_literals;

// Runs one request to its end on a runtime of its own. (Asio hands a default-constructed value
// to a spawned task's handler, which Result has not, hence the optional.)
template <typename T>
T block(awaitable<T> task) {
    // The task is passed as a parameter, so the coroutine's own frame holds it while it runs. The
    // co_return of a T fills the optional, which is what the dereference below relies on.
    auto wrapped = [](awaitable<T> t) -> awaitable<std::optional<T>> { co_return co_await std::move(t); };
    Runtime rt(2);
    return *rt.block_on(wrapped(std::move(task)));
}

// The tests compare this alternate form, in which the context stands before the cause, as in "node
// list: bad json: " followed by the parser's message.
std::string chain(const Error& e) { return fmt::format("{:#}", e); }

// --- pure helpers ---

TEST(TrackerClient, NormalizesTheBaseText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  tracker.example:8080///  ", "http://tracker.example:8080"},
        {"http://t.example/", "http://t.example"},
        {"https://t.example/api/v1", "https://t.example/api/v1"},
        {"\thttps://t.example//\n", "https://t.example"},
        {"HTTPS://t.example", "http://HTTPS://t.example"},  // the scheme test is exact
        {"127.0.0.1:9000", "http://127.0.0.1:9000"},
        // Pasted with Unicode spaces: no-break, em, ideographic.
        {"\u00a0https://t.example/\u2003", "https://t.example"},
        {"\u3000tracker.example:8080//\u00a0", "http://tracker.example:8080"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_tracker_base(in), want) << in;
}

TEST(TrackerClient, PercentEncodesEverythingButUnreservedCharacters) {
    EXPECT_EQ(percent_encode("Abc-._~09"), "Abc-._~09");
    // A space becomes %20 and a plus %2B, so neither can be taken for the other when the query is
    // decoded.
    EXPECT_EQ(percent_encode("p&q=r #%+/?"), "p%26q%3Dr%20%23%25%2B%2F%3F");
    // Encoding works on bytes, not characters: the two bytes of this one letter give two escapes.
    EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
    // What the client encodes, the tracker decodes back.
    EXPECT_EQ(query_param("/x?secret=" + percent_encode("p&q=r #%+\xC3\xA9"), "secret"),
              "p&q=r #%+\xC3\xA9");
}

TEST(TrackerClient, RegisterBodyHasItsMembersInOrder) {
    RegisterBody b{"id", "1.2.3.4", 9443, 40000, "5.6.7.8", std::nullopt, "host"};
    // The comparison is of text, so the order of members counts. A missing secret is written as
    // null, and nat, left out of the initializer, comes out as "unknown".
    EXPECT_EQ(register_body_json(b),
              R"({"nodeId":"id","host":"1.2.3.4","port":9443,"punch_port":40000,)"
              R"("external_ip":"5.6.7.8","secret":null,"role":"host","nat":"unknown"})");
    b.secret = "s\"x";
    // The quote inside the secret must be escaped, or it would end the JSON string early.
    EXPECT_NE(register_body_json(b).find(R"("secret":"s\"x")"), std::string::npos);
}

TEST(TrackerClient, NodeListIsReadLeniently_AndWrittenInTheFixedForm) {
    // Other order, extra members, missing members.
    auto list = parse_node_list(
        R"([{"zz":{"a":[1]},"nat":"cone","nodeId":"n1","port":7,"host":"h","punch_port":null},)"
        R"({"role":"guest","external_ip":"9.9.9.9","punch_port":5}, {}])");
    ASSERT_TRUE(list.ok()) << chain(list.error());
    ASSERT_EQ(list->size(), 3u);
    // The unknown member zz is skipped with its nested value, and a null punch_port reads the same
    // as an absent one.
    EXPECT_EQ((*list)[0], (NodeInfo{"h", 7, "n1", std::nullopt, std::nullopt, std::nullopt, "cone"}));
    // Missing text and port members fall back to "" and 0, while the optional ones stay empty.
    EXPECT_EQ((*list)[1], (NodeInfo{"", 0, "", 5, "9.9.9.9", "guest", std::nullopt}));
    // Writing puts the members in one order whatever order they were read in, and absent optionals
    // become null.
    EXPECT_EQ(node_list_json(*list),
              R"([{"host":"h","port":7,"nodeId":"n1","punch_port":null,"external_ip":null,"role":null,"nat":"cone"},)"
              R"({"host":"","port":0,"nodeId":"","punch_port":5,"external_ip":"9.9.9.9","role":"guest","nat":null},)"
              R"({"host":"","port":0,"nodeId":"","punch_port":null,"external_ip":null,"role":null,"nat":null}])");
    EXPECT_EQ(node_list_json({}), "[]");

    // Leniency ends at wrong types and ranges: 70000 exceeds a 16-bit port, and host may be
    // missing but not null. A repeated name is refused even inside a member that is otherwise
    // ignored, and so is text after the array.
    for (std::string bad : {"", "{}", "[1]", R"([{"port":70000}])", R"([{"port":"1"}])",
                            R"([{"host":null}])", R"([{"host":"a","host":"b"}])",
                            R"([{"x":{"k":1,"k":2}}])", "[] x"}) {
        EXPECT_FALSE(parse_node_list(bad).ok()) << bad;
    }
}

TEST(TrackerClient, PendingEntriesNeedAllThreeMembers) {
    auto ok = parse_pending_list(R"([{"punch_port":5,"ip":"1.2.3.4","from":"g","x":1}])");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (std::vector<PendingPunch>{{"g", "1.2.3.4", 5}}));
    EXPECT_EQ(pending_list_json(*ok), R"([{"from":"g","ip":"1.2.3.4","punch_port":5}])");
    // A pending entry gets no defaults: a missing or null member fails the whole list, as does an
    // object in place of the array.
    for (std::string bad : {R"([{"ip":"1","punch_port":5}])", R"([{"from":"g","ip":"1"}])",
                            R"([{"from":"g","ip":null,"punch_port":5}])", R"({"from":"g"})"}) {
        EXPECT_FALSE(parse_pending_list(bad).ok()) << bad;
    }
}

// --- a scripted HTTP peer on loopback ---

// Accepts connections one after another, records each request (head and body) and answers with
// the scripted status and body; in `silent` mode it holds connections open and never answers.
class ScriptedPeer {
public:
    // The thread uses this object from the moment it starts, so it has to be the last member
    // built.
    ScriptedPeer() : thread_([this] { loop(); }) {}
    ~ScriptedPeer() {
        // Stopping the listener makes accept fail, which is how the loop ends. Joining first would
        // wait for a thread still blocked in accept.
        listener_.stop();
        thread_.join();
    }

    void answer(int status, std::string body) {
        // Status and body change together under the lock, so a reply cannot pair the new status
        // with the old body.
        std::lock_guard lock(m_);
        status_ = status;
        body_ = std::move(body);
    }
    // The flag is looked at after each accept, so it has to be set before the client connects.
    void silent() { silent_ = true; }
    // Connections taken and held open in silent mode.
    int held() const { return held_count_.load(); }
    std::string base() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }
    std::vector<std::string> requests() const {
        // The caller gets a copy taken under the lock, and can read it while the peer goes on
        // recording.
        std::lock_guard lock(m_);
        return requests_;
    }

private:
    void loop() {
        for (;;) {
            auto c = std::make_unique<test::RawTcp>();
            if (!listener_.accept(*c)) return;
            if (silent_) {
                // Moving the connection here keeps its socket open past this turn of the loop. The
                // vector is filled on the peer's thread; other threads look at the atomic counter
                // instead.
                held_.push_back(std::move(c));
                ++held_count_;
                continue;
            }
            // Reading happens outside the lock, so a slow client does not block answer() or
            // requests().
            std::string req = read_request_text(*c);
            std::string reply;
            {
                std::lock_guard lock(m_);
                // The request is recorded before the reply goes out, so once a client call has its
                // answer, requests() already contains it.
                requests_.push_back(req);
                // The length comes from the scripted body, which lets a client see the end of an
                // empty body too, as in the 204 and 301 cases.
                reply = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                    status_, body_.size(), body_);
            }
            c->send(reply);
        }
    }
    static std::string read_request_text(test::RawTcp& c) {
        std::string got;
        char buf[4096];
        for (;;) {
            // Five seconds of silence give up on the client and return what came so far, so a
            // broken request shows up as a failed comparison instead of a hang.
            if (!c.readable_within(5000ms)) return got;
            const auto n = c.read_some(buf, sizeof buf);
            if (n <= 0) return got;
            got.append(buf, static_cast<std::size_t>(n));
            auto end = got.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            // The tracker's own reader decides when the body is complete, because head and body
            // may arrive in separate reads. A text it would drop does not end the loop; that waits
            // for silence or the client's end.
            auto out = read_request(got, false);
            if (std::holds_alternative<HttpRequest>(out)) return got;
        }
    }

    test::RawListener listener_;
    mutable std::mutex m_;
    // Until answer() is called the peer replies 200 with an empty list.
    int status_ = 200;
    std::string body_ = "[]";
    std::atomic<bool> silent_{false};
    std::vector<std::unique_ptr<test::RawTcp>> held_;  // closed when the peer goes
    std::atomic<int> held_count_{0};
    std::vector<std::string> requests_;
    std::thread thread_;  // last: it starts on the members above
};

// Without a line end, find gives npos and the whole text is returned, so an empty request compares
// as an empty line.
std::string request_line(const std::string& req) { return req.substr(0, req.find("\r\n")); }
// The text must contain the blank line that ends the head; the 4 skips its "\r\n\r\n".
std::string request_body(const std::string& req) { return req.substr(req.find("\r\n\r\n") + 4); }

TEST(TrackerClientWire, EachRequestHasItsMethodPathAndBody) {
    ScriptedPeer peer;
    peer.answer(200, "[]");
    // The doubled slash at the end must vanish, or the request lines below would begin with
    // "///nodes" instead of "/nodes".
    const std::string base = peer.base() + "//";
    // The space and the ampersand would break the request line or split the query if sent raw;
    // they are expected as %20 and %26.
    const std::optional<std::string> secret = "s &x";

    ASSERT_TRUE(block(tracker_register(base, {"id", "h", 1, 2, "e", "s", "guest"})).ok());
    ASSERT_TRUE(block(tracker_nodes(base, std::nullopt)).ok());
    ASSERT_TRUE(block(tracker_nodes(base, secret)).ok());
    ASSERT_TRUE(block(tracker_pending(base, "me/1", std::nullopt)).ok());
    ASSERT_TRUE(block(tracker_pending(base, "me", secret)).ok());
    ASSERT_TRUE(block(tracker_punch(base, std::nullopt, "a", "b")).ok());
    ASSERT_TRUE(block(tracker_punch(base, secret, "a", "b")).ok());
    // Resolve looks for a token in an object, so the script changes here. The earlier calls have
    // all returned, so none can receive this answer.
    peer.answer(200, R"({"token":"tok"})");
    // The code goes out trimmed, without its vyr- prefix and in capitals: " vyr-ab12c " becomes
    // AB12C. The next two calls reach the same code from Unicode spaces and from a bare code.
    ASSERT_TRUE(block(tracker_resolve(base, " vyr-ab12c ", std::nullopt)).ok());
    ASSERT_TRUE(block(tracker_resolve("\u00a0" + base + "\u00a0", "\u00a0vyr-ab12c\u2003", std::nullopt)).ok());
    ASSERT_TRUE(block(tracker_resolve(base, "AB12C", secret)).ok());
    peer.answer(200, R"({"code":"C0DE1"})");
    ASSERT_TRUE(block(tracker_claim(base, "TOKEN", std::nullopt)).ok());
    ASSERT_TRUE(block(tracker_claim(base, "TOKEN", "s")).ok());

    auto reqs = peer.requests();
    // The calls ran one after another, so the recorded order is the order of the calls. Register
    // and claim carry the secret in the body, the others in the query.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"POST /register HTTP/1.1",
         R"({"nodeId":"id","host":"h","port":1,"punch_port":2,"external_ip":"e","secret":"s","role":"guest","nat":"unknown"})"},
        {"GET /nodes HTTP/1.1", ""},
        {"GET /nodes?secret=s%20%26x HTTP/1.1", ""},
        {"GET /pending?node=me%2F1 HTTP/1.1", ""},
        {"GET /pending?node=me&secret=s%20%26x HTTP/1.1", ""},
        {"POST /punch HTTP/1.1", R"({"from":"a","to":"b"})"},
        {"POST /punch?secret=s%20%26x HTTP/1.1", R"({"from":"a","to":"b"})"},
        {"GET /resolve?code=AB12C HTTP/1.1", ""},
        {"GET /resolve?code=AB12C HTTP/1.1", ""},
        {"GET /resolve?code=AB12C&secret=s%20%26x HTTP/1.1", ""},
        {"POST /claim HTTP/1.1", R"({"token":"TOKEN","secret":null})"},
        {"POST /claim HTTP/1.1", R"({"token":"TOKEN","secret":"s"})"},
    };
    // A fatal check, since the loop below indexes both lists by the same position.
    ASSERT_EQ(reqs.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(request_line(reqs[i]), want[i].first);
        EXPECT_EQ(request_body(reqs[i]), want[i].second) << want[i].first;
        if (!want[i].second.empty()) {
            EXPECT_NE(reqs[i].find("Content-Type: application/json\r\n"), std::string::npos);
        }
    }
}

TEST(TrackerClientWire, ACodeAndTrackerTypedWithUnicodeSpacesOnTheCommandLineAreTrimmed) {
    ScriptedPeer peer;
    peer.answer(200, R"({"token":"not-a-token"})");
    const std::string code = "\u00a0VYR-ab12c\u2003";
    // This runs the built program itself, so the trimming is tested from the command line through
    // to the request on the wire.
    auto r = test::run({test::core_path(), "--code", code, "--tracker-host", "\u00a0" + peer.base() + "/\u3000"}, 30s);
    EXPECT_EQ(r.exit_code, 0);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u) << r.out;
    EXPECT_EQ(request_line(reqs[0]), "GET /resolve?code=AB12C HTTP/1.1");
    // The code is shown as it was typed.
    ASSERT_FALSE(r.out_lines().empty());
    // The scripted "not-a-token" has 11 characters, the number in the line. The code keeps its
    // spaces and letter case here, although the request carried the normalized one.
    EXPECT_EQ(r.out_lines()[0], "[CODE] " + code + " -> токен получен (11 симв.)");
}

TEST(TrackerClientWire, AnswersAreJudgedAsEachOperationRequires) {
    ScriptedPeer peer;
    const std::string base = peer.base();
    struct Case {
        int status;
        std::string body;
        // The call is stored rather than made, because the peer has to be given its status and
        // body first.
        std::function<std::optional<std::string>()> call;  // the error chain, or nothing
        std::optional<std::string> want;
    };
    // The operations return different result types, so a generic lambda reduces each to its error
    // text, or to nothing on success.
    auto err = [](auto result) -> std::optional<std::string> {
        if (result.ok()) return std::nullopt;
        return chain(result.error());
    };
    // The "value " prefix keeps a returned string from being mistaken for an error text.
    auto value = [](Result<std::string> r) -> std::optional<std::string> {
        return r.ok() ? "value " + *r : chain(r.error());
    };
    // Any 2xx is not spelled out, but 204 with an empty body passes for register, while a 301 is
    // reported as an error like 404 or 500. Bad JSON and JSON without the wanted member give
    // different messages.
    const std::vector<Case> cases = {
        {403, "{}", [&] { return err(block(tracker_register(base, {}))); },
         "tracker rejected register: HTTP 403"},
        {204, "", [&] { return err(block(tracker_register(base, {}))); }, std::nullopt},
        {500, "[]", [&] { return err(block(tracker_nodes(base, std::nullopt))); },
         "tracker /nodes: HTTP 500"},
        {200, "[", [&] { return err(block(tracker_nodes(base, std::nullopt))); },
         "node list: bad json: "},  // followed by where the text broke off
        {404, "[]", [&] { return err(block(tracker_pending(base, "n", std::nullopt))); },
         "tracker /pending: HTTP 404"},
        {301, "", [&] { return err(block(tracker_punch(base, std::nullopt, "a", "b"))); },
         "tracker /punch: HTTP 301"},
        // Claim and resolve look only at the body, whatever the status.
        {500, R"({"code":"ABCDE"})", [&] { return value(block(tracker_claim(base, "t", std::nullopt))); },
         "value ABCDE"},
        {200, "<html>", [&] { return value(block(tracker_claim(base, "t", std::nullopt))); },
         "claim: bad json"},
        {200, R"({"code":5})", [&] { return value(block(tracker_claim(base, "t", std::nullopt))); },
         "claim: no code in response"},
        {200, R"(["ABCDE"])", [&] { return value(block(tracker_claim(base, "t", std::nullopt))); },
         "claim: no code in response"},
        {404, R"({"token":"tok"})", [&] { return value(block(tracker_resolve(base, "x", std::nullopt))); },
         "value tok"},
        {200, "", [&] { return value(block(tracker_resolve(base, "x", std::nullopt))); },
         "resolve: bad json"},
        {200, R"({"token":null})", [&] { return value(block(tracker_resolve(base, "x", std::nullopt))); },
         "resolve: no token (код истёк или неверный)"},
    };
    for (const auto& c : cases) {
        peer.answer(c.status, c.body);
        auto got = c.call();
        // An expected text ending in ": " is matched as a prefix, because the parser's own wording
        // follows it. The others must match in full, and an empty want means the call must
        // succeed.
        if (c.want && c.want->ends_with(": ")) {
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(got->starts_with(*c.want)) << *got;
        } else {
            EXPECT_EQ(got, c.want) << c.status << " " << c.body;
        }
    }
}

TEST(TrackerClientWire, TransportErrorsNameTheUrlWithoutTheSecret) {
    std::uint16_t port = test::free_tcp_port();  // nothing listens there
    // The address is given without a scheme, and the error must show the normalized URL that was
    // really tried.
    auto nodes = block(tracker_nodes(fmt::format("127.0.0.1:{}", port), "hunter2"));
    ASSERT_FALSE(nodes.ok());
    std::string text = chain(nodes.error());
    EXPECT_TRUE(text.starts_with(fmt::format("GET http://127.0.0.1:{}/nodes?secret=***: ", port))) << text;
    // The mask alone would not prove it: the secret could still appear later in the chain, in the
    // cause.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);

    auto reg = block(tracker_register(fmt::format("http://127.0.0.1:{}/", port), {}));
    ASSERT_FALSE(reg.ok());
    EXPECT_TRUE(chain(reg.error()).starts_with(fmt::format("POST http://127.0.0.1:{}/register: ", port)));

    // The secret's value is masked but the node stays readable, so the message still tells which
    // request failed.
    auto pending = block(tracker_pending(fmt::format("127.0.0.1:{}", port), "n", "hunter2"));
    ASSERT_FALSE(pending.ok());
    EXPECT_TRUE(chain(pending.error())
                    .starts_with(fmt::format("GET http://127.0.0.1:{}/pending?node=n&secret=***: ", port)));
}

TEST(TrackerClientWire, ASilentTrackerTimesOutWithoutHoldingUpTheRuntime) {
    ScriptedPeer silent;
    silent.silent();
    ScriptedPeer quick;
    quick.answer(200, "[]");

    std::vector<std::string> finished;
    // Result has no default value, so the optional holds its place until the slow request ends.
    std::optional<Result<std::vector<NodeInfo>>> slow_result;
    // These lambdas are coroutines that reach their captures through the closure, so the closures
    // must outlive the run. They do, as locals of the test that stay until block_on has returned.
    auto slow = [&]() -> awaitable<void> {
        // The timeout (10 s in the node) cut to 3 s: still long enough for the fast request.
        slow_result.emplace(co_await tracker_nodes(silent.base(), std::nullopt, std::chrono::seconds(3)));
        finished.push_back("slow");
    };
    auto fast = [&]() -> awaitable<void> {
        // Once the slow request is under way (the silent peer holds its connection).
        for (int i = 0; i < 2500 && silent.held() == 0; ++i) co_await sleep_for(2ms);
        auto r = co_await tracker_nodes(quick.base(), std::nullopt);
        EXPECT_TRUE(r.ok());
        finished.push_back("fast");
    };
    auto both = [&]() -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // The operator runs both tasks side by side and resumes when both are done; awaiting them
        // in turn would always finish the slow one first.
        co_await (slow() && fast());
    };
    // One worker thread: a request that blocked it would hold back the other task.
    Runtime rt(1);
    rt.block_on(both());
    // The list needs no lock, as both tasks run on the single worker. A request that kept that
    // thread for its 3 s would put "slow" first.
    EXPECT_EQ(finished, (std::vector<std::string>{"fast", "slow"}));
    ASSERT_TRUE(slow_result && !slow_result->ok());
    std::string text = chain(slow_result->error());
    EXPECT_TRUE(text.starts_with("GET " + silent.base() + "/nodes: ")) << text;
    // The wording shows that the timeout ended the request, not a refused or closed connection.
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

// --- against the real tracker ---

class TrackerClientLoopback : public ::testing::Test {
protected:
    // Each of &, =, space, # and % has a meaning in a URL, so this secret matches only if it is
    // encoded on one side and decoded on the other.
    static constexpr std::string_view SECRET = "p&q=r #%s";

    void SetUp() override {
        runtime_.start();
        // Port 0 lets the system choose a free port, which the tests can learn only from the
        // tracker's log line.
        spawn(runtime_.executor(), tracker_serve(0, std::make_shared<Tracker>(std::string(SECRET))));
        ASSERT_TRUE(lines_.wait_for("[TRACKER] listening on", 5s));
        for (const auto& l : lines_.lines()) {
            if (l.starts_with("[TRACKER] listening on 0.0.0.0:")) {
                port_ = static_cast<std::uint16_t>(std::stoi(l.substr(31)));
            }
        }
        // Still 0 means no line had the expected form, and the tests would have no address to
        // call.
        ASSERT_NE(port_, 0);
        // The spaces and slashes are deliberate: every test that uses this base also goes through
        // normalization.
        base_ = fmt::format("  127.0.0.1:{}///  ", port_);
    }

    // Declared before the runtime, so the capture is in place before the tracker logs anything and
    // goes away after the runtime has been destroyed.
    test::LineCapture lines_;
    Runtime runtime_{2};
    std::uint16_t port_ = 0;
    std::string base_;
};

const std::string HOST_ID = "aaaaaaaa-1111-2222-3333-444444444444";
const std::string GUEST_ID = "bbbbbbbb-1111-2222-3333-444444444444";

TEST_F(TrackerClientLoopback, RegisterListPunchAndCollectWithASecretFullOfSpecialCharacters) {
    const std::string secret(SECRET);
    ASSERT_TRUE(block(tracker_register(base_, {HOST_ID, "10.0.0.1", 9443, 40000, "1.2.3.4", secret, "host"})).ok());
    ASSERT_TRUE(block(tracker_register(base_, {GUEST_ID, "10.0.0.2", 9444, 50000, "5.6.7.8", secret, "guest"})).ok());

    auto nodes = block(tracker_nodes(base_, secret));
    ASSERT_TRUE(nodes.ok()) << chain(nodes.error());
    ASSERT_EQ(nodes->size(), 2u);
    for (const auto& n : *nodes) {
        // Entries are found by id, because the order of the list is not part of what is tested.
        // The last field is nat, which this tracker's list leaves empty.
        if (n.nodeId == HOST_ID) {
            EXPECT_EQ(n, (NodeInfo{"10.0.0.1", 9443, HOST_ID, 40000, "1.2.3.4", "host", std::nullopt}));
        }
    }

    ASSERT_TRUE(block(tracker_punch(base_, secret, GUEST_ID, HOST_ID)).ok());
    auto pending = block(tracker_pending(base_, HOST_ID, secret));
    ASSERT_TRUE(pending.ok()) << chain(pending.error());
    EXPECT_EQ(*pending, (std::vector<PendingPunch>{{GUEST_ID, "5.6.7.8", 50000}}));
    // Collecting takes the entries away, so the same punch is not handed out twice.
    auto again = block(tracker_pending(base_, HOST_ID, secret));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
}

TEST_F(TrackerClientLoopback, AWrongOrMissingSecretIsRefused) {
    // It differs from the real secret only in the case of the last letter, so the comparison must
    // be exact.
    const std::optional<std::string> wrong = "p&q=r #%S";
    struct Case {
        std::string what;
        std::function<std::optional<Error>()> call;
        std::string want;
    };
    auto err = [](auto r) -> std::optional<Error> {
        if (r.ok()) return std::nullopt;
        return r.error();
    };
    // Register sends its secret in the body and the rest in the query, so both ways are covered.
    // The list is also asked for with no secret at all.
    const std::vector<Case> cases = {
        {"register", [&] { return err(block(tracker_register(base_, {HOST_ID, "h", 1, 2, "", wrong, "host"}))); },
         "tracker rejected register: HTTP 403"},
        {"nodes", [&] { return err(block(tracker_nodes(base_, std::nullopt))); }, "tracker /nodes: HTTP 403"},
        {"nodes", [&] { return err(block(tracker_nodes(base_, wrong))); }, "tracker /nodes: HTTP 403"},
        {"pending", [&] { return err(block(tracker_pending(base_, HOST_ID, wrong))); },
         "tracker /pending: HTTP 403"},
        {"punch", [&] { return err(block(tracker_punch(base_, wrong, GUEST_ID, HOST_ID))); },
         "tracker /punch: HTTP 403"},
    };
    for (const auto& c : cases) {
        auto e = c.call();
        ASSERT_TRUE(e.has_value()) << c.what;
        EXPECT_EQ(chain(*e), c.want) << c.what;
    }
    // A refused registration leaves a log line with the caller's address; the port after it
    // varies, so it is not compared.
    EXPECT_TRUE(lines_.has_line_containing("[TRACKER] reject register from 127.0.0.1:"));
}

TEST_F(TrackerClientLoopback, ShortCodeEndpointsAreNotServedHere) {
    auto resolved = block(tracker_resolve(base_, "vyr-ab12c", std::nullopt));
    ASSERT_FALSE(resolved.ok());
    // The message is "no token" and not "bad json", so this tracker answers a path it does not
    // serve with JSON that lacks the member.
    EXPECT_EQ(chain(resolved.error()), "resolve: no token (код истёк или неверный)");
    auto claimed = block(tracker_claim(base_, "token", std::nullopt));
    ASSERT_FALSE(claimed.ok());
    EXPECT_EQ(chain(claimed.error()), "claim: no code in response");
}

// --- HTTPS through stunnel with a self-signed certificate ---

class TempDir {
public:
    TempDir() {
        std::random_device random;
        // Two 32-bit random numbers give 16 hex digits, so test runs at the same time get
        // different directories.
        path_ = std::filesystem::temp_directory_path() / fmt::format("vyr-tls-{:08x}{:08x}", random(), random());
        std::filesystem::create_directory(path_);
    }
    // Removes the directory with the key, certificate and configuration written into it, also when
    // an assertion leaves the test early.
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The probe connection is a temporary, gone when the call returns, so nothing stays open on the
// port.
bool accepts_connections(std::uint16_t port) { return test::RawTcp(port).connected(); }

TEST_F(TrackerClientLoopback, HttpsWithASelfSignedCertificateNeedsInsecureTls) {
    TempDir dir;
    auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    // The certificate signs itself, so no authority vouches for it. With -nodes the key is stored
    // without a passphrase, which stunnel would otherwise have to ask for.
    auto made = test::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                           "-days", "1", "-subj", "/CN=localhost"});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    std::uint16_t tls_port = test::free_tcp_port();
    auto conf = (dir / "stunnel.conf").string();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before stunnel starts. Stunnel ends the TLS on its own port and passes the plain bytes to
    // the tracker; foreground keeps it the process that was started.
    std::ofstream(conf) << fmt::format(
        "foreground = yes\npid =\ndebug = 4\n[tracker]\naccept = 127.0.0.1:{}\n"
        "connect = 127.0.0.1:{}\ncert = {}\nkey = {}\n",
        tls_port, port_, cert, key);
    // Declared after the directory, so it is destroyed before the files it was started with are
    // removed.
    test::Child stunnel({"/usr/bin/stunnel4", conf});
    // Stunnel needs a moment to listen: up to 100 tries 50 ms apart, about 5 s. The assertion
    // below then shows its output if it never did.
    for (int i = 0; i < 100 && !accepts_connections(tls_port); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(accepts_connections(tls_port)) << stunnel.text();

    const std::string base = fmt::format("https://127.0.0.1:{}", tls_port);
    const std::string secret(SECRET);

    // The switch belongs to no object and applies to the calls that follow, so the test sets it
    // explicitly rather than rely on its state.
    set_tracker_insecure_tls(false);
    auto refused = block(tracker_nodes(base, secret));
    ASSERT_FALSE(refused.ok());
    std::string text = chain(refused.error());
    EXPECT_TRUE(text.starts_with("GET " + base + "/nodes?secret=***: ")) << text;
    // The word shows that the certificate check refused the connection, not a closed port.
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;

    set_tracker_insecure_tls(true);
    auto reg = block(tracker_register(base, {HOST_ID, "10.0.0.1", 9443, 40000, "1.2.3.4", secret, "host"}));
    auto accepted = block(tracker_nodes(base, secret));
    // Switched back before the assertions, since a failing one returns at once and would leave the
    // check off for later tests.
    set_tracker_insecure_tls(false);
    ASSERT_TRUE(reg.ok()) << chain(reg.error());
    ASSERT_TRUE(accepted.ok()) << chain(accepted.error());
    // The fixture starts a new tracker for each test and the refused call registered nothing, so
    // exactly this one node is listed.
    ASSERT_EQ(accepted->size(), 1u);
    EXPECT_EQ((*accepted)[0].nodeId, HOST_ID);
}

}  // namespace
}  // namespace vyr
