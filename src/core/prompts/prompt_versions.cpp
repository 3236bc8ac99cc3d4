/*
 * Keeps copies of prompt packs as YAML files and explains in Korean how two packs differ.
 * record_version writes stamped files through write_backup, while the preserve functions put
 * copies named by content hash into the recovery folder. version_history gathers these together
 * with the stamped files lying directly in the folder, reads them through load, drops packs
 * already seen and describes the rest with describe_changes. For stamped files the name carries
 * the save time, so writing, listing and pruning all depend on that format. restore_view goes
 * another way: it turns one entry of each pack into titled sections and diffs them line by line.
 */
#include "core/prompts/prompt_versions.h"

#include "base/durable_file.h"
#include "base/errors.h"
#include "base/sha256_hex.h"
#include "core/prompts/auto_composition.h"
#include "core/prompts/auto_migration.h"
#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/prompt_purposes.h"
#include "core/prompts/text_util.h"
#include "utils/line_diff.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>

namespace qo::prompts {

namespace {

// One text for every failure in load, so callers need not tell a missing file from bad YAML or an
// empty pack.
const QString kUnreadable = QStringLiteral("백업 파일이 비어 있거나 잘못되었습니다.");

// The reason line of a backup is read to at most this.
constexpr qint64 kReasonLineBytes = 4096;

// The five runtime fields with their display names, in description order.
const QList<QPair<const char*, QString>>& fieldNames()
{
    static const QList<QPair<const char*, QString>> names = {
        {"system", QStringLiteral("System")},
        {"user", QStringLiteral("User")},
        {"verification_rules", QStringLiteral("저장 검증 규칙")},
        {"specimen_routing", QStringLiteral("저장 규칙")},
        {"multi_image_rules", QStringLiteral("다중 이미지 안내")},
    };
    return names;
}

QString fieldName(const QString& field)
{
    // Matches by the stored field name; an unknown field is shown under its own name rather than
    // dropped.
    for (const auto& [key, name] : fieldNames())
        if (field == QLatin1String(key))
            return name;
    return field;
}

// How a prompt reads, section by section.
const QStringList& sectionOrder()
{
    // These titles must equal the ones in fieldNames, because diff_sections compares them as text.
    // A title that differs would fall among the unlisted sections at the end.
    static const QStringList order = {QStringLiteral("System"), QStringLiteral("User"),
                                      QStringLiteral("다중 이미지 안내"), QStringLiteral("저장 규칙"),
                                      QStringLiteral("저장 검증 규칙")};
    return order;
}

QString topLevelName(const QString& key)
{
    if (key == QLatin1String(DEFAULT_KEY))
        return QStringLiteral("Auto");
    if (key == QLatin1String(SPECIMEN_ROUTING_KEY))
        return QStringLiteral("저장 규칙");
    return {};
}

// Turns line breaks and runs of white space into single spaces, so a reason fits on the one line
// that read_reason reads back.
QString collapsed(const QString& text) { return text.simplified(); }

qint64 nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

QString stampOf(qint64 micros)
{
    const QDateTime local = QDateTime::fromSecsSinceEpoch(micros / 1000000, Qt::LocalTime);
    // The fraction is padded to six digits: 42 microseconds becomes _000042. The fixed width makes
    // sorting by name the same as sorting by the stamped time, which backups relies on.
    return local.toString(QStringLiteral("yyyyMMdd_HHmmss")) +
           QStringLiteral("_%1").arg(micros % 1000000, 6, 10, QLatin1Char('0'));
}

// The microseconds of a full stamp in a file name, else nothing.
std::optional<qint64> stampMicros(const QString& fileName)
{
    static const QRegularExpression full(QStringLiteral("^prompts_(\\d{8}_\\d{6})_(\\d{6})\\.yaml$"));
    const auto m = full.match(fileName);
    if (!m.hasMatch())
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(m.captured(1), QStringLiteral("yyyyMMdd_HHmmss"));
    if (!t.isValid())
        return std::nullopt;
    // The reverse of stampOf: local seconds times 1000000 plus the fraction, so the result can be
    // compared with nowMicros.
    return t.toSecsSinceEpoch() * 1000000 + m.captured(2).toLongLong();
}

void pruneByName(const QString& folder)
{
    // The list is newest first, so the entries from index KEEP onward are the oldest. With KEEP at
    // 3 and five files, indexes 3 and 4 would go.
    const QStringList files = backups(folder);
    for (int i = KEEP; i < files.size(); ++i)
        QFile::remove(files[i]); // a failed deletion is left for the next save
}

// Writes one copy into the recovery folder and keeps the newest of its kind.
void keepInRecovery(const QString& recovery, const QString& target, const QByteArray& text, const QString& pattern)
{
    if (!QDir().mkpath(recovery))
        throw OsError(QStringLiteral("백업 폴더를 만들 수 없습니다: %1").arg(recovery));
    durable::write_file(target, text);
    // Hash names say nothing about age, so the modification time decides here; QDir::Time puts the
    // newest first. The pattern limits both the count and the deletion to one kind of copy.
    const QFileInfoList files = QDir(recovery).entryInfoList({pattern}, QDir::Files, QDir::Time);
    for (int i = KEEP; i < files.size(); ++i)
        QFile::remove(files[i].absoluteFilePath());
}

QString textOf(const Json& value) { return value.is_string() ? text::str(value) : QString(); }

bool samePack(const Json& a, const Json& b)
{
    try {
        return canonical(a) == canonical(b);
    } catch (const std::exception&) {
        // A value that cannot be put into canonical form counts as different, so a change is
        // reported rather than hidden.
        return false;
    }
}

QStringList normalisedLines(const QString& text)
{
    // Blank space around the text and at line ends is dropped, so edits that touch only this are
    // not counted as changes.
    QStringList lines = text::splitLines(text::strip(text));
    for (QString& line : lines)
        line = text::rstrip(line);
    return lines;
}

// "<label> n줄 수정/추가/삭제", or nothing when the lines are the same.
std::optional<QString> lineChange(const QString& label, const QString& before, const QString& after)
{
    diff::SequenceMatcher matcher(normalisedLines(before), normalisedLines(after));
    int removed = 0, added = 0;
    for (const diff::Opcode& c : matcher.opcodes()) {
        if (c.tag == diff::Tag::Replace || c.tag == diff::Tag::Delete)
            removed += c.i2 - c.i1;
        if (c.tag == diff::Tag::Replace || c.tag == diff::Tag::Insert)
            added += c.j2 - c.j1;
    }
    const QString prefix = label.isEmpty() ? QString() : label + QLatin1Char(' ');
    if (!removed && !added)
        return std::nullopt;
    // The larger side is reported when lines were both removed and added: 2 lines replaced by 5
    // read as "5줄 수정". The totals span the whole text, so a deletion in one place and an insertion
    // in another are also merged into one edit.
    if (removed && added)
        return prefix + QString::number(std::max(removed, added)) + QStringLiteral("줄 수정");
    return added ? prefix + QString::number(added) + QStringLiteral("줄 추가")
                 : prefix + QString::number(removed) + QStringLiteral("줄 삭제");
}

struct Composition {
    bool all = true;
    QStringList keys;
    int caseCount = 0;
    QString text;
};

// The checked items of a CASE-text Auto: none listed, or every CASE in text
// order, counts as all.
Composition composition(const Json& entry)
{
    Composition result;
    QList<CaseComponent> parts;
    // Text that cannot be split into CASE parts leaves the list empty. caseCount is then 0 and the
    // set reads as "전체" without a number, unless auto_components lists something.
    try {
        parts = components(textOf(entry.value("user", Json())));
    } catch (const std::exception&) {
    }
    result.caseCount = int(parts.size());
    QStringList allKeys;
    for (const CaseComponent& part : parts)
        allKeys << part.key;
    const Json listed = entry.value("auto_components", Json());
    if (listed.is_array()) {
        QStringList keys;
        // Items that are not strings are kept as their JSON text, so a malformed list still shows
        // up as a difference.
        for (const Json& item : listed)
            keys << (item.is_string() ? text::str(item) : QString::fromStdString(item.dump()));
        // Order counts as well as content. With CASE keys 1, 2, 3 in the text, the list 1, 2, 3
        // means all, while 1, 3 or 3, 2, 1 is treated as a selection.
        if (keys != allKeys) {
            result.all = false;
            result.keys = keys;
        }
    }
    if (result.all) {
        result.text = result.caseCount ? QStringLiteral("전체 %1개").arg(result.caseCount) : QStringLiteral("전체");
        return result;
    }
    QStringList names;
    for (const QString& key : std::as_const(result.keys)) {
        // A listed key with no matching part keeps this made-up name, so a selection of a CASE
        // that is gone from the text stays visible.
        QString name = QStringLiteral("CASE ") + key;
        for (const CaseComponent& part : parts)
            if (part.key == key)
                name = part.name;
        names << name;
    }
    result.text = names.isEmpty() ? QStringLiteral("없음") : names.join(QStringLiteral("·"));
    return result;
}

int reviewChanges(const Json& review)
{
    // A review is either the list of changes itself or an object holding it under "changes";
    // anything else counts as 0.
    if (review.is_array())
        return int(review.size());
    const Json changes = review.is_object() ? review.value("changes", Json()) : Json();
    return changes.is_array() ? int(changes.size()) : 0;
}

// Expects two objects; describe_changes checks that before calling. With restore set, before is
// the pack in use and after the backup, so the wording tells what restoring would do.
QString describeEntry(const Json& before, const Json& after, bool restore)
{
    QStringList parts;
    const Composition oldSet = composition(before);
    const Composition newSet = composition(after);
    if (oldSet.all != newSet.all || oldSet.keys != newSet.keys)
        parts << (restore ? QStringLiteral("사용 항목: 지금 ") + oldSet.text + QStringLiteral(" → 복원 후 ") + newSet.text
                          : QStringLiteral("사용 항목: ") + oldSet.text + QStringLiteral(" → ") + newSet.text);

    const Json oldReview = before.value("auto_review", Json());
    const Json newReview = after.value("auto_review", Json());
    // Both sides null, that is no review before or after, compares as equal. Past this test at
    // most one side is null, which separates saved, removed and changed.
    if (!samePack(oldReview, newReview)) {
        if (oldReview.is_null())
            parts << (restore ? QStringLiteral("AI 검토 수정 %1곳이 다시 적용됨").arg(reviewChanges(newReview))
                              : QStringLiteral("AI 검토 결과 저장(수정 %1곳)").arg(reviewChanges(newReview)));
        else if (newReview.is_null())
            parts << (restore ? QStringLiteral("AI 검토 수정 %1곳이 빠짐").arg(reviewChanges(oldReview))
                              : QStringLiteral("AI 검토 결과 삭제"));
        else
            parts << (restore ? QStringLiteral("AI 검토 결과가 바뀜") : QStringLiteral("AI 검토 결과 변경"));
    }

    // Fields reported by name are collected here so that the count of other settings below leaves
    // them out.
    QStringList handled = {QStringLiteral("auto_components"), QStringLiteral("auto_review")};
    for (const auto& [field, name] : fieldNames()) {
        handled << QLatin1String(field);
        if (const auto change = lineChange(name, textOf(before.value(field, Json())), textOf(after.value(field, Json()))))
            parts << *change;
    }
    int others = 0;
    QStringList seen;
    for (const Json* side : {&before, &after})
        for (auto it = side->begin(); it != side->end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            if (handled.contains(key) || seen.contains(key))
                continue;
            seen << key;
            // value() gives null for a missing key, so a setting present on one side only counts
            // as a change, unless its value is null.
            if (!samePack(before.value(it.key(), Json()), after.value(it.key(), Json())))
                ++others;
        }
    if (others)
        parts << QStringLiteral("그 밖의 설정 %1가지 변경").arg(others);
    // The two entries differed in canonical form, yet possibly only in trailing white space, which
    // lineChange ignores. A plain "변경" then stands for the difference.
    return parts.isEmpty() ? QStringLiteral("변경") : parts.join(QStringLiteral(" · "));
}

QList<QPair<QString, QString>> listFiles(const QString& folder, const QString& kind)
{
    QList<QPair<QString, QString>> out;
    // Recovery copies have no stamp to sort by, so they are listed by modification time; the other
    // kinds come from backups, sorted by name.
    if (kind == QLatin1String("recovery")) {
        const QFileInfoList files =
            QDir(folder).entryInfoList({QStringLiteral("*.yaml")}, QDir::Files, QDir::Time);
        for (const QFileInfo& f : files)
            out.append({f.absoluteFilePath(), kind});
        return out;
    }
    for (const QString& path : backups(folder))
        out.append({path, kind});
    return out;
}

} // namespace

QString backup_folder(const QString& storeOrBaseDir) { return QDir(storeOrBaseDir).filePath(QStringLiteral("prompt_backups")); }

QString write_backup(const QString& folder, const QByteArray& text, const QString& reason)
{
    if (!QDir().mkpath(folder))
        throw OsError(QStringLiteral("백업 폴더를 만들 수 없습니다: %1").arg(folder));
    // The new stamp is pushed past the newest existing one. If the clock was set back an hour, the
    // file still gets newest + 1 microsecond, so it sorts first and pruning does not take it for
    // an old copy.
    qint64 micros = nowMicros();
    const QStringList existing = backups(folder);
    if (!existing.isEmpty())
        if (const auto newest = stampMicros(QFileInfo(existing.first()).fileName()))
            micros = std::max(micros, *newest + 1);
    QString path;
    for (int attempt = 0;; ++attempt) {
        path = QDir(folder).filePath(QStringLiteral("prompts_") + stampOf(micros) + QStringLiteral(".yaml"));
        QFile reserve(path);
        // NewOnly creates the file only if it does not exist, so the name is claimed in one step
        // even when another process saves at the same moment.
        if (reserve.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        // A path that exists after the failed open is a clash, and the next microsecond is tried.
        // If it does not exist, the folder refuses new files and trying again would not help.
        if (!QFileInfo::exists(path) || attempt > 1000)
            throw OsError(QStringLiteral("백업 파일을 만들 수 없습니다: %1").arg(path));
        ++micros;
    }
    QByteArray data;
    const QString line = collapsed(reason);
    if (!line.isEmpty())
        data = QByteArray(BACKUP_REASON_MARKER) + line.toUtf8() + '\n';
    data += text;
    try {
        durable::write_file(path, data);
    } catch (...) {
        // The claimed file is still empty or incomplete here; left behind, it would be listed as
        // an unreadable version.
        QFile::remove(path);
        throw;
    }
    // Runs only after the write has succeeded, so a failed save never costs an older backup.
    pruneByName(folder);
    return path;
}

QString display_name(const QString& key, const Json& data, const Json& names)
{
    const std::string k = key.toStdString();
    // A name supplied by the caller wins, then the fixed top-level titles, then the name kept in
    // the entry, and at last the key itself, so the result is empty only for an empty key or an
    // empty supplied name.
    if (names.is_object() && names.contains(k) && names[k].is_string())
        return text::str(names[k]);
    if (const QString top = topLevelName(key); !top.isEmpty())
        return top;
    const Json entry = data.is_object() ? data.value(k, Json()) : Json();
    if (const auto name = auto_name(key, entry))
        return *name;
    if (const auto name = purpose_name(key, entry))
        return *name;
    return key;
}

QString record_version(const QString& folder, const Json& pack, const QString& reason)
{
    return write_backup(QDir(folder).filePath(QStringLiteral("versions")), yaml::dump(pack), reason);
}

QString preserve_current(const QString& folder, const Json& pack)
{
    const QString recovery = QDir(folder).filePath(QStringLiteral("recovery"));
    // Dumping from the canonical form makes the bytes, and so the hash, depend on the content
    // alone. Preserving an equal pack again leads to the same file name.
    const QByteArray text = yaml::dump(json::parse(canonical(pack)));
    const QString target = QDir(recovery).filePath(sha256_hex(text) + QStringLiteral(".yaml"));
    if (QFileInfo::exists(target)) {
        Json stored;
        try {
            stored = load(target);
        } catch (const std::exception&) {
        }
        // The name promises this content, so an existing file is read and compared before it is
        // accepted. If load failed, stored is null and the mismatch is reported instead of
        // returning a damaged copy.
        if (!samePack(stored, pack))
            throw InvalidValueError(QStringLiteral("복원 안전 사본의 내용이 일치하지 않습니다."));
        return target;
    }
    keepInRecovery(recovery, target, text, QStringLiteral("*.yaml"));
    return target;
}

QString preserve_unreadable(const QString& folder, const QByteArray& bytes)
{
    const QString recovery = QDir(folder).filePath(QStringLiteral("recovery"));
    // The raw bytes are hashed and written unparsed, since this copy is for content that may not
    // be valid YAML.
    const QString target = QDir(recovery).filePath(sha256_hex(bytes) + QLatin1String(UNREADABLE_SUFFIX));
    if (!QFileInfo::exists(target))
        keepInRecovery(recovery, target, bytes, QStringLiteral("*") + QLatin1String(UNREADABLE_SUFFIX));
    return target;
}

QStringList backups(const QString& folder)
{
    QStringList out;
    const QDir dir(folder);
    if (!dir.exists())
        return out;
    QStringList names = dir.entryList({QStringLiteral("prompts_*.yaml")}, QDir::Files, QDir::Name);
    // Name order is ascending, so reversing it gives newest first. pruneByName, write_backup and
    // version_history depend on that order.
    std::reverse(names.begin(), names.end());
    for (const QString& name : names)
        out << dir.filePath(name);
    return out;
}

std::optional<QDateTime> saved_at(const QString& path)
{
    // Looser than stampMicros: a name without the microsecond part still yields its time, to the
    // second.
    static const QRegularExpression stamp(QStringLiteral("^prompts_(\\d{8}_\\d{6})"));
    const auto m = stamp.match(QFileInfo(path).fileName());
    if (!m.hasMatch())
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(m.captured(1), QStringLiteral("yyyyMMdd_HHmmss"));
    return t.isValid() ? std::optional(t) : std::nullopt;
}

QString read_reason(const QString& path)
{
    // Only the first line of a backup we wrote: a FIFO, a link or a file of
    // one endless line is no reason.
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The length limit bounds the read even when the file has no line break. Without the marker at
    // the start, the line is taken as content and no reason is given.
    const QString first = QString::fromUtf8(file.readLine(kReasonLineBytes));
    const QString marker = QString::fromLatin1(BACKUP_REASON_MARKER);
    return first.startsWith(marker) ? first.mid(marker.size()).trimmed() : QString();
}

Json load(const QString& path)
{
    Json data;
    try {
        data = yaml::load(yaml::read_file(path));
    } catch (const std::exception&) {
        throw InvalidValueError(kUnreadable);
    }
    // An empty pack is refused as well, so a caller never gets an empty object to restore from.
    if (!data.is_object() || data.empty())
        throw InvalidValueError(kUnreadable);
    return data;
}

// Row 0 is the pack in use and has no path. Every later row is a file, newest first within its
// kind.
QList<Backup> version_history(const QString& folder, const Json& current, const Json& names)
{
    QList<Backup> rows;
    Backup first;
    first.kind = QStringLiteral("current");
    first.reason = QStringLiteral("현재 사용 중");
    first.data = current;
    first.changes = QList<Change>();
    rows << first;
    // Holds the canonical form of each pack shown so far. The first element belongs to the current
    // pack, and the loop below relies on that position.
    QList<QByteArray> seen{canonical(current)};

    // Order decides which of several equal packs is shown: a saved version beats the same pack
    // kept as legacy or recovery.
    QList<QPair<QString, QString>> files = listFiles(QDir(folder).filePath(QStringLiteral("versions")), "saved");
    files += listFiles(folder, QStringLiteral("legacy"));
    files += listFiles(QDir(folder).filePath(QStringLiteral("recovery")), QStringLiteral("recovery"));
    for (const auto& [path, kind] : std::as_const(files)) {
        Backup row;
        row.path = path;
        row.kind = kind;
        row.saved_at = saved_at(path);
        Json pack;
        try {
            pack = load(path);
        } catch (const std::exception&) {
            // The row stays in the list with its path, but changes is left unset, which summary
            // shows as an unreadable backup.
            row.reason = QStringLiteral("읽을 수 없는 기록");
            rows << row;
            continue;
        }
        const QByteArray key = canonical(pack);
        if (seen.contains(key)) {
            // A saved file equal to the current pack gets no row of its own but lends its time to
            // row 0. As files come newest first, the first match is the latest save, and the
            // saved_at test keeps older ones from replacing it.
            if (kind == QLatin1String("saved") && key == seen.first() && !rows.first().saved_at)
                rows.first().saved_at = row.saved_at;
            continue;
        }
        seen << key;
        if (kind == QLatin1String("saved"))
            row.reason = read_reason(path);
        else if (kind == QLatin1String("legacy"))
            row.reason = QStringLiteral("기존 보관본");
        else
            row.reason = QStringLiteral("복원 안전 사본");
        if (row.reason.isEmpty())
            row.reason = QStringLiteral("저장");
        row.data = pack;
        // The pack in use goes in as before and the file as after, so the text describes the
        // effect of restoring that file.
        row.changes = describe_changes(current, pack, names, true);
        rows << row;
    }
    return rows;
}

QString version_label(const Backup& row, const QDateTime& now)
{
    if (row.kind == QLatin1String("current"))
        return QStringLiteral("현재 사용 중");
    if (row.kind == QLatin1String("legacy"))
        return when(row.saved_at, now) + QStringLiteral(" 보관 · 저장 시각 미확인");
    // Recovery files are named by hash, so there is no time to show and when is not asked.
    if (row.kind == QLatin1String("recovery"))
        return QStringLiteral("복원 안전 사본 · 저장 시각 미확인");
    return when(row.saved_at, now) + QStringLiteral("에 저장한 버전");
}

QList<Change> describe_changes(const Json& before, const Json& after, const Json& names, bool restore)
{
    QList<Change> changes;
    QStringList keys;
    // Keys of the newer side come first, followed by those found only in before, so removed
    // prompts end up at the bottom of the list.
    for (const Json* side : {&after, &before})
        if (side->is_object())
            for (auto it = side->begin(); it != side->end(); ++it)
                if (!keys.contains(QString::fromStdString(it.key())))
                    keys << QString::fromStdString(it.key());
    for (const QString& key : std::as_const(keys)) {
        const std::string k = key.toStdString();
        const bool inBefore = before.is_object() && before.contains(k);
        const bool inAfter = after.is_object() && after.contains(k);
        const Json oldValue = inBefore ? before[k] : Json();
        const Json newValue = inAfter ? after[k] : Json();
        if (inBefore && inAfter && samePack(oldValue, newValue))
            continue;
        Change change;
        change.key = key;
        // The name is taken from after if the prompt is still there; a removed prompt can only be
        // named from before.
        change.name = display_name(key, inAfter ? after : before, names);
        if (!inBefore)
            change.text = restore ? QStringLiteral("복원하면 다시 생김") : QStringLiteral("추가");
        else if (!inAfter)
            change.text = restore ? QStringLiteral("복원하면 없어짐") : QStringLiteral("삭제");
        else if (!oldValue.is_object() || !newValue.is_object())
            change.text = lineChange(QString(), textOf(oldValue), textOf(newValue)).value_or(QStringLiteral("변경"));
        else
            change.text = describeEntry(oldValue, newValue, restore);
        changes << change;
    }
    return changes;
}

QString summary(const std::optional<QList<Change>>& changes, int limit)
{
    if (!changes)
        return QStringLiteral("읽을 수 없는 백업");
    if (changes->isEmpty())
        return QStringLiteral("바뀐 내용 없음");
    QStringList parts;
    for (int i = 0; i < changes->size() && i < limit; ++i)
        parts << (*changes)[i].name + QLatin1Char(' ') + (*changes)[i].text;
    QString text = parts.join(QStringLiteral(" / "));
    // With limit 2 and five changes, two are written out and the text ends in "외 3건".
    if (changes->size() > limit)
        text += QStringLiteral(" 외 %1건").arg(changes->size() - limit);
    return text;
}

QString when(const std::optional<QDateTime>& moment, const QDateTime& now)
{
    if (!moment || !moment->isValid())
        return QStringLiteral("시각 모름");
    const QString clock = moment->toString(QStringLiteral("HH:mm"));
    // Calendar days are compared, not hours: at 00:10, a save made at 23:50 is already "어제 23:50".
    if (moment->date() == now.date())
        return QStringLiteral("오늘 ") + clock;
    if (moment->date() == now.date().addDays(-1))
        return QStringLiteral("어제 ") + clock;
    return QStringLiteral("%1월 %2일 ").arg(moment->date().month()).arg(moment->date().day()) + clock;
}

QList<Section> prompt_sections(const QString& key, const Json& pack)
{
    QList<Section> sections;
    const std::string k = key.toStdString();
    if (!pack.is_object() || !pack.contains(k))
        return sections;
    const Json value = pack[k];
    // A prompt stored as a plain text has no fields, so it becomes a single section under its
    // display name.
    if (!value.is_object()) {
        sections.append({display_name(key, pack), text::strip(textOf(value))});
        return sections;
    }
    Json entry = value;
    // The default Auto is shown as it would be compiled, with the routing text that the pack keeps
    // under its own key; the other entries are shown as stored.
    if (key == QLatin1String(DEFAULT_KEY)) {
        const Json routing = pack.value(SPECIMEN_ROUTING_KEY, Json());
        const std::optional<QString> routingText =
            routing.is_string() ? std::optional(text::str(routing)) : std::nullopt;
        try {
            entry = is_modular(value) ? compile_default_auto(value, routingText) : compile_auto(value, routingText);
        } catch (const std::exception&) {
            entry = value; // shown as stored when it cannot be compiled
        }
    }
    static const char* const kOrder[] = {"system", "user", "multi_image_rules", "specimen_routing",
                                         "verification_rules"};
    for (const char* field : kOrder) {
        // Empty fields give no section. A field emptied on one side is therefore missing there,
        // and diff_sections has to cope with titles that only one side has.
        const QString text = text::strip(textOf(entry.value(field, Json())));
        if (!text.isEmpty())
            sections.append({fieldName(QLatin1String(field)), text});
    }
    return sections;
}

QList<DiffLine> diff_sections(const QList<Section>& oldSections, const QList<Section>& newSections)
{
    QStringList titles;
    for (const QString& title : sectionOrder())
        for (const QList<Section>* side : {&oldSections, &newSections})
            for (const Section& s : *side)
                if (s.title == title && !titles.contains(title))
                    titles << title;
    // Titles outside the fixed order, such as the display name of a plain-text prompt, follow in
    // the order they are found, the old side first.
    for (const QList<Section>* side : {&oldSections, &newSections})
        for (const Section& s : *side)
            if (!titles.contains(s.title))
                titles << s.title;

    const auto textIn = [](const QList<Section>& side, const QString& title) {
        for (const Section& s : side)
            if (s.title == title)
                return s.text;
        // A section missing on this side counts as empty text, so the other side's lines come out
        // as added or deleted.
        return QString();
    };
    const auto lines = [](const QString& text) {
        QStringList out = text::splitLines(text);
        for (QString& line : out)
            line = text::rstrip(line);
        return out;
    };
    QList<DiffLine> out;
    for (const QString& title : std::as_const(titles)) {
        out.append({QStringLiteral("title"), title});
        const QStringList a = lines(textIn(oldSections, title));
        const QStringList b = lines(textIn(newSections, title));
        diff::SequenceMatcher matcher(a, b);
        for (const diff::Opcode& c : matcher.opcodes()) {
            if (c.tag == diff::Tag::Equal) {
                for (int j = c.j1; j < c.j2; ++j)
                    out.append({QStringLiteral("same"), b[j]});
                continue;
            }
            // A replaced block yields its old lines first and then the new ones; an insertion has
            // an empty old range and a deletion an empty new one, so the same two loops serve all
            // three cases.
            for (int i = c.i1; i < c.i2; ++i)
                out.append({QStringLiteral("del"), a[i]});
            for (int j = c.j1; j < c.j2; ++j)
                out.append({QStringLiteral("add"), b[j]});
        }
    }
    return out;
}

QList<DiffLine> restore_view(const Json& current, const Json& backup, const QString& key)
{
    return diff_sections(prompt_sections(key, current), prompt_sections(key, backup));
}

} // namespace qo::prompts
