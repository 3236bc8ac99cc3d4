/*
 * Brings text to uniform line ends on its way to the clipboard, and keeps the last result in a
 * file for copying again. Inside the code LF is the working form: toLf makes it, and
 * withPlatformLineEnds converts it just before text leaves. Saving and loading both ask
 * storage_allowed() first and share one size limit, so a file written here can be read back. When
 * loading fails, the caller can receive a Korean explanation to show the user.
 */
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
    // CRLF has to go first. Replacing lone CRs first would turn each CRLF into two line breaks. In
    // this order a CRLF b CR c becomes a LF b LF c.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// Expects text that has been through toLf: a CR already in front of an LF would be doubled where
// the ending is CRLF.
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
    // Empty text stays empty, so copying nothing does not put a bare line break on the clipboard.
    // Text already ending in one or more breaks gains none.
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
    // The limit counts encoded bytes, not characters. A Hangul syllable takes 3 bytes in UTF-8, so
    // 5,592,405 of them (16,777,215 bytes) fit and one more does not. Line ends are already
    // converted here, so added CRs count too.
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

namespace {

// Why no last result is kept while storing is not allowed, and what to do:
// the same cause a capture's notice names, in the words of a copy asked for.
QString notKeptWords(const settings::Settings& settings)
{
    storage::KeepDecision decision = storage::keep_decision(settings);
    // Only the second decision can name a cause when the first one says results are kept; its
    // folder and detail then fill the message.
    if (decision.kept()) // the run's folder is fine, config.yaml as it is now is not
        decision = storage::keep_decision(settings::parse(Json::object()));
    const auto native = [](const QString& path) { return QDir::toNativeSeparators(path); };
    QString why;
    // The default advice is to choose a storage folder in the settings. Cases below put another
    // remedy in front of it, replace it, or leave it as it is.
    QString todo = QStringLiteral("설정 → 단축키·저장에서 저장 폴더를 고르면 다음 작업부터 다시 복사할 수 있습니다.");
    switch (decision.cause) {
    case storage::KeepCause::FolderGone:
        why = QStringLiteral("저장 폴더(%1)가 없어").arg(native(decision.folder));
        todo = QStringLiteral("드라이브나 공유 폴더를 다시 연결하거나, ") + todo;
        break;
    case storage::KeepCause::FolderNotWritable:
        why = QStringLiteral("저장 폴더(%1)에 쓸 수 없어").arg(native(decision.folder));
        break;
    case storage::KeepCause::FolderValueWrong:
        why = QStringLiteral("config.yaml의 specimen_dir이 폴더 경로가 아니어서");
        break;
    case storage::KeepCause::ConfigMissing:
        why = QStringLiteral("설정 파일 config.yaml이 없어(%1)").arg(native(decision.detail));
        todo = QStringLiteral("파일을 제자리에 되돌리거나, ") + todo;
        break;
    case storage::KeepCause::ConfigEmpty:
        why = QStringLiteral("설정 파일 config.yaml이 비어 있어(%1)").arg(native(decision.detail));
        todo = QStringLiteral("백업에서 파일을 되살리거나, ") + todo;
        break;
    case storage::KeepCause::ConfigUnreadable:
        why = QStringLiteral("설정 파일 config.yaml을 읽을 수 없어");
        todo = QStringLiteral("파일을 고쳐 저장하면 다음 작업부터 다시 복사할 수 있습니다.");
        break;
    default:
        why = QStringLiteral("저장 폴더를 고르지 않아");
        break;
    }
    // Each reason ends in a Korean connective form, so it runs straight into this sentence. A new
    // case must end the same way.
    return why + QStringLiteral(" 마지막 결과를 보관하지 않으므로 다시 복사하지 못했습니다. 클립보드는 그대로입니다. ") + todo;
}

} // namespace

std::optional<QString> load_last_clipboard_text(const settings::Settings& settings, QString* problem)
{
    if (!storage::storage_allowed()) {
        // A copy asked for and not made is told with its cause.
        if (problem)
            *problem = notKeptWords(settings);
        // Empty text rather than nullopt separates storing being off from a file that could not be
        // read. An empty file also loads as empty text, so a caller tells the two apart by whether
        // the problem text was filled.
        return QString();
    }
    const QString path = last_clipboard_path(settings);
    const QString shown = QDir::toNativeSeparators(path);
    const QString instead = QStringLiteral("작업 기록 창에서 결과를 골라 복사해 주세요.");
    QByteArray bytes;
    try {
        // Only a regular file of a size we write: a FIFO would block, a link to /dev/zero never end.
        bytes = durable::read_regular_file(path, LAST_RESULT_FILE_BYTES);
    } catch (const durable::ReadError& e) {
        // A missing file is an ordinary state, before the first result or after an oversized one
        // removed it, so it is not logged. The user is still told.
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
    // decode() works lazily: the conversion to QString does the decoding. Holding the result with
    // auto would leave hasError() below checking before any byte was read.
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        QO_LOG_ERROR(QStringLiteral("Failed to load last clipboard text: not UTF-8"));
        if (problem)
            *problem = QStringLiteral("마지막 결과 파일을 읽을 수 없어 다시 복사하지 못했습니다 (%1). %2").arg(shown, instead);
        return std::nullopt;
    }
    // Undoes the platform line ends added on saving, so callers get LF on every system.
    return toLf(text);
}

} // namespace qo::clipboard_text
