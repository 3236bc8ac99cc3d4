// `snapshot` round trips on a running hub endpoint `main`: one client in a
// loop, then 100 clients at once; median and p99 in milliseconds, and the
// process's open descriptors before and after.
#include "core/hub/hub_runtime.h"
#include "temp_home.h"
#include "utils/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace qo;

namespace {

// Answers the hub with fixed, idle values and empty actions, so the timings hold next to no
// application work. Settings are the exception: they go through the real loader.
class IdleTray : public hub::HubApp {
public:
    // Handed out by reference, so this object must outlive the runtime that uses it; main declares
    // the tray first for that reason.
    std::mutex documentLock;
    QString app_version() const override { return QStringLiteral("bench"); }
    settings::Settings load_config() override { return settings::load_config(); }
    hub::MultiCaptureState multi_capture_state() override { return {}; }
    std::mutex& document_capture_lock() override { return documentLock; }
    hub::DocumentCaptureState document_capture_state_locked() override { return {}; }
    bool document_capture_log_enabled(const settings::Settings&) override { return false; }
    Json update_state() override { return Json{{"busy", false}, {"message", ""}, {"checked_at", nullptr}}; }
    QString available_update_version() override { return {}; }
    void run_update_check(bool, bool) override {}
    void quit() override {}
    bool refresh_tray() override { return true; }
    void apply_config_hotkey_changes() override {}
    std::optional<platform::WindowSnapshot> remember_foreground_window(const QString&) override { return {}; }
    bool is_same_live_window(const platform::WindowSnapshot&) override { return false; }
    bool force_foreground_window(const platform::WindowSnapshot&) override { return false; }
    void trigger_capture_async() override {}
    void toggle_multi_mode() override {}
    void trigger_document_picker_async() override {}
    void trigger_history_async() override {}
    void open_speech_dialog() override {}
    void open_review_dashboard() override {}
    void save_storage(const QString&, const hub::StorageChanges&) override {}
    QString config_path() override { return settings::config_file_path(); }
    bool work_job_busy() override { return false; }
    bool work_job_retry_locked() override { return false; }
    void job_housekeeping(const settings::Settings&) override {}
};

// The directory listing includes "." and "..", which the subtraction takes off.
int openDescriptors() { return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).count()) - 2; }

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank instead of interpolating. With 2000 values and p = 0.99, 1979.01
    // + 0.5 is cut to index 1979; p = 1.0 gives index 1999, the maximum.
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

// Starts one thread per client and returns the times of the successful requests, grouped by thread
// in the order they finish. Failures are added to the caller's counter, which must therefore start
// at zero.
std::vector<double> run(int clients, int perClient, int* failures)
{
    std::vector<double> times;
    std::mutex lock;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            // Each thread gathers its own results and takes the lock once at the end, so waiting
            // for the lock does not enter the measured times.
            std::vector<double> mine;
            int failed = 0;
            for (int i = 0; i < perClient; ++i) {
                QElapsedTimer clock;
                clock.start();
                try {
                    hub_ipc::request(Json{{"command", "snapshot"}}, "main", 10.0);
                    // Reached only when the request did not throw, so a failed one adds to the
                    // count but leaves no time behind.
                    mine.push_back(clock.nsecsElapsed() / 1e6);
                } catch (const std::exception&) {
                    ++failed;
                }
            }
            std::lock_guard guard(lock);
            times.insert(times.end(), mine.begin(), mine.end());
            *failures += failed;
        });
    // The threads hold references to locals of this function, so all must end before it returns;
    // after that the results can be read without the lock.
    for (std::thread& t : threads)
        t.join();
    return times;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    test::TempHome home;
    QTemporaryDir runtimeDir(QStringLiteral("/tmp/qo-bench-XXXXXX"));
    // Set before the runtime and the client threads start, because changing the environment while
    // other threads read it is not thread-safe.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    test::writeFile(home.userDataDir() + QStringLiteral("/main_hub_seen_v1"), "1");
    test::writeFile(settings::config_file_path(), "save_history: false\n");

    IdleTray tray;
    // The baseline is taken before the runtime exists. The scope below destroys the runtime before
    // the last count, so the two figures can be compared.
    const int before = openDescriptors();
    {
        hub::HubRuntime runtime(tray);
        runtime.start();
        runtime.refresh_once();
        // This request is outside any try block, so an exception from it ends the benchmark before
        // the measured runs.
        const std::size_t size = hub_ipc::encode(hub_ipc::request(Json{{"command", "snapshot"}})).size();
        std::printf("snapshot answer: %zu bytes\n", size);
        int warm = 0;
        // The times are dropped, so the cost of the first requests stays out of the figures below.
        run(1, 50, &warm); // warm-up
        // The single client gives up to 2000 samples, the 100 clients up to 5000 together.
        for (const auto& [clients, perClient] : {std::pair{1, 2000}, std::pair{100, 50}}) {
            int failures = 0;
            QElapsedTimer wall;
            wall.start();
            const std::vector<double> times = run(clients, perClient, &failures);
            // The rate divides successful requests by wall time, which includes starting and
            // joining the threads: 5000 answers in 2 s print as 2500 req/s.
            std::printf("%3d client(s) x %4d: median %.3f ms, p99 %.3f ms, max %.3f ms, %.0f req/s, failures %d\n",
                        clients, perClient, percentile(times, 0.5), percentile(times, 0.99),
                        percentile(times, 1.0), times.size() / (wall.nsecsElapsed() / 1e9), failures);
        }
        // All client threads have been joined by now, so this shows what stays open with the
        // runtime up, not the peak under load.
        std::printf("descriptors while serving: %d\n", openDescriptors());
        runtime.close();
    }
    std::printf("descriptors before: %d, after close: %d\n", before, openDescriptors());
    return 0;
}
