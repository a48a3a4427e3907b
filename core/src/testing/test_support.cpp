#include "testing/test_support.h"

#include "base/platform_env.h"
#include "base/runtime.h"

#ifndef _WIN32  // the processes and sockets of Windows are in test_support_win.cpp
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vyr::test {

const char* core_path() { return VYR_CORE_PATH; }
const char* source_dir() { return VYR_SOURCE_DIR; }
const char* test_exit_path() { return VYR_TEST_EXIT_PATH; }
#ifdef _WIN32
const char* ctrl_c_path() { return VYR_TEST_CTRL_C_PATH; }
#endif

namespace {

// In the test programs, and in every node process they start (the environment is inherited), a
// background task that ends with an exception aborts the process instead of only logging a line.
[[maybe_unused]] const bool strict_tasks_on = platform::set_env_default(STRICT_TASKS_ENV, "1");

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

#ifndef _WIN32
// Forks and execs argv with stdin from /dev/null and stdout/stderr into the given pipe ends.
int spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        setpgid(0, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

std::uint16_t free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}
#endif

}  // namespace

// --- what a child printed: the same on every system ---

std::optional<std::string> Child::wait_for(const std::string& part, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
        for (auto& l : lines_)
            if (l.find(part) != std::string::npos) {
                found = l;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<std::string> Child::lines() const {
    std::lock_guard lock(m_);
    return lines_;
}

std::string Child::text() const {
    std::string s;
    for (auto& l : lines()) s += l + "\n";
    return s;
}

LineCapture::LineCapture() {
    set_line_sink([this](Stream s, std::string_view text) {
        {
            std::lock_guard lock(m_);
            lines_.push_back({s, std::string(text)});
        }
        cv_.notify_all();
    });
}

LineCapture::~LineCapture() { set_line_sink(nullptr); }

std::vector<std::string> LineCapture::lines() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (auto& l : lines_) out.push_back(l.text);
    return out;
}

std::vector<std::string> LineCapture::out_lines() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (auto& l : lines_)
        if (l.stream == Stream::out) out.push_back(l.text);
    return out;
}

std::vector<std::string> LineCapture::err_lines() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (auto& l : lines_)
        if (l.stream == Stream::err) out.push_back(l.text);
    return out;
}

bool LineCapture::has_line(const std::string& exact) const {
    for (auto& l : lines())
        if (l == exact) return true;
    return false;
}

bool LineCapture::has_line_containing(const std::string& part) const {
    for (auto& l : lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

bool LineCapture::wait_for(const std::string& part, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] {
        for (auto& l : lines_)
            if (l.text.find(part) != std::string::npos) return true;
        return false;
    });
}

std::vector<std::string> RunResult::out_lines() const { return split_lines(out); }
std::vector<std::string> RunResult::err_lines() const { return split_lines(err); }

#ifndef _WIN32
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    int pid = spawn(argv, out_pipe[1], err_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = r.timed_out ? -1 : decode_status(status);
    return r;
}

Child::Child(const std::vector<std::string>& argv) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn(argv, out_pipe[1], err_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    readers_.emplace_back([this, fd = out_pipe[0]] { reader(fd); });
    readers_.emplace_back([this, fd = err_pipe[0]] { reader(fd); });
}

Child::~Child() {
    kill();
    for (auto& t : readers_)
        if (t.joinable()) t.join();
}

void Child::reader(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = pending.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(m_);
                lines_.push_back(pending.substr(0, pos));
            }
            pending.erase(0, pos + 1);
            cv_.notify_all();
        }
    }
    if (!pending.empty()) {
        std::lock_guard lock(m_);
        lines_.push_back(pending);
    }
    cv_.notify_all();
    close(fd);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        int r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(status);
            return status_;
        }
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int Child::interrupt(std::chrono::milliseconds timeout) { return stop(SIGINT, timeout); }

int Child::stop(int signal_number, std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    ::kill(pid_, signal_number);
    if (auto s = wait(timeout)) return *s;
    kill();
    return -1;
}

void Child::kill() {
    if (status_ || pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = -1;
}

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }
#endif

}  // namespace vyr::test
