// Helpers for tests: capture the program's lines, run the node as a child process, find free
// loopback ports.
#pragma once

#include "base/output.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyr::test {

// Path of the vyr_core binary under test, of the checkout, and of the TCP exit program. (Kept out
// of the headers: the test sources then compile alike in every checkout, and ccache can share
// them.)
const char* core_path();
const char* source_dir();
const char* test_exit_path();
#ifdef _WIN32
// The program that presses Ctrl-C in a child's console (Child::interrupt).
const char* ctrl_c_path();
#endif

// Waits until `done()` holds, checking every few milliseconds; false when `limit` passes first.
// The limit only bounds a failing test: a passing one goes on as soon as the state is reached.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Diverts the program's output lines (output.h) into memory while it lives.
class LineCapture {
public:
    LineCapture();
    ~LineCapture();
    std::vector<std::string> lines() const;        // stdout and stderr lines, in order
    std::vector<std::string> out_lines() const;    // stdout only
    std::vector<std::string> err_lines() const;    // stderr only
    bool has_line(const std::string& exact) const;
    bool has_line_containing(const std::string& part) const;
    // Waits until a line containing `part` shows up; false on timeout.
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout) const;

private:
    struct Line { Stream stream; std::string text; };
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Line> lines_;
};

struct RunResult {
    int exit_code = -1;  // -1 when killed by a signal or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;
};

// Runs a program to its end (killed after `timeout`), with stdin closed.
RunResult run(const std::vector<std::string>& argv,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A background child process whose stdout and stderr lines are collected as they arrive.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();  // kills the process if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    // Waits for a line (stdout or stderr) containing `part`; returns it, or nothing on timeout.
    std::optional<std::string> wait_for(const std::string& part, std::chrono::milliseconds timeout);
    std::vector<std::string> lines() const;
    std::string text() const;  // all lines joined with "\n", for failure messages
    // Sends SIGINT (Ctrl-C) and waits for the exit status; -1 on timeout (then killed). On
    // Windows Ctrl-C is pressed in the child's own console.
    int interrupt(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends the signal (SIGTERM, ...) and waits for the exit status; -1 on timeout (then killed).
    // Windows has no signals to send but Ctrl-C: any other kills the process at once (-1).
    int stop(int signal_number, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Kills the process and waits for it.
    void kill();
    // Waits for the process to end by itself; nullopt on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    void reader(int fd);
    int pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<std::thread> readers_;
};

// A port that was free on 127.0.0.1 a moment ago (bound and released).
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

}  // namespace vyr::test
