#pragma once
// The evaluation archive: model answers kept with their input images and
// prompt as a regression set for later model comparisons. It serves only AI
// passes outside a work job (a work job keeps its own originals and
// results), only while storage is allowed and the switch is on, and it never
// fails its caller.

#include "utils/json.h"
#include "utils/settings_model.h"

#include <QImage>
#include <QList>
#include <QString>

namespace qo::capture {

// The archive's root folder: `eval_archive_dir` (~ and $VARS expanded, a
// relative path under the base directory), else
// $LOCALAPPDATA/Quillorbit-EvalArchive, else Quillorbit-EvalArchive beside
// the base directory.
QString eval_archive_dir(const settings::Settings& settings);

// Archives one AI pass when allowed (EA-<time>-<ns>-<hex>/ with input/pN.png,
// prompt.yaml, output.txt, result.json and manifest.json last).
void save_debug_artifacts(const QList<QImage>& images, const Json& entry, const QString& text, const Json& result,
                          const settings::Settings& settings);

} // namespace qo::capture
