#include "tovan/dialogs/message_box.h"

#include "tovan/dialogs/held_keys.h"
#include "tovan/dialogs/vyn_string.h"
#include "tovan/lang/translations.h"
#include "tovan/util/log_message.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QIcon>
#include <QLayout>
#include <QTimer>
#include <QVariant>
#include <QWindow>

namespace tovan {

namespace {

message_box_responder& responder() {
    static message_box_responder r;
    return r;
}

QString button_text(char const* key, char const* fallback) {
    QString t = get_lang_string(key, true, false);
    return t.isEmpty() ? QString(fallback) : t;
}

// How long a box may be off the screen before it is shown again, and how
// often that is done.
constexpr int on_screen_limit_ms = 3000;
constexpr int show_tries = 3;
// How often a question looks whether what it asks about has ended: as often
// as the window's own tick.
constexpr int withdrawn_check_ms = 250;

// Runs a box until it is answered, watching its window: the log says when
// it is on the screen (exposed: mapped, and the window manager let it show),
// once. The run ends only with an answer (a button, Escape, the window's
// close box) or the question's withdrawal, never because the box was hidden
// or its window went: a box not on the screen past the limit, without an
// answer, is shown again and the log says so. The person must get the
// words, and a box that never showed must be seen in the log. A box shown
// again does not take the focus: it comes back at a moment the person
// cannot foresee, and the keys they type belong to the window they are in.
// Neither does any box take the keys of its first moment (first_moment_keys).
class box_run : public QObject {
public:
    box_run(QMessageBox& box, std::string title, std::function<bool()> withdrawn)
        : m_box(box), m_title(std::move(title)), m_keys(box), m_withdrawn(std::move(withdrawn)) {
        m_timer.setInterval(on_screen_limit_ms);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { check_on_screen(); });
        // An answer ends the watch at once: the loop may return only later,
        // when a box opened meanwhile over this one is answered, and a box
        // answered must not come back.
        QObject::connect(&box, &QDialog::finished, this, [this] {
            m_timer.stop();
            m_withdrawn_timer.stop();
            m_loop.quit();
        });
        m_withdrawn_timer.setInterval(withdrawn_check_ms);
        QObject::connect(&m_withdrawn_timer, &QTimer::timeout, this, [this] { check_withdrawn(); });
    }
    // Shows the box modally and waits for its answer.
    void exec() {
        m_box.setWindowModality(Qt::ApplicationModal);
        m_box.show();
        watch(m_box.windowHandle());
        m_timer.start();
        if (m_withdrawn) m_withdrawn_timer.start();
        m_loop.exec(QEventLoop::DialogExec);
        if (m_keys.dropped() > 0)
            LogMessage2("message box keys ignored \"" + m_title + "\": " + std::to_string(m_keys.dropped()) +
                        " in its first moment");
    }
    bool shown() const { return m_shown; }
    bool withdrawn() const { return m_was_withdrawn; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Expose || watched != m_window || !m_window->isExposed()) return false;
        if (!m_shown) {
            m_shown = true;
            LogMessage2("message box shown \"" + m_title + "\"");
        }
        // Mapped: Qt has sent its request to activate the window, and the
        // window manager reads it before this change (the server hands it
        // the two in order), so the request finds a window that takes no
        // focus. From now on a click or the window manager's keys give it
        // the focus again.
        if (m_unfocusable == m_window) {
            m_window->setFlag(Qt::WindowDoesNotAcceptFocus, false);
            m_unfocusable = nullptr;
        }
        return false;
    }

private:
    void watch(QWindow* window) {
        if (window == m_window) return;
        if (m_window) m_window->removeEventFilter(this);
        m_window = window;
        if (m_window) m_window->installEventFilter(this);
    }
    void check_on_screen() {
        QWindow* const window = m_box.windowHandle();
        if (m_box.isVisible() && window && window->isExposed()) return;
        if (m_tries == show_tries) return;
        ++m_tries;
        LogMessage2("message box \"" + m_title + "\" not on the screen (" +
                    (m_box.isVisible() ? "its window not shown" : "hidden") + "), unanswered: shown again");
        // Hidden first, then shown on top without the focus. The window
        // asks the window manager not to focus it (its user time 0, through
        // the property that carries the attribute to a window made already).
        // Qt still asks to activate a modal window as it maps it: the window
        // takes no input focus until the window manager has that request
        // (see eventFilter). Without a window manager Qt sets the focus
        // itself; the first moment's guard is then all that holds the keys.
        if (m_box.isVisible()) m_box.hide();
        m_box.setAttribute(Qt::WA_ShowWithoutActivating);
        if (QWindow* const made = m_box.windowHandle()) {
            made->setProperty("_q_showWithoutActivating", QVariant(true));
            made->setFlag(Qt::WindowDoesNotAcceptFocus);
            m_unfocusable = made;
        }
        m_box.show();
        m_box.raise();
        watch(m_box.windowHandle());
    }
    void check_withdrawn() {
        if (!m_withdrawn()) return;
        // Told now: the run returns only once a box opened over it meanwhile
        // (the end's own words) is answered.
        LogMessage2("message box withdrawn \"" + m_title + "\": what it asked about has ended");
        m_was_withdrawn = true;
        m_box.done(0);
    }

