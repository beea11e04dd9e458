/*
 * Waits on windows through one xcb connection. Each wait looks at the server's state, then blocks
 * in next_event until some event or the deadline, then looks again. The constructor selects
 * substructure and property events on the root, so top-level changes wake the waits. find and
 * focus select events on the windows they look at, so later title or focus changes wake them too.
 * wait_viewable records in m_found when it found a window, and ready_for_keys reads that time
 * through wait_first_moment.
 */
#include "tests/tovan/x_windows.h"
#include "tovan/dialogs/first_moment.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovan_test {

namespace {

// xcb replies are allocated with malloc and must be freed with std::free, which this deleter does
// on every return path.
template <class T>
using reply = std::unique_ptr<T, decltype(&std::free)>;

// A null reply stays empty; callers read that as no answer, as for a window that is gone.
template <class T>
reply<T> own(T* r) {
    return reply<T>(r, &std::free);
}

} // namespace

x_windows::x_windows(std::string const& display) {
    m_connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns a connection object even when it fails, so that object is still
    // disconnected before the throw.
    if (xcb_connection_has_error(m_connection)) {
        xcb_disconnect(m_connection);
        throw std::runtime_error("cannot open display " + display);
    }
    // Only the first screen's root is watched.
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    // Top-levels are the root's children, or listed on it by a window manager that reparents them: their
    // creation, map, unmap and end, or the list's changes, are told to the root's listeners.
    uint32_t const mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
    // 16 is the length of "_NET_CLIENT_LIST"; with only_if_exists 0 the server creates the atom
    // when it is absent. Without a reply the atom stays 0.
    auto a = own(xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, 16, "_NET_CLIENT_LIST"),
                                       nullptr));
    m_client_list = a ? a->atom : 0;
    // The event mask must reach the server before the first wait, or early changes would wake
    // nothing.
    xcb_flush(m_connection);
}

x_windows::~x_windows() {
    xcb_disconnect(m_connection);
}

uint32_t x_windows::atom(char const* name) {
    auto a = own(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr));
    return a ? a->atom : 0;
}

bool x_windows::close(uint32_t window) {
    if (!viewable(window)) return false;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask and no propagation, the server delivers the event to the client
    // that created the window.
    xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char const*>(&message));
    xcb_flush(m_connection);
    return true;
}

bool x_windows::viewable(uint32_t window) {
    auto a = own(xcb_get_window_attributes_reply(m_connection,
                                                 xcb_get_window_attributes(m_connection, window), nullptr));
    // An error reply, as for a destroyed window, counts as not viewable.
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::string x_windows::title_of(uint32_t window) {
    // The length is in 32-bit units, so at most 4096 bytes of the title are read; a longer title
    // never equals a wanted one.
    auto p = own(xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr));
    if (!p) return {};
    return std::string(static_cast<char const*>(xcb_get_property_value(p.get())),
                       size_t(xcb_get_property_value_length(p.get())));
}

uint32_t x_windows::find(std::string const& title, uint32_t other_than) {
    auto tree = own(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr));
    if (!tree) return 0;
    xcb_window_t const* children = xcb_query_tree_children(tree.get());
    // Windows that the window manager reparented are no longer the root's children, so the managed
    // list below is added to these.
    std::vector<uint32_t> windows(children, children + xcb_query_tree_children_length(tree.get()));
    auto managed = own(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, m_root, m_client_list, XCB_ATOM_WINDOW, 0, 4096),
        nullptr));
    if (managed && managed->format == 32) {
        auto const* w = static_cast<uint32_t const*>(xcb_get_property_value(managed.get()));
        // The value length is in bytes; with format 32, for example, 12 bytes hold 3 window ids. A
        // window in both lists is simply looked at twice.
        windows.insert(windows.end(), w, w + xcb_get_property_value_length(managed.get()) / 4);
    }
    uint32_t const mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    for (uint32_t const w : windows) {
        // A title set after the map is told by a property event. A window
        // gone by now answers with an error, and no title.
        xcb_change_window_attributes(m_connection, w, XCB_CW_EVENT_MASK, &mask);
        if (w != other_than && title_of(w) == title && viewable(w)) return w;
    }
    return 0;
}

