#pragma once
// The function declarations attached to an AI request for the two passes of
// the patient-record save, built from the records' JSON schemas.
//
// Each record has a full JSON Schema (with $defs, $ref, anyOf and defaults);
// sanitize_schema reduces it to the subset a Gemini function declaration takes.
// Properties keep the order of the record's fields because the model fills
// them in that order.

#include "utils/json.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace qo::records {

// Full JSON Schemas of the records.
Json specimen_result_schema();
Json missing_registration_schema();
Json incomplete_capture_schema();
Json approve_specimen_candidate_schema();
Json review_specimen_candidate_schema();

// The Gemini function-declaration subset of a record schema.
Json sanitize_schema(const Json& schema);

// {"name", "description", "parameters": sanitized schema}.
Json record_to_declaration(const QString& name, const QString& description, const Json& schema);

// Keeps only the enumeration values and properties owned by at least one of
// the checked Auto item keys (values and properties nobody owns stay).
Json filter_schema_for_checked(const Json& schema, const QStringList& checked);

// The tool part of a request: {"tools": [{"functionDeclarations": [...]}],
// "toolConfig": {"functionCallingConfig": {"mode": ...}}}. `stage` "prepare"
// gives the first-pass set; any other stage the verification set. Without
// checked keys nothing is filtered.
Json build_specimen_tools(const QString& stage = QStringLiteral("save"),
                          const std::optional<QStringList>& checked = std::nullopt);

// The incomplete-capture anchor texts that survive the checked keys, in order.
QStringList incomplete_capture_anchors(const std::optional<QStringList>& checked);

} // namespace qo::records
