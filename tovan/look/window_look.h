// What the main window shows for a role, a connection state and the status
// bits: the status groups applied in order, which widgets are visible, the
// background pieces, the window's height and shape, the place of the status
// text and the notification numbers. Pure values; the dialog applies them.
#pragma once

#include "tovan/look/connection_words.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tovan::look {

// Status bits of the dialog's flags that the look reads.
constexpr uint64_t shown_bit = 0x100;      // this end's desktop is shown to the other
constexpr uint64_t controlled_bit = 0x200; // ... and the other end controls it
constexpr uint64_t viewing_bit = 0x800;    // desk: viewing the client's desktop
// The visibility bit of a plugin button's mask and style.
constexpr uint64_t visible_bit = 0x10000000;

// The translation-key prefix of a status number ("cli_con", "dsk_prg", ...);
// empty for a number that names no status.
std::string status_prefix(int number);

struct rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(rect const& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

struct point {
    int x = 0, y = 0;
    bool operator==(point const& o) const { return x == o.x && y == o.y; }
};

struct window_look {
    bool connected = false;
    // Status numbers in the order they are applied: the last one's texts
    // stay where it has any.
    std::vector<int> statuses;
    bool code_field = false;     // IDC_CODE shown (and IDC_LOG_OUTPUT the opposite)
    bool plugin_buttons = false; // the four pad buttons shown
    bool idle_buttons = false;   // close, settings and action shown (close1, settings1 the opposite)
    bool connect_image = false;
    bool mail_button = false;
    bool chat_mode = false; // chat input and send button; needs a session of the current mode
    // While a connection is being made (states 1 and 4) the status says to
    // wait; the desk's action button invites nothing then (disabled, drawn
    // dim), the client's cancels the join, or joins another code typed in
    // the meantime: action_key names its text over the status group's own.
    // While the other end is silent or gone the status says so:
    // description_key names the text shown over the status group's own.
    bool action_enabled = true;
    std::string action_key;
    std::string description_key;
    int upper_piece = 0; // indices of the background images
    int lower_piece = 0;
    int height = 0;
    rect status_text;
    // Numbers of the notification a connected window writes (first is -1
    // while not connected).
    int notification = -1;
};

// piece heights: the upper pieces are 187 rows, the lower ones 43 (idle)
// and 180 (connected). link: what this end knows of the other end
// (other_end_of). other_code: the client's code field holds a code other
// than the one being joined.
window_look look_of(bool is_client, int64_t state, uint64_t flags, bool old_peer,
                    other_end link = other_end::heard, bool other_code = false);

// Whether closing the window asks first: while a session runs, and on the
// desk while its code waits for a client (closing loses it); not while a
// client only waits to join, where closing gives up the waiting alone.
bool close_asks(bool is_client, int64_t state);

// The window's outline: a rectangle of width w and height h whose two lower
// corners are cut by 5 pixels, as a closed polygon.
std::vector<point> window_outline(int w, int h);

// Where the main window's top-left corner goes so that its frame stays on
// the screen's available area (only upward moves; the left edge stays).
point keep_on_screen(rect frame, rect available);

// Where a window's frame and a companion window's frame (of the given size;
// its x and y are not read) go so that neither covers the other and both lie
// on the available area. The window stays where it is when the companion
// fits whole beside it: right of it, else left, else below, else above, in
// line with the window's top (or left) edge and moved along that edge to stay
// on the area. Otherwise the window moves too, the least that lets the
// companion stand beside it on the area (right, left, below, above at equal
// moves). When the two cannot lie side by side on the area at all, the window
// stays and the companion takes the side with the most room, kept on the
// area as far as it goes.
struct placed_pair {
    point window, companion;
    bool operator==(placed_pair const& o) const { return window == o.window && companion == o.companion; }
};
placed_pair side_by_side(rect window, rect companion, rect available);

// The scale, at most 1, at which a companion whose client part is client
// (its x and y are not read) and whose frame adds margin_width and
// margin_height (which do not scale) can stand whole beside the window's
// frame on the available area, in a row or in a column. Where that takes a
// scale below least, the largest at which it fits on the area alone.
double fitting_scale(rect window, rect client, int margin_width, int margin_height, rect available,
                     double least);

// The monitor a window's frame is on (an index into monitors): the one that
// holds the frame's middle, else the one it overlaps most, else the nearest;
// -1 when there are none.
int monitor_of(rect frame, std::vector<rect> const& monitors);

// Where a window whose frame is width by height goes over its owner's frame:
// centred on it, then moved the least that puts it wholly on the available
// area; one larger than the area starts at the area's top-left corner, so
// that its title bar stays within reach.
point place_over(rect owner, rect available, int width, int height);

// Where a window whose frame is width by height goes beside its owner's
// frame (a progress window beside the window it reports for): on the
// available area of the owner's monitor, covering neither the owner nor a
// window that keeps the owner company (keep_clear; an empty one counts for
// nothing, such as the touch pad). It touches the owner where it can: right
// of it, else left, below, above, in line with the owner's top (or left)
// edge, else moved the least along that edge. Where no place touches the
// owner, the nearest free place on the area; where no place leaves both
// clear, the one that covers the owner least, then keep_clear least.
point place_beside(rect owner, rect keep_clear, rect available, int width, int height);

} // namespace tovan::look
