// What the window says about the session's link: the status text that tells
// what this end knows of the other end, and the system line each event of
// the link puts in the chat. Pure values of the role, the state and what this
// end knows; the dispatcher and the watchdog show them.
//
// Each end tells its own person only, and one return once. The relay ends
// both legs of a session together, so each end meets every break itself; a
// line sent to the other end about this end's link could only arrive once
// the link was back, after the other end had told the return in its own
// words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovan::look {

// What this end knows of the other end, beyond the connection state.
enum class other_end {
    heard,  // nothing wrong is known
    silent, // connected, but nothing has come from it for too long
    gone,   // the relay said that its side of the session went; waiting for it
};

// From the state, the watchdog's view (connection_up) and whether the relay
// said the other end's side went. Silence counts only while connected (6);
// "gone" only while reconnecting (7).
other_end other_end_of(int64_t state, bool connection_up, bool gone);

// The status description that replaces the status group's own, or "" for
// the group's own text.
std::string link_description(bool is_client, other_end what);

// Events of the session's link, as this end learns them.
enum class link_event {
    broke,           // this end's leg broke (its own link, or the relay let go of it)
    other_end_broke, // the relay said the other end's side went
    answered,        // the other end answered on a new leg: the same process
    new_other_end,   // a new or restarted process of the other end took up the session
    fell_silent,     // nothing came from the other end for too long
    heard_again,     // something came again after that
};

struct system_line {
    std::string key;    // translation key of the line
    bool named = false; // after this end's name ("Desk is reconnecting...")
    bool operator==(system_line const& o) const { return key == o.key && named == o.named; }
};

// The line an event puts in the chat, given what this end knew of the other
// end before it; none when the status already says it all.
std::optional<system_line> line_for(bool is_client, link_event event, other_end before);

} // namespace tovan::look
