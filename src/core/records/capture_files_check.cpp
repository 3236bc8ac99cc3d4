// Checking a saved record against what was delivered, apart from the rest of
// the patient link so that the AI worker, which builds the link's requests,
// does not load the image libraries.

#include "core/records/patient_link.h"

#include "base/errors.h"
#include "core/records/record_file_names.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSet>

#include <cstring>

namespace qo::records {

namespace {

[[noreturn]] void fail(const char* message) { throw InvalidValueError(QString::fromUtf8(message)); }

} // namespace

void verify_capture_files(const QString& root, const QStringList& filenames, const QString& textFilename,
                          const QString& answer, const QList<QImage>& images)
{
    if (filenames.size() != images.size() || QSet<QString>(filenames.begin(), filenames.end()).size() != filenames.size())
        fail("원본 사진 목록이 일치하지 않습니다.");

    const QDir folder(root);
    {
        const QByteArray expected = answer.toUtf8();
        bool same = false;
        if (is_plain_file_name(textFilename)) {
            QFile file(folder.filePath(textFilename));
            // Size first, so that a replaced, huge file is never read whole.
            if (file.open(QIODevice::ReadOnly) && file.size() == expected.size())
                same = file.readAll() == expected;
        }
        if (!same)
            fail("저장된 답변이 전달한 답변과 다릅니다.");
    }

    for (qsizetype i = 0; i < filenames.size(); ++i) {
        const QString& name = filenames.at(i);
        if (!is_plain_file_name(name))
            fail("저장된 사진 경로가 올바르지 않습니다.");
        // Records hold PNG files only; nothing else is decoded under that name.
        QImage saved;
        saved.load(folder.filePath(name), "PNG");
        const QImage& captured = images.at(i);
        bool same = !saved.isNull() && !captured.isNull() && saved.size() == captured.size();
        if (same) {
            const QImage a = saved.convertToFormat(QImage::Format_RGBA8888);
            const QImage b = captured.convertToFormat(QImage::Format_RGBA8888);
            const qsizetype rowBytes = qsizetype(a.width()) * 4;
            for (int y = 0; same && y < a.height(); ++y)
                same = std::memcmp(a.constScanLine(y), b.constScanLine(y), size_t(rowBytes)) == 0;
        }
        if (!same)
            fail("저장된 사진이 원본과 다릅니다.");
    }
}

} // namespace qo::records
