#include "app/entry_roles.h"

#include "app/program_libraries.h"
#include "app/role_dispatch.h"
#include "base/identity.h"
#include "core/ai/ai_worker.h"
#include "utils/logging.h"

#include <QStringList>

#include <string>
#include <string_view>

namespace qo::app {

namespace {

using WorkerRunnerEntry = ai::WorkerRequestRunner (*)();

// Runs a request that has been read through the worker library, loaded on
// the first request (an unreadable request is answered without it).
void runLoadedRequest(const Json& request, const ai::WorkerImageViews* views, ai::SpecimenStage stage,
                      std::optional<int> requestTimeoutSeconds, const QString& requestId, Json& result)
{
    std::string error;
    const auto entry = reinterpret_cast<WorkerRunnerEntry>(
        program_library_symbol(identity::WORKER_LIBRARY_NAME, WORKER_RUNNER_SYMBOL, error));
    const ai::WorkerRequestRunner runner = entry ? entry() : nullptr;
    if (!runner) {
        result["status"] = "error";
        result["error"] = "AI worker exception: the worker library could not be loaded: " + error;
        return;
    }
    runner(request, views, stage, requestTimeoutSeconds, requestId, result);
}

int runAiWorker(RoleContext& context) { return ai::worker_main(context.arguments, &runLoadedRequest); }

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
