/*
 * Decides whether content may be written to disk and explains in Korean why a result was not kept.
 * The yes/no checks start from the config file in place and can be narrowed by a per-thread pin
 * that ContentScope sets and restores. The KeepDecision side works separately from the pin:
 * keep_decision() judges the run's settings before a write, while keep_failure() and
 * keep_log_failure() translate an exception after one. All three fill the same struct, which
 * words() turns into the notice.
 */
#include "utils/storage_policy.h"

#include "base/durable_file.h"
#include "base/errors.h"
#include "utils/paths.h"
#include "utils/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <unistd.h>

namespace qo::storage {

namespace {

// Three states: empty outside any scope, false blocks storing on this thread, true still leaves
// storage_allowed() to check the folder again.
thread_local std::optional<bool> t_pin;

} // namespace

QString storage_required_message()
{
    return QStringLiteral("내용 저장 권한과 저장 폴더를 설정 → 단축키·저장에서 확인하세요.");
}

QString work_records_required_message() { return QStringLiteral("로그인과 작업 기록 보관 폴더를 확인하세요."); }

bool storage_configured()
{
    try {
        // The version in place only: while the file is broken nothing is
        // stored, where other readers go on with the last good reading.
        const std::optional<settings::Settings> config = settings::load_config_exact();
        return config && storage_enabled(*config) && valid_storage_root(*config);
    } catch (...) {
        // Fails closed: if the settings cannot be read, nothing is stored.
        return false;
    }
}

bool storage_allowed()
{
    if (t_pin.has_value() && !*t_pin)
        return false;
    return storage_configured();
}

bool get_save_specimen_enabled()
{
    // The same decision the capture path takes, so the tray never shows
    // saving on while captures would not save.
    return storage_allowed() && settings::load_config().save_specimen();
}

// m_previous is saved before the body runs, and storage_allowed() still sees the outer pin. A
// scope nested in a false one is therefore false too, while one nested in a true one may turn
// false if the folder has gone since.
ContentScope::ContentScope() : m_previous(t_pin)
{
    m_pinned = storage_allowed();
    t_pin = m_pinned;
}

ContentScope::ContentScope(std::optional<bool> adoptedPin) : m_previous(t_pin)
{
    // The operation's own decision carries over; a false pin already on this thread stays false.
    const bool narrowedHere = t_pin.has_value() && !*t_pin;
    // An adopted true is taken without checking the folder again, unless this thread is already
    // pinned false: adopted true over a local false gives false. Without an adopted pin the
    // decision is made afresh.
    m_pinned = adoptedPin.has_value() ? (*adoptedPin && !narrowedHere) : storage_allowed();
    t_pin = m_pinned;
}

// Scopes must end in reverse order on the thread that created them, or a stale pin would be put
// back.
ContentScope::~ContentScope() { t_pin = m_previous; }

std::optional<bool> current_pin() { return t_pin; }

void require_storage()
{
    if (!storage_allowed())
        throw PermissionDeniedError(storage_required_message());
}

settings::Settings effective_config(const settings::Settings& config)
{
    if (storage_allowed())
        return config;
    // Only the flags in CONTENT_FLAGS are overridden, on a copy; the caller's settings are
    // untouched.
    settings::Changes off;
    for (const settings::Key flag : CONTENT_FLAGS)
        off.push_back({flag, false});
    return config.with(off);
}

bool storage_setup_required(const settings::Settings& config) { return !storage_enabled(config); }

bool work_records_allowed() { return storage_configured(); }

bool work_records_allowed(const settings::Settings& config) { return valid_storage_root(config); }

void require_work_records()
{
    if (!work_records_allowed())
        throw PermissionDeniedError(work_records_required_message());
}

void require_work_records(const settings::Settings& config)
{
    if (!work_records_allowed(config))
        throw PermissionDeniedError(work_records_required_message());
}

namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// What a specimen_dir that is no text was written as.
QString valueKind(const Json& value)
{
    if (value.is_array())
        return QStringLiteral("목록");
    if (value.is_number())
        return QStringLiteral("숫자");
    if (value.is_boolean())
        return QStringLiteral("참/거짓 값");
    if (value.is_object())
        return QStringLiteral("이름과 값의 묶음");
    return QStringLiteral("폴더 경로가 아닌 값");
}

bool afterFirstRun()
{
    try {
        return QFileInfo::exists(QDir(paths::get_user_data_dir()).filePath(QString::fromLatin1(paths::FIRST_RUN_MARKER)));
    } catch (...) {
        // An unknown state counts as "before the first run", so a missing config is then reported
        // as NoFolder, not as a lost file.
        return false;
    }
}

// Leaves problem, path, log and record_kept at their defaults; callers that need them set them
// afterwards.
KeepDecision because(KeepCause cause, const QString& folder = {}, const QString& detail = {})
{
    KeepDecision decision;
    decision.cause = cause;
    decision.folder = folder;
    decision.detail = detail;
    return decision;
}

// The settings name no folder: config.yaml as it is now tells why.
KeepDecision fileCause()
{
    const QString path = settings::config_file_path();
    const QFileInfo info(path);
    // A link to nothing does not exist either.
    if (!info.exists()) {
        // No file, no marker and no link is a fresh install. A dangling link shows that a config
        // was set up, so it counts as missing even before the first run.
        if (!afterFirstRun() && !info.isSymLink())
            return because(KeepCause::NoFolder);
        KeepDecision decision = because(KeepCause::ConfigMissing, {}, path);
        // For ConfigMissing the folder field carries the link's target; words() picks the
        // broken-link wording when it is not empty.
        if (info.isSymLink())
            decision.folder = info.symLinkTarget();
        return decision;
    }
    if (std::optional<settings::ConfigProblem> problem = settings::config_problem()) {
        KeepDecision decision = because(KeepCause::ConfigUnreadable, {}, path);
        // Reached only when the run's settings name no folder, so the notice must say that nothing
        // was kept.
        problem->records_kept = false;
        decision.problem = std::move(problem);
        return decision;
    }
    // Present, no fault, and no settings of its own: nothing but blanks or comments.
    if (!settings::load_config_exact())
        return because(afterFirstRun() ? KeepCause::ConfigEmpty : KeepCause::NoFolder, {}, path);
    return because(KeepCause::NoFolder);
}

} // namespace

