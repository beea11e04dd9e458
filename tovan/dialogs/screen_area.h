// Which monitor a window is on, for placing windows and keeping them there:
// every window is placed, and kept when it grows, within the available area
// (the monitor without its panels) of the monitor its owner window is on.
// GUI thread only.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>

class QEvent;
class QWidget;

namespace tovan {

// The available area of the monitor that holds the middle of frame (else
// the one it overlaps most, else the nearest); the primary screen's when
// there is no monitor list; empty without any screen.
QRect available_area_at(QRect const& frame);

// The same for a shown window's frame; the primary screen's for a window
// that is not shown (or none): it has no place yet.
QRect available_area_of(QWidget const* window);

// Where a window that stands beside another was last asked to go. The window
// manager frames a window once it is up and may put it elsewhere than asked
// before then: the window is placed again, a few times at most until it is
// placed afresh (its owner moved), lest it argue with the manager.
class framed_placement {
public:
    // Placing starts afresh: the manager may be answered a few times again.
    void restart() { m_tries_left = 3; }
    // Moves the window to `at`, placed with frame `margins`, and remembers both.
    void ask(QWidget& window, QPoint at, QSize margins);
    // From the window's event(): when the manager put the window elsewhere
    // than asked, or framed it otherwise, `place` runs once more, queued.
    void check(QWidget& window, QEvent const& event, std::function<void()> place);

private:
    QPoint m_at;
    QSize m_margins;
    bool m_queued = false;
    int m_tries_left = 0;
};

} // namespace tovan
