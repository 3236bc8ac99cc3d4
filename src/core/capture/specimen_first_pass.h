#pragma once
// What the first pass of a capture makes of the model's function call before
// anything is delivered: a cut-off result table (the answer is then replaced
// by a re-capture warning), and the clipboard text, the notification event
// and, at most, one patient-record candidate that nothing trusts until a
// second pass approves it. Nothing here writes a file.

#include "core/capture/first_pass_delivery.h"
#include "core/records/specimen_models.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>
#include <optional>

namespace qo::capture {

inline constexpr const char* INCOMPLETE_CAPTURE_CALL = "report_incomplete_capture";
inline constexpr int INCOMPLETE_DETAIL_LIMIT = 400;

// The report of a cut-off table: {missing_sections, last_visible_row,
// panel_type, detail, signals: {function_call, marker}}, or null when the
// answer shows none.
Json detect_incomplete_capture(const QString& text, const Json& function_call);

// The text looks like a specimen result (words of PCR panels, cultures, specimens).
bool looks_like_specimen_text(const QString& text);

struct SpecimenFirstPass {
    QString text;    // what goes on the clipboard
    Json event;      // {type, ...} or null
    std::optional<records::SpecimenResult> candidate;
};

// Resolves the first pass's function call. Without a call, or while
// `save_specimen` is off, the answer text stands with no event. A
// prepare_specimen_result call becomes a validated candidate (save_pending);
// report_missing_registration a missing_registration or
// registration_conflict event; any other call an `ignored` event. A
// validation failure gives validation_error, any other failure save_error.
SpecimenFirstPass prepare_specimen_function_call(const QString& text, const Json& function_call,
                                                  const settings::Settings& settings);

// The result notice's title for a first-pass event.
QString notification_title_for_result(const QString& title, const Json& event);
// The result notice's body: the text, after the save failure's note when
// there is one. One rule for every first-pass notice, the delivery's.
inline constexpr auto& notification_body_for_result = first_pass_notification_body;

} // namespace qo::capture
