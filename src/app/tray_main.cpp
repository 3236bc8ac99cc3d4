#include "app/tray_main.h"

#include "app/main_page.h"
#include "app/tray_app.h"
#include "app/tray_updates.h"
#include "app/wayland_notice.h"
#include "core/assistant/photo_copies.h"
#include "platform/app_location.h"
#include "platform/display.h"
#include "platform/platform.h"
#include "platform/process_control.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "utils/app_identity.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"
#include "core/applocation/mac_app_location.h"
#include "core/hub/hub_ipc.h"
#include "platform/process_query.h"
#include "utils/paths.h"
#include "utils/single_instance.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QAbstractButton>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qo::app {

namespace {

std::mutex g_cleanupMutex;
bool g_cleanedUp = false;
// A tray thread outlived its time limit at clean-up.
bool g_threadsLeft = false;

QString rule() { return QString(60, QLatin1Char('=')); }

QString productName() { return QString::fromLatin1(identity::PRODUCT_NAME); }

// The blocking start-up box that says a tray already runs: information, not
// an error. A display nobody can see (offscreen, minimal) cannot be
// answered, so there the text goes to standard error instead.
void showAlreadyRunningBox(const QString& title, const QString& text)
{
    const QString platformName = QGuiApplication::platformName();
    if (platformName == QLatin1String("offscreen") || platformName == QLatin1String("minimal")) {
        const QByteArray bytes = (title + QLatin1Char('\n') + text + QLatin1Char('\n')).toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
        std::fflush(stderr);
        return;
    }
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("확인"));
    box.exec();
}

// Runs on the main thread: the system handler only wrote to the self-pipe.
void onTerminationSignal(int number, const QString& name)
{
    const QString text = QStringLiteral("Received signal: ") + name + QStringLiteral(" (") + QString::number(number) +
                         QLatin1Char(')');
    QO_LOG_WARNING(text);
    fatal::write_fatal_log_marker(text, std::nullopt, true);
    QO_LOG_INFO(QStringLiteral("Initiating shutdown due to signal..."));
    QCoreApplication::exit(0);
}

void enableFatalLog()
{
    try {
        fatal::enable_fault_handler();
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Failed to enable fault handler: ") + QString::fromUtf8(e.what()));
    }
}

// Started where no display answers (no DISPLAY, the X server gone): Qt
// would abort inside its platform plugin before anything is recorded.
// The Korean line comes last on standard error, after the log's console
// copy of the record, so that it is what a person at a terminal reads.
int refuseWithoutDisplay()
{
    enableFatalLog();
    const QString display = QString::fromLocal8Bit(qgetenv("DISPLAY"));
    QO_LOG_ERROR(QStringLiteral("Cannot connect to the X display (DISPLAY=") +
                 (display.isEmpty() ? QStringLiteral("unset") : display) + QLatin1Char(')'));
    fatal::write_fatal_log_marker(QStringLiteral("Cannot connect to the X display"));
    fatal::close_fatal_log();
    const QByteArray line = QStringLiteral("화면(X 디스플레이)에 연결할 수 없습니다. 데스크톱 세션 안에서 다시 실행하세요.\n").toUtf8();
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
    return 1;
}

// ---- the X display going away while the tray runs ----
// Xlib and Qt would end the process from whichever thread noticed, with
// exit(), under threads that are still running. Instead the loss is brought
// to the main thread, which runs the normal clean-up and ends the process
// itself: the windowing objects left behind cannot be torn down without a
// display, so the process leaves with _Exit once everything is written.

int g_displayPipe[2] = {-1, -1};
QtMessageHandler g_previousMessageHandler = nullptr;

[[noreturn]] void finishAfterDisplayLoss()
{
    static std::atomic<bool> once{false};
    if (!once.exchange(true)) {
        QO_LOG_ERROR(QStringLiteral("Lost the connection to the X display; shutting down"));
        fatal::write_fatal_log_marker(QStringLiteral("Lost the connection to the X display"));
        QO_LOG_INFO(rule());
        QO_LOG_INFO(productName() + QStringLiteral(" Application Shutting Down"));
        QO_LOG_INFO(rule());
        cleanup_on_exit();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }
    for (;;)
        ::pause();
}

// Qt reports a broken connection of its own with this warning and then
// calls exit(); on the main thread the clean-up runs here first.
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"))) {
        if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
            finishAfterDisplayLoss();
        // Another thread: tell the main thread and never return into exit().
        const char byte = 'x';
        [[maybe_unused]] const ssize_t written = ::write(g_displayPipe[1], &byte, 1);
        for (;;)
            ::pause();
    }
    if (g_previousMessageHandler)
        g_previousMessageHandler(type, context, message);
}

