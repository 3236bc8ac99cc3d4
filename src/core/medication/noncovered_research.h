#pragma once
// Research of the medication names a clinician chose for a non-covered
// medication opinion, outside any patient content: an optional permit pass
// (the drug-permit lookup), then a grounded web search and a strict
// normalisation of its report into one product record per name. Only
// complete research (every name with ingredients, at least one web source)
// may become a document's context; the sources go to the history, never to
// the clipboard.
//
// Everything runs on the calling thread and blocks it. Every failure is an
// InvalidValueError whose message is shown unchanged.

#include "base/errors.h"
#include "core/medication/research_host.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QDate>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::medication {

// An AI request of the research or of the English labels failed (the relay
// refused, was not reached, answered with an error or unreadably; the worker
// did not run): what() is that request's own failure text, the relay's words
// for a relay failure. The names asked about are not at fault, and the
// clinician is not sent to check them. code(): the request's error code
// (empty when it has none), which tells whether the request may have reached
// the relay.
class MedicationRequestError : public InvalidValueError {
public:
    explicit MedicationRequestError(const QString& message, const QString& code = {})
        : InvalidValueError(message), m_code(code)
    {
    }
    const QString& code() const { return m_code; }
    const char* typeName() const override { return "MedicationRequestError"; }

private:
    QString m_code;
};

// The names with whitespace collapsed, blanks dropped and case-insensitive
// repeats dropped (the first form stays).
QStringList clean_medication_names(const QStringList& names);
QStringList medication_names(const Json& list); // the texts of a JSON list, cleaned the same way

// The completeness rule; never fails.
bool _medication_research_matches(const Json& medication_research, const QStringList& medications);

// {products, unresolved} of a normalisation answer; throws InvalidValueError.
Json _parse_noncovered_medication_research(const QString& text);

// The research record {products, grounding_sources, warnings}.
Json _research_noncovered_medications(const QStringList& medications, const Json& prompt_config,
                                      const settings::Settings& config, const ResearchHost& host = {});

// A copy of the document prompt with the verified research attached.
Json _with_noncovered_medication_context(const Json& prompt_config, const Json& document_context,
                                         const Json& medication_research, std::optional<QDate> today = std::nullopt);

// The document job's medication step: the context's research when it is
// complete for its names, else a fresh run with the pack's research prompt;
// then attached. Returns the entry with `grounding_sources`.
Json noncovered_medication_context(const Json& entry, const Json& document_context, const Json& pack,
                                   const settings::Settings& config, const ResearchHost& host = {});

} // namespace qo::medication
