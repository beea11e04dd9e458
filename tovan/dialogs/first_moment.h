// How long a window is new to the person who sees it come: about the time it
// takes to notice that a window came and to see what it asks. A key that
// reaches it sooner was typed for another window (a typist's next keys fall
// within it). Without Qt, so that whatever waits out a box's first moment can
// read it.
#pragma once

namespace tovan {

inline constexpr int first_moment_ms = 750;

} // namespace tovan
