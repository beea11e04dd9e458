// Letting a new connection in, as its address's connection cap allows.
//
// At the cap the relay does not simply refuse: a NAT that forgot its
// mappings leaves the relay holding its people's dead connections until TCP
// gives up, minutes later, while the same people come back on new ones. So
// the newcomer waits while the address's connections that have been silent
// longest are asked whether they are still there (questions.h). Those that
// do not answer within the limit are closed and their places go to the
// newcomers, in order of arrival; those that answer keep theirs. A newcomer
// for whom no place frees is refused with an answer to its head that says
// which limit and when to try again:
//
//   newcomer -> cap reached -> waits -> silent ones asked -+- silence: closed, newcomer admitted
//                                                          +- all answer: refused ("503", Retry-After)
//
// What waits and what is being refused is bounded per address and in the
// whole relay; past that a newcomer is closed unanswered.
#include "tools/relay/connection.h"
#include "tools/relay/relay_server.h"

#include <asio/post.hpp>

#include <algorithm>

namespace relay {

bool relay_server::trusted_proxy(std::string const& address) const {
    return std::any_of(m_opts.trusted_proxies.begin(), m_opts.trusted_proxies.end(),
                       [&](address_range const& r) { return range_holds(r, address); });
}

void relay_server::admit(std::shared_ptr<connection> const& c) {
    std::string const& key = c->address();
    auto crowded = m_crowded.find(key);
    // Newcomers go in order: none passes one that waits.
    if (crowded == m_crowded.end() && m_limits.admit_connection(c->id(), key)) {
        c->admitted();
        return;
    }
    crowded_address& a = m_crowded[key];
    if (m_unadmitted.size() >= max_unadmitted || a.waiting.size() >= max_waiting_per_address) {
        refuse(c, retry_after_question);
        return;
    }
    m_unadmitted.insert(c->id());
    a.waiting.push_back(c);
    settle(key);
}

void relay_server::refuse(std::shared_ptr<connection> const& c, std::chrono::seconds retry) {
    std::string const key = c->address();
    crowded_address& a = m_crowded[key];
    bool const answered = a.refusing < max_refusing_per_address &&
                          (m_unadmitted.size() < max_unadmitted || m_unadmitted.count(c->id()));
    // One address may not hold every descriptor and leave none for the others.
    refusal told = m_limits.connection_refusal(key);
    told.retry_after = retry;
    event_log::line(m_log, "refused", true, log_budget(key))
        .num("conn", static_cast<std::int64_t>(c->id()))
        .str("peer", c->peer())
        .str("reason", refusal_reason(told.which))
        .num("retry", answered ? retry.count() : 0);
    if (!answered) {
        m_unadmitted.erase(c->id());
        c->close("refused unanswered");
        return;
    }
    ++a.refusing;
    m_unadmitted.insert(c->id());
    m_refusing[c->id()] = key;
    c->refuse(refusal_words(told), retry);
}

void relay_server::settle(std::string const& key) {
    auto found = m_crowded.find(key);
    if (found == m_crowded.end()) return;
    crowded_address& a = found->second;
    // Places that freed go to the newcomers in order.
    while (!a.waiting.empty()) {
        auto c = a.waiting.front().lock();
        if (c && !c->waiting()) c.reset();
        if (c && !m_limits.admit_connection(c->id(), key)) break;
        a.waiting.pop_front();
        if (!c) continue;
        m_unadmitted.erase(c->id());
        c->admitted();
    }
    if (a.waiting.empty()) {
        if (a.asking.empty() && a.refusing == 0) m_crowded.erase(found);
        return;
    }
    if (!a.asking.empty()) return; // the answer is awaited
    // Ask every connection of the address silent for a while (the dead ones
    // are among those silent longest, asked first), none again soon.
    auto const now = std::chrono::steady_clock::now();
    std::erase_if(a.asked, [&](auto const& entry) { return now - entry.second >= question_repeat; });
    std::vector<std::shared_ptr<connection>> silent;
    for (auto const& [id, c] : m_connections)
        if (c->address() == key && c->holds_places() && !a.asked.count(id) &&
            now - c->last_input() >= question_min_silence)
            silent.push_back(c);
    std::sort(silent.begin(), silent.end(),
              [](auto const& x, auto const& y) { return x->last_input() < y->last_input(); });
    std::vector<question_board::target> whom;
    std::vector<std::shared_ptr<connection>> gone;
    for (auto const& c : silent) {
        a.asked[c->id()] = now;
        if (std::uint64_t const channel = c->rpc_channel()) {
            whom.push_back({c, channel});
            a.asking.insert(c->id());
        } else if (now - c->last_input() >= unaskable_silence && !c->downloading()) {
            gone.push_back(c);
        }
    }
    if (!whom.empty()) {
        event_log::line(m_log, "address-asked", true, log_budget(key))
            .str("address", key)
            .num("waiting", static_cast<std::int64_t>(a.waiting.size()))
            .num("calls", static_cast<std::int64_t>(whom.size()));
        m_questions.ask(whom, false, cap_question_limit,
                        [this, key](std::set<std::uint64_t> const& answered) {
                            auto it = m_crowded.find(key);
                            if (it == m_crowded.end()) return;
                            std::set<std::uint64_t> const asking = std::move(it->second.asking);
                            it->second.asking.clear();
                            std::size_t closed = 0;
                            for (auto id : asking)
                                if (!answered.count(id))
                                    if (auto c = m_connections.find(id); c != m_connections.end()) {
                                        auto const keep = c->second;
                                        keep->close("no answer at the address's connection cap");
                                        ++closed;
                                    }
                            event_log::line(m_log, "address-answer", true, log_budget(key))
                                .str("address", key)
                                .num("answered", static_cast<std::int64_t>(answered.size()))
                                .num("closed", static_cast<std::int64_t>(closed));
                            settle(key);
                        });
    }
    for (auto const& c : gone) c->close("silent at the address's connection cap");
    if (!gone.empty() || !whom.empty()) {
        if (!gone.empty()) asio::post(m_io, [this, key] { settle(key); });
        return;
    }
    // Everybody there is there: the newcomers are refused.
    while (!a.waiting.empty()) {
        auto c = a.waiting.front().lock();
        a.waiting.pop_front();
        if (c && c->waiting()) refuse(c, retry_after_cap);
    }
    if (a.refusing == 0) m_crowded.erase(key);
}

} // namespace relay
