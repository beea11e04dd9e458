/*
 * Builds the settings dialog: a list of page icons beside a stack of pages, OK and Cancel beneath,
 * and a general page made first. Pages are not handed in: any widget child made after the form is
 * built is looked at once control returns to the event loop. One with a save_settings() slot
 * becomes a page, its slot wired to save_all, which accepting the dialog emits. Each new page
 * raises the stack's minimum, rebuilds the tab order and refits the dialog over its owner window,
 * and the fit is redone when the window manager reports other frame margins. settings_window reads
 * its fields from settings_host and writes them back through it on save.
 */
#include "tovan/dialogs/settings_dialog.h"

#include "tovan/dialogs/screen_area.h"
#include "tovan/look/window_look.h"

#include "rulo/config_store.h"

#include <QCheckBox>
#include <QChildEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace tovan {

namespace {

QString qs(std::string const& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The forms' layouts: 6 pixels between items, margins only on the outermost.
template <class Layout>
Layout* laid_out(Layout* layout, int margin) {
    layout->setSpacing(6);
    layout->setContentsMargins(margin, margin, margin, margin);
    return layout;
}

} // namespace

plugin_settings::plugin_settings(QWidget* parent, settings_host& host)
    : QDialog(parent, Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint | Qt::WindowTitleHint) {
    setObjectName("IDD_SETTINGS");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    setWindowIcon(QIcon(":/images/Tovan.png"));
    setWindowTitle(qs(host.translate("SETTINGS_NAME")));
    auto* top = laid_out(new QVBoxLayout(this), 9);
    auto* row = laid_out(new QHBoxLayout, 0);
    m_list = new QListWidget(this);
    m_list->setObjectName("IDC_PLUGINS");
    m_list->setTextElideMode(Qt::ElideNone);
    // The list keeps one width whatever its titles, and its 128-pixel icons set the height of each
    // row.
    m_list->setFixedWidth(320);
    m_list->setIconSize(QSize(128, 128));
    m_list->setSpacing(5);
    m_stack = new QStackedWidget(this);
    m_stack->setObjectName("IDC_STACK");
    m_stack->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // A floor only until the first page: add_new_widget raises it to each page's minimum size
    // hint.
    m_stack->setMinimumSize(100, 100);
    row->addWidget(m_list);
    row->addWidget(m_stack, 1);
    top->addLayout(row);
    top->addSpacerItem(new QSpacerItem(12, 12));
    auto* buttons = laid_out(new QHBoxLayout, 0);
    buttons->addSpacerItem(new QSpacerItem(131, 31, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_ok = new QPushButton(qs(host.translate("IDC_OK")), this);
    m_ok->setObjectName("IDC_OK");
    m_cancel = new QPushButton(qs(host.translate("IDC_CANCEL")), this);
    m_cancel->setObjectName("IDC_CANCEL");
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    top->addLayout(buttons);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_list, &QListWidget::currentRowChanged, m_stack, &QStackedWidget::setCurrentIndex);
    connect(this, &QDialog::accepted, this, &plugin_settings::save_all);
    // Set only after the dialog's own widgets exist, so childEvent ignores the list, stack and
    // buttons; settings_window and the plugins' widgets, made after this, are looked at.
    m_built = true;
    // Made as a child of the dialog, so it reaches the stack the same way a plugin page does,
    // through childEvent, and comes first.
    new settings_window(this, host);
    host.request_plugin_pages(this);
}

void plugin_settings::childEvent(QChildEvent* event) {
    QDialog::childEvent(event);
    // At ChildAdded the child is still being constructed, so its class's slots and its title are
    // not yet its own; only widget children are considered.
    if (!m_built || event->type() != QEvent::ChildAdded || !event->child()->isWidgetType()) return;
    // Looked at once it is made; a child gone by then is skipped.
    QPointer<QWidget> child = static_cast<QWidget*>(event->child());
    QMetaObject::invokeMethod(
        this,
        [this, child] {
            // The QPointer is null if the child was deleted before the queued call ran.
            if (child) add_new_widget(child);
        },
        Qt::QueuedConnection);
}

void plugin_settings::add_new_widget(QWidget* page) {
    // A direct child without this exact slot stays where its maker put it; the slot's presence
    // alone makes a page.
    if (page->metaObject()->indexOfSlot("save_settings()") < 0) return;
    // A string-based connection, because the slot is known only by its name on a class the dialog
    // cannot see.
    connect(this, SIGNAL(save_all()), page, SLOT(save_settings()));
    int const before = m_stack->count();
    QSize const hint = page->minimumSizeHint();
    // The stack only grows: a minimum of 100x100 and a page hint of 400x250 give 400x250, and a
    // later hint of 300x320 then gives 400x320.
    m_stack->setMinimumSize(std::max(m_stack->minimumWidth(), hint.width()),
                            std::max(m_stack->minimumHeight(), hint.height()));
    m_stack->addWidget(page);
    auto* item = new QListWidgetItem(page->windowIcon(), page->windowTitle(), m_list);
    // Centred beside the icon both ways: level with the icon's middle.
    item->setTextAlignment(Qt::AlignCenter);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    // The first page added is selected; the currentRowChanged connection then shows it in the
    // stack.
    if (before == 0) m_list->setCurrentRow(0);
    // The pages' controls are made after OK and Cancel: those go to the end
    // again, so that Tab reads the window as it is laid out.
    QWidget* last = nullptr;
    // Walks the focus chain from Cancel until it comes round to the dialog, keeping the last
    // widget that takes Tab focus.
    for (QWidget* w = m_cancel->nextInFocusChain(); w != this; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus) last = w;
    if (last) {
        setTabOrder(last, m_ok);
        setTabOrder(m_ok, m_cancel);
    }
    fit_on_screen();
}

QMargins plugin_settings::frame_margins() const {
    // Without a native window there are no margins yet; the later real margins differ, which makes
    // event() refit.
    return windowHandle() ? windowHandle()->frameMargins() : QMargins();
}

void plugin_settings::fit_on_screen() {
    // The layout is activated first so that minimumSize() already counts the page just added.
    layout()->activate();
    // Only grows: a size the user made larger than the minimum is kept.
    resize(size().expandedTo(minimumSize()));
    m_fitted_margins = frame_margins();
    // The frame is the client geometry plus the manager's frame: geometry 100,100 600x400 with
    // margins left 1, top 30, right 1, bottom 1 gives a frame at 99,70 of 602x431.
    QRect const frame = geometry().marginsAdded(m_fitted_margins);
    QWidget const* owner = parentWidget() ? parentWidget()->window() : nullptr;
    // Placed over the owner's frame while the owner is shown, else over its own frame, so it stays
    // on the monitor it is on.
    QRect const over = owner && owner->isVisible() ? owner->frameGeometry() : frame;
    QRect const a = available_area_at(over);
    // An empty area means there is no screen at all, and the dialog is left where it is.
    if (a.isEmpty()) return;
    look::point const at =
        look::place_over({over.x(), over.y(), over.width(), over.height()},
                         {a.x(), a.y(), a.width(), a.height()}, frame.width(), frame.height());
    // place_over gives the frame's top-left, which move() sets for a top-level window; an
    // unchanged place sends no move.
    if (at.x != frame.x() || at.y != frame.y()) move(at.x, at.y);
}

bool plugin_settings::event(QEvent* event) {
    // The base class handles the event first; no refit is queued before the first page, since
    // add_new_widget does the first fit and sets m_fitted_margins.
    bool const handled = QDialog::event(event);
    // The window manager tells the size of its frame only once the window
    // is up (by its first paint at the latest): the fit is then redone. A
    // maximised window has a frame of its own and stays where it is.
    if ((event->type() == QEvent::Move || event->type() == QEvent::Paint) && m_stack->count() > 0 &&
        !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) &&
        frame_margins() != m_fitted_margins)
        QMetaObject::invokeMethod(this, &plugin_settings::fit_on_screen, Qt::QueuedConnection);
    return handled;
}

// The host is held by reference, so it must outlive this page.
settings_window::settings_window(QWidget* parent, settings_host& host) : QWidget(parent), m_host(host) {
    setObjectName("IDD_GENERIC");
    resize(490, 302);
    setWindowIcon(QIcon(":/images/generic-settings.png"));
    setWindowTitle(qs(host.translate("GENERAL_SETTINGS")));
    auto* top = laid_out(new QVBoxLayout(this), 9);
    auto* grid = laid_out(new QGridLayout, 0);
    auto* server = new QLineEdit(qs(host.server()), this);
    server->setObjectName("IDC_PROXY_SERVER");
    server->setReadOnly(true);
    m_language = new QComboBox(this);
    m_language->setObjectName("IDC_LANGUAGE");
    m_mtu = new QComboBox(this);
    m_mtu->setObjectName("IDC_MTU_FIX");
    // Three parallel arrays make the rows: row r puts the label of label_keys[r] in column 0 and
    // fields[r] in column 1.
    char const* const label_keys[] = {"CONNECTED_TO", "SELECTED_LANGUAGE", "SELECTED_MTU"};
    QWidget* const fields[] = {server, m_language, m_mtu};
    for (int r = 0; r < 3; ++r) {
        grid->addWidget(new QLabel(qs(host.translate(label_keys[r])), this), r, 0);
        grid->addWidget(fields[r], r, 1);
    }
    top->addLayout(grid);
    auto* row = laid_out(new QHBoxLayout, 0);
    auto* show_log = new QPushButton(qs(host.translate("SHOW_LOG_FILE")), this);
    show_log->setObjectName("IDC_SHOW_LOG");
    m_log = new QCheckBox(qs(host.translate("ENABLE_DEBUG_LOG")), this);
    m_log->setObjectName("IDC_LOG");
    // Right to left puts the tick box after its text, at the row's right end beyond the spacer.
    m_log->setLayoutDirection(Qt::RightToLeft);
    row->addWidget(show_log);
    row->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(m_log);
    top->addLayout(row);
    auto* about = new QTextBrowser(this);
    about->setObjectName("IDC_ABOUT");
    about->setOpenExternalLinks(true);
    top->addWidget(about);

    std::string const selected = host.selected_language();
    for (auto const& code : host.language_codes()) {
        m_language->addItem(qs(host.language_name(code)), qs(code));
        // The current choice follows the host's selected language as the codes are added, in the
        // host's order.
        if (code == selected) m_language->setCurrentIndex(m_language->count() - 1);
    }
    // When the selected language is empty or not among the host's codes, the box has no current
    // choice, and save_settings then leaves the language as it is.
    if (selected.empty() || m_language->findData(qs(selected)) < 0) m_language->setCurrentIndex(-1);
    std::string const stored = xstd::get_config_string("", "mtu_fix_v");
    // No stored value reads as the first choice.
    std::string const mtu = stored.empty() ? std::string(mtu_choices[0].value) : stored;
    for (auto const& c : mtu_choices) {
        std::string const label = host.translate(c.label);
        // A choice whose translation is empty shows its own label; the item's data is the value
        // that gets stored.
        m_mtu->addItem(qs(label.empty() ? c.label : label), QString(c.value));
    }
    // findData gives -1 for a stored value that is not among the choices, leaving the box without
    // a current choice.
    m_mtu->setCurrentIndex(m_mtu->findData(qs(mtu)));
    about->setHtml(
        qs(settings_about_html([&](std::string const& key) { return host.translate(key); }, this_build(),
                               host.language_name(selected), host.catalogue(), host.libraries())));
    // An already running debug log is shown ticked and locked, because save_settings can only turn
    // it on.
    if (host.debug_log_on()) {
        m_log->setChecked(true);
        m_log->setEnabled(false);
    }
    connect(show_log, &QPushButton::clicked, this, [this] { m_host.show_log(); });
}

void settings_window::save_settings() {
    std::string const code = m_language->currentData().toString().toStdString();
    auto const codes = m_host.language_codes();
    // Only a code the host still offers is chosen; an empty code (no current choice) changes
    // nothing.
    if (!code.empty() && std::find(codes.begin(), codes.end(), code) != codes.end())
        m_host.choose_language(code);
    // A box with no current choice reads as the first choice.
    QVariant const chosen = m_mtu->currentData();
    std::string const mtu = chosen.isValid() ? chosen.toString().toStdString() : mtu_choices[0].value;
    xstd::set_config_string("", "mtu_fix_v", mtu, xstd::storage_memory);
    // mtu_command is empty for a value outside mtu_choices: such a value is stored but sends no
    // command.
    std::string const command = mtu_command(mtu);
    if (m_host.connection_state() >= 6 && !command.empty()) {
        m_host.queue_command(command);
        // The command is always queued while the connection state is 6 or more, and is sent to the
        // remote end as well only when the peer is not old.
        if (!m_host.old_peer()) m_host.send_remote(command);
    }
    // Unticking never turns the log off: only a ticked box calls the host.
    if (m_log->isChecked()) m_host.enable_debug_log();
}

} // namespace tovan
