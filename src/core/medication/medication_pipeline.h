#pragma once
// The non-covered medication research as the capture pipeline asks for it: a
// medication opinion's document job uses the research its context carries
// when it is complete, else researches the names again, each AI request
// recorded as a stage of the work job ("research", "normalize") so that a
// retry replays a pass that ended well.

#include "utils/json.h"
#include "utils/settings_model.h"

namespace qo::medication {

// The entry extended with verified medication facts and its
// `grounding_sources`. The worker program and its timings are the capture
// pipeline's. Throws InvalidValueError with the message to show.
Json noncovered_pipeline_context(const Json& entry, const Json& documentContext, const Json& pack,
                                 const settings::Settings& settings);

} // namespace qo::medication
