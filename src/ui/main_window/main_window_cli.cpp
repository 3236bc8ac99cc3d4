// The main window's process: its own log file, an application object that
// keeps running when a callback throws, the window and its event loop.

#include "ui/main_window/main_window.h"

#include "ui/toolkit/logging_application.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/heap_trim.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace qo::ui::main_window {

namespace {

// The tray sends SIGUSR1 when it has a page request for the window; the
// handler only notes it in a pipe the event loop watches.
int g_wakePipe[2] = {-1, -1};

void onWakeSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_wakePipe[1], &byte, 1);
    errno = saved;
}

// The tray starts this process with the signal blocked; one that came early
// is delivered as soon as it is unblocked here.
bool listenForWake()
{
    if (::pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onWakeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGUSR1, &action, nullptr) != 0)
        return false;
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR1);
    return pthread_sigmask(SIG_UNBLOCK, &wake, nullptr) == 0;
}

} // namespace

int run_main_window(int argc, char** argv, const MainWindowOptions& options)
{
    try {
        log::setup_file_logger(QDir(paths::get_user_data_dir()).filePath(QStringLiteral("main_hub.log")));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    const bool wakeable = listenForWake();
    LoggingApplication app(argc, argv, QStringLiteral("Main UI callback failed"));
    QApplication::setQuitOnLastWindowClosed(false);
    trim_heap_when_idle(app);
    install_application_font();
    install_qt_korean_translations();
    const QScreen* screen = QGuiApplication::primaryScreen();
    QO_LOG_INFO(QStringLiteral("Main UI ready parent=%1 dpi=%2")
                    .arg(options.parent_pid)
                    .arg(screen ? screen->logicalDotsPerInch() : 0.0));
    int status = 0;
    {
        MainWindow window(options);
        mount_pages(window);
        std::unique_ptr<QSocketNotifier> wakeNotifier;
        if (wakeable) {
            wakeNotifier = std::make_unique<QSocketNotifier>(g_wakePipe[0], QSocketNotifier::Read);
            QObject::connect(wakeNotifier.get(), &QSocketNotifier::activated, &window, [&window] {
                char drained[64];
                while (::read(g_wakePipe[0], drained, sizeof drained) > 0) {
                }
                window.wake();
            });
        }
        if (!options.hidden)
            window.show();
        status = app.exec();
        window.hide();
    }
    log::shutdown_logger();
    // Worker threads still waiting on the tray end with the process.
    std::fflush(nullptr);
    Q_UNUSED(status);
    std::_Exit(0);
}

} // namespace qo::ui::main_window
