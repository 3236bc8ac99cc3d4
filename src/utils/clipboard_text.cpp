#include "utils/clipboard_text.h"

#include "platform/clipboard.h"
#include "platform/platform.h"
#include "base/durable_file.h"
#include "utils/logging.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QFile>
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
    if (bytes.size() > LAST_RESULT_FILE_BYTES) {
        QO_LOG_WARNING(QStringLiteral("Last clipboard text not saved: %1 bytes, over the %2 the copy reads")
                           .arg(bytes.size())
                           .arg(LAST_RESULT_FILE_BYTES));
        if (QFileInfo(path).isFile() && !QFile::remove(path))
            QO_LOG_ERROR(QStringLiteral("Failed to remove the earlier last clipboard text"));
        return false;
    }
    try {
        durable::make_folder(QFileInfo(path).path());
        durable::write_file(path, bytes, durable::patient({}));
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Failed to save last clipboard text: ") + QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

std::optional<QString> load_last_clipboard_text(const settings::Settings& settings, QString* problem)
{
    if (!storage::storage_allowed())
        return QString();
    const QString path = last_clipboard_path(settings);
    const QString shown = QDir::toNativeSeparators(path);
    const QString instead = QStringLiteral("작업 기록 창에서 결과를 골라 복사해 주세요.");
    QByteArray bytes;
    try {
        // Only a regular file of a size we write: a FIFO would block, a link to /dev/zero never end.
        bytes = durable::read_regular_file(path, LAST_RESULT_FILE_BYTES);
    } catch (const durable::ReadError& e) {
        if (e.errnoValue() != ENOENT)
            QO_LOG_ERROR(QStringLiteral("Failed to load last clipboard text: ") + e.message());
        if (problem) {
            const qint64 mb = LAST_RESULT_FILE_BYTES / (1024 * 1024);
            if (e.errnoValue() == ENOENT)
                *problem = QStringLiteral("다시 복사할 마지막 결과가 없습니다 (%1). %2 MB가 넘는 결과는 이 파일에 "
                                          "보관하지 않습니다. %3")
                               .arg(shown)
                               .arg(mb)
                               .arg(instead);
            else if (e.errnoValue() == EFBIG)
                *problem = QStringLiteral("마지막 결과 파일이 %1 MB보다 커서 다시 복사할 수 없습니다 (%2). %3")
                               .arg(mb)
                               .arg(shown, instead);
            else
                *problem = QStringLiteral("마지막 결과 파일을 읽을 수 없어 다시 복사하지 못했습니다 (%1). %2")
                               .arg(shown, instead);
        }
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        QO_LOG_ERROR(QStringLiteral("Failed to load last clipboard text: not UTF-8"));
        if (problem)
            *problem = QStringLiteral("마지막 결과 파일을 읽을 수 없어 다시 복사하지 못했습니다 (%1). %2").arg(shown, instead);
        return std::nullopt;
    }
    return toLf(text);
}

} // namespace qo::clipboard_text
