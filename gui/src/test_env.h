// Test helpers of the panel: a private temporary directory that holds the settings and the
// logs, small stand-in programs, and polling an App until something shows up.
#pragma once

#include "app.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace vyr::gui::test {

inline const char* core_path() { return VYR_CORE_PATH; }

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A fresh directory; XDG_CONFIG_HOME points into it, so the settings live in <dir>/config/VYR.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyr-gui-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        std::filesystem::create_directories(dir / "config");
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path settings_file() const { return dir / "config" / "VYR" / "config.json"; }
    std::filesystem::path logs() const { return dir / "logs"; }

    void write_settings(const std::string& text) {
        std::filesystem::create_directories(settings_file().parent_path());
        write_text(settings_file(), text);
    }

    // An executable shell script standing in for the node.
    std::filesystem::path script(const std::string& name, const std::string& body) {
        auto p = dir / name;
        write_text(p, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }

    AppOptions options(std::optional<std::filesystem::path> core = std::nullopt) const {
        AppOptions o;
        o.core_path = core ? *core : std::filesystem::path(core_path());
        o.logs_dir = logs();
        o.tracker_url = "http://127.0.0.1:9";  // discard port: nothing leaves the machine
        return o;
    }

    std::filesystem::path dir;
};

// Polls the app (as the window does every frame) until `done` holds; false on timeout.
inline bool poll_until(App& app, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        app.poll_core();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline bool has_line(const App& app, const std::string& text) {
    for (const auto& l : app.log_lines)
        if (l.text == text) return true;
    return false;
}

inline std::vector<std::string> texts(const App& app) {
    std::vector<std::string> out;
    for (const auto& l : app.log_lines) out.push_back(l.text);
    return out;
}

}  // namespace vyr::gui::test
