// The program's answer to the system asking it to end: a SIGTERM or SIGHUP,
// as kill, a logout and a shut-down send. The program then ends as when its
// window is closed, so the other end of a session is told, instead of dying
// on the spot and leaving that end waiting for a connection that is gone.
//
// Ownership: one per process, made by main on the GUI thread once the main
// dialog exists, and kept until the process ends.
// Threads: the signal handler (any thread) only writes the signal's number
// to a pipe; the GUI thread reads it through a QSocketNotifier and calls
// end_gently there, at the first signal only (a logout may send both
// signals, a launcher passes on what the program got itself: an ending is
// under way by then). From that signal on a watchdog thread gives the
// program `limit` to end; still running then (a GUI thread held by a modal
// box or a stuck call), it calls end_now on the watchdog's own thread.
#pragma once

#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QSocketNotifier;

namespace tovan {

class termination {
public:
    using action = std::function<void(int signal)>;

    // Installs the handlers of SIGTERM and SIGHUP. Needs a Qt application
    // object; only one may exist at a time (throws otherwise, or when the
    // pipe cannot be made).
    termination(action end_gently, action end_now, std::chrono::milliseconds limit);
    // Puts the default actions back and stops the watchdog (end_now then
    // never comes).
    ~termination();
    termination(termination const&) = delete;
    termination& operator=(termination const&) = delete;

    // The first signal taken, 0 while none came; any thread.
    int signal() const { return m_signal.load(); }

private:
    void take_signals(); // GUI thread, when the pipe has bytes
    void watch(int signal);

    action m_end_gently, m_end_now;
    std::chrono::milliseconds m_limit;
    int m_pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::atomic<int> m_signal{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false; // under m_mutex
    std::thread m_watchdog;
};

} // namespace tovan
