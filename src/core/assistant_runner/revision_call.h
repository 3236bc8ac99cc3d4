#pragma once
// Asking the assistant model for a revision: one traced "revision" stage
// that builds the request, sends it through the call runner on the
// assistant's model and reads the reply into a candidate or a usage answer.

#include "core/ai/worker_streams.h"
#include "core/assistant/prompt_revision.h"
#include "utils/settings_model.h"

#include <QList>

namespace qo::assistant {

// Throws PromptAssistantError with the Korean text to show.
RevisionReply request_prompt_revision(const settings::Settings& config, const RevisionInput& input,
                                      const QList<ai::PngImage>& images = {});

} // namespace qo::assistant
