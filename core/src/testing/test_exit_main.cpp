// vyr_test_exit PORT NODE_ID [SECRET]: a TCP exit on 127.0.0.1 for tests, until killed.
#include "base/output.h"
#include "base/runtime.h"
#include "testing/test_exit.h"

#include <charconv>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        vyr::say_err("usage: vyr_test_exit PORT NODE_ID [SECRET]");
        return 2;
    }
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port);
    if (ec != std::errc{} || *end != '\0') {
        vyr::say_err("vyr_test_exit: bad port {}", argv[1]);
        return 2;
    }
    vyr::TestExitOptions options{argv[2], argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt};

    vyr::Runtime runtime(2);
    auto exit = vyr::TestExit::start(runtime.executor(),
                                     {asio::ip::make_address("127.0.0.1"), port}, std::move(options));
    if (!exit) {
        vyr::say_err("vyr_test_exit: {:#}", exit.error());
        return 1;
    }
    vyr::say("vyr_test_exit listening on 127.0.0.1:{} (node {})", (*exit)->endpoint().port(), argv[2]);
    runtime.block_on(vyr::wait_for_ctrl_c());
    (*exit)->stop();
    return 0;
}
