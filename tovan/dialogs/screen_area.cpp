/*
 * Finds the available area of the monitor a frame lies on by giving every screen's full geometry
 * to look::monitor_of, and falls back to the primary screen's area when none matches.
 * framed_placement remembers where a window was asked to go and with which frame margins. When a
 * Move or Paint event shows the window manager put or framed the window otherwise, it queues the
 * caller's placing once more, within the tries restart() grants.
 */
#include "tovan/dialogs/screen_area.h"

#include "tovan/look/window_look.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QWidget>

#include <vector>

namespace tovan {

namespace {

look::rect as_look(QRect const& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

QRect primary_area() {
    QScreen const* primary = QGuiApplication::primaryScreen();
    return primary ? primary->availableGeometry() : QRect();
}

} // namespace

QRect available_area_at(QRect const& frame) {
    QList<QScreen*> const screens = QGuiApplication::screens();
    std::vector<look::rect> monitors;
    for (QScreen const* s : screens) monitors.push_back(as_look(s->geometry()));
    // monitor_of matches on full monitor rectangles, but the answer is the matched screen's
    // available area; a negative index falls back to the primary screen's area.
    int const at = look::monitor_of(as_look(frame), monitors);
    return at < 0 ? primary_area() : screens.at(at)->availableGeometry();
}

QRect available_area_of(QWidget const* window) {
    if (!window || !window->isVisible()) return primary_area();
    return available_area_at(window->frameGeometry());
}

void framed_placement::ask(QWidget& window, QPoint at, QSize margins) {
    m_at = at;
    m_margins = margins;
    if (m_at != window.pos()) window.move(m_at);
}

void framed_placement::check(QWidget& window, QEvent const& event, std::function<void()> place) {
    if ((event.type() != QEvent::Move && event.type() != QEvent::Paint) || !window.isVisible() || m_queued ||
        m_tries_left <= 0)
        return;
    if (window.pos() == m_at && window.frameGeometry().size() - window.size() == m_margins) return;
    // m_queued keeps a burst of Move and Paint events down to one queued placing, and each queued
    // placing spends one try, so at most three follow each restart().
    m_queued = true;
    --m_tries_left;
    QMetaObject::invokeMethod(
        &window,
        [this, &window, place = std::move(place)] {
            m_queued = false;
            if (window.isVisible()) place();
        },
        Qt::QueuedConnection);
}

} // namespace tovan
