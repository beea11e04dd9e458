#include "tools/relay/state_writer.h"

#include "tools/relay/session_store.h"

#include <asio/post.hpp>

namespace relay {

state_writer::state_writer(asio::io_context& io, std::string path, std::function<std::string()> snapshot,
                           std::function<void(std::string const&)> failed)
    : m_io(io), m_path(std::move(path)), m_snapshot(std::move(snapshot)), m_failed(std::move(failed)),
      m_thread([this] { run(); }) {}

state_writer::~state_writer() {
    if (m_dirty) hand_over();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void state_writer::save() {
    if (m_dirty) return;
    m_dirty = true;
    // A burst of changes in one turn of the loop makes one text.
    asio::post(m_io, [this] {
        if (m_dirty) hand_over();
    });
}

void state_writer::when_saved(std::function<void()> done) {
    // Posted behind the hand-over that save() posted, so the change made
    // just before this call is in the generation waited for.
    asio::post(m_io, [this, done = std::move(done)]() mutable {
        if (m_done >= m_handed)
            done();
        else
            m_waiting.emplace_back(m_handed, std::move(done));
    });
}

void state_writer::hand_over() {
    m_dirty = false;
    std::string text = m_snapshot();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.emplace(++m_handed, std::move(text));
    }
    m_wake.notify_one();
}

void state_writer::written(std::uint64_t generation) {
    m_done = std::max(m_done, generation);
    std::vector<std::function<void()>> ready;
    std::erase_if(m_waiting, [&](auto& w) {
        if (w.first > m_done) return false;
        ready.push_back(std::move(w.second));
        return true;
    });
    for (auto& done : ready) done();
}

void state_writer::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || m_pending; });
        if (!m_pending) return; // stopping with nothing left to write
        std::uint64_t const generation = m_pending->first;
        std::string const text = std::move(m_pending->second);
        m_pending.reset();
        lock.unlock();
        std::string error;
        try {
            write_state_file(m_path, text);
        } catch (std::exception const& e) {
            error = e.what();
        }
        // After the I/O loop has stopped these are never run: nobody waits then.
        asio::post(m_io, [this, generation, error] {
            if (!error.empty()) m_failed(error);
            written(generation);
        });
        lock.lock();
    }
}

} // namespace relay
