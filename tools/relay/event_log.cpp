/*
 * Turns one event into one JSON line. A line object opens the text with the event name and the
 * milliseconds since the log was made; str, num and flag append escaped keys and values; its
 * destructor closes the object, asks the optional admission, then writes and flushes. A line made
 * while no file is open, or with enabled false, builds nothing, and each call on it returns at
 * once.
 */
#include "tools/relay/event_log.h"

#include <stdexcept>

namespace relay {

std::string json_escape(std::string_view bytes) {
    static char const hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto const u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u > 0x7E) {
            out += "\\u00";
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

event_kind kind_of(std::string_view event) {
    static constexpr std::string_view records[] = {
        "bind",     "message", "chat_live",       "transcript",
        "comments", "close",   "client-replaced", "chat_live-again"};
    // Exact, case-sensitive match: "close" is a session record, while "Close" or "desk-asked" is a
    // peer event.
    for (auto r : records)
        if (r == event) return event_kind::session_record;
    return event_kind::peer_event;
}

event_log::~event_log() {
    if (m_file) std::fclose(m_file);
}

void event_log::open(std::string const& path) {
    m_file = std::fopen(path.c_str(), "a");
    if (!m_file) throw std::runtime_error("cannot open log file " + path);
}

event_log::line::line(event_log& log, std::string_view event, bool enabled, admission admit)
    : m_log(log), m_enabled(enabled && log.m_file), m_admit(std::move(admit)) {
    if (!m_enabled) return;
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          m_log.m_start);
    m_text = "{\"event\":\"" + json_escape(event) + "\",\"ms\":" + std::to_string(ms.count());
}

event_log::line::~line() {
    if (!m_enabled) return;
    m_text += "}\n";
    // The admission sees the finished size, closing brace and newline included; refusing drops the
    // whole line, not just its tail.
    if (m_admit && !m_admit(m_text.size())) return;
    std::fwrite(m_text.data(), 1, m_text.size(), m_log.m_file);
    std::fflush(m_log.m_file);
}

void event_log::line::key(std::string_view k) {
    m_text += ",\"";
    m_text += json_escape(k);
    m_text += "\":";
}

event_log::line& event_log::line::str(std::string_view k, std::string_view value) {
    if (!m_enabled) return *this;
    key(k);
    m_text += '"';
    // The cut counts raw bytes before escaping, so the logged text may be longer than the limit.
    // With 512, a 600-byte value keeps its first 512 bytes and adds "<key>_length":600.
    m_text += json_escape(value.substr(0, m_log.m_field_limit));
    m_text += '"';
    if (value.size() > m_log.m_field_limit)
        num(std::string(k) + "_length", static_cast<std::int64_t>(value.size()));
    return *this;
}

event_log::line& event_log::line::num(std::string_view k, std::int64_t value) {
    if (!m_enabled) return *this;
    key(k);
    m_text += std::to_string(value);
    return *this;
}

event_log::line& event_log::line::flag(std::string_view k, bool value) {
    if (!m_enabled) return *this;
    key(k);
    m_text += value ? "true" : "false";
    return *this;
}

} // namespace relay
