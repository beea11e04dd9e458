// The windows on the screens people have, under openbox: small and scaled
// screens, where the window takes its named place frame and all and the
// touch pad stands beside it (the window making room), and two monitors side
// by side, where every window is placed, and kept when it grows, on the
// monitor of the window it belongs to. Screenshots are kept under
// screenshots/ beside this test binary.
#include "tests/support/relay_process.h"
#include "tests/tovan/process_suite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tovan_test;
using std::chrono::seconds;
using test_support::relay_process;
using area = x_windows::area;

class ScreensProcess : public process_suite {
protected:
    // The suite's screen replaced by monitors of these sizes side by side
    // (one: a plain Xvfb), for this test and those after it.
    void use_screen(std::vector<std::pair<int, int>> const& monitors) {
        delete x;
        x = nullptr;
        delete server;
        server = nullptr;
        server = monitors.size() == 1 ? new xvfb_server(monitors[0].first, monitors[0].second)
                                      : new xvfb_server(monitors);
        x = new x_windows(server->display());
    }
    area frame(std::string const& window) { return x->frame_of(uint32_t(std::stoul(window))); }
    static bool within(area const& a, area const& on) {
        return a.width > 0 && a.x >= on.x && a.y >= on.y && a.x + a.width <= on.x + on.width &&
               a.y + a.height <= on.y + on.height;
    }
    // The pad and the window apart, both wholly on the monitor.
    bool apart_on(std::string const& pad, std::string const& win, area const& monitor) {
        area const p = frame(pad), w = frame(win);
        return !p.overlaps(w) && within(p, monitor) && within(w, monitor);
    }
    // The window's frame to x, y; one that would end past right or bottom ends there.
    void move(std::string const& window, int x, int y, int right = 1 << 20, int bottom = 1 << 20) {
        // xdotool places the window itself there, inside its frame; a frame
        // the window manager has only just made may give the wrong offset, and
        // the pad may move the window on: a move that missed is made again.
        for (int tries = 0; tries < 3; ++tries) {
            area const f = frame(window);
            std::string const info = sh("xwininfo -id " + window);
            auto absolute = [&](std::string const& label) {
                auto const from = info.find(label);
                return from == std::string::npos ? 0 : std::stoi(info.substr(from + label.size()));
            };
            int const fx = std::min(x, right - f.width), fy = std::min(y, bottom - f.height);
            sh("timeout 30 xdotool windowmove --sync " + window + " " +
               std::to_string(fx + absolute("Absolute upper-left X:") - f.x) + " " +
               std::to_string(fy + absolute("Absolute upper-left Y:") - f.y));
            if (wait_until([&] { return frame(window).x == fx && frame(window).y == fy; }, seconds(5)))
                return;
        }
    }
};

