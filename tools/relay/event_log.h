// The relay's event log: one JSON object a line, written and flushed as the
// event happens, so a test can wait for a line and assert what the relay saw.
// Every line has "event" and "ms" (milliseconds since the relay started);
// the rest depends on the event. Used on the relay's one I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace relay {

class event_log {
public:
    event_log() = default;
    ~event_log();
    event_log(event_log const&) = delete;
    event_log& operator=(event_log const&) = delete;

    // Appends to path; throws std::runtime_error when it cannot be opened.
    void open(std::string const& path);
    bool enabled() const { return m_file != nullptr; }
    // Text values longer than this are cut to it, and the line gets
    // "<key>_length" with the whole length: a peer decides what it sends,
    // not how much of it the log holds.
    void set_field_limit(std::size_t bytes) { m_field_limit = bytes; }

    // Decides, with the line's whole size, whether it is written.
    using admission = std::function<bool(std::size_t bytes)>;

    // Builds one line; written when it goes out of scope.
    class line {
    public:
        // A line built while !enabled is dropped.
        line(event_log& log, std::string_view event, bool enabled = true, admission admit = {});
        ~line();
        line(line const&) = delete;
        line& operator=(line const&) = delete;
        line& str(std::string_view key, std::string_view value);
        line& num(std::string_view key, std::int64_t value);
        line& flag(std::string_view key, bool value);

    private:
        void key(std::string_view k);
        event_log& m_log;
        bool m_enabled;
        admission m_admit;
        std::string m_text;
    };

private:
    std::FILE* m_file = nullptr;
    std::size_t m_field_limit = 512;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// Whose an event is, by its name. A session's own records are what the
// service must keep: the binding of its ends, their messages, chat lines,
// transcripts and posted texts, and the close of their connections; written
// about a connection bound to a session, they are never held back. Every
// other event is what any peer can make the relay write, and counts against
// its address's log budget (address_limits::admit_log). The relay's own
// lines about a session (its making and end, its legs, server calls) name
// no peer and are written whole anyway.
enum class event_kind { session_record, peer_event };
event_kind kind_of(std::string_view event);

// JSON string body of arbitrary bytes: quotes, backslashes and control bytes
// escaped; bytes above 0x7E as \u00XX so the line stays valid whatever came in.
std::string json_escape(std::string_view bytes);

} // namespace relay
