/*
 * Starts X servers and helper processes for tests that run the real program. The width-and-height
 * constructor runs one Xvfb screen. The monitors constructor first builds an outer Xvfb as wide as
 * all monitors together and as tall as the tallest, then runs a nested Xephyr with Xinerama on it.
 * start hands the server a pipe through -displayfd and takes the display from the line the server
 * writes there. window_manager starts openbox through spawn and polls the root window until
 * openbox holds the screen. wait_exit reaps a process and kills it if it runs past its limit.
 */
#include "tests/tovan/xvfb_server.h"

#include "tests/support/shell.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tovan_test {

xvfb_server::xvfb_server(int width, int height) {
    start({"Xvfb", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
           "tcp", "-noreset"},
          "");
}

xvfb_server::xvfb_server(std::vector<std::pair<int, int>> const& monitors) {
    // Monitors (1920, 1080) and (1280, 1024) give an outer screen of 3200x1080 and the Xephyr
    // arguments -screen 1920x1080 -screen 1280x1024.
    int width = 0, height = 0;
    std::vector<std::string> argv{"Xephyr",    "+xinerama", "-extension", "RANDR",
                                  "-nolisten", "tcp",       "-noreset"};
    for (auto const& [w, h] : monitors) {
        width += w;
        height = std::max(height, h);
        argv.insert(argv.end(), {"-screen", std::to_string(w) + "x" + std::to_string(h)});
    }
    // The outer server is a member. It is stopped if start throws below, and only after the
    // destructor body has stopped Xephyr.
    m_outer = std::make_unique<xvfb_server>(width, height);
    start(argv, m_outer->display());
}

void xvfb_server::start(std::vector<std::string> const& argv, std::string const& display) {
    test_support::need_program(argv.front(), argv.front() == "Xephyr" ? "xserver-xephyr" : "xvfb");
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // pipe() sets no close-on-exec flag, so the write end survives exec, and this number is the
    // descriptor the server writes to.
    std::string const fd = std::to_string(fds[1]);
    std::vector<std::string> full{argv.front(), "-displayfd", fd};
    full.insert(full.end(), argv.begin() + 1, argv.end());
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(fds[0]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    // The parent has already closed its copy of the write end. If the server dies, read therefore
    // sees end of file at once instead of waiting out the 30 seconds.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        // Reading one byte at a time takes nothing past the newline. A timeout, a poll failure and
        // end of file all end the loop.
        if (::read(fds[0], &c, 1) != 1) break;
        number += c;
    }
    ::close(fds[0]);
    // A throwing constructor runs no destructor, so the half-started server must be stopped and
    // reaped here.
    if (number.find('\n') == std::string::npos) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        throw std::runtime_error(argv.front() + " did not start");
    }
    number.pop_back();
    m_display = ":" + number;
}

// m_pid is -1 until start has forked. After SIGTERM the server gets 10 seconds, then wait_exit
// kills it with SIGKILL.
xvfb_server::~xvfb_server() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        if (wait_exit(m_pid, std::chrono::seconds(10)) == -1) ::waitpid(m_pid, nullptr, 0);
    }
}

// spawn runs the path that need_program returns, with standard output and error sent to /dev/null.
// It returns -1 when fork fails.
window_manager::window_manager(std::string const& display)
    : m_pid(spawn(display, "/", test_support::need_program("/usr/bin/openbox", "openbox"), {"--sm-disable"},
                  "/dev/null")) {
    test_support::need_program("xprop", "x11-utils");
    if (m_pid < 0) throw std::runtime_error("fork");
    // A window manager that has taken the screen names its check window on the root.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shell(display, "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") ==
           std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            wait_exit(m_pid, std::chrono::seconds(0)); // kills it unless it has ended
            // The constructor throws, so no destructor runs; this wait is the only cleanup openbox
            // gets.
            throw std::runtime_error("openbox did not take the screen");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

window_manager::~window_manager() {
    ::kill(m_pid, SIGTERM);
    wait_exit(m_pid, std::chrono::seconds(10));
}

// The DISPLAY assignment is prefixed to the command for /bin/sh, so it applies to that command
// only. The exit status is discarded, and a failed popen gives an empty string.
std::string shell(std::string const& display, std::string const& command) {
    std::string full = "DISPLAY=" + display + " " + command;
    std::FILE* p = ::popen(full.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

pid_t spawn(std::string const& display, std::string const& dir, std::string const& program,
            std::vector<std::string> const& args, std::string const& stderr_path) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_argv(display, dir, program, argv, stderr_path);
}

pid_t spawn_argv(std::string const& display, std::string const& dir, std::string const& program,
                 std::vector<std::string> const& args, std::string const& stderr_path) {
    std::vector<char*> argv;
    for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 126 tells a failed chdir apart from a failed execv (127) in the status that
        // wait_exit returns.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::setenv("DISPLAY", display.c_str(), 1);
        // The platform and its GL integration are the program's own choice.
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("QT_XCB_GL_INTEGRATION");
        int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) {
            ::dup2(err, 2);
            ::dup2(err, 1);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

void fill_run_dir(std::string const& from, std::string const& dir, std::string const& name, bool conf) {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(dir) / "home");
    for (std::string part : {"conf", "conf_static", "translations", "dialogs.ini", "dh.pem", "server.pem"})
        if (conf || part != "conf")
            fs::copy(fs::path(from) / part, fs::path(dir) / part, fs::copy_options::recursive);
    // The hard link reports failure through linked instead of throwing, which lets copy_file take
    // over. An empty name leaves linked clear, so nothing is copied.
    std::error_code linked;
    if (!name.empty()) fs::create_hard_link(fs::path(from) / name, fs::path(dir) / name, linked);
    if (linked) fs::copy_file(fs::path(from) / name, fs::path(dir) / name);
}

// Polls every 5 ms without blocking, and a limit of 0 still checks once before killing. -1 also
// comes back when waitpid fails, as it does for a pid that has already been reaped.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace tovan_test
