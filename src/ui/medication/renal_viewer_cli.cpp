#include "ui/medication/renal_viewer_cli.h"

#include "core/hub/owner_watch.h"
#include "core/residents/renal_viewer_host.h"
#include "platform/platform.h"
#include "platform/resident_child.h"
#include "ui/medication/renal_viewer_window.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/heap_trim.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "utils/logging.h"

#include <QApplication>
#include <QMessageBox>
#include <QSaveFile>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace qo::ui::medication {

namespace {

const char kUsage[] = "usage: quillorbit --internal-renal-dose-viewer [--resident] [--parent-pid PARENT_PID] "
                      "[--ipc-token IPC_TOKEN] [--ready-file READY_FILE] [--owner-fd OWNER_FD] "
                      "[--control-suffix CONTROL_SUFFIX]\n";

int usageError(const char* message)
{
    std::fputs(kUsage, stderr);
    std::fprintf(stderr, "quillorbit --internal-renal-dose-viewer: error: %s\n", message);
    return 2;
}

// A callback that throws is reported once and the window goes on.
class ViewerApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            report(QString::fromUtf8(error.what()));
        } catch (...) {
            report(QString());
        }
        return false;
    }

private:
    void report(const QString& what)
    {
        if (log::logger_ready())
            QO_LOG_EXCEPTION(QStringLiteral("Renal dose viewer callback failed"), log::describe_current_exception());
        else
            std::fprintf(stderr, "Renal dose viewer callback failed: %s\n", what.toUtf8().constData());
        if (m_reporting)
            return;
        m_reporting = true;
        QMessageBox::warning(nullptr, QStringLiteral("용량표 오류"),
                             QStringLiteral("용량표 창에서 오류가 발생했습니다.\n\n") + what);
        m_reporting = false;
    }
    bool m_reporting = false;
};

void writeReady(const QString& path)
{
    // Any failure is ignored: the file only tells a waiting caller the window is up.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write("ready") == 5)
        file.commit();
}

// Built hidden with its data loaded and first page drawn, then shown and
// stopped through the control endpoint; it also ends when the tray does.
int runControlled(const RenalViewerOptions& options, const std::shared_ptr<hub_ipc::OwnerWatch>& owner)
{
    QApplication::setQuitOnLastWindowClosed(false);
    const bool keptReady = platform::current().keepsViewerReady();
    residents::RenalViewerHost host(options.controlSuffix, owner, static_cast<long long>(::getpid()));
    int status = 0;
    try {
        RenalViewerWindow window(keptReady ? RenalViewerWindow::Mode::Resident : RenalViewerWindow::Mode::OneShot);
        if (window.start(keptReady)) {
            window.prepare_hidden();
            host.attach(window);
            QApplication::exec();
        }
    } catch (const std::exception& error) {
        // The endpoint could not be served (another live viewer holds it):
        // the tray's launch sees this child end.
        std::fprintf(stderr, "Renal dose viewer failed: %s\n", log::exception_type_name(error).toUtf8().constData());
        status = 1;
    }
    host.close();
    return status;
}

} // namespace

int run_renal_viewer_from_cli(const RenalViewerOptions& options, int& argc, char** argv)
{
    if (options.resident && (options.parentPid == 0 || options.ipcToken.isEmpty()))
        return usageError("--resident requires --parent-pid and --ipc-token");
    if (options.hasOwnerFd != options.hasControlSuffix)
        return usageError("--owner-fd and --control-suffix must be used together");
    if (options.hasOwnerFd &&
        (!platform::current().passesDescriptorNumbers() || options.resident || options.ownerFd < 0))
        return usageError("managed viewer requires macOS non-resident mode");
    if (options.resident) {
        // Named events exist only on Windows; elsewhere the platform refuses them.
        try {
            platform::create_event(platform::event_names(QStringLiteral("renal-") + options.ipcToken).at(
                                       QStringLiteral("ready")),
                                   true);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        return 1;
    }
    // The owner pipe is watched before anything else starts: a tray that is
    // already gone ends this child.
    std::shared_ptr<hub_ipc::OwnerWatch> owner;
    if (options.hasOwnerFd)
        owner = std::make_shared<hub_ipc::OwnerWatch>(options.ownerFd);

    try {
        // Failures of the window go to the program's log, content-safe.
        log::setup_logger();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "logging unavailable: %s\n", error.what());
    }
    ViewerApplication app(argc, argv);
    install_application_font();
    install_qt_korean_translations();
    if (owner) {
        trim_heap_when_idle(app);
        return runControlled(options, owner);
    }
    RenalViewerWindow window(RenalViewerWindow::Mode::OneShot);
    if (!window.start())
        return 0;
    window.show_window();
    if (!options.readyFile.isEmpty())
        QTimer::singleShot(0, &window, [path = options.readyFile] { writeReady(path); });
    app.exec();
    return 0;
}

} // namespace qo::ui::medication
