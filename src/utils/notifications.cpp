/*
 * Builds notification requests and hands them to the platform layer, and handles the desktop
 * registration, elevation and hotkey permission that go with them. The two show functions share
 * baseRequest and run on the caller's thread, while show_simple_toast and the permission warning
 * go through background::run. Task toasts carry a URL from task_url, whose scheme is the one
 * register_app_for_notifications registers, so both must keep using the same constant. Platform
 * differences are asked of platform::current() at run time.
 */
#include "utils/notifications.h"

#include "platform/desktop_integration.h"
#include "platform/notifications.h"
#include "platform/platform.h"
#include "utils/app_identity.h"
#include "utils/background_tasks.h"
#include "base/errors.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace qo::notifications {

namespace {

void printLine(const QString& line)
{
    // The UTF-8 temporary lives until the end of this statement, which keeps constData() valid for
    // the call. The flush makes the line appear at once even when standard output is a pipe.
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString executablePath()
{
    // applicationFilePath() needs an application object. Before one exists the path comes from the
    // /proc link, and canonicalFilePath() gives an empty string where that link does not exist.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// The application icon every notification carries.
QString productIconPath() { return QDir(paths::get_base_dir()).filePath(QString::fromLatin1(identity::ICON_PNG)); }

// Everything a notification carries except its picture, which the caller sets.
platform::NotificationRequest baseRequest(const QString& title, const QString& message, const QString& duration,
                                          const QString& action_label, const QString& action_protocol, bool play_sound,
                                          const QString& request_id)
{
    // clickUrl is left at its default here; the task toast, which needs it, fills its own request.
    platform::NotificationRequest request;
    request.title = title;
    request.message = message;
    request.duration = duration;
    request.actionLabel = action_label;
    request.actionUrl = action_protocol;
    request.playSound = play_sound;
    request.requestId = request_id;
    request.iconPath = productIconPath();
    return request;
}

} // namespace

QString task_url(const QString& task_id)
{
    // The id is appended without escaping, so it must already be valid in a URL path: "42" gives
    // "<scheme>://task/42".
    return QString::fromLatin1(identity::COPY_PROTOCOL_SCHEME) + QStringLiteral("://task/") + task_id;
}

void show_notification(const QString& title, const QString& message, const QString& duration,
                       const QString& thumbnail_path, const QString& action_label, const QString& action_protocol,
                       bool play_sound, const QString& request_id)
{
    platform::NotificationRequest request =
        baseRequest(title, message, duration, action_label, action_protocol, play_sound, request_id);
    request.thumbnailPath = thumbnail_path;
    platform::notifications().show(request);
}

void show_image_notification(const QString& title, const QString& message, const QString& duration,
                             const QImage& thumbnail, const QString& action_label, const QString& action_protocol,
                             bool play_sound, const QString& request_id)
{
    platform::NotificationRequest request =
        baseRequest(title, message, duration, action_label, action_protocol, play_sound, request_id);
    // The picture travels in memory here, and thumbnailPath stays unset; show_notification does
    // the opposite.
    request.thumbnail = thumbnail;
    platform::notifications().show(request);
}

void show_message_box(const QString& title, const QString& message)
{
    platform::notifications().showMessageBox(title, message);
}

bool ask_yes_no(const QString& title, const QString& message)
{
    return platform::notifications().askYesNo(title, message);
}

void show_simple_toast(const QString& title, const QString& msg, const QString& duration, const QString& request_id,
                        std::optional<bool> play_sound, const QString& task_id)
{
    // Showing may take a moment (a cold notification service); hotkey
    // callbacks and the tray icon must not wait for it.
    background::run(QStringLiteral("QuillorbitToast"), [=] {
        // The lambda holds copies of the arguments, since it may run after the caller's strings
        // are gone. Failures are caught inside the task because the caller has no way to receive
        // them by then.
        try {
            // A task link needs both an id and a platform that supports notification actions.
            // Otherwise the toast is a plain one without link or button.
            if (!task_id.isEmpty() && platform::current().notificationActions()) {
                platform::NotificationRequest request;
                request.title = title;
                request.message = msg;
                request.duration = duration;
                request.requestId = request_id;
                request.clickUrl = task_url(task_id);
                request.actionLabel = QString::fromUtf8(TASK_ACTION_LABEL);
                // The button opens the same URL as a click on the toast body, so both lead to the
                // task.
                request.actionUrl = request.clickUrl;
                request.iconPath = productIconPath();
                platform::notifications().show(request);
            } else {
                // An unset play_sound means silent.
                show_notification(title, msg, duration, {}, {}, {}, play_sound.value_or(false), request_id);
            }
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Failed to show toast: ") + QString::fromUtf8(e.what()));
        }
    });
}

void register_app_for_notifications()
{
    // Where the system knows the application from its bundle there is nothing
    // to register. A development run from the source tree leaves the user's
    // desktop entry and URL handler to the installed build, instead of
    // pointing them at a build folder.
    if (!platform::current().registersForNotifications())
        return;
    if (!platform::current().isPackaged()) {
        QO_LOG_INFO(QStringLiteral("Development run: the desktop entry is left to the installed build"));
        return;
    }
    try {
        platform::AppRegistration registration;
        registration.appId = QString::fromLatin1(identity::APP_USER_MODEL_ID);
        registration.displayName = QString::fromLatin1(identity::PRODUCT_NAME);
        const QString icon = QDir(paths::get_base_dir()).filePath(QString::fromLatin1(identity::ICON_PNG));
        // A missing icon does not stop the registration; iconPath then keeps its default. The path
        // is made absolute because it is used outside this process, where the working directory
        // may differ.
        if (QFileInfo(icon).isFile())
            registration.iconPath = QFileInfo(icon).absoluteFilePath();
        registration.executable = executablePath();
        registration.urlScheme = QString::fromLatin1(identity::COPY_PROTOCOL_SCHEME);
        platform::desktopIntegration().registerApplication(registration);
        printLine(QStringLiteral("Application registered for notifications."));
    } catch (const OsError& e) {
        printLine(QStringLiteral("Could not register app for notifications: ") + e.message());
    } catch (const std::exception& e) {
        printLine(QStringLiteral("Notification registration error: ") + QString::fromUtf8(e.what()));
    }
}

bool is_admin()
{
    // Without elevation on this platform there is no higher right to ask for, so callers that
    // require an administrator go on.
    if (!platform::current().hasElevation())
        return true;
    try {
        // An unknown answer counts as "not an administrator", like an exception below, so
        // request_admin then tries the relaunch.
        return platform::desktopIntegration().isUserAdmin().value_or(false);
    } catch (const std::exception&) {
        return false;
    }
}

void request_admin(const std::function<void(int)>& exitProcess)
{
    if (!platform::current().hasElevation() || is_admin())
        return;
    QStringList arguments = QCoreApplication::instance() ? QCoreApplication::arguments() : QStringList();
    // The first argument is the program itself, which relaunchElevated receives separately:
    // {"app", "--memory"} becomes {"--memory"}.
    if (!arguments.isEmpty())
        arguments.removeFirst();
    // A failed relaunch is only logged; the process still goes on to the exit below. If
    // exitProcess is given and returns, control goes back to the caller.
    try {
        platform::desktopIntegration().relaunchElevated(executablePath(), arguments);
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Elevated relaunch failed: ") + QString::fromUtf8(e.what()));
    }
    // A declined prompt leaves no tray running, as the user chose.
    if (exitProcess)
        exitProcess(0);
    else
        std::exit(0);
}

void check_hotkey_permissions(bool carbon_hotkeys_active)
{
    // Active Carbon hotkeys work without this permission, so nothing is checked for them.
    if (!platform::current().hotkeysNeedInputMonitoring() || carbon_hotkeys_active)
        return;
    platform::InputMonitoring status = platform::InputMonitoring::Unavailable;
    try {
        status = platform::desktopIntegration().inputMonitoringPreflight();
    } catch (const std::exception& e) {
        QO_LOG_EXCEPTION(QStringLiteral("Input-monitoring permission check failed"),
                         background::exception_type(e) + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        // A failed check says nothing about the permission, so the user is not warned.
        return;
    }
    // Only a definite refusal warns. Unavailable, the starting value, and any other status stay
    // silent.
    if (status != platform::InputMonitoring::Denied)
        return;
    QO_LOG_WARNING(QStringLiteral("macOS Input Monitoring permission missing; hotkeys will not fire"));
    // Run in the background so that a box waiting for the user does not hold up the caller; the
    // log line above is written first either way.
    background::run(QStringLiteral("QuillorbitPermissionWarning"), [] {
        show_message_box(
            QStringLiteral("Quillorbit - macOS 권한 필요"),
            QStringLiteral("전역 단축키 권한(입력 모니터링)이 없어 단축키가 동작하지 않습니다.\n\n"
                           "시스템 설정 → 개인정보 보호 및 보안 → 입력 모니터링에서 Quillorbit를 실행한 앱(터미널 등)을 "
                           "허용한 뒤 재시작하세요.\n\n"
                           "이미 단축키가 잘 동작한다면 이 안내는 무시해도 됩니다."));
    });
}

} // namespace qo::notifications
