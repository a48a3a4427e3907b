// Real clients that reuse their proxy connection across sites: curl with two URLs on one
// connection (through the guest and through the standalone proxy), and headless Chromium loading
// a page from one site that embeds a script, a frame and an image from another, through a guest
// that punched a real host (UDP flows). Two nginx sites with keep-alive stand for the web.
#include "testing/guest_fixture.h"
#include "proxy/socks5.h"
#include "testing/test_exit.h"

#include <filesystem>
#include <fstream>

namespace vyr {
namespace {

using namespace guest_test;
namespace fs = std::filesystem;

const std::string EXIT_NODE = "eeeeeeee-1111-2222-3333-444444444444";
constexpr const char* CHROMIUM = "/usr/bin/chromium";

void write(const fs::path& p, const std::string& body) { std::ofstream(p, std::ios::binary) << body; }

bool accepts(const std::string& ip, std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::make_address(ip), port}, ec);
    return !ec;
}

// Site A on 127.0.0.1 and site B on 127.0.0.2, one nginx with keep-alive. Both sites hold every
// file name, each with its own content, so a request that reaches the wrong site shows.
struct Sites {
    fs::path dir;
    std::uint16_t a_port = test::free_tcp_port();
    std::uint16_t b_port = test::free_tcp_port();
    std::unique_ptr<test::Child> nginx;

