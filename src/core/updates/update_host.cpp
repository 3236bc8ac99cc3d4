/*
 * Connects the update monitor's needs to the program's own modules: settings, stored token, device
 * id, version, toasts and disk space are plain forwards. The tray and page hooks do nothing, and
 * install throws, so a host that does not override it keeps the running version.
 */
#include "core/updates/update_host.h"

#include "core/account/update_credentials.h"
#include "core/updates/update_monitor.h"
#include "core/updates/update_service.h"
#include "utils/app_identity.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/settings.h"

#include <QStorageInfo>

#include <thread>

namespace qo::updates {

settings::Settings UpdateHost::load_config() { return settings::load_config(); }

std::optional<QString> UpdateHost::read_token() { return account::read_update_token(); }

bool UpdateHost::delete_token() { return account::delete_update_token(); }

QString UpdateHost::device_id() { return account::get_update_device_id(); }

QString UpdateHost::current_version() { return identity::appVersion(); }

void UpdateHost::notify(const QString& title, const QString& message, const QString& duration)
{
    notifications::show_simple_toast(title, message, duration);
}

// The thread is detached and captures its own copy of the release but not this host, so the caller
// need not wait and both the host and the caller's release may go away while the notice is still
// open.
void UpdateHost::ready_notice(const UpdateRelease& release)
{
    // The button's notice waits for its answer: from a thread of its own.
    std::thread([release] {
        fatal::run_thread_guarded(QStringLiteral("QuillorbitUpdateNotice"), [&release] {
            try {
                notifications::show_notification(QStringLiteral("Quillorbit 업데이트 가능"),
                                                 ready_notice_text(release.version, release.notes),
                                                 QStringLiteral("long"), {}, QStringLiteral("지금 적용"),
                                                 QStringLiteral("quillorbit://update"));
            } catch (const std::exception& error) {
                QO_LOG_WARNING(QStringLiteral("Failed to show update notification: ") + QString::fromUtf8(error.what()));
                // Still tells the user when the notice with a button throws, only without a way to
                // apply from it.
                notifications::show_simple_toast(QStringLiteral("업데이트 준비됨"), plain_ready_text(release.version),
                                                 QStringLiteral("long"));
            }
        });
    }).detach();
}

void UpdateHost::refresh_tray() {}

void UpdateHost::open_account_page() {}

void UpdateHost::show_main_page(const QString&) {}

void UpdateHost::install(const UpdateRelease&, const QString&)
{
    throw UpdateError(QStringLiteral("이 환경에서는 업데이트를 적용할 수 없습니다."));
}

void UpdateHost::shutdown_for_update() {}

// Counts what the current user may use, which can be less than all free space; Qt gives -1 when
// the folder's volume cannot be determined.
qint64 UpdateHost::free_bytes(const QString& dir) { return QStorageInfo(dir).bytesAvailable(); }

QString UpdateHost::download_dir() { return update_download_dir(); }

bool UpdateHost::wait(UpdateMonitor& monitor, std::chrono::milliseconds duration)
{
    return monitor.wait_for_stop(duration);
}

} // namespace qo::updates
