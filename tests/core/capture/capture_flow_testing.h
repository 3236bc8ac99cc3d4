#pragma once
// Shared set-up of the capture-road tests: a prompt pack with the modular
// default Auto installed in the base directory, settings with a storage
// folder, a "screen" picture with distinct pixels, the PNG a relay request
// carried, and a look for files a failed run must not leave behind.

#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/store_binding.h"
#include "utils/json.h"
#include "utils/yaml.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QStringList>

#include <optional>

namespace qo::test {

inline constexpr const char* kRelayToken = "capture-flow-test-token-0123456789abcdef";

// No member signed in: captures use the installed prompts.
class SignedOutAccount : public prompts::AccountSource {
public:
    std::optional<QString> member_token() override { return std::nullopt; }
    std::optional<QString> update_base_url() override { return std::nullopt; }
    bool update_token_present() override { return true; }
};

// The official pack of the installation: the modular default Auto built
// from the prompt tests' small module source, and one document purpose.
inline Json capturePromptPack()
{
    QFile file(QStringLiteral(QO_PROMPT_FIXTURES "/source.yaml"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing module source fixture");
    const Json source = yaml::load(file.readAll());
    Json pack = Json::object();
    pack["default"] = prompts::prompt_data(prompts::create_state(QStringList{"pft", "feno"}, source));
    pack["document_opinion"] = {{"system", "소견서 시스템 (테스트)"}, {"user", "소견서 사용자 (테스트)"}};
    return pack;
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(bytes);
    return file.commit();
}

// The installed official pack and the user's pack file of a run from source.
inline bool installPromptPack(const QString& baseDir)
{
    const QByteArray pack = yaml::dump(capturePromptPack());
    return writeBytes(QDir(baseDir).filePath(QStringLiteral("_defaults/prompts.yaml")), pack)
           && writeBytes(QDir(baseDir).filePath(QStringLiteral("prompts.yaml")), pack);
}

// config.yaml with the storage folder (history, work records and the job
// store are written there) plus any further lines.
inline bool writeCaptureSettings(const QString& baseDir, const QString& storageFolder, const QByteArray& extra = {})
{
    QDir().mkpath(storageFolder);
    QByteArray yaml = "specimen_dir: \"" + storageFolder.toUtf8() + "\"\nshow_notification: true\n" + extra;
    return writeBytes(QDir(baseDir).filePath(QStringLiteral("config.yaml")), yaml);
}

// A picture whose every pixel differs from its neighbours, so a crop that is
// off by one pixel anywhere does not compare equal.
inline QImage patternScreen(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb((x * 7 + y * 3) & 0xff, (x * 13) & 0xff, (y * 11 + x) & 0xff);
    }
    return image;
}

// The images a relay generate request carried, decoded.
inline QList<QImage> requestImages(const Json& body)
{
    QList<QImage> images;
    const Json payload = body.is_object() ? body.value("payload", Json()) : Json();
    if (!payload.is_object() || !payload.contains("contents"))
        return images;
    for (const Json& content : payload["contents"]) {
        if (!content.is_object() || !content.contains("parts"))
            continue;
        for (const Json& part : content["parts"]) {
            if (!part.is_object() || !part.contains("inline_data"))
                continue;
            const QByteArray data = QByteArray::fromBase64(
                QByteArray::fromStdString(part["inline_data"].value("data", std::string())));
            QImage image;
            image.loadFromData(data, "PNG");
            images << image;
        }
    }
    return images;
}

inline bool samePixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return false;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    for (int row = 0; row < x.height(); ++row)
        if (memcmp(x.constScanLine(row), y.constScanLine(row), size_t(x.width()) * 4) != 0)
            return false;
    return true;
}

// Temporary siblings and staging folders anywhere below `root`.
inline QStringList halfWrittenFiles(const QString& root)
{
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QFileInfo(path).fileName();
        if (name.endsWith(QLatin1String(".tmp")) || name.startsWith(QLatin1String(".pending-")))
            found << path;
    }
    return found;
}

} // namespace qo::test