// The checks run from the value's type to the folder's permissions, and the first that fails names
// the cause. A later check relies on the earlier ones: access() on a missing folder would
// otherwise be reported as a permission problem.
KeepDecision keep_decision(const settings::Settings& run)
{
    try {
        const std::optional<Json> written = run.as_written(settings::Key::SpecimenDir);
        const QString folder = run.storage_folder();
        // Tested before the absolute-path check so that a number or list is named by its kind
        // instead of being called a relative path. With no folder text at all, fileCause() looks
        // for the reason.
        if (written && !written->is_string() && !folder.isEmpty())
            return because(KeepCause::FolderValueWrong, {}, valueKind(*written));
        if (folder.isEmpty())
            return fileCause();
        if (!QDir::isAbsolutePath(folder))
            return because(KeepCause::FolderValueWrong, folder, QStringLiteral("전체 경로가 아닙니다"));
        const QFileInfo info(folder);
        if (!info.isDir())
            return because(KeepCause::FolderGone, folder);
        // Creating an entry in a directory needs both write and search permission, hence W_OK and
        // X_OK together.
        if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
            return because(KeepCause::FolderNotWritable, folder, durable::cause_text(errno));
        return because(KeepCause::Kept, folder);
    } catch (const std::exception& e) {
        return because(KeepCause::WriteFailed, run.storage_folder(), QString::fromUtf8(e.what()));
    }
}

