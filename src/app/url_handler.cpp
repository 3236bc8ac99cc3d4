#include "app/url_handler.h"

#include "base/durable_file.h"
#include "base/errors.h"
#include "base/identity.h"
#include "core/hub/hub_actions.h"
#include "core/hub/hub_ipc.h"
#include "core/inbox/command_inbox.h"
#include "platform/desktop_integration.h"
#include "platform/display.h"
#include "ui/toolkit/qt_translations.h"
#include "utils/clipboard_text.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/single_instance.h"
#include "utils/window_memory.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QRegularExpression>

#include <cstdio>

#include <unistd.h>

namespace qo::app {

namespace {

// Outside text goes into the log only this long.
constexpr int kLoggedActionLimit = 80;

QString shown(const QString& text)
{
    return text.size() > kLoggedActionLimit ? text.left(kLoggedActionLimit) + QStringLiteral("…") : text;
}

// A QApplication of this short-lived process, for the clipboard and the
// confirmation; none without a reachable display.
class UrlApplication {
public:
    UrlApplication()
    {
        if (!platform::display_reachable())
            return;
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
        QApplication::setQuitOnLastWindowClosed(false);
        ui::install_qt_korean_translations();
    }
    QApplication* get() const { return m_app.get(); }

private:
    int m_argc = 1;
    char m_name[11] = "quillorbit";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_app;
};

QString adminState()
{
    try {
        const std::optional<bool> admin = platform::desktopIntegration().isUserAdmin();
        if (admin)
            return *admin ? QStringLiteral("True") : QStringLiteral("False");
    } catch (...) {
    }
    return QStringLiteral("unknown");
}

// X11 drops a selection when its owner exits, so the running tray makes the
// copy; only with no tray does this process own the clipboard, serving it
// until another client takes it over or COPY_SERVE_SECONDS pass.
void copyAction()
{
    QDir::setCurrent(paths::get_base_dir());
    try {
        const Json answer = hub_ipc::request(Json{{"command", "copy"}});
        if (json::truthy(json::member(answer, "ok"))) {
            if (json::truthy(json::member(answer, "copied")))
                QO_LOG_INFO(QStringLiteral("Cached clipboard text restored by the running tray"));
            else
                QO_LOG_WARNING(QStringLiteral("No cached clipboard text found for protocol copy action"));
            return;
        }
    } catch (const std::exception&) {
        // No tray answers: this process makes the copy.
    }

    QString problem;
    const std::optional<QString> text = clipboard_text::load_last_clipboard_text(settings::load_config(), &problem);
    if (!text || text->isEmpty()) {
        QO_LOG_WARNING(QStringLiteral("No cached clipboard text found for protocol copy action"));
        if (!problem.isEmpty()) {
            try {
                notifications::show_notification(QString::fromUtf8(clipboard_text::LAST_RESULT_COPY_FAILED), problem,
                                                 QStringLiteral("long"));
            } catch (const std::exception& e) {
                QO_LOG_ERROR(QStringLiteral("Could not tell the failed copy: ") + QString::fromUtf8(e.what()));
            }
        }
        return;
    }
    UrlApplication app;
    if (!app.get()) {
        QO_LOG_ERROR(QStringLiteral("Failed to restore cached clipboard text: no display"));
        return;
    }
    try {
        clipboard_text::copy_text_to_clipboard(*text);
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Failed to restore cached clipboard text: ") + QString::fromUtf8(e.what()));
        return;
    }
    QO_LOG_INFO(QStringLiteral("Restored cached clipboard text via protocol action (admin=%1, pid=%2)")
                    .arg(adminState())
                    .arg(::getpid()));
    QClipboard* clipboard = QApplication::clipboard();
    QObject::connect(clipboard, &QClipboard::dataChanged, app.get(), [clipboard] {
        if (!clipboard->ownsClipboard())
            QApplication::quit();
    });
    QTimer::singleShot(COPY_SERVE_SECONDS * 1000, app.get(), [] { QApplication::quit(); });
    if (clipboard->ownsClipboard())
        QApplication::exec();
}

// A web page can open quillorbit://copy and then quillorbit://paste: a paste
// from a URL runs only after the clinician says yes, into the window that was
// in front when it was asked.
bool confirmPaste()
{
    UrlApplication app;
    if (!app.get()) {
        QO_LOG_WARNING(QStringLiteral("Protocol paste needs a confirmation, but no display is reachable"));
        return false;
    }
    const std::optional<platform::WindowSnapshot> front =
        window_memory::remember_foreground_window(QStringLiteral("protocol paste"));
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(PASTE_CONFIRM_TITLE),
                    QString::fromUtf8(PASTE_CONFIRM_TEXT));
    QPushButton* yes = box.addButton(QStringLiteral("붙여넣기(&P)"), QMessageBox::AcceptRole);
    QPushButton* no = box.addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    if (box.clickedButton() != yes) {
        QO_LOG_INFO(QStringLiteral("Protocol paste declined"));
        return false;
    }
    if (front && front->handle != 0)
        window_memory::force_foreground_window(front->handle);
    return true;
}

// What the clinician asked for, in the notice when it could not be handed
// on: the main window's caption where it has the action.
QString actionWords(const QString& action)
{
    if (const std::optional<hub::Action> known = hub::find_action(action))
        return known->name;
    if (action == QLatin1String("paste"))
        return QStringLiteral("붙여넣기");
    if (action == QLatin1String("update"))
        return QStringLiteral("업데이트");
    return action;
}

// Hands the action to the tray through the command inbox. A command that
// cannot be written (a full disk, a read-only base folder) is told as a
// notice, as the tray tells its own failures; the process then still ends
// through its failure path.
void queueCommand(const QString& action)
{
    try {
        inbox::queue_streamdeck_command(action);
    } catch (const std::exception& e) {
        // The cause, not the command file's own name.
        const auto* system = dynamic_cast<const OsError*>(&e);
        const QString cause = system && system->errnoValue() != 0 ? durable::cause_text(system->errnoValue())
                                                                  : QString::fromUtf8(e.what());
        try {
            notifications::show_notification(QStringLiteral("%1 요청 실패").arg(actionWords(action)),
                                             QStringLiteral("요청을 Quillorbit에 전달하지 못했습니다: ") + cause);
        } catch (const std::exception& shown) {
            QO_LOG_WARNING(QStringLiteral("Failed to show toast: ") + QString::fromUtf8(shown.what()));
        }
        throw;
    }
}

void sendTask(const QString& rest)
{
    QString id = rest;
    while (id.startsWith(QLatin1Char('/')))
        id.remove(0, 1);
    while (id.endsWith(QLatin1Char('/')))
        id.chop(1);
    if (!is_job_id(id)) {
        QO_LOG_WARNING(QStringLiteral("Ignored quillorbit://task without a valid job id"));
        return;
    }
    // No tray answering ends this process with its failure.
    const Json answer = hub_ipc::request(Json{{"command", "tasks"}, {"action", "show"}, {"id", toStd(id)}});
    if (!json::truthy(json::member(answer, "ok")))
        QO_LOG_WARNING(QStringLiteral("The tray did not show the job: ") +
                       json::stringValue(answer, "error", QStringLiteral("request_failed")));
}

// Only the running tray watches the command inbox, and a tray started later
// drops what was left there before it: with no tray, a command would be lost
// without a word. The lock is only probed, never kept, and no tray is
// started from here.
bool trayRuns() { return instance::single_instance_lock_held(paths::get_base_dir()); }

// Tells the clinician that the action needs Quillorbit running: a notice,
// else a message box when no notification service answers.
void tellTrayNotRunning(const QString& action)
{
    QO_LOG_WARNING(QStringLiteral("Quillorbit is not running; the protocol action was not handed on: ") + action);
    const QString title = QString::fromUtf8(TRAY_NOT_RUNNING_TITLE);
    const QString text = QString::fromUtf8(TRAY_NOT_RUNNING_TEXT).arg(actionWords(action));
    try {
        notifications::show_notification(title, text);
        return;
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Failed to show toast: ") + QString::fromUtf8(e.what()));
    }
    UrlApplication app;
    if (!app.get()) {
        std::fprintf(stderr, "%s\n%s\n", title.toUtf8().constData(), text.toUtf8().constData());
        return;
    }
    QMessageBox box(QMessageBox::Warning, title, text);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
}

int runAction(const ProtocolUrl& url)
{
    const QString& action = url.action;
    const bool inboxAction = action != QLatin1String("history-paste") && inbox::accepted_actions().contains(action);
    if (inboxAction && !trayRuns()) {
        tellTrayNotRunning(action);
        return EXIT_TRAY_NOT_RUNNING;
    }
    if (action == QLatin1String("task")) {
        sendTask(url.rest);
    } else if (action == QLatin1String("update-later")) {
        QO_LOG_INFO(QStringLiteral("Update notification postponed from Windows toast"));
    } else if (action == QLatin1String("paste")) {
        if (confirmPaste())
            queueCommand(action);
    } else if (inboxAction) {
        queueCommand(action);
    } else if (action == QLatin1String("copy")) {
        copyAction();
    } else {
        QO_LOG_WARNING(QStringLiteral("Unknown Quillorbit protocol action: ") + shown(action));
    }
    return 0;
}

} // namespace

