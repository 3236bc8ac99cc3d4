#include "app/entry_roles.h"

#include "app/program_libraries.h"
#include "app/role_dispatch.h"
#include "base/identity.h"
#include "core/ai/ai_worker.h"
#include "utils/logging.h"

#include <QStringList>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qo::app {

namespace {

using WorkerRunnerEntry = ai::WorkerRequestRunner (*)();

// The worker library, loaded on a thread of its own from the moment the
// worker starts, while the request is still coming in on standard input:
// a request that has been read then finds it loaded (or nearly). An
// unreadable request is answered without waiting for it.
struct WorkerLibraryLoad {
    ai::WorkerRequestRunner runner = nullptr;
    std::string error;
};

class WorkerLibraryLoader {
public:
    void start()
    {
        m_load = m_loaded.get_future().share();
        m_thread = std::thread([this] {
            WorkerLibraryLoad load;
            const auto entry = reinterpret_cast<WorkerRunnerEntry>(
                program_library_symbol(identity::WORKER_LIBRARY_NAME, WORKER_RUNNER_SYMBOL, load.error));
            load.runner = entry ? entry() : nullptr;
            std::string ignored;
            const auto prepare = load.runner ? reinterpret_cast<void (*)()>(program_library_symbol(
                                                   identity::WORKER_LIBRARY_NAME, WORKER_PREPARE_SYMBOL, ignored))
                                             : nullptr;
            m_loaded.set_value(std::move(load));
            // Then, while the request is still on its way, what any request
            // needs first (it needs the application object); a request
            // never waits for this, it only finds more done.
            if (prepare && beginPreparing()) {
                prepare();
                std::lock_guard lock(m_mutex);
                m_preparing = false;
            }
            m_finished = true;
        });
    }

    // Waits for the load to end.
    const WorkerLibraryLoad& get() const { return m_load.get(); }

    // The worker's application object exists (the preparation may start).
    void applicationReady()
    {
        {
            std::lock_guard lock(m_mutex);
            m_applicationReady = true;
        }
        m_changed.notify_all();
    }

    // The application is about to go: true when nothing uses it (the
    // preparation has ended or will not start).
    bool applicationMayEnd()
    {
        {
            std::lock_guard lock(m_mutex);
            m_applicationEnding = true;
            if (m_preparing)
                return false;
        }
        m_changed.notify_all();
        return true;
    }

    // True when the load thread has ended and was joined: the process may
    // end the ordinary way. Otherwise it must end without running exit
    // handlers (static destructors racing the library's constructors or
    // the preparation).
    bool settle()
    {
        if (!m_thread.joinable())
            return true;
        if (!m_finished)
            return false;
        m_thread.join();
        return true;
    }

private:
    // Waits for the application object; false when it ends (or never came:
    // the process then ends around this wait).
    bool beginPreparing()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_applicationReady || m_applicationEnding; });
        if (m_applicationEnding)
            return false;
        m_preparing = true;
        return true;
    }

    std::promise<WorkerLibraryLoad> m_loaded;
    std::shared_future<WorkerLibraryLoad> m_load;
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_applicationReady = false;
    bool m_applicationEnding = false;
    bool m_preparing = false;
};

WorkerLibraryLoader g_workerLibrary;

void startWorkerLibraryLoad() { g_workerLibrary.start(); }
void workerApplicationReady() { g_workerLibrary.applicationReady(); }
bool workerApplicationMayEnd() { return g_workerLibrary.applicationMayEnd(); }

// Runs a request that has been read through the worker library.
void runLoadedRequest(const ai::WorkerRequest& request, ai::SpecimenStage stage,
                      std::optional<int> requestTimeoutSeconds, const QString& requestId, Json& result)
{
    const WorkerLibraryLoad& load = g_workerLibrary.get();
    if (!load.runner) {
        result["status"] = "error";
        result["error"] = "AI worker exception: the worker library could not be loaded: " + load.error;
        return;
    }
    load.runner(request, stage, requestTimeoutSeconds, requestId, result);
}

int runAiWorker(RoleContext& context)
{
    // The request's images are checked on several threads at once; a malloc
    // arena of their own for each would keep its pages to the end. One
    // arena serves them (they allocate little besides).
    ::mallopt(M_ARENA_MAX, 1);
    // The load starts once nothing it runs can print into the result's
    // stream and a crash in it still answers with the last-resort line.
    const int status =
        ai::worker_main(context.arguments, &runLoadedRequest, &startWorkerLibraryLoad, &workerApplicationReady,
                        &workerApplicationMayEnd);
    if (!g_workerLibrary.settle()) {
        // Answered before the library finished loading (an unreadable
        // request, a usage error): the result is written, nothing is left
        // to run.
        std::fflush(nullptr);
        ::_exit(status);
    }
    return status;
}

RoleEntry entryRole(std::string_view flag) { return flag == "--internal-worker" ? runAiWorker : nullptr; }

} // namespace

std::optional<int> run_entry_role(int argc, char* argv[])
{
    // The roles here all stand first; any other start goes on without
    // building the table.
    if (argc < 2 || !entryRole(argv[1]))
        return std::nullopt;
    QStringList commandLine;
    for (int i = 0; i < argc; ++i)
        commandLine << QString::fromLocal8Bit(argv[i]);
    static const std::vector<RoleSpec> table = build_role_table(entryRole);
    Resolution resolution = resolve_role(commandLine, table);
    // A usage error is printed by the desktop library's dispatch, as for every role.
    if (resolution.kind != Resolution::Kind::Role || !resolution.role->entry ||
        resolution.role->stage != Stage::FirstPass)
        return std::nullopt;
    log::set_process_arguments(commandLine);
    return run_role(*resolution.role, resolution.context);
}

} // namespace qo::app
