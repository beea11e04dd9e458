// Which monitor a window is on, for placing windows and keeping them there:
// every window is placed, and kept when it grows, within the available area
// (the monitor without its panels) of the monitor its owner window is on.
// GUI thread only.
#pragma once

#include <QRect>

class QWidget;

namespace tovan {

// The available area of the monitor that holds the middle of frame (else
// the one it overlaps most, else the nearest); the primary screen's when
// there is no monitor list; empty without any screen.
QRect available_area_at(QRect const& frame);

// The same for a shown window's frame; the primary screen's for a window
// that is not shown (or none): it has no place yet.
QRect available_area_of(QWidget const* window);

} // namespace tovan
