#pragma once
// Normalisers shared by the history writer, the history reader and every
// window that shows an entry's model and response time.

#include "utils/json.h"

#include <QString>
#include <optional>

namespace qo::jobs {

// A model id as it may appear in a history header: runs of white space and
// "|" become one space, ends trimmed. Anything that is not text gives "".
QString model_id(const Json& value);
QString model_id(const QString& value);

// A response time in seconds, or nothing: absent values, booleans, values
// that do not convert to a number, infinities, NaN and negatives give nothing.
std::optional<double> response_seconds(const Json& value);

// The header form: exactly three decimals ("0.050").
QString format_response_seconds(double seconds);

// "기록 없음", "0.1초 미만", or the seconds with one decimal and "초".
QString response_label(std::optional<double> seconds);

// A header value for `mode` and `label`: runs of CR, LF and "|" become one
// space, then runs of white space become one space, ends trimmed.
QString header_text(const QString& value);

// Unicode-aware helpers for limits counted in code points.
qsizetype code_point_count(const QString& text);
QString left_code_points(const QString& text, qsizetype count);

} // namespace qo::jobs
