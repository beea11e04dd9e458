#include "tovan/look/connection_words.h"

namespace tovan::look {

namespace {

// The other end by its name in the texts, indexed by this end's role: the
// desk speaks of its client, the client of its helper.
char const* const gone_keys[] = {"CLIENT_GONE_MSG", "DESK_GONE_MSG"};
char const* const back_keys[] = {"CLIENT_BACK_MSG", "DESK_BACK_MSG"};

char const* gone_key(bool is_client) {
    return gone_keys[is_client ? 1 : 0];
}
char const* back_key(bool is_client) {
    return back_keys[is_client ? 1 : 0];
}

} // namespace

other_end other_end_of(int64_t state, bool connection_up, bool gone) {
    int64_t const s = state & 15;
    if (s == 7 && gone) return other_end::gone;
    if (s == 6 && !connection_up) return other_end::silent;
    return other_end::heard;
}

std::string link_description(bool is_client, other_end what) {
    switch (what) {
    case other_end::silent:
        return "CONNECTION_DOWN";
    case other_end::gone:
        return gone_key(is_client);
    case other_end::heard:
        break;
    }
    return {};
}

std::optional<system_line> line_for(bool is_client, link_event event, other_end before) {
    switch (event) {
    case link_event::broke:
        return system_line{"RECONNECTING_MSG", true};
    case link_event::other_end_broke:
        return system_line{gone_key(is_client), false};
    case link_event::answered:
        // The one line of the return: after the other end's side went, this
        // end's own link never broke, so it tells that the other end is back;
        // else that it reconnected, also after the watchdog told a silence.
        if (before == other_end::gone) return system_line{back_key(is_client), false};
        return system_line{"RECONNECTED_MSG", true};
    case link_event::new_other_end:
        // The newcomer hears nothing of this end's link: its own window
        // tells it that it is connected.
        return system_line{back_key(is_client), false};
    case link_event::fell_silent:
        // Once per silence; the status keeps saying it.
        if (before == other_end::silent) return std::nullopt;
        return system_line{"CONNECTION_DOWN", false};
    case link_event::heard_again:
        if (before != other_end::silent) return std::nullopt;
        return system_line{"CONNECTION_UP", false};
    }
    return std::nullopt;
}

} // namespace tovan::look
