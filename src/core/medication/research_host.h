#pragma once
// What the medication research asks of the program around it: the AI
// worker it sends its text-only requests through, the base of those calls,
// and the date approvals are checked against. The capture pipeline hands it
// its job-recording worker; every method has a default that works on its
// own (the verifier child uses the defaults), so a host overrides only what
// it supplies.

#include "core/ai/worker_launcher.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QDate>
#include <QList>
#include <optional>

namespace qo::medication {

class ResearchHost {
public:
    virtual ~ResearchHost() = default;

    // One AI worker request, shaped like run_ai_worker. Default: ai::run_ai_worker.
    virtual ai::WorkerAnswer run_worker(const std::optional<QList<ai::PngImage>>& images, const Json& prompt,
                                        const settings::Settings& config, ai::SpecimenStage stage,
                                        const ai::WorkerCall& call) const;
    // The base of every worker call (executable, timings). Default: a plain
    // call of this program.
    virtual ai::WorkerCall worker_call() const;
    // The date approvals are checked against. Default: the local date.
    virtual QDate today() const;
};

} // namespace qo::medication