    QMessageBox& m_box;
    std::string const m_title;
    first_moment_keys m_keys;
    std::function<bool()> const m_withdrawn;
    QEventLoop m_loop;
    QTimer m_timer, m_withdrawn_timer;
    QWindow* m_window = nullptr;
    QWindow* m_unfocusable = nullptr; // shown again, until it is mapped
    bool m_shown = false, m_was_withdrawn = false;
    int m_tries = 0;
};

// The log's word for how a box was answered.
std::string answer_word(QMessageBox const& box) {
    QAbstractButton* clicked = box.clickedButton();
    if (!clicked) return "closed without a button";
    switch (box.standardButton(clicked)) {
    case QMessageBox::Ok:
        return "OK";
    case QMessageBox::Cancel:
        return "Cancel";
    case QMessageBox::Yes:
        return "Yes";
    case QMessageBox::No:
        return "No";
    default:
        return clicked->text().toStdString();
    }
}

} // namespace

QMessageBox::StandardButtons message_box_buttons(int type) {
    if (type & 0x1) return QMessageBox::Ok;
    if (type & 0x2) return QMessageBox::Ok | QMessageBox::Cancel;
    if (type & 0x10) return QMessageBox::Yes | QMessageBox::No;
    return QMessageBox::NoButton;
}

QMessageBox::Icon message_box_icon(int type) {
    if (type & 0x200) return QMessageBox::Warning;
    if (type & 0x400) return QMessageBox::Information;
    if (type & 0x100) return QMessageBox::Question;
    if (type & 0x80) return QMessageBox::Critical;
    if (type & 0x3) return QMessageBox::Information;
    if (type & 0x30) return QMessageBox::Question;
    if (type & 0x8) return QMessageBox::Question;
    return QMessageBox::NoIcon;
}

namespace {

// The answer of a question withdrawn: declined (No, else Cancel; OK when the
// box has nothing else).
int withdrawn_answer(int type) {
    QMessageBox::StandardButtons const buttons = message_box_buttons(type);
    if (buttons & QMessageBox::No) return IDNO;
    if (buttons & QMessageBox::Cancel) return IDCANCEL;
    return IDOK;
}

} // namespace

int message_box_answer(QMessageBox::StandardButton button) {
    switch (button) {
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    case QMessageBox::Cancel:
        return IDCANCEL;
    case QMessageBox::Abort:
        return IDABORT;
    case QMessageBox::Retry:
        return IDRETRY;
    case QMessageBox::Ignore:
        return IDIGNORE;
    default:
        return IDOK;
    }
}

int MessageBox(QWidget* parent, QString const& text, QString const& caption, int type) {
    return MessageBox(parent, text, caption, type, nullptr);
}

int MessageBox(QWidget* parent, QString const& text, QString const& caption, int type,
               std::function<bool()> withdrawn) {
    QMessageBox box(parent);
    mark_own_window(&box); // also when it has no parent
    box.setWindowIcon(QIcon(":/images/Tovan.png"));
    box.setWindowTitle(caption.isEmpty() ? QString("Tovan") : caption);
    shown_text const shown = text_to_show(text);
    box.setTextFormat(shown.format);
    box.setText(shown.text);
    // The log tells what the user was shown, as the user read it; then when
    // it reached the screen and how it was answered.
    std::string const title = box.windowTitle().toStdString();
    LogMessage2("message box \"" + title + "\": " + text.toStdString());
    box.setIcon(message_box_icon(type));
    box.setStandardButtons(message_box_buttons(type));
    struct {
        QMessageBox::StandardButton b;
        char const* key;
        char const* fallback;
    } const button_keys[] = {{QMessageBox::Ok, "IDC_OK", "OK"},
                             {QMessageBox::Cancel, "IDC_CANCEL", "Cancel"},
                             {QMessageBox::Yes, "IDC_YES", "Yes"},
                             {QMessageBox::No, "IDC_NO", "No"}};
    for (auto const& n : button_keys)
        if (QAbstractButton* b = box.button(n.b)) b->setText(button_text(n.key, n.fallback));
    box.layout()->setSizeConstraint(QLayout::SetFixedSize);
    if (responder()) return message_box_answer(responder()(box));
    box_run run(box, title, std::move(withdrawn));
    run.exec();
    if (run.withdrawn()) return withdrawn_answer(type);
    if (!run.shown()) LogMessage2("message box \"" + title + "\" answered without reaching the screen");
    LogMessage2("message box answered \"" + title + "\": " + answer_word(box));
    return message_box_answer(box.standardButton(box.clickedButton()));
}

void set_message_box_responder(message_box_responder r) {
    responder() = std::move(r);
}

} // namespace tovan
