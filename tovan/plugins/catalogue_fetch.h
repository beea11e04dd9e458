// The server's plugin list, asked on a thread of its own so that the window
// never waits for it. An ask the server leaves unanswered is forgotten and
// asked again, each time with a longer limit, on the connection's current
// control link: a link that stalls for a while (a pause at the start of a
// session) gives the plugins late rather than never. A refusal is the
// server's answer. A link that fails is asked no more: the asking goes on
// over the link that replaced it, or ends unanswered, and the session asks
// again on its next link.
//
// Ownership: one per dialog, for its life. Threads: start(), take(), stop()
// and running() on the GUI thread; the asking runs on the worker, which
// touches nothing of the caller's but the control link getter and the log.
// The outcome waits here until the GUI thread takes it, so nothing is ever
// posted to a window that may be gone. stop() waits for the worker, at most
// one short slice of its wait.
#pragma once

#include "tovan/session/control_rpc.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovan {

class catalogue_fetch {
public:
    using records = std::vector<std::map<std::string, std::string>>;
    struct outcome {
        bool answered = false; // the server gave its word: a list, or a refusal
        records list;
        std::string failure; // why no list came (empty when one did)
    };
    using link_fn = std::function<rulo::object<vyn::control_rpc>()>;
    using log_fn = std::function<void(std::string const&)>;

    explicit catalogue_fetch(log_fn log) : m_log(std::move(log)) {}
    ~catalogue_fetch() { stop(); }
    catalogue_fetch(catalogue_fetch const&) = delete;
    catalogue_fetch& operator=(catalogue_fetch const&) = delete;

    // Starts asking over link() unless an ask runs (false then).
    bool start(link_fn link);
    // The outcome of the last ask once it has ended, once.
    std::optional<outcome> take();
    // Ends the asking and forgets its outcome (the session ended).
    void stop();
    bool running() const { return m_running; }

    // How long each ask waits for its answer, in turn; the last repeats.
    void set_limits_ms(std::vector<long> limits) { m_limits_ms = std::move(limits); }

private:
    void run(link_fn const& link);

    log_fn m_log;
    std::vector<long> m_limits_ms = {5000, 10000, 20000, 30000};
    std::thread m_worker;
    std::atomic<bool> m_running{false}, m_stop{false};
    std::mutex m_mutex; // guards m_outcome
    std::optional<outcome> m_outcome;
};

} // namespace tovan
