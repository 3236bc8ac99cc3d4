#pragma once
// English labels for researched ingredients, without changing any product
// fact: labels the record already proves are reused, only the Korean labels
// still missing are translated, in one AI call, and every label must be the
// same ingredient text in another language, with the same numbers and the
// same units.

#include "core/medication/research_host.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace qo::medication {

// Korean unit words as their English abbreviations, after trimming.
QString english_units(const QString& value);

// Whether `value` is a translation of `source` that keeps every number and
// unit, holds Latin letters and no Hangul.
bool valid_translation(const QString& source, const Json& value);

// Source text → English label, from what the product record itself proves.
Json known_labels(const Json& product);

// One display label per `ingredients` value.
QStringList ingredient_labels(const Json& product);
// "heading · amount unit · info" per ingredient detail object.
QStringList ingredient_detail_lines(const Json& details, const Json& labels = Json::object());
QStringList ingredient_details_for(const Json& product, const Json& owner = Json());
bool has_english_ingredients(const Json& product);

// Missing Korean labels → English text; called at most once per enrichment.
using LabelTranslator = std::function<Json(const QStringList& labels)>;

// An enriched copy of the research record (only each product's
// `english_labels` changes). Throws InvalidValueError.
Json enrich_english_ingredients(const Json& research, const LabelTranslator& translate);

// The AI translation of the labels (source → English, unchecked). Throws
// InvalidValueError.
Json translate_ingredient_labels(const QStringList& labels, const settings::Settings& config,
                                 const ResearchHost& host = {});

} // namespace qo::medication
