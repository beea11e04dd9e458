/*
 * Runs the plugin-list asking on at most one worker thread at a time. start() launches the worker
 * over run(), which keeps asking until it gets an answer, a refusal or a failure, then parks the
 * outcome under m_mutex. take() hands that outcome to the GUI thread once, and stop() raises
 * m_stop, joins the worker and drops whatever it left.
 */
#include "tovan/plugins/catalogue_fetch.h"

#include <algorithm>
#include <utility>

namespace tovan {

bool catalogue_fetch::start(link_fn link) {
    if (m_running) return false;
    // A worker that has ended still has to be joined before m_worker can be assigned again, since
    // assigning over a joinable std::thread ends the process.
    if (m_worker.joinable()) m_worker.join(); // ended already: returns at once
    m_stop = false;
    m_running = true;
    m_worker = std::thread([this, link = std::move(link)] {
        run(link);
        // The worker clears the flag itself as its last step, so running() turns false only after
        // the outcome, if any, is stored.
        m_running = false;
    });
    return true;
}

std::optional<catalogue_fetch::outcome> catalogue_fetch::take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_outcome, std::nullopt);
}

void catalogue_fetch::stop() {
    m_stop = true;
    if (m_worker.joinable()) m_worker.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcome.reset();
}

void catalogue_fetch::run(link_fn const& link) {
    outcome out;
    auto const stopped = [this] { return m_stop.load(); };
    for (std::size_t ask = 0; !m_stop; ++ask) {
        // The index sticks at the last limit: with the default four, asks 0 to 3 wait 5, 10, 20
        // and 30 seconds, and every later ask waits 30.
        long const limit = m_limits_ms[std::min(ask, m_limits_ms.size() - 1)];
        rulo::object<vyn::control_rpc> rpc = link();
        try {
            if (!rpc) throw rulo::exception("no control link");
            out.list = rpc->co_get_plugins(limit, stopped);
            out.answered = true;
        } catch (vyn::control_rpc::no_answer const& e) {
            // An abandoned wait ends the worker with nothing stored, so take() keeps giving
            // nothing.
            if (e.abandoned) return;
            // Its answer, should it come, is ignored: the next ask's counts.
            m_log("no plugin list from the server: " + e.full() + "; asking again");
            continue;
        } catch (vyn::control_rpc::exception const& e) {
            out.answered = true;
            out.failure = "error " + std::to_string(e.code) + " " + e.text;
        } catch (rulo::exception const& e) {
            // The link went, and the connection has another by now: asked there.
            rulo::object<vyn::control_rpc> const now = link();
            // A different object from the getter means the link was replaced, so the loop asks
            // again there; the same link, or none at all, ends with the failure text.
            if (rpc && now && now.get() != rpc.get()) continue;
            out.failure = e.full();
        }
        break;
    }
    if (m_stop) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcome = std::move(out);
}

} // namespace tovan
