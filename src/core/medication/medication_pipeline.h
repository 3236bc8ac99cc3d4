#pragma once
// Plugs the non-covered medication research into the capture pipeline: a
// medication opinion's document job uses the research its context carries
// when it is complete, else researches the names again, each AI request
// recorded as a stage of the work job ("research", "normalize") so that a
// retry replays a pass that ended well.

namespace qo::medication {

// Sets pipeline_services().noncovered_medication_context. The worker
// program and its timings are read from the pipeline services at each run.
void install_noncovered_medication_context();

} // namespace qo::medication
