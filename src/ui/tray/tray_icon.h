#pragma once
// The tray icon: one QSystemTrayIcon with its image, tooltip and the one menu
// built at set-up. refresh() may be called from any thread; the work is done
// on the main thread, where the icon lives.

#include "core/tray/tray_menu.h"
#include "ui/tray/tray_menu_view.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

class QTimer;

namespace qo::ui::tray {

// What the icon shows; the tray implements it. Asked on the main thread.
class TrayIconHost {
public:
    virtual ~TrayIconHost() = default;
    // Multi-capture is collecting (the red dot).
    virtual bool multi_active() = 0;
    // The tooltip (qo::tray::tray_title).
    virtual QString title() = 0;
    // The image for a multi-capture state (default: create_tray_icon).
    virtual QImage image(bool multiActive);
};

class TrayIcon : public QObject {
    Q_OBJECT

public:
    // Builds the image, the menu and the icon (not shown yet). Main thread.
    // Both hosts must outlive the icon.
    TrayIcon(QList<qo::tray::MenuItem> menu, qo::tray::TrayMenuHost& menuHost, TrayIconHost& host,
             QObject* parent = nullptr);
    ~TrayIcon() override;

    // Puts the icon into the system tray.
    void show();
    void hide();

    // Swaps the image for the current multi-capture state, sets the tooltip and
    // redraws the menu. From the main thread: true when the menu was redrawn.
    // From another thread the work is queued to the main thread and true means queued.
    bool refresh();

    QSystemTrayIcon* icon() const { return m_icon.get(); }
    TrayMenuView* view() const { return m_view.get(); }

private:
    static constexpr int HOST_CHECK_MS = 2000;

    bool refreshNow();
    void watchForHost();
    void checkForHost();
    void onActivated(QSystemTrayIcon::ActivationReason reason);
    bool multiActive() const;
    QString title() const;

    TrayIconHost& m_host;
    std::unique_ptr<TrayMenuView> m_view;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    QTimer* m_hostWatch = nullptr;
    bool m_hostSeen = false; // a check saw the host, the icon not yet moved
};

} // namespace qo::ui::tray