    Sites() {
        char tmpl[] = "/tmp/vyr-sites-XXXXXX";
        dir = mkdtemp(tmpl);
        for (const char* site : {"a", "b"}) {
            const fs::path root = dir / site;
            fs::create_directories(root);
            const std::string name = site == std::string("a") ? "A" : "B";
            write(root / "index.txt", "site " + name + " index\n");
            write(root / "script.js", "document.getElementById('script').textContent = 'script from site " + name + "';\n");
            write(root / "frame.html", "<!doctype html><script>parent.postMessage('frame from site " + name +
                                           "', '*');</script>");
            // Site B's image is 7 pixels wide, site A's 3.
            const int width = name == "B" ? 7 : 3;
            write(root / "image.svg", fmt::format("<svg xmlns='http://www.w3.org/2000/svg' width='{}' height='2'>"
                                                  "<rect width='{}' height='2'/></svg>", width, width));
        }
        const std::string b = fmt::format("http://127.0.0.2:{}", b_port);
        write(dir / "a" / "page.html",
              "<!doctype html><html><body><div id='page'>page from site A</div>\n"
              "<div id='script'>no script</div><div id='frame'>no frame</div><div id='image'>no image</div>\n"
              "<script>window.addEventListener('message', e => { document.getElementById('frame').textContent = e.data; });</script>\n"
              "<script src='" + b + "/script.js'></script>\n"
              "<iframe src='" + b + "/frame.html'></iframe>\n"
              "<img src='" + b + "/image.svg' onload=\"document.getElementById('image').textContent = 'image width ' + this.naturalWidth\">\n"
              "</body></html>\n");
        for (const char* t : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(dir / "tmp" / t);
        write(dir / "nginx.conf",
              fmt::format("daemon off; master_process off; pid {0}/nginx.pid; error_log {0}/error.log;\n"
                          "events {{ worker_connections 256; }}\n"
                          "http {{ access_log {0}/access.log; keepalive_timeout 60;\n"
                          "  types {{ text/html html; application/javascript js; image/svg+xml svg; text/plain txt; }}\n"
                          "  client_body_temp_path {0}/tmp/body; proxy_temp_path {0}/tmp/proxy;\n"
                          "  fastcgi_temp_path {0}/tmp/fastcgi; uwsgi_temp_path {0}/tmp/uwsgi; scgi_temp_path {0}/tmp/scgi;\n"
                          "  server {{ listen 127.0.0.1:{1}; root {0}/a; }}\n"
                          "  server {{ listen 127.0.0.2:{2}; root {0}/b; }}\n"
                          "}}\n",
                          dir.string(), a_port, b_port));
        nginx = std::make_unique<test::Child>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
        for (int i = 0; i < 100 && !(accepts("127.0.0.1", a_port) && accepts("127.0.0.2", b_port)); ++i)
            std::this_thread::sleep_for(50ms);
        if (!accepts("127.0.0.2", b_port)) throw std::runtime_error("nginx did not start:\n" + nginx->text());
    }
    ~Sites() {
        nginx.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string a(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", a_port, path); }
    std::string b(const std::string& path) const { return fmt::format("http://127.0.0.2:{}{}", b_port, path); }
};

// The two-sites checks against one proxy port: curl's reuse of one proxy connection for two
// hosts, then (with `browser`) Chromium with both proxy kinds. A Chromium run costs seconds of
// start-up, so the browser runs once per proxy kind, through the guest.
void check_sites_through(std::uint16_t proxy_port, const Sites& sites, const std::string& label, bool browser) {
    SCOPED_TRACE(label);
    const std::string http_proxy = fmt::format("http://127.0.0.1:{}", proxy_port);
    {
        // curl keeps its proxy connection for the second URL when the first answer lets it.
        auto r = test::run({"/usr/bin/curl", "-sS", "--max-time", "20", "-x", http_proxy, sites.a("/index.txt"),
                            sites.b("/index.txt"), sites.a("/index.txt")},
                           30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "site A index\nsite B index\nsite A index\n");
    }

    if (!browser) return;
    for (const std::string scheme : {"socks5", "http"}) {
        SCOPED_TRACE(scheme);
        char tmpl[] = "/tmp/vyr-chromium-XXXXXX";
        const fs::path profile = mkdtemp(tmpl);
        auto r = test::run({CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--disable-default-apps", "--disable-extensions", "--no-pings", "--disable-domain-reliability",
                            "--user-data-dir=" + profile.string(),
                            fmt::format("--proxy-server={}://127.0.0.1:{}", scheme, proxy_port),
                            // Loopback goes through the proxy too (Chromium bypasses it by default).
                            "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=5000", "--dump-dom",
                            sites.a("/page.html")},
                           90s);
        std::error_code ec;
        fs::remove_all(profile, ec);
        EXPECT_NE(r.out.find("page from site A"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("<div id=\"script\">script from site B</div>"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("<div id=\"frame\">frame from site B</div>"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("<div id=\"image\">image width 7</div>"), std::string::npos) << r.out;
    }
}

TEST(BrowserThroughProxy, EveryResourceComesFromItsOwnSiteThroughAGuestThatPunchedAHost) {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    Sites sites;
    HostProcess host;
    const auto proxy_port = test::free_tcp_port();
    test::Child guest(core({"--token", host.token, "--punch-timeout", "5", "--socks-serve", std::to_string(proxy_port)}));
    ASSERT_TRUE(guest.wait_for(fmt::format("[PROXY] local only: 127.0.0.1:{}", proxy_port), 15s)) << guest.text();
    check_sites_through(proxy_port, sites, "guest over UDP flows", true);
    EXPECT_TRUE(guest.wait_for(fmt::format("[SOCKS5] UDP tunnel 127.0.0.2:{} flow=", sites.b_port), 1s)) << guest.text();
    // The sites' requests all went as UDP flows (the browser's own calls home may fall back).
    EXPECT_EQ(guest.text().find("UDP open failed: udp-syn timeout for 127.0.0."), std::string::npos) << guest.text();
}

TEST(CurlThroughProxy, TwoSitesOnOneProxyConnectionEachAnswerForThemselvesOverTcpSessions) {
    Sites sites;
    Runtime rt(2);
    rt.start();
    auto exit = TestExit::start(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, {EXIT_NODE, std::nullopt});
    ASSERT_TRUE(exit.ok()) << exit.error().chain();
    const auto proxy_port = test::free_tcp_port();
    test::Child proxy(core({"--socks-exit", address_text((*exit)->endpoint()), "--socks-port", std::to_string(proxy_port)}));
    ASSERT_TRUE(proxy.wait_for(fmt::format("[PROXY] local only: 127.0.0.1:{}", proxy_port), 10s)) << proxy.text();
    check_sites_through(proxy_port, sites, "standalone over a TCP session", false);
    EXPECT_EQ(proxy.text().find("[MUX] session to"), std::string::npos) << proxy.text();
    (*exit)->stop();
    rt.stop();
}

}  // namespace
}  // namespace vyr
