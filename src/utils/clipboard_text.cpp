#include "utils/clipboard_text.h"

#include "platform/clipboard.h"
#include "platform/platform.h"
#include "base/durable_file.h"
#include "utils/logging.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>

namespace qo::clipboard_text {

namespace {

QString toLf(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

QString withPlatformLineEnds(const QString& lfText)
{
    const QString ending = platform::current().lineEnding();
    if (ending == QLatin1String("\n"))
        return lfText;
    QString text = lfText;
    text.replace(QLatin1Char('\n'), ending);
    return text;
}

} // namespace

QString format_clipboard_text(const QString& text)
{
    QString out = toLf(text);
    if (!out.isEmpty() && !out.endsWith(QLatin1Char('\n')))
        out += QLatin1Char('\n');
    return withPlatformLineEnds(out);
}

void copy_content(const QString& text)
{
    platform::ClipboardService& clipboard = platform::clipboard();
    const bool exclude = !storage::storage_allowed() && clipboard.supportsHistoryExclusion();
    clipboard.setText(text, exclude);
}

void copy_text_to_clipboard(const QString& text)
{
    copy_content(format_clipboard_text(text));
}

QString last_clipboard_path(const settings::Settings& settings)
{
    return settings.last_clipboard_path();
}

bool save_last_clipboard_text(const QString& text, const settings::Settings& settings)
{
    if (!storage::storage_allowed())
        return false;
    const QString path = last_clipboard_path(settings);
    // Lines are normalised first so that a CRLF text does not become CR CR LF on Windows.
    const QByteArray bytes = withPlatformLineEnds(toLf(text)).toUtf8();
    try {
        durable::make_folder(QFileInfo(path).path());
        durable::write_file(path, bytes, durable::patient({}));
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Failed to save last clipboard text: ") + QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

std::optional<QString> load_last_clipboard_text(const settings::Settings& settings)
{
    if (!storage::storage_allowed())
        return QString();
    const QString path = last_clipboard_path(settings);
    QByteArray bytes;
    try {
        // Only a regular file of a size we write: a FIFO would block, a link to /dev/zero never end.
        bytes = durable::read_regular_file(path, LAST_RESULT_FILE_BYTES);
    } catch (const durable::ReadError& e) {
        if (e.errnoValue() != ENOENT)
            QO_LOG_ERROR(QStringLiteral("Failed to load last clipboard text: ") + e.message());
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        QO_LOG_ERROR(QStringLiteral("Failed to load last clipboard text: not UTF-8"));
        return std::nullopt;
    }
    return toLf(text);
}

} // namespace qo::clipboard_text
