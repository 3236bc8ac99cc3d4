/*
 * Asks the assistant model for a revision in one of two ways and returns the reply as a
 * RevisionReply. In the "default" mode with a non-null module_state in the analysis context, the
 * modular code makes the requests and sends them through a callback. Otherwise one text request is
 * built, sent and parsed here. Both ways run inside one "revision" trace run.
 */
#include "core/assistant_runner/revision_call.h"

#include "core/assistant_runner/assistant_runner.h"
#include "core/assistant_runner/module_trials.h"
#include "core/assistant/prompt_trace.h"

namespace qo::assistant {

RevisionReply request_prompt_revision(const settings::Settings& config, const RevisionInput& input,
                                      const QList<ai::PngImage>& images)
{
    return trace::trace_run(QStringLiteral("revision"), [&](trace::PromptTrace&) -> RevisionReply {
        // The tests depend on their order: the optional is checked before it is dereferenced, and
        // the key is known to exist before it is indexed, since indexing a const object needs a
        // present key.
        if (input.mode_id == QLatin1String("default") && input.analysis_context && input.analysis_context->is_object()
            && input.analysis_context->contains("module_state")
            && !(*input.analysis_context)["module_state"].is_null()) {
            // A modular Auto is revised rule by rule, never as text.
            const Json& context = *input.analysis_context;
            // Entries that are not strings are skipped, so ["a", 3, "b"] gives a and b. An empty
            // list is passed on below as nullopt, the same as no focus.
            const QStringList focus = [&] {
                QStringList ids;
                const Json& named = json::member(context, "focus_modules");
                if (named.is_array())
                    for (const Json& id : named)
                        if (id.is_string())
                            ids << QString::fromStdString(id.get<std::string>());
                return ids;
            }();
            const modular::RequestArgs args{input.user_request,      input.source_text,
                                            input.expected_output,   input.reference_output,
                                            input.evaluation_feedback, input.prior_summaries};
            // Holds config and images by reference, so it must not outlive this function.
            const modular::RequestCall call = [&](const Json& request) {
                return assistant_json_call(config, images, request, QStringLiteral("revision"), 0.1);
            };
            return traced(QStringLiteral("revision"), QStringLiteral("parse"), [&]() -> RevisionReply {
                return modular::request_revision(context["module_state"], call, args,
                                                 focus.isEmpty() ? std::nullopt : std::optional<QStringList>(focus),
                                                 json::truthy(json::member(context, "integration_failure")));
            });
        }
        // Sent before the "parse" step starts, whereas the modular path sends from inside that
        // step.
        const Json result = assistant_json_call(config, images, build_revision_request(input, !images.isEmpty()),
                                                QStringLiteral("revision"), 0.1);
        const bool autoEdit = edits_auto(input);
        return traced(QStringLiteral("revision"), QStringLiteral("parse"), [&]() -> RevisionReply {
            check_prompt_result_error(result);
            if (!result.is_object())
                throw PromptAssistantError(QStringLiteral("Gemini가 예상하지 못한 형식으로 응답했습니다."));
            // A missing or non-string text becomes empty and so ends in the same error as a blank
            // one.
            const QString text = result.contains("text") && result["text"].is_string()
                ? QString::fromStdString(result["text"].get<std::string>())
                : QString();
            if (text.trimmed().isEmpty())
                throw PromptAssistantError(QStringLiteral("Gemini가 빈 수정안을 반환했습니다."));
            const PromptRevision base{input.mode_id, input.current_system, input.current_user, {}, {}, {}, std::nullopt};
            return parse_prompt_assistant_response(text, input.mode_id, base, autoEdit);
        });
    });
}

} // namespace qo::assistant
