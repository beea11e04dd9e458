/*
 * Computes the main window's look and placement as pure functions of a state and of rectangles.
 * look_of turns the connection state, the flag bits and what is known of the other end into a
 * window_look: status numbers (which status_prefix maps to text prefixes), which controls show,
 * picture pieces, height and the status text box. The placement functions take rect and point
 * values in one coordinate space. side_by_side, place_over and place_beside keep windows inside an
 * available area, monitor_of picks a frame's monitor, and fitting_scale picks a scale for the
 * client's frame. All of them clamp through within, which yields the low bound when a range is
 * empty.
 */
#include "tovan/look/window_look.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <vector>

namespace tovan::look {

// Any number not listed, such as 4, gives an empty prefix.
std::string status_prefix(int number) {
    switch (number) {
    case -2:
        return "gen_upp";
    case -1:
        return "gen_rec";
    case 0:
        return "cli_dis";
    case 1:
        return "cli_con";
    case 2:
        return "cli_str";
    case 3:
        return "cli_ctr";
    case 5:
        return "cli_vie";
    case 10:
        return "dsk_dis";
    case 11:
        return "dsk_prg";
    case 12:
        return "dsk_con";
    case 13:
        return "dsk_str";
    case 14:
        return "dsk_ctr";
    case 16:
        return "dsk_vie";
    default:
        return {};
    }
}

window_look look_of(bool is_client, int64_t state, uint64_t flags, bool old_peer, other_end link,
                    bool other_code) {
    window_look l;
    // Only the low four bits form the state number. Numbers 6 and above count as connected, so 7
    // is connected too and adds status -1.
    int const number = static_cast<int>(state & 15);
    l.connected = number >= 6;
    bool const shown = flags & shown_bit, controlled = flags & controlled_bit;
    // Client statuses are 0-3, the desk's the same plus 10 with 12 for
    // "connected".
    int const base = is_client ? 0 : 10;
    if (l.connected) {
        l.statuses.push_back(is_client ? 1 : 12);
        // A desk that is shown and controlled gets 10+1+3 = 14 (dsk_ctr); a client that is shown
        // but not controlled gets 0+0+2 = 2 (cli_str).
        if (shown) l.statuses.push_back(base + (is_client ? 0 : 1) + (controlled ? 3 : 2));
        if (!is_client && (flags & viewing_bit)) l.statuses.push_back(16);
        if (number == 7) l.statuses.push_back(-1);
    } else if (!is_client && number == 5) {
        // A desk in state 5, which is not connected, shows status 11 and also gets the mail
        // button.
        l.statuses.push_back(11);
    } else {
        l.statuses.push_back(base);
    }
    l.code_field = !l.connected;
    l.plugin_buttons = l.connected && !is_client;
    l.idle_buttons = !l.connected;
    l.connect_image = l.connected && is_client;
    l.mail_button = !is_client && number == 5;
    l.chat_mode = l.connected && !old_peer;
    // In states 1 and 4 the connecting description replaces any link description. Only a client
    // gets the cancel key, and only when other_code is false.
    if (number == 1 || number == 4) {
        // The desk that connects has nothing to cancel yet; a customer may
        // wait long for a helper who does not come.
        l.action_enabled = is_client;
        if (is_client && !other_code) l.action_key = "IDC_CANCEL";
        l.description_key = "CONNECTING_DESCRIPTION";
    } else {
        l.description_key = link_description(is_client, link);
    }
    // The client uses piece 2 or 4 and piece 6 or 8, and the desk uses 3 or 5 and 7 or 9; the
    // larger number applies when connected.
    l.upper_piece = is_client ? (l.connected ? 4 : 2) : (l.connected ? 5 : 3);
    l.lower_piece = is_client ? (l.connected ? 8 : 6) : (l.connected ? 9 : 7);
    // The window is 230 high when not connected and 367 when connected.
    l.height = 187 + (l.connected ? 180 : 43);
    if (!l.connected)
        l.status_text = {17, 94, 255, 51};
    else
        l.status_text = {17, is_client ? 90 : 100, 250, 76};
    // The notification is 2 or 6 by the shown bit, plus 8 with the viewing bit, so shown and
    // viewing gives 14; when not connected it keeps its default.
    if (l.connected) l.notification = (shown ? 6 : 2) + ((flags & viewing_bit) ? 8 : 0);
    return l;
}

bool close_asks(bool is_client, int64_t state) {
    // A desk always asks before closing; a client asks only when connected.
    return !is_client || (state & 15) >= 6;
}

std::vector<point> window_outline(int w, int h) {
    // A closed polygon that starts and ends at the origin, with both bottom corners cut by 5
    // pixels on each axis.
    return {{0, 0}, {0, h - 5}, {5, h}, {w - 5, h}, {w, h - 5}, {w, 0}, {0, 0}};
}

point keep_on_screen(rect frame, rect available) {
    // Only the bottom is checked. A frame that reaches below the area moves up until its last row
    // is the area's last row, and x stays unchanged.
    int const bottom = frame.y + frame.height - 1, last = available.y + available.height - 1;
    if (bottom <= last) return {frame.x, frame.y};
    return {frame.x, last - frame.height + 1};
}

namespace {

// v moved into [low, high]; low when the range is empty.
int within(int v, int low, int high) {
    return std::max(low, std::min(v, high));
}

} // namespace

// With the window unmoved, the sides are tried in the order right, left, below, above, and the
// first with room takes the companion. Example: the area is 1920 wide from 0, the window is at x
// 100 and 800 wide, and the companion is 600 wide. The right side's room is 1920-900-600 = 420, so
// the companion goes to x 900.
placed_pair side_by_side(rect window, rect companion, rect available) {
    int const ww = window.width, wh = window.height, cw = companion.width, ch = companion.height;
    int const left = available.x, top = available.y;
    int const right = available.x + available.width, bottom = available.y + available.height;
    int const across = within(window.y, top, bottom - ch), along = within(window.x, left, right - cw);
    struct side {
        point at;
        int room; // what is left beside the window on that side, less what the companion needs
    } const sides[] = {
        {{window.x + ww, across}, right - (window.x + ww) - cw},
        {{window.x - cw, across}, window.x - left - cw},
        {{along, window.y + wh}, bottom - (window.y + wh) - ch},
        {{along, window.y - ch}, window.y - top - ch},
    };
    point const here{window.x, window.y};
    for (side const& s : sides)
        if (s.room >= 0) return {here, s.at};

    // The window moves: to each side's nearest place from which the pair fits, the cheapest wins.
    bool const in_a_row = ww + cw <= available.width && std::max(wh, ch) <= available.height;
    bool const in_a_column = wh + ch <= available.height && std::max(ww, cw) <= available.width;
    std::optional<placed_pair> best;
    int best_cost = 0;
    auto consider = [&](bool fits, point w, point c) {
        if (!fits) return;
        // The cost is how far the window moves, as |dx|+|dy|. A tie keeps the earlier candidate,
        // so right beats left and below beats above.
        int const cost = std::abs(w.x - window.x) + std::abs(w.y - window.y);
        if (!best || cost < best_cost) {
            best = placed_pair{w, c};
            best_cost = cost;
        }
    };
    int const row_y = within(window.y, top, bottom - wh), column_x = within(window.x, left, right - ww);
    int const x_right = within(window.x, left, right - ww - cw),
              x_left = within(window.x, left + cw, right - ww);
    int const y_below = within(window.y, top, bottom - wh - ch),
              y_above = within(window.y, top + ch, bottom - wh);
    consider(in_a_row, {x_right, row_y}, {x_right + ww, within(row_y, top, bottom - ch)});
    consider(in_a_row, {x_left, row_y}, {x_left - cw, within(row_y, top, bottom - ch)});
    consider(in_a_column, {column_x, y_below}, {within(column_x, left, right - cw), y_below + wh});
    consider(in_a_column, {column_x, y_above}, {within(column_x, left, right - cw), y_above - ch});
    if (best) return *best;

    // When the pair cannot fit, the window stays and the companion goes to the side with the most
    // room, clamped into the area even if it then covers the window.
    side const* most = &sides[0];
    for (side const& s : sides)
        if (s.room > most->room) most = &s;
    return {here, {within(most->at.x, left, right - cw), within(most->at.y, top, bottom - ch)}};
}

double fitting_scale(rect window, rect client, int margin_width, int margin_height, rect available,
                     double least) {
    // Without a client size there is nothing to scale.
    if (client.width <= 0 || client.height <= 0) return 1;
    // The largest scale at which the client's frame fits in width by height.
    auto fit = [&](int width, int height) {
        return std::min(double(width - margin_width) / client.width,
                        double(height - margin_height) / client.height);
    };
    // The cap at 1 means the frame is never enlarged; the floor at 0 applies when the margins
    // exceed the area.
    double const alone = std::max(0.0, std::min(1.0, fit(available.width, available.height)));
    double const in_a_row = std::min(alone, fit(available.width - window.width, available.height));
    double const in_a_column = std::min(alone, fit(available.width, available.height - window.height));
    double const beside = std::max(in_a_row, in_a_column);
    // A scale that leaves room for the window beside the frame is preferred unless it falls below
    // least. With alone 0.9 and beside 0.6, least 0.5 gives 0.6 and least 0.7 gives 0.9.
    return beside >= least ? beside : alone;
}

int monitor_of(rect frame, std::vector<rect> const& monitors) {
    // The monitor holding the frame's middle wins at once. Otherwise the largest overlap wins,
    // then the smaller squared distance of the middle, then the lower index; the result is -1 only
    // for an empty list.
    int const mx = frame.x + frame.width / 2, my = frame.y + frame.height / 2;
    int best = -1;
    long best_overlap = 0, best_distance = 0;
    for (int i = 0; i < int(monitors.size()); ++i) {
        rect const& m = monitors[size_t(i)];
        if (mx >= m.x && mx < m.x + m.width && my >= m.y && my < m.y + m.height) return i;
        long const ox = std::min(frame.x + frame.width, m.x + m.width) - std::max(frame.x, m.x);
        long const oy = std::min(frame.y + frame.height, m.y + m.height) - std::max(frame.y, m.y);
        long const overlap = ox > 0 && oy > 0 ? ox * oy : 0;
        // How far the frame's middle is from the monitor, in each direction.
        long const dx = std::max({0, m.x - mx, mx - (m.x + m.width - 1)});
        long const dy = std::max({0, m.y - my, my - (m.y + m.height - 1)});
        long const distance = dx * dx + dy * dy;
        if (best < 0 || overlap > best_overlap || (overlap == best_overlap && distance < best_distance)) {
            best = i;
            best_overlap = overlap;
            best_distance = distance;
        }
    }
    return best;
}

point place_over(rect owner, rect available, int width, int height) {
    // The box is centred over the owner and then clamped into the area. A box larger than the area
    // aligns with the area's left or top edge.
    return {
        within(owner.x + (owner.width - width) / 2, available.x, available.x + available.width - width),
        within(owner.y + (owner.height - height) / 2, available.y, available.y + available.height - height)};
}

namespace {

// The area of two rectangles' intersection; it is zero when they only touch or lie apart.
long covered(rect a, rect b) {
    long const w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    long const h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

} // namespace

point place_beside(rect owner, rect keep_clear, rect available, int width, int height) {
    int const owner_right = owner.x + owner.width, owner_bottom = owner.y + owner.height;
    int const last_x = available.x + available.width - width,
              last_y = available.y + available.height - height;
    // The places worth trying: against each edge of the owner, of the other
    // window and of the area, on both axes.
    std::vector<int> xs = {owner_right, owner.x - width, owner.x, owner_right - width, available.x, last_x};
    std::vector<int> ys = {owner.y,          owner_bottom - height, owner_bottom,
                           owner.y - height, available.y,           last_y};
    // A keep_clear without area means there is no other window: its edges are not tried and its
    // cover counts as zero.
    bool const other = keep_clear.width > 0 && keep_clear.height > 0;
    if (other) {
        xs.insert(xs.end(), {keep_clear.x + keep_clear.width, keep_clear.x - width});
        ys.insert(ys.end(), {keep_clear.y + keep_clear.height, keep_clear.y - height});
    }
    // Compared in order: the owner covered, the other window covered, the
    // gap to the owner, the move along the owner's edge, the side.
    using score = std::tuple<long, long, long, long, int>;
    std::optional<score> best;
    point at{available.x, available.y};
    for (int const x0 : xs) {
        for (int const y0 : ys) {
            // Every pair of candidates is clamped into the area, so every place tried lies inside
            // it.
            rect const r{within(x0, available.x, last_x), within(y0, available.y, last_y), width, height};
            long const dx = std::max({0, r.x - owner_right, owner.x - (r.x + width)});
            long const dy = std::max({0, r.y - owner_bottom, owner.y - (r.y + height)});
            // The side is 0 right of the owner, 1 left, 2 below, 3 above and 4 overlapping it. As
            // the last score key, it breaks full ties toward the right.
            int const side = r.x >= owner_right        ? 0
                             : r.x + width <= owner.x  ? 1
                             : r.y >= owner_bottom     ? 2
                             : r.y + height <= owner.y ? 3
                                                       : 4;
            // Shift is the offset along the owner's edge: y for the left and right sides, x
            // otherwise.
            long const shift = side < 2 ? std::abs(r.y - owner.y) : std::abs(r.x - owner.x);
            score const s{covered(r, owner), other ? covered(r, keep_clear) : 0, dx + dy, shift, side};
            // Only a strictly smaller tuple replaces the best, so equal scores keep the earlier
            // candidate in the order of xs, then ys.
            if (!best || s < *best) {
                best = s;
                at = {r.x, r.y};
            }
        }
    }
    // The starting value of at is always replaced, because the first candidate sets best.
    return at;
}

} // namespace tovan::look
