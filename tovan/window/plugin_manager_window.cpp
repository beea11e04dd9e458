/*
 * Builds a fixed-size, always-on-top dialog with one progress bar (id 0) in a vertical layout and
 * a hidden word-wrapped loading label; set_bar adds further bars on demand, kept by id in m_bars
 * and placed outside the layout. show_beside records an owner and a window to keep clear of, in
 * QPointers, and installs this dialog as an event filter on both. Each move, resize, show or hide
 * of either window, and each resize of the dialog itself, restarts m_placement and runs place.
 * place measures the frames, asks look::place_beside for a point and hands it to m_placement,
 * whose check sees every later event of the dialog, with place as its callback.
 */
#include "tovan/window/plugin_manager_window.h"

#include "tovan/dialogs/screen_area.h"
#include "tovan/lang/translations.h"
#include "tovan/look/window_look.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tovan {

plugin_manager_window::plugin_manager_window(QWidget* parent)
    : QDialog(parent, Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint | Qt::WindowTitleHint |
                          Qt::WindowStaysOnTopHint) {
    if (objectName().isEmpty()) setObjectName("IDD_PLUGIN_MANAGER");
    resize(323, 80);
    auto* vbox = new QVBoxLayout(this);
    vbox->setObjectName("vboxLayout");
    vbox->setSpacing(6);
    vbox->setContentsMargins(9, 9, 9, 9);
    auto* progress = new QProgressBar(this);
    progress->setObjectName("IDC_PROGRESS");
    progress->setOrientation(Qt::Horizontal);
    progress->setValue(24);
    vbox->addWidget(progress);
    auto* hbox = new QHBoxLayout();
    hbox->setObjectName("hboxLayout");
    hbox->setSpacing(6);
    hbox->setContentsMargins(0, 0, 0, 0);
    hbox->addItem(new QSpacerItem(361, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    vbox->addLayout(hbox);
    // Bar 0 is the only bar in the layout, and remove_bar refuses id 0, so it lasts as long as the
    // window.
    m_bars[0] = progress;

    m_loading_label = new QLabel(this);
    m_loading_label->setObjectName("IDC_PLUGIN_LOADING");
    // Inside the window's margins; setTitle makes it as high as its text.
    m_loading_label->setGeometry(10, 50, 303, 20);
    m_loading_label->setWordWrap(true);
    m_loading_label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    m_loading_label->setFont(QFont("Tahoma", 8));
    m_loading_label->hide();
    setWindowTitle(get_lang_string("DOWNLOADING_PLUGINS", true, false));
}

void plugin_manager_window::set_bar(int id, int range, int value) {
    // A reference into the map: operator[] inserts a null entry for a new id, and the bar made
    // below is stored back through it.
    QProgressBar*& b = m_bars[id];
    if (!b) {
        b = new QProgressBar(this);
        b->setOrientation(Qt::Horizontal);
    }
    // A range of 0 (with value 0) makes Qt draw a busy bar instead of a fraction.
    b->setRange(0, range);
    b->setValue(value);
}

void plugin_manager_window::remove_bar(int id) {
    auto it = m_bars.find(id);
    // The id is looked up before deleting, so an unknown id or id 0 changes nothing; after
    // removal, bar(id) returns nullptr.
    if (id == 0 || it == m_bars.end()) return;
    delete it->second;
    m_bars.erase(it);
}

QProgressBar* plugin_manager_window::bar(int id) const {
    auto it = m_bars.find(id);
    return it == m_bars.end() ? nullptr : it->second;
}

void plugin_manager_window::setTitle() {
    setWindowTitle("Tovan");
    m_loading_label->setText(get_lang_string("PLUGIN_LOADING", true, false));
    // The label grows down to hold every line of the text in the language in
    // use, and the window with it, keeping its margin below the label.
    QRect at = m_loading_label->geometry();
    // Example: if the text wraps to three lines of 13 px, the label is 39 px high at y 50, and the
    // window becomes max(80, 50 + 39 + 10) = 99 px high.
    at.setHeight(std::max(20, m_loading_label->heightForWidth(at.width())));
    m_loading_label->setGeometry(at);
    int const margin = at.left();
    resize(width(), std::max(80, at.y() + at.height() + margin));
    m_loading_label->show();
}

void plugin_manager_window::show_beside(QWidget* owner, QWidget* keep_clear) {
    // watch moves the filter from the old window to the new one, so events from a window no longer
    // watched stop placing the dialog.
    watch(m_owner, owner);
    watch(m_keep_clear, keep_clear);
    m_placement.restart();
    place();
    show();
}

void plugin_manager_window::watch(QPointer<QWidget>& slot, QWidget* window) {
    if (slot == window) return;
    if (slot) slot->removeEventFilter(this);
    slot = window;
    if (window) window->installEventFilter(this);
}

bool plugin_manager_window::eventFilter(QObject* watched, QEvent* event) {
    // While the dialog is hidden, the watched windows' events do not move it; show_beside places
    // it again before showing.
    if ((watched == m_owner || watched == m_keep_clear) && isVisible()) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            m_placement.restart();
            place();
            break;
        default:
            break;
        }
    }
    // The base result is returned, so the watched windows still get their events.
    return QDialog::eventFilter(watched, event);
}

void plugin_manager_window::place() {
    // With no owner, or a hidden one, the dialog stays where it is.
    if (!m_owner || !m_owner->isVisible()) return;
    QRect const a = available_area_of(m_owner);
    if (a.isEmpty()) return;
    // At a fractional scale the frames' edges are rounded to whole units:
    // a unit apart, two frames never share a pixel on the screen.
    qreal const ratio = devicePixelRatioF();
    // Example: at a ratio of 1.5 slack is 1, and each frame grows by one unit on every side; at
    // 1.0 or 2.0 it is 0.
    int const slack = ratio == std::floor(ratio) ? 0 : 1;
    QMargins const apart(slack, slack, slack, slack);
    QRect const owner = m_owner->frameGeometry().marginsAdded(apart);
    // A hidden or gone keep_clear window is passed on as a null rectangle.
    QRect const other = m_keep_clear && m_keep_clear->isVisible()
                            ? m_keep_clear->frameGeometry().marginsAdded(apart)
                            : QRect();
    // Until the window has been framed its frame is not known: the owner's
    // frame margins (the same window manager's) stand in for its own.
    QSize const margins = frameGeometry().size() != size()
                              ? frameGeometry().size() - size()
                              : m_owner->frameGeometry().size() - m_owner->size();
    // own is the outer size the dialog will take once framed.
    QSize const own = size() + margins;
    look::point const at =
        look::place_beside({owner.x(), owner.y(), owner.width(), owner.height()},
                           {other.x(), other.y(), other.width(), other.height()},
                           {a.x(), a.y(), a.width(), a.height()}, own.width(), own.height());
    m_placement.ask(*this, QPoint(at.x, at.y), margins);
}

bool plugin_manager_window::event(QEvent* event) {
    // The base class handles the event first, so size() already holds the new size when place
    // reads it.
    bool const handled = QDialog::event(event);
    if (event->type() == QEvent::Resize && isVisible()) {
        m_placement.restart();
        place();
    }
    // Only while there is an owner does m_placement get to see the event.
    if (m_owner) m_placement.check(*this, *event, [this] { place(); });
    return handled;
}

} // namespace tovan