// Wires the loss of the display to the main loop; false when it cannot.
std::unique_ptr<QSocketNotifier> watchDisplayLoss(QObject* parent)
{
    if (::pipe2(g_displayPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        QO_LOG_WARNING(QStringLiteral("Cannot watch the X display connection"));
        return nullptr;
    }
    auto notifier = std::make_unique<QSocketNotifier>(g_displayPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, parent, [] { finishAfterDisplayLoss(); });
    platform::report_display_loss_to(g_displayPipe[1], &finishAfterDisplayLoss);
    g_previousMessageHandler = qInstallMessageHandler(onQtMessage);
    return notifier;
}

// A slot or event handler that throws would otherwise end the resident tray
// and every hotkey with it: the failure is logged (exception type and the
// receiving class, never the event's content), the user hears of it once a
// minute at most, and the loop goes on.
class TrayApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            reportFailure(receiver, event);
        }
        return false;
    }

private:
    void reportFailure(QObject* receiver, QEvent* event) noexcept
    {
        try {
            const QString where = QStringLiteral("Tray callback failed (receiver %1, event %2)")
                                      .arg(QString::fromLatin1(receiver ? receiver->metaObject()->className() : "none"))
                                      .arg(event ? static_cast<int>(event->type()) : -1);
            QO_LOG_EXCEPTION(where, log::describe_current_exception());
            // Threads with their own event loop come through here too.
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            qint64 last = m_lastNotice.load();
            if ((last != 0 && now - last < 60000) || !m_lastNotice.compare_exchange_strong(last, now))
                return;
            notify_short(productName(), QStringLiteral("작업 하나가 오류로 중단되었습니다. 단축키와 메뉴는 계속 쓸 수 있습니다."));
        } catch (...) {
        }
    }

    std::atomic<qint64> m_lastNotice{0};
};

// Replaces this process by the program (same pid, same arguments). The
// instance lock is close-on-exec, so the new image takes it afresh. When
// the exec fails this process goes on as it is.
void startAgain(const QString& program, const QStringList& arguments)
{
    QO_LOG_INFO(QStringLiteral("Starting again from the install folder: ") + program);
    std::vector<QByteArray> texts{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(argv[0], argv.data());
    QO_LOG_ERROR(QStringLiteral("Could not start again from the install folder: ") +
                 QString::fromLocal8Bit(std::strerror(errno)));
}

// Runs the event loop until the quit action or a termination signal ends it.
void runEventLoop(QApplication& app, const TrayApp& tray)
{
    try {
        app.exec();
    } catch (...) {
        const QString traceback = log::describe_current_exception();
        const QString type = log::current_exception_type_name();
        QString what;
        try {
            throw;
        } catch (const std::exception& e) {
            what = QString::fromUtf8(e.what());
        } catch (...) {
        }
        QO_LOG_EXCEPTION(QStringLiteral("Fatal error in main loop: ") + what, traceback);
        QO_LOG_ERROR(QStringLiteral("Exception type: ") + type);
        QO_LOG_ERROR(QStringLiteral("Exception args: ") + what);
        fatal::write_fatal_log_marker(QStringLiteral("Fatal error in main loop: ") + type, traceback, true);
    }
    if (tray.quit_requested())
        return; // the quit action logged the banner already
    QO_LOG_INFO(rule());
    QO_LOG_INFO(productName() + QStringLiteral(" Application Shutting Down"));
    QO_LOG_INFO(rule());
}

} // namespace

void tell_start_failure(RoleContext& context, const QString& cause)
{
    // The failure's text is shown only when it is already written for the user.
    bool userWords = false;
    for (const QChar c : cause) {
        if (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3) {
            userWords = true;
            break;
        }
    }
    QString logs;
    try {
        logs = QDir::toNativeSeparators(QDir(paths::get_base_dir()).filePath(QStringLiteral("logs")));
    } catch (...) {
    }
    const QString title = QStringLiteral("Quillorbit - 시작하지 못했습니다");
    QString text = QStringLiteral("Quillorbit을 시작하지 못했습니다.\n\n");
    text += userWords ? cause : QStringLiteral("예상하지 못한 오류가 일어났습니다.");
    text += QStringLiteral("\n\n");
    if (userWords)
        text += QStringLiteral("적힌 파일이나 폴더를 확인해(잘못 만들어진 폴더라면 지우거나 이름을 바꿔) 주신 뒤 "
                               "Quillorbit을 다시 실행해 주세요. ");
    else
        text += QStringLiteral("Quillorbit을 다시 실행해 주세요. ");
    text += logs.isEmpty() ? QStringLiteral("계속되면 전산 담당자에게 알려 주세요.")
                           : QStringLiteral("계속되면 전산 담당자에게 로그 폴더(%1)를 전달해 주세요.").arg(logs);
    QO_LOG_ERROR(QStringLiteral("Start-up failed; told the user"));

    const QByteArray line = (title + QLatin1Char('\n') + text + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
    if (!platform::display_reachable())
        return;
    try {
        std::unique_ptr<QApplication> own;
        if (!QCoreApplication::instance())
            own = std::make_unique<QApplication>(context.argc(), context.argv());
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
            return;
        const QString platformName = QGuiApplication::platformName();
        if (platformName == QLatin1String("offscreen") || platformName == QLatin1String("minimal"))
            return; // nobody could answer it: standard error holds the words
        ui::install_application_font();
        ui::install_qt_korean_translations();
        QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("확인"));
        box.exec();
    } catch (...) {
        QO_LOG_ERROR(QStringLiteral("The start-up failure could not be shown: ") + log::describe_current_exception());
    }
}

