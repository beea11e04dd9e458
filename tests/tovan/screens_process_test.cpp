// The windows on small, scaled and side-by-side screens, under openbox.
// Screenshots are kept under screenshots/ beside this test binary.
#include "tests/support/relay_process.h"
#include "tests/tovan/process_suite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

namespace {

using namespace tovan_test;
using std::chrono::seconds;
using test_support::relay_process;
using area = x_windows::area;

class ScreensProcess : public process_suite {
protected:
    // The suite's screen replaced (for the tests after this one too).
    void use_screen(xvfb_server* replacement) {
        delete x;
        delete server;
        server = replacement;
        x = new x_windows(server->display());
    }
    area frame(std::string const& window) { return x->frame_of(uint32_t(std::stoul(window))); }
    static bool within(area const& a, area const& on) {
        return a.width > 0 && a.x >= on.x && a.y >= on.y && a.x + a.width <= on.x + on.width &&
               a.y + a.height <= on.y + on.height;
    }
    bool apart_on(std::string const& pad, std::string const& win, area const& monitor) {
        return !frame(pad).overlaps(frame(win)) && within(frame(pad), monitor) && within(frame(win), monitor);
    }
    // The window's frame to x, y, or against right and bottom. xdotool places the window inside its frame;
    // an offset read as the frame is made may be wrong: a move that missed is made again.
    void move(std::string const& window, int x, int y, int right = 1 << 20, int bottom = 1 << 20) {
        for (int tries = 0; tries < 3; ++tries) {
            area const f = frame(window);
            std::istringstream in(sh("xwininfo -id " + window + " | grep Absolute | cut -d: -f2"));
            int wx = 0, wy = 0;
            in >> wx >> wy;
            int const fx = std::min(x, right - f.width), fy = std::min(y, bottom - f.height);
            sh("timeout 30 xdotool windowmove --sync " + window + " " + std::to_string(fx + wx - f.x) + " " +
               std::to_string(fy + wy - f.y));
            if (wait_until([&] { return frame(window).x == fx && frame(window).y == fy; }, seconds(5)))
                return;
        }
    }
};

// At 800x600 and scales 1.5 and 2 (1366x768 at 2 is 683x384 to the program): the desk's named corners
// put its frame against those edges (a pixel of rounding aside), and the German client's pad, titled in
// German, stands beside the window on the screen wherever the window is put.
TEST_F(ScreensProcess, SmallAndScaledScreens) {
    for (auto const& [width, height, scale] :
         {std::tuple{800, 600, "1"}, {800, 600, "1.5"}, {1366, 768, "2"}}) {
        std::string const what = std::to_string(width) + "x" + std::to_string(height) + "@" + scale;
        SCOPED_TRACE(what);
        use_screen(new xvfb_server(width, height));
        window_manager const wm(server->display());
        area const screen{0, 0, width, height};
        for (std::string const where : {"leftbottom", "rightbottom"}) {
            pid_t const desk = start(make_run_dir("tovan_desk"), "tovan_desk",
                                     {"--vynwex", "--on-load", "pos=" + where}, {{"QT_SCALE_FACTOR", scale}});
            std::string const win = wait_window("Tovan Desk");
            EXPECT_TRUE(wait_until([&] {
                area const f = frame(win);
                int const across = where[0] == 'l' ? f.x : width - (f.x + f.width);
                return within(f, screen) && across <= 1 && height - (f.y + f.height) <= 1;
            })) << where;
            screenshot("screens-" + what + "-" + where);
            ::kill(desk, SIGKILL);
            finish(desk);
        }
        start(make_run_dir("tovan_client"), "tovan_client", {"--vynwex", "--touch-pad"},
              {{"QT_SCALE_FACTOR", scale}, {"LANG", "de_DE.UTF-8"}});
        std::string const pad = wait_window("Touchpad"), win = wait_window("Tovan Client");
        ASSERT_FALSE(pad.empty());
        EXPECT_TRUE(wait_until([&] { return apart_on(pad, win, screen); })) << "at the start";
        screenshot("screens-" + what + "-pad");
        for (auto const& [x, y] : {std::pair{width, height}, {0, 0}}) {
            move(win, x, y, width, height);
            EXPECT_TRUE(wait_until([&] { return apart_on(pad, win, screen); })) << x << "," << y;
        }
        TearDown();
        live.clear();
    }
}

// Monitors of 1280x1024 and 1024x768 side by side. The client with its pad at the second one's left edge:
// the pad on its right, on that monitor. The desk waiting at that monitor's bottom right grows when the
// client joins, and stays on it; so do the connected client and its pad at that corner.
TEST_F(ScreensProcess, TwoMonitors) {
    use_screen(new xvfb_server({{1280, 1024}, {1024, 768}}));
    window_manager const wm(server->display());
    area const second{1280, 0, 1024, 768};
    relay_process relay({"--require-login", "u:p"});
    auto args = relay_args(relay);
    args.insert(args.end(), {"--username", "u", "--password", "p", "--get-code"});
    start(make_run_dir("tovan_desk"), "tovan_desk", args);
    std::string const session = relay.wait_log({"\"event\":\"session\""}, seconds(60));
    std::string const desk = wait_window("Tovan Desk");
    ASSERT_FALSE(desk.empty());
    move(desk, 2304, 768, 2304, 768);
    std::string const client_dir = make_run_dir("tovan_client");
    args = relay_args(relay);
    args.push_back("--touch-pad");
    start(client_dir, "tovan_client", args);
    std::string const pad = wait_window("Touch Pad"), win = wait_window("Tovan Client");
    ASSERT_FALSE(pad.empty());
    move(win, 1280, 300);
    EXPECT_TRUE(wait_until([&] { return apart_on(pad, win, second) && frame(pad).x > frame(win).x; }));
    screenshot("two-monitors-left-edge");
    move(win, 1600, 300); // clear of the desk
    sh("xdotool mousemove --window " + win + " 60 160 click 1 type " + field(session, "code"));
    sh("xdotool mousemove --window " + win + " 89 206 click 1"); // Connect
    ASSERT_TRUE(reaches(client_dir + "/VYNClient.out", 6, seconds(60)));
    EXPECT_TRUE(wait_until([&] { return frame(desk).height > 300 && within(frame(desk), second); }));
    screenshot("two-monitors-desk-grown");
    move(win, 2304, 768, 2304, 768);
    EXPECT_TRUE(wait_until([&] { return apart_on(pad, win, second); }));
    screenshot("two-monitors-connected");
}

// A client with its pad at 1024x600 downloading a slow package: its progress window stands beside it,
// on the screen, clear of the client (its status and Disconnect) and of the pad, and follows the client
// to the opposite corners. The desk has the package before the client comes.
TEST_F(ScreensProcess, DownloadWindowBesideTheClient) {
    use_screen(new xvfb_server(1024, 600));
    window_manager const wm(server->display());
    area const screen{0, 0, 1024, 600};
    std::string const catalogue = tmp.path().toStdString() + "/catalogue.ini";
    std::ofstream(catalogue) << "name=tpauto\nversion=1.0\nplatform=linux64\nlib=libtpauto.so\n"
                                "download_ticket=tpauto_1_0.plugin\nauto_dl=true\n\n";
    relay_process relay({"--files", PLUGIN_FIXTURES, "--catalogue", catalogue});
    auto args = relay_args(relay);
    std::string const desk_dir = make_run_dir("tovan_desk");
    auto desk_args = args;
    desk_args.insert(desk_args.end(), {"--username", "u", "--password", "p", "--get-code"});
    start(desk_dir, "tovan_desk", desk_args);
    std::string const session = relay.wait_log({"\"event\":\"session\""}, seconds(60));
    ASSERT_NE(session, "");
    ASSERT_TRUE(wait_until([&] {
        return count_of(read_all(desk_dir + "/VYNDesk.out"), "prepared plugin") > 0;
    })) << read_all(desk_dir + "/VYNDesk.out");
    relay.admin("download-fault tpauto_1_0.plugin rate 300"); // some 70 s
    std::string const desk = wait_window("Tovan Desk");
    move(desk, 1024, 600, 1024, 600);
    // The pad shows for a client started without a code: the code typed, Connect pressed.
    args.push_back("--touch-pad");
    std::string const client_dir = make_run_dir("tovan_client");
    start(client_dir, "tovan_client", args);
    std::string const win = wait_window("Tovan Client"), pad = wait_window("Touch Pad");
    ASSERT_FALSE(pad.empty());
    sh("xdotool mousemove --window " + win + " 60 160 click 1 type " + field(session, "code"));
    sh("xdotool mousemove --window " + win + " 89 206 click 1");
    std::string const progress = wait_window("Tovan");
    ASSERT_FALSE(progress.empty()) << read_all(client_dir + "/VYNClient.out");
    auto clear = [&] {
        area const p = frame(progress);
        return within(p, screen) && !p.overlaps(frame(win)) && !p.overlaps(frame(pad));
    };
    EXPECT_TRUE(wait_until(clear)) << "at the start";
    screenshot("download-beside-client");
    for (auto const& [x, y] : {std::pair{1024, 600}, {0, 0}}) {
        move(win, x, y, 1024, 600);
        EXPECT_TRUE(wait_until([&] {
            area const p = frame(progress), w = frame(win);
            // Beside the client: nearer to it than the pad's width and height together.
            int const gap = std::max({0, p.x - (w.x + w.width), w.x - (p.x + p.width)}) +
                            std::max({0, p.y - (w.y + w.height), w.y - (p.y + p.height)});
            return clear() && gap < 750;
        })) << x
            << "," << y;
        screenshot("download-beside-client-" + std::to_string(x));
    }
}

} // namespace
