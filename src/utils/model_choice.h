#pragma once
// The model chosen for AI calls: read from and written to the api block of
// config.yaml through the settings.

#include "utils/model_catalog.h"

#include <QString>

namespace qo::models {

// config.yaml in baseDir, or in the base directory when empty.
QString config_path(const QString& baseDir = {});

// api → model of the file as text; every kind of failure gives the fallback. Never throws.
QString read_model(const QString& baseDir = {}, const QString& fallback = QString::fromLatin1(DEFAULT_MODEL));

// Stores the choice in the api block of config.yaml and returns it. Throws
// InvalidValueError("Unsupported model") for an unknown id (the file is not
// touched) and settings::SettingsWriteError for file failures, including a
// missing config.yaml.
QString save_model(const QString& model, const QString& baseDir = {});

} // namespace qo::models
