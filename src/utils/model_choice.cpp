/*
 * Finds config.yaml and passes reads and writes of the chosen model to the settings; reading falls
 * back on failure, while saving lets exceptions through.
 */
#include "utils/model_choice.h"

#include "utils/settings.h"

#include <QDir>

namespace qo::models {

QString config_path(const QString& baseDir)
{
    return baseDir.isEmpty() ? settings::config_file_path() : QDir(baseDir).filePath(QStringLiteral("config.yaml"));
}

QString read_model(const QString& baseDir, const QString& fallback)
{
    try {
        // The fallback also applies when the file loads but holds no model text.
        if (const std::optional<settings::Settings> config = settings::load_config_exact(config_path(baseDir)))
            return config->model_text().value_or(fallback);
    } catch (const std::exception&) {
        // No base directory: no file to read.
    }
    return fallback;
}

QString save_model(const QString& model, const QString& baseDir)
{
    return settings::save_model_to(config_path(baseDir), model);
}

} // namespace qo::models
