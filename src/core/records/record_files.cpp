/*
 * Saves a candidate's images, text and JSON record below the configured storage root.
 * save_specimen_capture resolves the root, derives the file names through layoutFor and builds the
 * whole JSON in memory before it creates a folder. An existing JSON file then decides whether the
 * call returns early or writes. Writing goes images, text, optional read-back, JSON, and that
 * order must stay, because the JSON file's presence is what a later call takes as proof of a
 * finished record.
 */
#include "core/records/record_files.h"

#include "base/durable_file.h"
#include "core/records/patient_link.h"
#include "utils/storage_policy.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>

namespace qo::records {

namespace {

// What a stored record's JSON is read back to (to check a save that is asked again), and so the most it is written with.
constexpr qint64 kRecordFileBytes = 16LL * 1024 * 1024;

QString randomHex6()
{
    // The bound is exclusive, so the largest value is ffffff; padding keeps the width at six, and
    // 255 becomes "0000ff".
    return QStringLiteral("%1").arg(QRandomGenerator::global()->bounded(0x1000000), 6, 16, QLatin1Char('0'));
}

// Encodes in memory, so an image that cannot be encoded throws before its own file is written.
QByteArray pngBytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG"))
        throw OsError(QStringLiteral("사진을 PNG로 저장하지 못했습니다."));
    return bytes;
}

// Where the record's files go.
struct Layout {
    QString folder;
    QStringList imageNames;
    QString textName;
    QString jsonName;
    QString stem;
    bool batch = false;
};

// One image shares the patient folder with other records, so its files carry the stem:
// "12345678_job7" gives 12345678_job7.png, .txt and .json. With three images the stem becomes a
// subfolder instead, and the files inside have fixed names, capture_p1.png to capture_p3.png,
// result.txt and result.json.
Layout layoutFor(const QString& patientFolder, const QString& stem, qsizetype imageCount)
{
    Layout layout;
    layout.stem = stem;
    layout.batch = imageCount > 1;
    if (layout.batch) {
        layout.folder = QDir(patientFolder).filePath(stem);
        for (qsizetype i = 1; i <= imageCount; ++i)
            layout.imageNames << QStringLiteral("capture_p%1.png").arg(i);
        layout.textName = QStringLiteral("result.txt");
        layout.jsonName = QStringLiteral("result.json");
    } else {
        layout.folder = patientFolder;
        layout.imageNames << stem + QStringLiteral(".png");
        layout.textName = stem + QStringLiteral(".txt");
        layout.jsonName = stem + QStringLiteral(".json");
    }
    return layout;
}

// A stored record that still matches the answer and the images; any doubt
// (unreadable, malformed, a missing key, a difference) is a mismatch.
bool storedRecordMatches(const Layout& layout, const SpecimenResult& candidate, const QList<QImage>& images)
{
    try {
        const QByteArray data =
            durable::read_regular_file(QDir(layout.folder).filePath(layout.jsonName), kRecordFileBytes);
        const Json stored = json::parse(data);
        if (!stored.is_object() || !stored.contains("images") || !stored["images"].is_array())
            return false;
        QStringList names;
        for (const Json& name : stored["images"]) {
            if (!name.is_string())
                return false;
            names << toQ(name.get<std::string>());
        }
        // The key is required explicitly, so a record without formatted_text is a mismatch even
        // when the candidate's text is empty.
        if (json::stringValue(stored, "regnum") != candidate.regnum() || !stored.contains("formatted_text")
            || json::stringValue(stored, "formatted_text") != candidate.formatted_text())
            return false;
        // Checks the image names listed in the stored record, not those of the layout. A
        // difference arrives as an exception, which the handler below turns into false.
        verify_capture_files(layout.folder, names, layout.textName, candidate.formatted_text(), images);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

QString specimen_root(const settings::Settings& settings)
{
    const QString setting = settings.specimen_dir().trimmed();
    const QFileInfo info(setting);
    if (setting.isEmpty() || !QDir::isAbsolutePath(setting) || !info.isDir())
        throw OsError(QString::fromUtf8(STORAGE_ROOT_UNUSABLE));
    // Resolves symbolic links, so later paths and link checks start from the real folder. The
    // result is empty if the folder no longer exists, hence the second test.
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty())
        throw OsError(QString::fromUtf8(STORAGE_ROOT_UNUSABLE));
    return resolved;
}

// Compares explicit ASCII ranges because QChar::isLetterOrNumber would also accept other scripts.
// "ab-1 c_2" becomes "ab1c_2"; an id with no permitted character becomes empty and counts as no
// job id.
QString clean_review_job_id(const QString& reviewJobId)
{
    QString cleaned;
    for (const QChar c : reviewJobId)
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_')
            cleaned += c;
    return cleaned;
}

QString save_specimen_capture(const SpecimenResult& candidate, const QList<QImage>& images, const settings::Settings& settings,
                              const QString& reviewJobId, bool verifyFiles)
{
    storage::require_storage();
    const QString root = specimen_root(settings);
    // Must precede layoutFor, which gives zero images the single-image layout and would list a PNG
    // that is not written.
    if (images.isEmpty())
        throw InvalidValueError(QStringLiteral("저장할 사진이 없습니다."));
    const durable::Place place = durable::patient(root);

    // The registration number is 8 ASCII digits by construction, the job id
    // is cleaned to [A-Za-z0-9_]: neither can name anything but a plain folder.
    const QString jobId = clean_review_job_id(reviewJobId);
    // With a job id the stem is the same on each call, which lets a repeated save find its earlier
    // record. Without one, the time and a random part give each save its own name.
    QString stem = candidate.regnum() + u'_';
    if (!jobId.isEmpty())
        stem += jobId;
    else
        stem += QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")) + u'_' + randomHex6();
    const QString patientFolder = QDir(root).filePath(candidate.regnum());
    const Layout layout = layoutFor(patientFolder, stem, images.size());
    const QString jsonPath = QDir(layout.folder).filePath(layout.jsonName);

    Json record = candidate.toJson();
    record["captured_at"] = toStd(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    // Bare file names, not paths; storedRecordMatches reads them back relative to the record's
    // folder.
    record["images"] = json::stringArray(layout.imageNames);
    record["batch_id"] = layout.batch ? Json(toStd(layout.stem)) : Json();
    record["source"] = "quillorbit";
    record["processed"] = false;
    record["review_job_id"] = jobId.isEmpty() ? Json() : Json(toStd(jobId));
    // Refused before any file of it is written: a larger record could not be read back to be checked.
    const QByteArray recordBytes = dumps_record(record);
    // Exactly 16 MB still passes. The message shows one decimal: 18350080 bytes is reported as
    // 17.5 MB.
    if (recordBytes.size() > kRecordFileBytes)
        throw durable::WriteError(QStringLiteral("저장 기록이 너무 큽니다 (%1 MB, 최대 %2 MB). 결과가 지나치게 길어 "
                                                 "환자 폴더에 저장하지 않았습니다.")
                                      .arg(QString::number(double(recordBytes.size()) / (1024 * 1024), 'f', 1))
                                      .arg(kRecordFileBytes / (1024 * 1024)),
                                  EFBIG);

    durable::make_folder(layout.folder, place);
    // Comes before the existence test because QFileInfo follows symbolic links and would describe
    // the target instead.
    durable::refuse_links(jsonPath, root);

    const QFileInfo existing(jsonPath);
    if (existing.exists()) {
        if (verifyFiles) {
            if (storedRecordMatches(layout, candidate, images))
                return layout.folder;
            // The old JSON goes before any file is rewritten; otherwise an interrupted rewrite
            // would leave it vouching for a mixture of old and new files.
            if (!QFile::remove(jsonPath))
                throw OsError(QStringLiteral("기존 기록 파일을 지우지 못했습니다."), errno);
        } else if (!jobId.isEmpty()) {
            // Without verifyFiles the JSON file's existence is enough, and its content is not
            // compared.
            return layout.folder;
        }
    }

    // imageNames has one entry for each image in both layouts, so the index fits both lists.
    for (qsizetype i = 0; i < images.size(); ++i)
        durable::write_file(QDir(layout.folder).filePath(layout.imageNames.at(i)), pngBytes(images.at(i)), place);
    durable::write_file(QDir(layout.folder).filePath(layout.textName), candidate.formatted_text().toUtf8(), place);
    // Runs while no JSON exists, so a difference throws and leaves the record unmarked.
    if (verifyFiles)
        verify_capture_files(layout.folder, layout.imageNames, layout.textName, candidate.formatted_text(), images);

    // Last, and only complete: the finished file appears in one rename.
    const QString tmpPath = jsonPath + QStringLiteral(".tmp");
    durable::refuse_links(tmpPath, root);
    durable::write_file(tmpPath, recordBytes, place);
    // The temporary file lies in the same folder, so the rename stays within one file system.
    if (std::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(jsonPath).constData()) != 0) {
        // Copied at once, since removing the temporary file can change errno.
        const int error = errno;
        QFile::remove(tmpPath);
        throw OsError(QStringLiteral("기록 파일을 완성하지 못했습니다: ") + durable::cause_text(error), error);
    }
    return layout.folder;
}

} // namespace qo::records
