// Signals raised in the test process: the gentle end runs on the GUI thread
// once, whatever follows; one that does not finish within the limit is
// followed by the hard end on the watchdog's thread.
#include "tovan/util/termination.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Termination, FirstSignalEndsGentlyOnceAndTheWatchdogCutsAStuckEnd) {
    struct {
        std::vector<int> sent;
        std::chrono::milliseconds limit;
        int hard; // the signal the hard end got, 0 for none
    } const cases[] = {{{SIGTERM, SIGHUP, SIGTERM}, 60s, 0}, {{SIGHUP}, 50ms, SIGHUP}};
    for (auto const& c : cases) {
        QEventLoop loop;
        std::vector<int> gentle;
        std::atomic<int> hard{0};
        {
            tovan::termination ending(
                [&](int sig) {
                    gentle.push_back(sig); // on the GUI thread: no lock needed
                    for (std::size_t i = 1; i < c.sent.size(); ++i) ::raise(c.sent[i]);
                    if (c.hard == 0) QTimer::singleShot(100, &loop, &QEventLoop::quit);
                },
                [&](int sig) {
                    hard = sig;
                    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
                },
                c.limit);
            QTimer::singleShot(0, [&] { ::raise(c.sent.front()); });
            QTimer::singleShot(60000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        EXPECT_EQ(gentle, std::vector<int>{c.sent.front()});
        EXPECT_EQ(hard.load(), c.hard);
    }
    struct sigaction now;
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

} // namespace
