/*
 * Keeps the document picker and history child processes ready for the tray. A maintenance thread
 * passes over them every few seconds: each pass hands a child to its keeper, whose checks and
 * prewarms come back through KeptResident to the controller. Controllers are made on first use,
 * and they and the keepers hang off one shared state guarded by a lock, with a second lock for
 * start and stop. Stopping is final: it ends the thread first, then the controllers, then drops
 * the keepers.
 */
#include "app/tray_residents.h"

#include "app/tray_history.h"
#include "app/tray_renal_viewer.h"

#include "core/documents/document_catalog.h"
#include "platform/process_control.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/window_memory.h"

#include <QDir>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qo::app {

namespace {

constexpr int kMaintenanceSeconds = 5;

// One of the two children as its keeper sees it: one not made yet is not
// alive, and a prewarm makes it.
class KeptResident final : public residents::KeptChild {
public:
    explicit KeptResident(bool history) : m_history(history) {}
    bool alive() override;
    bool prewarm() override;

private:
    bool m_history;
};

struct Residents {
    std::mutex lock; // creation of the controllers and keepers
    std::unique_ptr<residents::DocumentPickerProcess> picker;
    std::unique_ptr<residents::HistoryProcess> history;
    KeptResident pickerChild{false};
    KeptResident historyChild{true};
    // Shared: a reader on another thread keeps the keeper it took while the
    // quit drops it here.
    std::shared_ptr<residents::ResidentPrewarm> pickerKeeper;
    std::shared_ptr<residents::ResidentPrewarm> historyKeeper;
    // Read without the lock. Turning it off makes later passes skip the history keeper; it does
    // not stop a history child already running.
    std::atomic<bool> historyResident{true};

    // Guards `stopping` and the start of the maintenance thread. Once set, `stopping` is never
    // cleared.
    std::mutex stopLock;
    std::condition_variable stopChanged;
    bool stopping = false;
    std::thread maintenance;
    // Guarded by `lock`. Empty means not resolved yet, or that the last attempt failed.
    QString orderFile;
};

Residents& state()
{
    static Residents* residents = new Residents; // lives to the process end: threads may still read it
    return *residents;
}

bool KeptResident::alive()
{
    // Takes the state's lock, which is not recursive, so a caller must not hold it.
    Residents& s = state();
    std::lock_guard inner(s.lock);
    return m_history ? s.history && s.history->alive() : s.picker && s.picker->alive();
}

bool KeptResident::prewarm()
{
    // The accessor releases the lock before prewarm runs, so a slow child start does not block
    // other threads that need the state.
    return m_history ? resident_history().prewarm() : resident_document_picker().prewarm();
}

// The caller holds the state's lock. A failure is logged and leaves the path empty, so the next
// call tries again; a success is kept for the life of the process.
QString orderFileOnce()
{
    Residents& r = state();
    if (r.orderFile.isEmpty()) {
        try {
            r.orderFile = documents::resolve_document_order_path();
            QO_LOG_INFO(QStringLiteral("Document order preference: ") + r.orderFile);
        } catch (const std::exception& error) {
            QO_LOG_WARNING(QStringLiteral("Could not initialize durable document order preference: ") +
                           log::describe_exception(error));
        }
    }
    return r.orderFile;
}

residents::ChildCommand childCommand()
{
    residents::ChildCommand command;
    command.baseDir = paths::get_base_dir();
    return command;
}

void maintainOnce()
{
    Residents& r = state();
    {
        std::lock_guard guard(r.stopLock);
        if (r.stopping)
            return;
    }
    std::shared_ptr<residents::ResidentPrewarm> pickerKeeper;
    std::shared_ptr<residents::ResidentPrewarm> historyKeeper;
    {
        std::lock_guard guard(r.lock);
        // Both keepers are made together and dropped together, so testing one covers both.
        if (!r.pickerKeeper) {
            r.pickerKeeper = std::make_shared<residents::ResidentPrewarm>(r.pickerChild);
            r.historyKeeper = std::make_shared<residents::ResidentPrewarm>(r.historyChild);
        }
        pickerKeeper = r.pickerKeeper;
        // With history turned off the local pointer stays null and this pass skips it, though its
        // keeper exists.
        if (r.historyResident.load())
            historyKeeper = r.historyKeeper;
    }
    // Runs after the lock is released, because the children's alive and prewarm take it
    // themselves.
    pickerKeeper->maintain();
    if (historyKeeper)
        historyKeeper->maintain();
    maintain_renal_dose_viewer();
}

void maintenanceLoop()
{
    platform::processControl().setCurrentThreadName(QStringLiteral("QuillorbitResidentMaintenance"));
    Residents& r = state();
    for (;;) {
        // An exception leaving the thread function would end the whole process; caught here, it
        // costs one pass and the next one tries again.
        try {
            maintainOnce();
        } catch (const std::exception& error) {
            ::qo::log::write(::qo::log::Level::Error, __FILE__, __LINE__,
                             QStringLiteral("Resident window maintenance failed"), log::describe_exception(error));
        }
        // The first pass runs at once and the wait counts from the end of a pass: one that takes 2
        // s is followed by the next 7 s after it began. The predicate also catches a stop
        // requested while the pass was running, so the full wait is not sat out.
        std::unique_lock guard(r.stopLock);
        if (r.stopChanged.wait_for(guard, std::chrono::seconds(kMaintenanceSeconds), [&] { return r.stopping; }))
            return;
    }
}

// A history window in front is never the window a selection is pasted back into.
class HistoryReturnHost final : public window_memory::ReturnWindowHost {
public:
    bool is_resident_history(qint64 pid) const override
    {
        // The check for a positive pid matters because resident_history_pid gives 0 when there is
        // no controller, and an unknown pid of 0 would otherwise match it.
        return pid > 0 && (pid == resident_history_pid() || pid == history_window_pid());
    }
};

} // namespace

