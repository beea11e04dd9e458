/*
 * Turns SIGTERM and SIGHUP into a call on the GUI thread by way of a pipe. The handler writes the
 * signal's number as one byte to the pipe's nonblocking write end, and the QSocketNotifier on the
 * read end calls take_signals on the GUI thread. The first signal starts the watchdog thread and
 * calls end_gently. The watchdog waits `limit` on the condition variable, and the destructor wakes
 * and joins it. The global write end lets only one instance exist.
 */
#include "tovan/util/termination.h"

#include "tovan/util/log_message.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>

namespace tovan {

namespace {

// The pipe's write end, for the handler; -1 while no termination exists.
std::atomic<int> g_write_end{-1};

constexpr int taken_signals[] = {SIGTERM, SIGHUP};

extern "C" void note_signal(int sig) {
    // errno is saved and put back because write may change it under the code the signal
    // interrupted.
    int const saved = errno;
    unsigned char const byte = static_cast<unsigned char>(sig);
    int const fd = g_write_end.load();
    // A full pipe drops the byte: a signal is waiting to be read already.
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

void set_action(void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Other threads' calls go on undisturbed.
    sa.sa_flags = SA_RESTART;
    for (int sig : taken_signals) sigaction(sig, &sa, nullptr);
}

} // namespace

termination::termination(action end_gently, action end_now, std::chrono::milliseconds limit)
    : m_end_gently(std::move(end_gently)), m_end_now(std::move(end_now)), m_limit(limit) {
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("no pipe for the termination signals: ") + std::strerror(errno));
    int expected = -1;
    // Only the instance that swaps -1 for its write end goes on; a second one closes its own pipe
    // and throws.
    if (!g_write_end.compare_exchange_strong(expected, m_pipe[1])) {
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
        throw std::logic_error("a second termination");
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { take_signals(); });
    set_action(note_signal);
}

termination::~termination() {
    // The handlers are reset first, so no later signal writes to a pipe that is about to close.
    set_action(SIG_DFL);
    g_write_end.store(-1);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_watchdog.joinable()) m_watchdog.join();
    m_notifier.reset();
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

void termination::take_signals() {
    unsigned char bytes[16];
    ssize_t n;
    // Reads until the nonblocking pipe is empty; each byte is one signal.
    while ((n = ::read(m_pipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            int const sig = bytes[i];
            int first = 0;
            // Only the first signal is stored: with SIGTERM then SIGHUP, SIGTERM is kept and
            // SIGHUP is only logged.
            if (!m_signal.compare_exchange_strong(first, sig)) {
                LogMessage2("signal " + std::to_string(sig) + ": the program is ending already");
                continue;
            }
            LogMessage2("signal " + std::to_string(sig) + ": ending the program");
            // The watchdog starts before end_gently, so the limit runs even if end_gently blocks.
            m_watchdog = std::thread([this, sig] { watch(sig); });
            m_end_gently(sig);
        }
    }
}

void termination::watch(int sig) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // This returns true only when the destructor set m_stopping before the limit ran out, and
    // end_now is then skipped.
    if (m_wake.wait_for(lock, m_limit, [this] { return m_stopping; })) return;
    lock.unlock();
    LogMessage2("the program did not end within " + std::to_string(m_limit.count()) + " ms of signal " +
                std::to_string(sig) + ": ending it now");
    m_end_now(sig);
}

} // namespace tovan
