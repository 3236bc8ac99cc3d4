#include "app/tray_main.h"

#include "app/main_page.h"
#include "app/tray_app.h"
#include "platform/platform.h"
#include "platform/process_control.h"
#include "utils/app_identity.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/single_instance.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qo::app {

namespace {

std::mutex g_cleanupMutex;
bool g_cleanedUp = false;
// A tray thread outlived its time limit at clean-up.
bool g_threadsLeft = false;

QString rule() { return QString(60, QLatin1Char('=')); }

QString productName() { return QString::fromLatin1(identity::PRODUCT_NAME); }

// A blocking start-up alert. A display nobody can see (offscreen, minimal)
// cannot be answered, so there the text goes to standard error instead.
void showStartupMessageBox(const QString& title, const QString& text)
{
    const QString platformName = QGuiApplication::platformName();
    if (platformName == QLatin1String("offscreen") || platformName == QLatin1String("minimal")) {
        const QByteArray bytes = (title + QLatin1Char('\n') + text + QLatin1Char('\n')).toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
        std::fflush(stderr);
        return;
    }
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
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
    QApplication app(context.argc(), context.argv());
    QApplication::setQuitOnLastWindowClosed(false);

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

    // Elevation and the move to /Applications exist only on Windows and a
    // packaged macOS build.

    // One tray per installation: a second start hands over and ends.
    if (!instance::ensure_single_instance(&showStartupMessageBox)) {
        show_main_page(QStringLiteral("home"));
        QO_LOG_WARNING(QStringLiteral("Exiting due to existing instance"));
        cleanup_on_exit();
        return 0;
    }

    // The informational PID file.
    instance::create_pid_file();

    // Relative paths resolve inside the base directory.
    const QString baseDir = paths::get_base_dir();
    QDir::setCurrent(baseDir);
    QO_LOG_INFO(QStringLiteral("Working directory: ") + baseDir);

    // The tray's own services, its icon and its start-up notice.
    TrayApp tray;
    tray.start();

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
