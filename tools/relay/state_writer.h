// Writes the relay's state file on a thread of its own, so that writing and
// syncing it never holds the I/O thread and with it every other session.
// Changes coalesce: save() only marks the sessions changed; the text is made
// once per turn of the I/O loop, and the thread writes the latest text it
// has (write_state_file: a temporary file, synced, renamed over the file),
// dropping texts that a newer one overtook before it got to them.
//
// Owned by the session registry. save(), when_saved() and the destructor
// are called on the I/O thread, and `snapshot`, `failed` and the callbacks
// of when_saved() run there; the thread touches only the texts handed to it
// (under m_mutex). The destructor writes what is still pending before it
// returns, so a relay that stops keeps every change it made.
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio/io_context.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace relay {

class state_writer {
public:
    // snapshot: the file's whole text now; failed: a write went wrong (its text).
    state_writer(asio::io_context& io, std::string path, std::function<std::string()> snapshot,
                 std::function<void(std::string const&)> failed);
    ~state_writer();
    state_writer(state_writer const&) = delete;
    state_writer& operator=(state_writer const&) = delete;

    // The sessions changed: the file is written again soon.
    void save();
    // Runs done on the I/O thread once every change saved so far is on disk
    // (or its write failed); never from within this call.
    void when_saved(std::function<void()> done);

private:
    // Makes the text of the changes so far and hands it to the thread.
    void hand_over();
    void run();
    void written(std::uint64_t generation);

    asio::io_context& m_io;
    std::string const m_path;
    std::function<std::string()> m_snapshot;
    std::function<void(std::string const&)> m_failed;
    // I/O thread only.
    bool m_dirty = false;
    std::uint64_t m_handed = 0, m_done = 0; // generations handed over, known written
    std::vector<std::pair<std::uint64_t, std::function<void()>>> m_waiting;
    // Shared with the thread, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<std::pair<std::uint64_t, std::string>> m_pending;
    bool m_stop = false;
    std::thread m_thread; // last: started once the rest is ready
};

} // namespace relay