x_windows::area x_windows::frame_of(uint32_t window) {
    for (;;) {
        auto tree = own(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr));
        if (!tree) return {};
        // Climbs the parents until it reaches the child of the root, which is the frame when a
        // window manager reparented the window.
        if (tree->parent == m_root || tree->parent == XCB_NONE) break;
        window = tree->parent;
    }
    auto g = own(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
    if (!g) return {};
    // The border is counted on both sides: for example, width 200 with border 1 gives 202.
    return {g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
}

uint32_t x_windows::find_popup() {
    auto tree = own(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr));
    if (!tree) return 0;
    xcb_window_t const* children = xcb_query_tree_children(tree.get());
    int const n = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < n; ++i) {
        auto a = own(xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr));
        // The first override-redirect, viewable child in the tree's order is taken.
        if (a && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE) return children[i];
    }
    return 0;
}

uint32_t x_windows::wait_popup(std::chrono::seconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (uint32_t w = find_popup()) return w;
        // One last look after the deadline catches a pop-up that mapped just as time ran out.
        if (!next_event(deadline)) return find_popup();
    }
}

bool x_windows::next_event(std::chrono::steady_clock::time_point deadline) {
    xcb_flush(m_connection);
    for (;;) {
        // The limit holds even while other clients keep the events coming.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || xcb_connection_has_error(m_connection)) return false;
        // Errors of requests whose replies were not asked for come here too.
        // All that have arrived count as one: the caller looks again once.
        if (xcb_generic_event_t* e = xcb_poll_for_event(m_connection)) {
            do std::free(e);
            while ((e = xcb_poll_for_event(m_connection)));
            return true;
        }
        // poll wakes on data or after the time left; the loop then checks the deadline again
        // before reading.
        pollfd p{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        ::poll(&p, 1, int(left.count()));
    }
}

uint32_t x_windows::wait_viewable(std::string const& title, std::chrono::seconds limit) {
    return wait_viewable(title, limit, 0);
}

uint32_t x_windows::wait_viewable(std::string const& title, std::chrono::seconds limit, uint32_t other_than) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    uint32_t w = find(title, other_than);
    while (!w && next_event(deadline)) w = find(title, other_than);
    // Its program showed it before it was mapped: its moment has begun by
    // now. The latest find counts: a later program may reuse the id.
    if (w) m_found[w] = std::chrono::steady_clock::now();
    return w;
}

void x_windows::wait_first_moment(uint32_t window) {
    // A time already past makes sleep_until return at once.
    if (auto const found = m_found.find(window); found != m_found.end())
        std::this_thread::sleep_until(found->second + std::chrono::milliseconds(tovan::first_moment_ms));
}

bool x_windows::ready_for_keys(uint32_t window, std::chrono::seconds limit) {
    if (!focus(window, limit)) return false;
    wait_first_moment(window);
    return focus(window, limit);
}

bool x_windows::focus(uint32_t window, std::chrono::seconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    uint32_t const mask =
        XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Focus, structure and property events on the window wake next_event, so each change is
    // checked.
    xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &mask);
    for (;;) {
        if (!viewable(window)) return false;
        auto held = own(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        if (held && held->focus == window) return true;
        // Asked again after every change: the program may move the focus itself while it starts.
        if (xcb_generic_error_t* e = xcb_request_check(
                m_connection, xcb_set_input_focus_checked(m_connection, XCB_INPUT_FOCUS_PARENT, window,
                                                          XCB_CURRENT_TIME))) {
            std::free(e);
            return false;
        }
        if (!next_event(deadline)) return false;
    }
}

bool x_windows::wait_gone(uint32_t window, std::chrono::seconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!viewable(window)) return true;
        // At the deadline one last look decides, so a window that went away during the final wait
        // still counts as gone.
        if (!next_event(deadline)) return !viewable(window);
    }
}

} // namespace tovan_test