// At 800x600 and at scales 1.5 and 2 (1366x768 at 2 is 683x384 to the
// program): the desk's named places put its frame against those edges of the
// screen (a pixel of rounding aside at fractional scales), and the German
// client's touch pad, titled in German, stands beside the window on the
// screen, the window moving to make room, wherever the window is put.
TEST_F(ScreensProcess, SmallAndScaledScreens) {
    struct {
        int width, height;
        char const* scale;
    } const screens[] = {{800, 600, "1"}, {800, 600, "1.5"}, {1366, 768, "2"}};
    for (auto const& s : screens) {
        std::string const what = std::to_string(s.width) + "x" + std::to_string(s.height) + "@" + s.scale;
        SCOPED_TRACE(what);
        use_screen({{s.width, s.height}});
        window_manager const wm(server->display());
        area const screen{0, 0, s.width, s.height};
        for (std::string const where : {"leftbottom", "righttop", "rightbottom"}) {
            pid_t const desk =
                start(make_run_dir("tovan_desk"), "tovan_desk", {"--vynwex", "--on-load", "pos=" + where},
                      {{"QT_SCALE_FACTOR", s.scale}});
            std::string const win = wait_window("Tovan Desk");
            ASSERT_FALSE(win.empty()) << where;
            bool const left = where[0] == 'l', top = where.find("top") != std::string::npos;
            area f;
            EXPECT_TRUE(wait_until([&] {
                f = frame(win);
                int const across = left ? f.x : s.width - (f.x + f.width);
                int const down = top ? f.y : s.height - (f.y + f.height);
                return within(f, screen) && across <= 1 && down <= 1;
            })) << where
                << ": " << f.x << "," << f.y << " " << f.width << "x" << f.height;
            screenshot("screens-" + what + "-" + where);
            ::kill(desk, SIGKILL);
            finish(desk);
        }
        start(make_run_dir("tovan_client"), "tovan_client", {"--vynwex", "--touch-pad"},
              {{"QT_SCALE_FACTOR", s.scale}, {"LANG", "de_DE.UTF-8"}});
        std::string const pad = wait_window("Touchpad"), win = wait_window("Tovan Client");
        ASSERT_FALSE(pad.empty());
        ASSERT_FALSE(win.empty());
        EXPECT_TRUE(wait_until([&] { return apart_on(pad, win, screen); })) << "at the start";
        screenshot("screens-" + what + "-pad");
        for (auto const& [x, y] : {std::pair{s.width, s.height}, {0, 0}}) {
            move(win, x, y, s.width, s.height);
            EXPECT_TRUE(wait_until([&] { return apart_on(pad, win, screen); })) << x << "," << y;
        }
        screenshot("screens-" + what + "-pad-moved");
        TearDown();
        live.clear();
    }
}

// Monitors of 1280x1024 and 1024x768 side by side. The client with its pad
// at the second monitor's left edge and bottom right corner: the pad beside
// it on that monitor. The desk waiting at that corner grows when the client
// joins, and stays on that monitor; so do the connected client and its pad.
TEST_F(ScreensProcess, TwoMonitors) {
    use_screen({{1280, 1024}, {1024, 768}});
    window_manager const wm(server->display());
    area const second{1280, 0, 1024, 768};
    relay_process relay({"--require-login", "u:p"});
    auto args = relay_args(relay);
    args.insert(args.end(), {"--username", "u", "--password", "p", "--get-code"});
    start(make_run_dir("tovan_desk"), "tovan_desk", args);
    std::string const session = relay.wait_log({"\"event\":\"session\""}, seconds(60));
    ASSERT_NE(session, "");
    std::string const desk = wait_window("Tovan Desk");
    ASSERT_FALSE(desk.empty());
    move(desk, 2304, 768, 2304, 768);
    EXPECT_TRUE(wait_until([&] { return within(frame(desk), second) && frame(desk).x > 1900; }));

    std::string const client_dir = make_run_dir("tovan_client");
    args = relay_args(relay);
    args.push_back("--touch-pad");
    start(client_dir, "tovan_client", args);
    std::string const pad = wait_window("Touch Pad"), win = wait_window("Tovan Client");
    ASSERT_FALSE(pad.empty());
    ASSERT_FALSE(win.empty());
    move(win, 1280, 300);
    EXPECT_TRUE(wait_until([&] { return apart_on(pad, win, second) && frame(pad).x > frame(win).x; }))
        << "right of the window at the monitor's left edge";
    screenshot("two-monitors-left-edge");
    move(win, 2304 - frame(win).width - 400, 300); // clear of the desk
    sh("xdotool mousemove --window " + win + " 60 160 click 1 type " + field(session, "code"));
    sh("xdotool mousemove --window " + win + " 89 206 click 1"); // Connect
    ASSERT_TRUE(reaches(client_dir + "/VYNClient.out", 6, seconds(60)));
    EXPECT_TRUE(wait_until([&] { return frame(desk).height > 300 && within(frame(desk), second); }))
        << "the desk grown on its monitor: " << frame(desk).y << " " << frame(desk).height;
    screenshot("two-monitors-desk-grown");
    move(win, 2304, 768, 2304, 768);
    EXPECT_TRUE(wait_until([&] { return apart_on(pad, win, second); })) << "connected, at the corner";
    screenshot("two-monitors-connected");
}

} // namespace
