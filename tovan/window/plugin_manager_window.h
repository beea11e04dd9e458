// The "Downloading plugins" window: 323 x 80 (taller when the loading text
// needs it), kept above the main window and beside it (on the main window's
// monitor, clear of its buttons and status and of the touch pad, following
// it when it moves), one bar for this end's downloads
// ("IDC_PROGRESS") and one made on demand for each other id (the remote end's
// report), and the "IDC_PLUGIN_LOADING" label, hidden until the dialog sets a
// language (then the title is "Tovan"). The download manager decides what it
// shows; this class only draws. GUI thread only.
#pragma once

#include "tovan/dialogs/screen_area.h"

#include <QDialog>
#include <QPointer>

#include <map>

class QLabel;
class QProgressBar;

namespace tovan {

class plugin_manager_window : public QDialog {
    Q_OBJECT
public:
    explicit plugin_manager_window(QWidget* parent);

    // Sets bar id (made on first use, outside the layout, for ids other than
    // 0) to the range 0..range and the value.
    void set_bar(int id, int range, int value);
    void remove_bar(int id);
    QProgressBar* bar(int id) const;
    // Title "Tovan" and the translated loading text shown (a language change);
    // the label and the window grow to hold the whole text.
    void setTitle();
    // Shows the window beside owner (a shown top-level) and clear of
    // keep_clear while that is shown, and keeps it so while either moves,
    // changes size or goes to another monitor.
    void show_beside(QWidget* owner, QWidget* keep_clear);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void watch(QPointer<QWidget>& slot, QWidget* window);
    void place();

    QPointer<QWidget> m_owner, m_keep_clear;
    // Where the window was last asked to go, with the frame margins it was placed with.
    framed_placement m_placement;
    std::map<int, QProgressBar*> m_bars;
    QLabel* m_loading_label = nullptr;
};

} // namespace tovan
