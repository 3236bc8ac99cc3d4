/*
 * Gives the default behaviour of a host that overrides nothing: requests pass unchanged to
 * ai::run_ai_worker, the base call is value-initialised, and the date follows the machine's local
 * clock.
 */
#include "core/medication/research_host.h"

namespace qo::medication {

ai::WorkerAnswer ResearchHost::run_worker(const std::optional<QList<ai::PngImage>>& images, const Json& prompt,
                                          const settings::Settings& config, ai::SpecimenStage stage,
                                          const ai::WorkerCall& call) const
{
    return ai::run_ai_worker(images, prompt, config, stage, call);
}

ai::WorkerCall ResearchHost::worker_call() const { return {}; }

QDate ResearchHost::today() const { return QDate::currentDate(); }

} // namespace qo::medication
