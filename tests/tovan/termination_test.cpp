// SIGTERM and SIGHUP sent to the test process itself: the gentle end runs on
// the GUI thread once, whatever follows; a gentle end that does not finish
// within the limit is followed by the hard one on the watchdog's thread.
#include "tovan/util/termination.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Termination, FirstSignalEndsGentlyOnTheGuiThreadAndTheWatchdogCutsAStuckEnd) {
    struct {
        std::vector<int> sent;
        std::chrono::milliseconds limit;
        int gentle, hard; // the signal each end got, 0 for none
    } const cases[] = {
        {{SIGTERM, SIGHUP, SIGTERM}, 60s, SIGTERM, 0}, // destroyed before its limit
        {{SIGHUP}, 50ms, SIGHUP, SIGHUP},              // the gentle end never finishes
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sent.front());
        QEventLoop loop;
        std::vector<int> gentle;
        std::atomic<int> hard{0};
        std::atomic<bool> hard_on_gui{false};
        auto const gui = std::this_thread::get_id();
        {
            tovan::termination ending(
                [&](int sig) {
                    EXPECT_EQ(std::this_thread::get_id(), gui);
                    gentle.push_back(sig);
                    // The later signals arrive while this end runs.
                    for (std::size_t i = 1; i < c.sent.size(); ++i) ::raise(c.sent[i]);
                    if (c.hard == 0) QTimer::singleShot(100, &loop, &QEventLoop::quit);
                },
                [&](int sig) {
                    hard_on_gui = std::this_thread::get_id() == gui;
                    hard = sig;
                    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
                },
                c.limit);
            QTimer::singleShot(0, [&] { ::raise(c.sent.front()); });
            QTimer::singleShot(60000, &loop, &QEventLoop::quit);
            loop.exec();
            EXPECT_EQ(ending.signal(), c.gentle);
        }
        EXPECT_EQ(gentle, std::vector<int>{c.gentle});
        EXPECT_EQ(hard.load(), c.hard);
        EXPECT_FALSE(hard_on_gui.load());
    }
    // The default actions are back: the process would end on them again.
    struct sigaction now;
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

} // namespace
