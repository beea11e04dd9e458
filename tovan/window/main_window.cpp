#include "tovan/window/main_window.h"

#include "tovan/dialogs/screen_area.h"
#include "tovan/lang/translations.h"
#include "tovan/window/vyn_dialog.h"

#include <QCloseEvent>
#include <QMargins>
#include <QWindow>

namespace tovan {

VYNMainWindow* g_main_window = nullptr;

void VYNMainWindow::closeEvent(QCloseEvent* event) {
    CVYNDialog* d = CVYNDialog::m_global;
    if (!d || d->m_force_close) return;
    if (d->OnMainClose())
        event->accept();
    else
        event->ignore();
}

QString CVYNTranslator::translate(char const*, char const* source, char const*, int) const {
    if (!source || !*source) return QString();
    QString text = get_lang_string(source, true, false);
    return text.isEmpty() ? QString() : text;
}

QPoint position_on_screen(QRect const& a, QRect const& f, std::string const& where) {
    int const left = a.left(), top = a.top();
    int const right = a.right() - f.width() + 1, bottom = a.bottom() - f.height() + 1;
    if (where == "lefttop") return {left, top};
    if (where == "leftbottom") return {left, bottom};
    if (where == "righttop") return {right, top};
    if (where == "rightbottom") return {right, bottom};
    return {a.left() + a.width() / 2 - f.width() / 2, a.top() + a.height() / 2 - f.height() / 2};
}

namespace {

// A window placed by name keeps that place until the window manager has
// framed it: placed before it is shown, it had no frame yet (no title bar,
// no border), so the place is taken again once the frame's margins are
// known. After that the window is the user's to move.
class named_place : public QObject {
public:
    named_place(QWidget* window, std::string where) : QObject(window), m_window(window) {
        setObjectName("named_place");
        aim(std::move(where));
        window->installEventFilter(this);
    }

    void aim(std::string where) {
        m_where = std::move(where);
        m_margins = margins();
        m_window->move(position_on_screen(available_area_of(m_window), m_window->frameGeometry(), m_where));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        QEvent::Type const t = event->type();
        if (watched == m_window && !m_queued && margins() != m_margins &&
            (t == QEvent::Move || t == QEvent::Show || t == QEvent::Paint || t == QEvent::Resize)) {
            m_queued = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_queued = false;
                    aim(m_where);
                    // Framed: done. Without a window manager the first place was right.
                    if (!m_margins.isNull()) {
                        m_window->removeEventFilter(this);
                        deleteLater();
                    }
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QMargins margins() const {
        return m_window->windowHandle() ? m_window->windowHandle()->frameMargins() : QMargins();
    }

    QWidget* m_window;
    std::string m_where;
    QMargins m_margins;
    bool m_queued = false;
};

} // namespace

void positionWidgetOnScreen(QWidget* w, std::string const& where) {
    if (!w || available_area_of(w).isEmpty()) return;
    if (auto* placed = w->findChild<named_place*>("named_place", Qt::FindDirectChildrenOnly))
        placed->aim(where);
    else
        new named_place(w, where);
}

} // namespace tovan