residents::DocumentPickerProcess& resident_document_picker()
{
    Residents& r = state();
    std::lock_guard guard(r.lock);
    // The controller is never reset or replaced, so the returned reference stays valid after the
    // lock is released. The order path is fixed at this moment.
    if (!r.picker)
        r.picker = std::make_unique<residents::DocumentPickerProcess>(childCommand(), orderFileOnce());
    return *r.picker;
}

residents::HistoryProcess& resident_history()
{
    Residents& r = state();
    std::lock_guard guard(r.lock);
    if (!r.history)
        r.history = std::make_unique<residents::HistoryProcess>(childCommand());
    return *r.history;
}

void set_history_resident(bool enabled) { state().historyResident.store(enabled); }

bool history_resident() { return state().historyResident.load(); }

long long resident_history_pid()
{
    Residents& r = state();
    residents::HistoryProcess* history = nullptr;
    {
        std::lock_guard guard(r.lock);
        history = r.history.get();
    }
    return history ? history->pid() : 0;
}

void start_resident_windows()
{
    Residents& r = state();
    {
        std::lock_guard guard(r.lock);
        orderFileOnce();
    }
    window_memory::set_return_window_host(std::make_shared<HistoryReturnHost>());
    std::lock_guard guard(r.stopLock);
    // A second start does nothing, and neither does a start after the stop.
    if (r.stopping || r.maintenance.joinable())
        return;
    r.maintenance = std::thread(&maintenanceLoop);
}

void stop_resident_windows()
{
    Residents& r = state();
    {
        std::lock_guard guard(r.stopLock);
        r.stopping = true;
    }
    r.stopChanged.notify_all();
    // Joined before the controllers are read below, since a pass still running could create one.
    // The id check keeps the thread from joining itself.
    if (r.maintenance.joinable() && r.maintenance.get_id() != std::this_thread::get_id())
        r.maintenance.join();
    // Read from the state directly: the accessors would create a controller just to stop it.
    residents::HistoryProcess* history = nullptr;
    residents::DocumentPickerProcess* picker = nullptr;
    {
        std::lock_guard guard(r.lock);
        history = r.history.get();
        picker = r.picker.get();
    }
    // The history child first, then the picker.
    if (history)
        history->stop();
    if (picker)
        picker->stop();
    // A keeper's attempt ends quickly once its controller is stopped; its
    // thread is joined outside the lock that its prewarm may take, by the last
    // holder of the keeper.
    std::shared_ptr<residents::ResidentPrewarm> pickerKeeper, historyKeeper;
    {
        std::lock_guard guard(r.lock);
        pickerKeeper = std::move(r.pickerKeeper);
        historyKeeper = std::move(r.historyKeeper);
    }
}

bool resident_windows_stopping()
{
    Residents& r = state();
    std::lock_guard guard(r.stopLock);
    return r.stopping;
}

QString resident_history_failure()
{
    Residents& r = state();
    residents::HistoryProcess* history = nullptr; // never destroyed
    std::shared_ptr<residents::ResidentPrewarm> keeper; // the quit may drop it meanwhile
    {
        std::lock_guard guard(r.lock);
        history = r.history.get();
        keeper = r.historyKeeper;
    }
    QString text = QStringLiteral("작업 기록 창을 열 수 없습니다.");
    const QString reason = history ? history->failure_reason() : QString();
    if (!reason.isEmpty())
        text += u'\n' + reason;
    // There is no keeper before the first pass or after the stop, and then this sentence is left
    // out. With 3 failures counted it reads "연속 3번".
    if (keeper && keeper->given_up())
        text += QStringLiteral(" 연속 %1번 시작하지 못해 자동으로 다시 시작하지 않습니다.").arg(keeper->failures());
    const QString log = QDir::toNativeSeparators(QDir(paths::get_base_dir()).filePath(QStringLiteral("logs/history-startup.log")));
    return text + QStringLiteral("\nQuillorbit를 종료하고 다시 실행해 주세요. 계속되면 %1 파일을 관리자에게 보내 주세요.").arg(log);
}

bool open_resident_history()
{
    try {
        // Must come before show, which can bring the history window to the front in place of the
        // window to return to.
        window_memory::remember_history_return_window();
        return resident_history().show();
    } catch (const std::exception& error) {
        ::qo::log::write(::qo::log::Level::Error, __FILE__, __LINE__,
                         QStringLiteral("Could not open extraction history dialog: ") + log::describe_exception(error));
        return false;
    }
}

} // namespace qo::app
