// The worker library's entry point: the executable's AI worker asks it for
// the request runner (loaded beside reading the request).

#include "core/ai/ai_worker.h"

extern "C" __attribute__((visibility("default"))) qo::ai::WorkerRequestRunner quillorbit_worker_runner()
{
    return &qo::ai::run_worker_request;
}