void cleanup_on_exit()
{
    std::lock_guard lock(g_cleanupMutex);
    if (g_cleanedUp)
        return;
    g_cleanedUp = true;
    // The resident services first: no hotkey, menu action or notice may run
    // while the PID file and the lock go away.
    if (TrayApp* tray = TrayApp::instance()) {
        if (!tray->stop_services())
            g_threadsLeft = true;
    }
    QO_LOG_INFO(rule());
    QO_LOG_INFO(QStringLiteral("Quillorbit cleanup handler called"));
    QO_LOG_INFO(rule());
    // In order, one guard: a failure ends the clean-up at that step.
    try {
        instance::cleanup_pid_file();
        fatal::close_fatal_log();
        instance::release_single_instance_lock();
    } catch (...) {
    }
}

int tray_entry(RoleContext& context)
{
    if (!platform::display_reachable())
        return refuseWithoutDisplay();
    // The folder of the local channel, chosen once: every window started
    // from here finds the tray in it, even when the shared temp name changes
    // hands later. It is handed down through the environment, which is set
    // here, before the application starts threads that may read it.
    QString channelFolder;
    QString channelFault;
    try {
        channelFolder = hub_ipc::pin_socket_folder();
    } catch (const std::exception& e) {
        channelFault = log::describe_exception(e);
    }
    TrayApplication app(context.argc(), context.argv());
    QApplication::setQuitOnLastWindowClosed(false);
    ui::install_application_font();
    ui::install_qt_korean_translations();
    const std::unique_ptr<QSocketNotifier> displayWatch = watchDisplayLoss(&app);

    // Termination signals reach the main loop through a self-pipe; the exit
    // clean-up runs when this function leaves (and after an unhandled failure).
    std::unique_ptr<platform::TerminationSignals> signals =
        platform::processControl().watchTerminationSignals();
    QObject::connect(signals.get(), &platform::TerminationSignals::received, &app, &onTerminationSignal);

    // The fatal log with the all-thread crash handler, then the last-chance hooks.
    enableFatalLog();
    fatal::install_exception_hooks();

    // The start banner.
    QO_LOG_INFO(rule());
    QO_LOG_INFO(productName() + QStringLiteral(" Application Starting..."));
    QO_LOG_INFO(rule());

    // The process title, as process lists show it.
    platform::current().setProcessTitle(productName());
    QO_LOG_INFO(QStringLiteral("Process title set to: ") + productName());

    // Elevation exists only on Windows. The move to /Applications is offered
    // only where the platform ships movable bundles: a Linux start asks the
    // platform and runs none of the bundle code.
    if (platform::appLocation().bundlesMove()
        && applocation::offer_move_to_applications(paths::get_base_dir(), platform::current_executable_path())) {
        QO_LOG_INFO(QStringLiteral("Exiting so the /Applications copy can start"));
        return 0;
    }

    // One tray per installation: a second start hands over and ends.
    if (!instance::ensure_single_instance(&showAlreadyRunningBox)) {
        show_main_page(QStringLiteral("home"));
        QO_LOG_WARNING(QStringLiteral("Exiting due to existing instance"));
        cleanup_on_exit();
        return 0;
    }

    // An update stopped halfway is mended before anything starts from the
    // install folder; the program then starts again from it, so that the
    // code that runs is the code installed.
    if (const std::optional<QString> program = repair_stopped_update())
        startAgain(*program, context.arguments.mid(1));

    // The informational PID file.
    instance::create_pid_file();
    // Patient photos the assistant of a crashed window left in the temporary
    // folder go now, not whenever that window is opened next.
    assistant::remove_leftover_photo_copies();

    if (channelFault.isEmpty())
        QO_LOG_INFO(QStringLiteral("Local channel folder: ") + channelFolder);
    else
        QO_LOG_WARNING(QStringLiteral("Local channel folder unavailable: ") + channelFault);

    // Relative paths resolve inside the base directory.
    const QString baseDir = paths::get_base_dir();
    QDir::setCurrent(baseDir);
    QO_LOG_INFO(QStringLiteral("Working directory: ") + baseDir);

    // The tray's own services, its icon and its start-up notice.
    TrayApp tray;
    tray.start();
    tell_about_wayland_session();

    // The event loop until quit or a termination signal, then the clean-up.
    runEventLoop(app, tray);
    cleanup_on_exit();
    if (g_threadsLeft) {
        // A capture or notice still running would meet destroyed objects on
        // the way out; everything that must be written is written by now.
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}

} // namespace qo::app
