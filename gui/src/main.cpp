// vyr_gui: the control panel's window. Opens "VYR Client", builds App, creates the tray and runs
// the frame loop until the window closes.

#include "app.h"
#include "fonts.h"
#include "tray.h"
#include "ui.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* WINDOW_TITLE = "VYR Client";
constexpr int WINDOW_WIDTH = 960;
constexpr int WINDOW_HEIGHT = 600;
constexpr int WINDOW_MIN_WIDTH = 820;
constexpr int WINDOW_MIN_HEIGHT = 520;
constexpr const char* GLSL_VERSION = "#version 150";
// The window's clear colour, (9, 9, 9) at 70.6 % opacity; the background gradient covers it.
constexpr float CLEAR_RGBA[4] = {9 / 255.0f, 9 / 255.0f, 9 / 255.0f, 0.706f};

// Frame pacing. Some drivers (a software renderer on a virtual display) do not wait for a
// vertical blank on swap, so frames are spaced by the loop itself.
constexpr auto FRAME_INTERVAL = 16ms;
// Without input the window still redraws at least every 500 ms, so new log lines, a finished
// node list and an exited node show up.
constexpr auto IDLE_FRAME_INTERVAL = 500ms;
// While a text field has the keyboard the caret blinks.
constexpr auto TYPING_FRAME_INTERVAL = 100ms;
// After input the loop keeps drawing at full rate for a moment (hover, animations).
constexpr auto ACTIVE_AFTER_INPUT = 300ms;

std::string g_glfw_error = "unknown error";
std::atomic<bool> g_close_signal{false};
Clock::time_point g_last_input{};

void on_glfw_error(int code, const char* description) {
    g_glfw_error = std::string(description ? description : "") + " (GLFW error " + std::to_string(code) + ")";
}

// A termination request from the session or a terminal closes the window the ordinary way:
// the settings are saved and a running node is ended.
extern "C" void on_close_signal(int) { g_close_signal = true; }

// Any input keeps the loop drawing at full rate for a moment. Installed before the toolkit's
// backend, which chains to them.
void note_input() { g_last_input = Clock::now(); }
void on_cursor(GLFWwindow*, double, double) { note_input(); }
void on_button(GLFWwindow*, int, int, int) { note_input(); }
void on_scroll(GLFWwindow*, double, double) { note_input(); }
void on_key(GLFWwindow*, int, int, int, int) { note_input(); }
void on_char(GLFWwindow*, unsigned int) { note_input(); }
void on_size(GLFWwindow*, int, int) { note_input(); }
void on_focus(GLFWwindow*, int) { note_input(); }

// Waits for input, or until the next frame is due, counted from the start of the last one.
void wait_for_events(Clock::time_point frame_start) {
    const auto now = Clock::now();
    if (now - g_last_input < ACTIVE_AFTER_INPUT) {
        glfwPollEvents();
        return;
    }
    const auto interval = ImGui::GetIO().WantTextInput ? TYPING_FRAME_INTERVAL : IDLE_FRAME_INTERVAL;
    const std::chrono::duration<double> left = frame_start + interval - now;
    if (left.count() > 0) glfwWaitEventsTimeout(left.count());
    else glfwPollEvents();
}

int fail(const std::string& what) {
    std::fprintf(stderr, "Error: %s\n", what.c_str());
    return EXIT_FAILURE;
}

}  // namespace

int main() {
    using namespace vyr::gui;

    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return fail(g_glfw_error);

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr);
    if (!window) {
        const std::string error = g_glfw_error;
        glfwTerminate();
        return fail(error);
    }
    glfwSetWindowSizeLimits(window, WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    glfwSetCursorPosCallback(window, on_cursor);
    glfwSetMouseButtonCallback(window, on_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetWindowSizeCallback(window, on_size);
    glfwSetWindowFocusCallback(window, on_focus);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the window keeps no layout file
    io.LogFilename = nullptr;

    Fonts fonts;
    fonts.load(system_font_files());
    apply_theme();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init(GLSL_VERSION);

    std::signal(SIGTERM, on_close_signal);
    std::signal(SIGINT, on_close_signal);

    {
        // The window's state (and its textures) ends before the OpenGL context does.
        Ui ui;
        ui.window = window;
        ui.fonts = fonts;
        // Startup steps 1-6 (core, settings, log file, last host), then the tray, then a save.
        App app;
        TrayResult tray = create_tray();
        if (tray.tray) {
            ui.tray = tray.tray.get();
            app.on_running_changed = [&ui](bool running) {
                if (ui.tray) ui.tray->set_running(running);
            };
        } else {
            app.push_line("[ui] tray unavailable: " + tray.error, Level::Warn);
        }
        save_config(app.config);

        while (true) {
            const Clock::time_point frame_start = Clock::now();
            if (g_close_signal) glfwSetWindowShouldClose(window, GLFW_TRUE);
            if (glfwWindowShouldClose(window)) break;

            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            update(app, ui);
            ImGui::Render();

            int width = 0;
            int height = 0;
            glfwGetFramebufferSize(window, &width, &height);
            glViewport(0, 0, width, height);
            glClearColor(CLEAR_RGBA[0], CLEAR_RGBA[1], CLEAR_RGBA[2], CLEAR_RGBA[3]);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);

            std::this_thread::sleep_until(frame_start + FRAME_INTERVAL);
            wait_for_events(frame_start);
        }

        app.on_running_changed = nullptr;
        ui.tray = nullptr;
        app.on_exit();
    }

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return EXIT_SUCCESS;
}
