#include "app/tray_renal_viewer.h"

#include "base/errors.h"
#include "core/medication/renal_dosing.h"
#include "platform/platform.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/paths.h"
#include "utils/window_start.h"

#include <QCoreApplication>

#include <atomic>
#include <memory>
#include <mutex>

namespace qo::app {

namespace {

// A launch waits for the viewer's own launch (7.5 s) and the end of a failed
// child (at most 3.5 s); this bound only guards against a stuck wait.
constexpr double kLaunchWaitSeconds = 15.0;

// The viewer child as its keeper sees it.
class KeptViewer final : public residents::KeptChild {
public:
    bool alive() override;
    bool prewarm() override;
};

struct RenalViewerState {
    std::mutex lock;
    std::unique_ptr<residents::RenalViewerProcess> process;
    KeptViewer child;
    std::shared_ptr<residents::ResidentPrewarm> keeper; // a caller keeps the one it took across the stop
    // A child that ended on its own before it was ready (its data could not
    // load), or no child at all while the rule files are not installed, is not
    // started again by the maintenance, only by the next launch: a deployment
    // without the files would otherwise start one every 30 s.
    std::atomic<bool> standDown{false};
    std::atomic<bool> stopped{false};
};

RenalViewerState& state()
{
    static auto* s = new RenalViewerState; // lives to the process end: threads may still read it
    return *s;
}

bool KeptViewer::alive() { return state().standDown.load() || renal_viewer().alive(); }

bool KeptViewer::prewarm()
{
    // No rule files ship with the program: without them there is nothing to
    // keep ready, and that is no failure to retry or log.
    const QStringList missing = medication::missing_dosing_files();
    if (!missing.isEmpty()) {
        QO_LOG_INFO(QStringLiteral("Renal dose viewer not kept ready: not installed: ") +
                    missing.join(QStringLiteral(", ")));
        state().standDown.store(true);
        return false;
    }
    residents::RenalViewerProcess& viewer = renal_viewer();
    const bool ready = viewer.prewarm();
    if (!ready && !viewer.alive())
        state().standDown.store(true);
    return ready;
}

std::shared_ptr<residents::ResidentPrewarm> keeper()
{
    RenalViewerState& s = state();
    std::lock_guard guard(s.lock);
    if (s.stopped.load())
        return nullptr;
    if (!s.keeper) {
        s.keeper = std::make_shared<residents::ResidentPrewarm>(s.child);
    }
    return s.keeper;
}

// Throws window_start::WindowStartError when the viewer cannot start or ends at its start.
void startOneShot()
{
    window_start::open_window_process(
        QStringLiteral("신기능별 항균제 용량"), QCoreApplication::applicationFilePath(),
        {QStringLiteral("--internal-renal-dose-viewer")},
        [](qint64 pid) { QO_LOG_INFO(QStringLiteral("Renal dose viewer started PID=%1").arg(pid)); },
        [](const QString& words) {
            QO_LOG_ERROR(QStringLiteral("Renal dose reference viewer ended with an error"));
            notifications::show_simple_toast(QStringLiteral("용량·Mix 조회창 오류"), words, QStringLiteral("short"));
        },
        paths::get_base_dir());
}

bool isTrue(const Json& state, const char* key)
{
    return state.is_object() && state.contains(key) && state[key].is_boolean() && state[key].get<bool>();
}

} // namespace

residents::RenalViewerProcess& renal_viewer()
{
    RenalViewerState& s = state();
    std::lock_guard guard(s.lock);
    if (!s.process) {
        residents::ChildCommand command;
        command.baseDir = paths::get_base_dir();
        s.process = std::make_unique<residents::RenalViewerProcess>(command);
    }
    return *s.process;
}

void prewarm_renal_dose_viewer_async()
{
    if (!platform::current().keepsViewerReady())
        return;
    try {
        if (const auto k = keeper())
            k->maintain();
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Could not prewarm renal dose viewer: ") + log::exception_type_name(error));
    }
}

void maintain_renal_dose_viewer() { prewarm_renal_dose_viewer_async(); }

void launch_renal_dose_viewer()
{
    try {
        if (platform::current().keepsViewerReady() && !medication::missing_dosing_files().isEmpty()) {
            // Only the one-shot viewer says which files are missing and where they go.
            QO_LOG_INFO(QStringLiteral("Renal dose files not installed; the viewer shows where they go"));
            state().standDown.store(true);
            startOneShot();
            return;
        }
        residents::RenalViewerProcess& viewer = renal_viewer();
        const Json opened = viewer.open();
        if (!platform::current().keepsViewerReady())
            return; // the caller follows the launch state
        if (!isTrue(opened, "ok") && opened.value("error", Json()) == Json("shutting_down")) {
            QO_LOG_WARNING(QStringLiteral("Renal dose viewer launch refused: the tray is ending"));
            return;
        }
        state().standDown.store(false);
        const Json done = isTrue(opened, "ok") ? viewer.wait_done(opened["job"].get<long long>(), kLaunchWaitSeconds)
                                               : opened;
        if (isTrue(done, "done") && done["job"] == opened["job"] && done["error"].is_null() &&
            !state().stopped.load()) {
            QO_LOG_INFO(QStringLiteral("Displayed prewarmed renal dose viewer PID=%1").arg(viewer.pid()));
            return;
        }
        if (state().stopped.load())
            return;
        QO_LOG_WARNING(QStringLiteral("Resident renal dose viewer unavailable; using one-shot fallback"));
        startOneShot();
    } catch (const window_start::WindowStartError& error) {
        QO_LOG_ERROR(QStringLiteral("Renal dose reference viewer did not open"));
        notifications::show_simple_toast(QStringLiteral("용량·Mix 조회창 오류"), error.message(), QStringLiteral("short"));
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Renal dose reference viewer failed; exception=") + log::exception_type_name(error));
        notifications::show_simple_toast(QStringLiteral("용량·Mix 조회창 오류"),
                                          QStringLiteral("항생제 신기능별 용량·Mix 표를 열지 못했습니다."),
                                          QStringLiteral("short"));
    }
}

void stop_renal_dose_process()
{
    try {
        RenalViewerState& s = state();
        s.stopped.store(true);
        residents::RenalViewerProcess* process = nullptr;
        {
            std::lock_guard guard(s.lock);
            process = s.process.get();
        }
        if (process)
            process->stop();
        // A prewarm still waiting ends once the controller stopped; its
        // thread is joined outside the lock its checks take.
        std::shared_ptr<residents::ResidentPrewarm> k;
        {
            std::lock_guard guard(s.lock);
            k = std::move(s.keeper);
        }
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Could not finish renal viewer shutdown: ") + log::exception_type_name(error));
    }
}

Json renal_viewer_operation(const QString& operation)
{
    residents::RenalViewerProcess& viewer = renal_viewer();
    return operation == QLatin1String("open") ? viewer.open() : viewer.status();
}

} // namespace qo::app
