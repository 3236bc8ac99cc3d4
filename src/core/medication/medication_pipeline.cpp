#include "core/medication/medication_pipeline.h"

#include "base/errors.h"
#include "core/capture/ai_pipeline.h"
#include "core/capture/capture_job.h"
#include "core/medication/noncovered_research.h"

namespace qo::medication {

Json noncovered_pipeline_context(const Json& entry, const Json& documentContext, const Json& pack,
                                 const settings::Settings& settings)
{
    ResearchServices services;
    services.worker = [](const std::optional<QList<ai::PngImage>>& images, const Json& prompt,
                         const settings::Settings& config, ai::SpecimenStage stage, const ai::WorkerCall& call) {
        return capture::task_worker(images, prompt, config, stage, call);
    };
    services.call.executable = capture::worker_launch().executable;
    services.call.timings = capture::worker_launch().timings;
    try {
        return noncovered_medication_context(entry, documentContext, pack, settings, services);
    } catch (const InvalidValueError&) {
        throw;
    } catch (const Error& e) {
        // The pipeline shows a value error's message as the notice body.
        throw InvalidValueError(e.message());
    }
}

} // namespace qo::medication
