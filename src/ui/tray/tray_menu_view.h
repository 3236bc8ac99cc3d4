#pragma once
// The tray menu on screen: one QMenu built once from the menu model (it is
// never replaced, only updated), whose entries are shown, hidden and checked
// from the host's states on every sync and whenever it opens, and whose
// clicks run through the host. Main thread only.

#include "core/tray/tray_menu.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class QAction;
class QMenu;

namespace qo::ui::tray {

class TrayMenuView : public QObject {
    Q_OBJECT

public:
    // The host must outlive the view.
    TrayMenuView(QList<qo::tray::MenuItem> model, qo::tray::TrayMenuHost& host, QObject* parent = nullptr);
    ~TrayMenuView() override;

    QMenu* menu() const { return m_menu.get(); }
    const QList<qo::tray::MenuItem>& model() const { return m_model; }

    // Asks the host again and updates every entry.
    void sync();

    // The entry of a model key (a submenu's own entry for a submenu key).
    QAction* action(const QString& key) const { return m_actions.value(key); }

    // Runs the default entry (activating the icon itself). False when there is none or it did not run.
    bool activateDefault();

private:
    void buildLevel(QMenu* menu, const QList<qo::tray::MenuItem>& items);
    void applyLevel(const QList<qo::tray::EntryState>& level);
    void run(const QString& key);

    QList<qo::tray::MenuItem> m_model;
    qo::tray::TrayMenuHost& m_host;
    std::unique_ptr<QMenu> m_menu;
    QHash<QString, QAction*> m_actions;
    QString m_defaultKey;
};

} // namespace qo::ui::tray
