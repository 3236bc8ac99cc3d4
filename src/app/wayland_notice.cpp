/*
 * Tells the user, in one log line and one long toast, what the platform Qt runs on means for
 * hotkeys and capture. The message opens with a shared sentence and ends by case; outside a
 * Wayland session nothing happens.
 */
#include "app/wayland_notice.h"

#include "platform/display.h"
#include "utils/app_identity.h"
#include "utils/logging.h"
#include "utils/notifications.h"

#include <QGuiApplication>

namespace qo::app {

void tell_about_wayland_session()
{
    if (!platform::wayland_session())
        return;
    // Qt has this name only once a QGuiApplication exists, so the call must come after that.
    const QString platformName = QGuiApplication::platformName();
    QO_LOG_INFO(QStringLiteral("Wayland session: the windows run on the %1 platform").arg(platformName));
    QString message = QStringLiteral("전역 단축키와 화면 캡처에는 X11 방식(XWayland)이 필요합니다. ");
    if (platformName == QLatin1String("xcb"))
        message += QStringLiteral("그래서 X11 방식으로 실행했습니다. Wayland 전용 창이 앞에 있을 때는 단축키와 캡처가 "
                                  "동작하지 않을 수 있습니다.");
    else
        message += QStringLiteral("QT_QPA_PLATFORM 설정에 따라 %1 방식으로 실행했으므로 단축키와 캡처가 동작하지 않을 수 "
                                  "있습니다.")
                       .arg(platformName);
    notifications::show_simple_toast(identity::window_title(QStringLiteral("Wayland 세션")), message,
                                     QStringLiteral("long"));
}

} // namespace qo::app
