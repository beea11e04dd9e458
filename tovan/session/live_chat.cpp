/*
 * Numbers chat lines, batches the unsent ones per link, and drops them once acknowledged.
 */
#include "tovan/session/live_chat.h"

namespace vyn {

void live_chat_reports::add(std::vector<std::string> const& lines) {
    for (auto const& line : lines) m_kept.emplace_back(m_next++, line);
}

live_chat_reports::batch live_chat_reports::to_send(uintptr_t link) {
    // A new link resets the mark, so every kept line goes out again on it.
    if (link != m_link) {
        m_link = link;
        m_sent_upto = 0;
    }
    batch b;
    for (auto const& [number, line] : m_kept) {
        if (number <= m_sent_upto) continue;
        if (b.lines.empty()) b.first = number;
        b.lines.push_back(line);
        m_sent_upto = number;
    }
    return b;
}

// Numbers rise from the front, so popping stops at the first unread line.
void live_chat_reports::acknowledged(int64_t upto) {
    while (!m_kept.empty() && m_kept.front().first <= upto) m_kept.pop_front();
}

} // namespace vyn
