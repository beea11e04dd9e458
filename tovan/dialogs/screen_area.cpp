#include "tovan/dialogs/screen_area.h"

#include "tovan/look/window_look.h"

#include <QGuiApplication>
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
    int const at = look::monitor_of(as_look(frame), monitors);
    return at < 0 ? primary_area() : screens.at(at)->availableGeometry();
}

QRect available_area_of(QWidget const* window) {
    if (!window || !window->isVisible()) return primary_area();
    return available_area_at(window->frameGeometry());
}

} // namespace tovan