KeepDecision keep_failure(const std::exception& error, const QString& folder)
{
    const auto* os = dynamic_cast<const OsError*>(&error);
    // An exception that is not an OsError gives 0, which falls to WriteFailed with no detail, and
    // words() then leaves out the brackets.
    const int err = os ? os->errnoValue() : 0;
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return because(KeepCause::DiskFull, folder);
    case EFBIG:
        return because(KeepCause::TooLarge, folder);
    case EACCES:
    case EPERM:
    case EROFS:
        return because(KeepCause::FolderNotWritable, folder, durable::cause_text(err));
    case ENOENT:
    case ENOTDIR:
        // These errors can also come from a path below the folder, so the folder is blamed only if
        // it is really gone. Otherwise the result is WriteFailed.
        if (!QFileInfo(folder).isDir())
            return because(KeepCause::FolderGone, folder);
        break;
    default:
        break;
    }
    return because(KeepCause::WriteFailed, folder, err ? durable::errno_text(err) : QString());
}

// Looks for an obstacle on disk first and uses the errno only when none is found, because "a
// folder is in the way" tells the user more than the system's error text.
KeepDecision keep_log_failure(const std::exception& error, const QString& logPath, bool recordKept)
{
    const auto* os = dynamic_cast<const OsError*>(&error);
    const int err = os ? os->errnoValue() : 0;
    KeepDecision decision;
    decision.cause = KeepCause::LogNotWritten;
    decision.path = logPath;
    decision.log = QFileInfo(logPath).fileName();
    decision.record_kept = recordKept;
    const QFileInfo log(logPath);
    // isDir() follows links, so the link test keeps a link to a folder from being described as a
    // folder.
    if (log.isDir() && !log.isSymLink()) {
        decision.detail = QStringLiteral("파일이 아니라 폴더입니다");
        return decision;
    }
    // A folder on the way that is a file (or a link to one).
    for (QString folder = log.path();;) {
        const QFileInfo info(folder);
        if (info.exists() || info.isSymLink()) {
            if (!info.isDir()) {
                decision.path = folder;
                decision.detail = QStringLiteral("폴더가 아니라 파일입니다");
                return decision;
            }
            break;
        }
        const QString up = info.path();
        // The root is its own parent, so an unchanged path means there is nowhere left to climb.
        if (up == folder)
            break;
        folder = up;
    }
    // Running out of space or over a size limit is no obstacle on the path, so these reuse
    // keep_failure()'s causes with the log's folder.
    if (err == ENOSPC || err == EDQUOT || err == EFBIG)
        return keep_failure(error, log.path());
    decision.detail = err ? durable::errno_text(err) : QStringLiteral("쓰기 오류");
    // The detail is placed in brackets inside a sentence, where a closing full stop would look
    // wrong.
    if (decision.detail.endsWith(QLatin1Char('.')))
        decision.detail.chop(1);
    return decision;
}

