#include "ui/tray/tray_icon.h"

#include "ui/tray/tray_icon_image.h"
#include "utils/logging.h"

#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QThread>
#include <QTimer>

namespace qo::ui::tray {

QImage TrayIconHost::image(bool multiActive) { return create_tray_icon(multiActive); }

TrayIcon::TrayIcon(QList<qo::tray::MenuItem> menu, qo::tray::TrayMenuHost& menuHost, TrayIconHost& host,
                   QObject* parent)
    : QObject(parent), m_host(host), m_view(std::make_unique<TrayMenuView>(std::move(menu), menuHost))
{
    const QImage image = m_host.image(false);
    m_icon = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(image)));
    m_icon->setToolTip(title());
    m_icon->setContextMenu(m_view->menu());
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, &TrayIcon::onActivated);
}

TrayIcon::~TrayIcon()
{
    if (m_icon)
        m_icon->hide();
}

void TrayIcon::show()
{
    m_icon->show();
    // Without a tray host (GNOME's default) the icon waits for one: a panel
    // started later takes it without a restart.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        watchForHost();
}

void TrayIcon::hide()
{
    if (m_hostWatch)
        m_hostWatch->stop();
    m_icon->hide();
}

void TrayIcon::watchForHost()
{
    if (!m_hostWatch) {
        m_hostWatch = new QTimer(this);
        m_hostWatch->setInterval(HOST_CHECK_MS);
        connect(m_hostWatch, &QTimer::timeout, this, &TrayIcon::checkForHost);
    }
    m_hostSeen = false;
    m_hostWatch->start();
}

void TrayIcon::checkForHost()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        m_hostSeen = false;
        return;
    }
    // The toolkit moves a shown icon into a host that announces itself (the
    // icon then has a window, so a geometry). Showing it again would take it
    // out of the tray and put it back, and a click in between would be lost:
    // the icon is shown again only when the toolkit has not moved it by the
    // check after the one that saw the host.
    const bool moved = !m_icon->geometry().isEmpty();
    if (!moved && !m_hostSeen) {
        m_hostSeen = true;
        return;
    }
    m_hostWatch->stop();
    QO_LOG_INFO(QStringLiteral("A tray host appeared; the icon moves into it"));
    if (!moved) {
        m_icon->hide();
        m_icon->show();
    }
}

bool TrayIcon::multiActive() const
{
    try {
        return m_host.multi_active();
    } catch (...) {
        return false;
    }
}

QString TrayIcon::title() const
{
    return m_host.title();
}

bool TrayIcon::refresh()
{
    if (QThread::currentThread() == thread())
        return refreshNow();
    return QMetaObject::invokeMethod(this, [this] { refreshNow(); }, Qt::QueuedConnection);
}

bool TrayIcon::refreshNow()
{
    try {
        const bool multi = multiActive();
        const QImage image = m_host.image(multi);
        m_icon->setIcon(QIcon(QPixmap::fromImage(image)));
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Failed to update tray icon image: ") + log::describe_exception(error));
    }
    try {
        m_icon->setToolTip(title());
    } catch (...) {
        // The tooltip is a convenience; a failure changes nothing else.
    }
    try {
        m_view->sync();
        return true;
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Failed to redraw tray menu: ") + log::describe_exception(error));
        return false;
    }
}

void TrayIcon::onActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger)
        m_view->activateDefault();
}

} // namespace qo::ui::tray
