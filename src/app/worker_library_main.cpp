// The worker library's entry point: the executable's AI worker asks it for
// the request runner (loaded beside reading the request).

#include "core/ai/ai_worker.h"
#include "core/relay/relay_client.h"

extern "C" __attribute__((visibility("default"))) qo::ai::WorkerRequestRunner quillorbit_worker_runner()
{
    return &qo::ai::run_worker_request;
}

extern "C" __attribute__((visibility("default"))) void quillorbit_worker_prepare() { qo::relay::prepare_generation(); }