QString KeepDecision::words() const
{
    // Each reason below ends in an unfinished clause that this text completes; its leading and
    // trailing spaces join the parts.
    const QString notKept = QStringLiteral(" 이 결과를 작업 기록에 남기지 않았습니다. ");
    const QString chooseAgain = QStringLiteral("설정 → 단축키·저장에서 저장 폴더를 다시 고르면 다음 작업부터 남깁니다.");
    switch (cause) {
    case KeepCause::Kept:
        return {};
    case KeepCause::NoFolder:
        return QStringLiteral("저장 폴더를 고르지 않아") + notKept
               + QStringLiteral("설정 → 단축키·저장에서 저장 폴더를 고르면 다음 작업부터 남깁니다. (이 안내는 실행마다 한 번만 합니다.)");
    case KeepCause::FolderGone:
        return QStringLiteral("저장 폴더(%1)가 없어").arg(native(folder)) + notKept
               + QStringLiteral("드라이브나 공유 폴더를 다시 연결하거나, ") + chooseAgain;
    case KeepCause::FolderNotWritable:
        return QStringLiteral("저장 폴더(%1)에 쓸 수 없어(%2)").arg(native(folder), detail) + notKept
               + QStringLiteral("폴더의 쓰기 권한을 확인하거나, ") + chooseAgain;
    case KeepCause::FolderValueWrong:
        // An empty folder means the value had the wrong type and only its kind is shown. A
        // relative path is shown with its reason, as "records: 전체 경로가 아닙니다".
        return QStringLiteral("config.yaml의 specimen_dir이 폴더 경로가 아니어서(%1)")
                   .arg(folder.isEmpty() ? detail : QStringLiteral("%1: %2").arg(folder, detail))
               + notKept + chooseAgain;
    case KeepCause::ConfigMissing:
        return (folder.isEmpty()
                    ? QStringLiteral("설정 파일 config.yaml이 없어(지워졌거나 옮겨졌습니다)")
                    : QStringLiteral("설정 파일 config.yaml 링크가 가리키는 파일(%1)이 없어(드라이브나 공유 폴더가 연결되지 "
                                     "않았을 수 있습니다)")
                          .arg(native(folder)))
               + notKept
               + QStringLiteral("파일을 제자리에 되돌리거나, ") + chooseAgain + QStringLiteral(" 파일: ") + native(detail);
    case KeepCause::ConfigEmpty:
        return QStringLiteral("설정 파일 config.yaml이 비어 있어(저장 폴더 설정이 없습니다)") + notKept
               + QStringLiteral("백업에서 되살리거나, ") + chooseAgain + QStringLiteral(" 파일: ") + native(detail);
    case KeepCause::ConfigUnreadable:
        // The conditional spans the whole expression: a stored problem supplies the complete
        // message, and notKept belongs only to the fallback.
        return problem ? problem->records_not_kept_message()
                       : QStringLiteral("config.yaml 파일을 읽을 수 없어") + notKept
                             + QStringLiteral("파일을 고쳐 저장하면 다음 작업부터 다시 남깁니다.");
    case KeepCause::DiskFull:
        return QStringLiteral("저장 폴더(%1)의 디스크 공간이 부족해").arg(native(folder)) + notKept
               + QStringLiteral("공간을 비운 뒤 작업 기록에서 다시 시도하세요.");
    case KeepCause::TooLarge:
        return QStringLiteral("결과가 파일 크기 제한을 넘어") + notKept
               + QStringLiteral("클립보드의 결과를 다른 곳에 보관하세요.");
    case KeepCause::WriteFailed:
        return QStringLiteral("저장 폴더(%1)에 기록하지 못해%2").arg(native(folder), detail.isEmpty() ? QString() : QStringLiteral("(%1)").arg(detail))
               + notKept + QStringLiteral("폴더를 확인한 뒤 작업 기록에서 다시 시도하세요.");
    case KeepCause::LogNotWritten: {
        const QString why = QStringLiteral("%1을(를) 쓸 수 없어(%2)").arg(native(path), detail);
        // This word occurs in both obstacle details set by keep_log_failure() and selects the
        // "move or rename" advice. Rewording those details means changing this test as well.
        const QString todo = detail.contains(QStringLiteral("아니라"))
                                 ? QStringLiteral("%1을(를) 다른 곳으로 옮기거나 이름을 바꾼 뒤 작업 기록에서 다시 시도하세요.").arg(native(path))
                                 : QStringLiteral("%1을(를) 확인한 뒤 작업 기록에서 다시 시도하세요.").arg(native(path));
        if (!record_kept)
            return why + notKept + todo;
        return why + QStringLiteral(" 이 결과를 작업 기록 로그(%1)에 적지 못했습니다. 결과와 원본은 작업 기록 폴더에 보관했습니다. ").arg(log)
               + todo;
    }
    }
    // Reached only for a value outside the enum; with no default label, compilers can warn when a
    // new cause has no case.
    return {};
}

void clear_config_cache() { settings::forget_config_version(); }

} // namespace qo::storage
