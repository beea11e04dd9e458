#include "tovan/dialogs/num_pad.h"

#include "tovan/dialogs/screen_area.h"
#include "tovan/dialogs/vyn_string.h"
#include "tovan/look/window_look.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>

#include <algorithm>

namespace tovan {

namespace {

// The keys at their full size: 90 pixels square, 100 apart, on a pad of 300 by 400.
int const key_size = 90, pad_width = 300, pad_height = 400;
struct pad_button {
    char const* name;
    char const* text;
    int x, y;
};
pad_button const pad_buttons[] = {
    {"IDC_N1", "1", 5, 5},      {"IDC_N2", "2", 105, 5},    {"IDC_N3", "3", 205, 5},
    {"IDC_N4", "4", 5, 105},    {"IDC_N5", "5", 105, 105},  {"IDC_N6", "6", 205, 105},
    {"IDC_N7", "7", 5, 205},    {"IDC_N8", "8", 105, 205},  {"IDC_N9", "9", 205, 205},
    {"IDC_N11", "F11", 5, 305}, {"IDC_N10", "0", 105, 305}, {"IDC_N12", "F12", 205, 305},
};

look::rect as_look(QRect const& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

} // namespace

CNumPad::CNumPad(QWidget* parent, QLineEdit* target)
    : QDialog(parent, Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint | Qt::WindowTitleHint |
                          Qt::WindowStaysOnTopHint),
      m_target(target) {
    // The pad is pressed, never typed into: showing it or pressing its keys
    // leaves the keyboard with the window whose code field it fills.
    setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName("IDD_NUMPAD");
    retranslate();
    for (auto const& k : pad_buttons) {
        auto* b = new QPushButton(QCoreApplication::translate("IDD_NUMPAD", k.text), this);
        b->setObjectName(k.name);
        // No key is the dialog's default: a dialog shown makes its first
        // such button the default, and the "1" would look held for good.
        b->setAutoDefault(false);
        b->setFocusPolicy(Qt::NoFocus);
        // F11 and F12 are never offered.
        if (k.text[0] == 'F') {
            b->hide();
            continue;
        }
        connect(b, &QPushButton::clicked, this, &CNumPad::TouchPadClicked);
    }
    set_scale(1);
}

void CNumPad::retranslate() {
    setWindowTitle(QCoreApplication::translate("IDD_NUMPAD", "Touch Pad"));
}

void CNumPad::changeEvent(QEvent* event) {
    // The translator is installed after the pad is made: its title follows.
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

void CNumPad::set_scale(double scale) {
    m_scale = scale;
    auto at = [scale](int v) { return int(v * scale + 0.5); };
    for (auto const& k : pad_buttons) {
        auto* b = findChild<QPushButton*>(k.name, Qt::FindDirectChildrenOnly);
        if (!b) continue;
        b->setGeometry(at(k.x), at(k.y), at(key_size), at(key_size));
        if (k.text[0] != 'F') b->setFont(QFont("Arial", std::max(6, at(22))));
    }
    setFixedSize(at(pad_width), at(pad_height));
}

void CNumPad::TouchPadClicked() {
    auto* key = qobject_cast<QWidget*>(sender());
    if (!key || !m_target) return;
    // Appended at the end whatever the cursor, also into a read-only field.
    vyn_string(vyn_string::GetWindowText(m_target).str() + vyn_string::GetWindowText(key).str())
        .SetWindowText(m_target);
}

void CNumPad::show_beside(QWidget* window) {
    if (window != m_window) {
        if (m_window) m_window->removeEventFilter(this);
        m_window = window;
        if (window) window->installEventFilter(this);
    }
    // The owner is named when the pad maps: the window as it is now, not
    // one the dialog had before it was put into the main window.
    if (window && !isVisible()) {
        winId();
        if (windowHandle() && window->windowHandle())
            windowHandle()->setTransientParent(window->windowHandle());
    }
    m_placement.restart();
    place();
    show();
    raise();
}

bool CNumPad::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && isVisible()) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
            m_placement.restart();
            place();
            break;
        case QEvent::WinIdChange:
            // The window gets a new native window (its flags changed): once
            // that is done and shown, the pad maps again, owned by the new one.
            if (!m_reown_queued) {
                m_reown_queued = true;
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        m_reown_queued = false;
                        if (!isVisible() || !m_window) return;
                        hide();
                        show_beside(m_window);
                    },
                    Qt::QueuedConnection);
            }
            break;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CNumPad::place() {
    if (!m_window) return;
    QRect const w = m_window->frameGeometry(), a = available_area_of(m_window);
    if (a.isEmpty()) return;
    // Until the pad has been framed its frame is not known: the window's
    // frame margins (the same window manager's) stand in for its own.
    QSize const margins =
        frameGeometry().size() != size() ? frameGeometry().size() - size() : w.size() - m_window->size();
    // On a screen too small for the pad beside the window its keys shrink
    // until it fits, down to a third of their size.
    double const scale = look::fitting_scale(as_look(w), {0, 0, pad_width, pad_height}, margins.width(),
                                             margins.height(), as_look(a), 1.0 / 3);
    if (scale != m_scale) set_scale(scale);
    QSize const own = size() + margins;
    look::placed_pair const at =
        look::side_by_side(as_look(w), {0, 0, own.width(), own.height()}, as_look(a));
    // Where the pad cannot stand beside the window, the window makes room.
    if (at.window.x != w.x() || at.window.y != w.y()) m_window->move(at.window.x, at.window.y);
    m_placement.ask(*this, QPoint(at.companion.x, at.companion.y), margins);
}

bool CNumPad::event(QEvent* event) {
    bool const handled = QDialog::event(event);
    if (m_window) m_placement.check(*this, *event, [this] { place(); });
    return handled;
}

} // namespace tovan
