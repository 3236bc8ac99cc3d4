#include "core/medication/medication_pipeline.h"

#include "base/errors.h"
#include "core/capture/ai_pipeline.h"
#include "core/capture/capture_job.h"
#include "core/medication/noncovered_research.h"

namespace qo::medication {

namespace {

// The research as a step of a work job: its requests are the job's recorded
// worker calls, with the pipeline's worker program and timings.
class PipelineResearchHost : public ResearchHost {
public:
    ai::WorkerAnswer run_worker(const std::optional<QList<ai::PngImage>>& images, const Json& prompt,
                                const settings::Settings& config, ai::SpecimenStage stage,
                                const ai::WorkerCall& call) const override
    {
        return capture::task_worker(images, prompt, config, stage, call);
    }
    ai::WorkerCall worker_call() const override { return capture::worker_launch().call(); }
};

} // namespace

Json noncovered_pipeline_context(const Json& entry, const Json& documentContext, const Json& pack,
                                 const settings::Settings& settings)
{
    try {
        return noncovered_medication_context(entry, documentContext, pack, settings, PipelineResearchHost());
    } catch (const InvalidValueError&) {
        throw;
    } catch (const Error& e) {
        // The pipeline shows a value error's message as the notice body.
        throw InvalidValueError(e.message());
    }
}

} // namespace qo::medication
