#include "core/assistant/previous_work_reader.h"

#include "base/durable_file.h"
#include "base/errors.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/job_errors.h"
#include "core/jobs/storage_folder.h"
#include "core/jobs/work_records.h"
#include "core/prompts/store_binding.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <optional>
#include <utility>

namespace qo::assistant {

namespace {

constexpr qint64 kRecordBytes = 1 << 20;
constexpr qint64 kAnswerBytes = 16 << 20;
constexpr qint64 kImageBytes = 64 << 20;

QString expiredText() { return QStringLiteral("원본 사진이 없거나 보관 기간이 끝난 작업입니다."); }

[[noreturn]] void refuse(const QString& text) { throw InvalidValueError(text); }

QByteArray readChild(const durable::OpenFolder& folder, const QString& name, qint64 maxBytes)
{
    try {
        return durable::read_direct_child(folder, name, maxBytes);
    } catch (const durable::ReadError&) {
        refuse(QStringLiteral("원본 파일이 없거나 경로가 올바르지 않습니다."));
    }
}

// "capture_p" + a page number from 1 without leading zero + ".png".
bool isPageName(const QString& name)
{
    static const QRegularExpression page(QStringLiteral("^capture_p[1-9][0-9]{0,5}\\.png$"));
    return page.match(name).hasMatch();
}

} // namespace

PreviousWorkReader::PreviousWorkReader(settings::Settings config, QString baseDir)
    : m_config(std::move(config)), m_baseDir(std::move(baseDir))
{
    if (!storage::work_records_allowed(m_config))
        throw PermissionDeniedError(QStringLiteral("로그인과 작업 기록 보관 폴더를 확인하세요."));
    m_identity = prompts::current_identity();
}

void PreviousWorkReader::authorize() const
{
    if (!storage::work_records_allowed(m_config))
        throw PermissionDeniedError(QStringLiteral("로그인과 작업 기록 보관 폴더를 확인하세요."));
    if (prompts::current_identity() != m_identity)
        throw PermissionDeniedError(QStringLiteral("로그인 계정이 변경되었습니다. 이전 작업 목록을 다시 여세요."));
}

std::vector<jobs::HistoryEntry> PreviousWorkReader::entries() const
{
    authorize();
    const QString base = m_baseDir.isEmpty() ? paths::get_base_dir() : m_baseDir;
    std::vector<jobs::HistoryEntry> all =
        jobs::read_history_entries(jobs::resolve_history_read_path(base, m_config, jobs::HISTORY_FILE_KEY));
    std::vector<jobs::HistoryEntry> out;
    out.reserve(all.size());
    QSet<QString> seen;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (!it->record.isEmpty()) {
            if (seen.contains(it->record))
                continue;
            seen.insert(it->record);
        }
        out.push_back(std::move(*it));
    }
    authorize();
    return out;
}

// The record folder opened walking down from the storage folder with no link
// on the way; empty when the record is gone or a folder on the way is a link.
std::optional<durable::OpenFolder> PreviousWorkReader::openRecord(const jobs::HistoryEntry& entry) const
{
    if (!jobs::resolve_record(m_config, entry.record))
        return std::nullopt;
    const auto storage = jobs::usable_storage_folder(m_config);
    if (!storage)
        return std::nullopt;
    QString root;
    try {
        root = jobs::records_root(m_config);
    } catch (const jobs::JobError&) {
        // The storage folder went away since the check above: the record is
        // as unavailable as an expired one, and the picker says so.
        QO_LOG_WARNING(QStringLiteral("Previous work: the storage folder became unusable while opening a record"));
        return std::nullopt;
    }
    QStringList below = QDir(*storage).relativeFilePath(root).split(QLatin1Char('/'));
    below << entry.record;
    try {
        return durable::open_folder_below(*storage, below);
    } catch (const durable::ReadError&) {
        return std::nullopt;
    }
}

QString PreviousWorkReader::availability(const jobs::HistoryEntry& entry) const
{
    authorize();
    // The same walk as load(), so a row shown as loadable loads.
    return openRecord(entry) ? QString() : expiredText();
}

PreviousWork PreviousWorkReader::load(const jobs::HistoryEntry& entry) const
{
    authorize();
    // The record folder is opened once and every file is read through it: the
    // record, its photos and its answer all come from this one job, even if a
    // folder on the way is swapped meanwhile (or is a link into another storage
    // folder).
    const std::optional<durable::OpenFolder> opened = openRecord(entry);
    if (!opened)
        refuse(expiredText());
    const durable::OpenFolder& folder = *opened;

    const auto record = json::tryParse(readChild(folder, QStringLiteral("record.json"), kRecordBytes));
    if (!record || !record->is_object() || json::stringValue(*record, "id") != entry.record)
        refuse(QStringLiteral("작업과 원본 기록이 일치하지 않습니다."));
    const Json& images = json::member(*record, "images");
    QStringList names;
    if (images.is_array()) {
        for (const Json& name : images) {
            if (!name.is_string()) {
                names.clear();
                break;
            }
            names << toQ(name.get<std::string>());
        }
    }
    if (names.isEmpty() || QSet<QString>(names.begin(), names.end()).size() != names.size()
        || !std::all_of(names.begin(), names.end(), isPageName))
        refuse(QStringLiteral("원본 사진 목록이 올바르지 않습니다."));
    if (names.size() > MAX_PREVIOUS_IMAGES)
        refuse(QStringLiteral("이 작업의 사진은 %1장입니다. 도우미에는 최대 %2장까지 불러올 수 있습니다.")
                   .arg(names.size())
                   .arg(MAX_PREVIOUS_IMAGES));
    if (entry.image_count > 0 && entry.image_count != names.size())
        refuse(QStringLiteral("사진 수가 기록과 다릅니다. 전체 원본을 확인하세요."));

    PreviousWork work;
    for (const QString& name : names) {
        QByteArray bytes = readChild(folder, name, kImageBytes);
        QImage decoded;
        if (!decoded.loadFromData(bytes, "PNG") || decoded.isNull())
            refuse(QStringLiteral("원본 사진을 읽을 수 없습니다 (%1). 파일이 손상되었습니다.").arg(name));
        work.images << std::move(bytes);
    }
    work.answer = QString::fromUtf8(readChild(folder, QStringLiteral("result.txt"), kAnswerBytes));
    if (work.answer.trimmed().isEmpty())
        refuse(QStringLiteral("저장된 답변이 비어 있습니다."));

    authorize();
    work.record = entry.record;
    work.timestamp = entry.timestamp;
    work.mode_key = entry.mode_key;
    work.mode_name = entry.mode_name;
    work.model = entry.model;
    return work;
}

} // namespace qo::assistant
