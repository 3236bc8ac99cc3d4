/*
 * Turns a menu model into one live QMenu and keeps its entries in step with the host. The
 * constructor builds the actions once, recursing through submenus, and files them by model key.
 * After that sync() asks evaluate_menu for fresh states and applyLevel writes them onto the filed
 * actions, so nothing is rebuilt. Clicks travel the other way: an action carries its key to run(),
 * which hands it to activate() and then syncs.
 */
#include "ui/tray/tray_menu_view.h"

#include "ui/toolkit/window_geometry.h"
#include "utils/logging.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

namespace qo::ui::tray {

using qo::tray::EntryState;
using qo::tray::ItemKind;
using qo::tray::MenuItem;

TrayMenuView::TrayMenuView(QList<MenuItem> model, qo::tray::TrayMenuHost& host, QObject* parent)
    : QObject(parent), m_model(std::move(model)), m_host(host), m_menu(std::make_unique<QMenu>())
{
    // m_actions must be filled before the first sync(), because applyLevel skips keys it does not
    // find.
    buildLevel(m_menu.get(), m_model);
    qo::ui::keep_popup_on_screen(m_menu.get());
    // States change from many places; reading them as the menu opens
    // means it is never stale, even when a refresh was missed.
    connect(m_menu.get(), &QMenu::aboutToShow, this, &TrayMenuView::sync);
    sync();
}

TrayMenuView::~TrayMenuView() = default;

void TrayMenuView::buildLevel(QMenu* menu, const QList<MenuItem>& items)
{
    QActionGroup* radios = nullptr;
    for (const MenuItem& item : items) {
        QAction* action = nullptr;
        switch (item.kind) {
        case ItemKind::Separator:
            action = menu->addSeparator();
            break;
        case ItemKind::Submenu: {
            QMenu* sub = menu->addMenu(item.label);
            qo::ui::keep_popup_on_screen(sub);
            connect(sub, &QMenu::aboutToShow, this, &TrayMenuView::sync);
            buildLevel(sub, item.children);
            action = sub->menuAction();
            break;
        }
        case ItemKind::Action:
        case ItemKind::Check:
        case ItemKind::Radio: {
            action = menu->addAction(item.label);
            action->setCheckable(item.kind != ItemKind::Action);
            if (item.kind == ItemKind::Radio) {
                // The group is created at the first radio entry, so a menu level has at most one
                // and separators do not split it. ExclusiveOptional also permits a level where no
                // radio is checked.
                if (!radios) {
                    radios = new QActionGroup(menu);
                    radios->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
                }
                radios->addAction(action);
            }
            const QString key = item.key;
            connect(action, &QAction::triggered, this, [this, key] { run(key); });
            break;
        }
        }
        if (item.isDefault) {
            menu->setDefaultAction(action);
            m_defaultKey = item.key;
        }
        // For a submenu this is its menu action, so hiding that key hides the whole submenu. Keys
        // share one table across all levels: a repeated key replaces the earlier action, which
        // sync() then no longer reaches.
        m_actions.insert(item.key, action);
    }
}

void TrayMenuView::applyLevel(const QList<EntryState>& level)
{
    for (const EntryState& entry : level) {
        QAction* action = m_actions.value(entry.key);
        // An unknown key skips its children as well.
        if (!action)
            continue;
        action->setVisible(entry.visible);
        action->setEnabled(entry.enabled);
        // setChecked() emits toggled, not triggered, so updating a mark does not come back through
        // run().
        if (action->isCheckable() && action->isChecked() != entry.checked)
            action->setChecked(entry.checked);
        applyLevel(entry.children);
    }
}

void TrayMenuView::sync() { applyLevel(qo::tray::evaluate_menu(m_model, m_host)); }

void TrayMenuView::run(const QString& key)
{
    try {
        qo::tray::activate(m_model, m_host, key);
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Tray menu action failed (") + key + QStringLiteral("): ") +
                     log::describe_exception(error));
    } catch (...) {
        QO_LOG_ERROR(QStringLiteral("Tray menu action failed (") + key + QLatin1Char(')'));
    }
    // A click flips a checkable entry by itself; the setting decides what it shows.
    sync();
}

bool TrayMenuView::activateDefault()
{
    if (m_defaultKey.isEmpty())
        return false;
    try {
        return qo::tray::activate(m_model, m_host, m_defaultKey);
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Tray default action failed: ") + log::describe_exception(error));
        return false;
    }
}

} // namespace qo::ui::tray