std::optional<ProtocolUrl> parse_protocol_url(const QString& argument)
{
    const QString prefix = QString::fromLatin1(identity::COPY_PROTOCOL_SCHEME) + QStringLiteral("://");
    if (!argument.startsWith(prefix, Qt::CaseInsensitive))
        return std::nullopt;
    // Split by hand rather than through a URL parser: a parser would decode
    // escapes ("%30" into a job id digit) and refuse text a launcher may pass.
    QString rest = argument.mid(prefix.size());
    const qsizetype end = rest.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (end >= 0)
        rest.truncate(end);
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    QString host = slash >= 0 ? rest.left(slash) : rest;
    const QString path = slash >= 0 ? rest.mid(slash) : QString();
    // The host name only: no user part, no port.
    if (const qsizetype at = host.lastIndexOf(QLatin1Char('@')); at >= 0)
        host = host.mid(at + 1);
    if (const qsizetype colon = host.indexOf(QLatin1Char(':')); colon >= 0)
        host.truncate(colon);
    ProtocolUrl parsed;
    if (host.isEmpty()) {
        QString action = path;
        while (action.startsWith(QLatin1Char('/')))
            action.remove(0, 1);
        parsed.action = action.toLower();
    } else {
        parsed.action = host.toLower();
        parsed.rest = path;
    }
    return parsed;
}

bool is_job_id(const QString& text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

int handle_protocol_invocation(const QStringList& arguments)
{
    for (const QString& argument : arguments) {
        if (!argument.startsWith(QString::fromLatin1(identity::COPY_PROTOCOL_SCHEME) + QStringLiteral("://"),
                                 Qt::CaseInsensitive))
            continue;
        // Only the first URL counts.
        if (const std::optional<ProtocolUrl> url = parse_protocol_url(argument))
            return runAction(*url);
        return 0;
    }
    return 0;
}

} // namespace qo::app
