/*
 * Reads, writes and deletes tokens in the platform's credential store and keeps the device id in a
 * JSON file. Token calls funnel through readEntry, writeEntry and removeEntry, which log a backend
 * failure and throw CredentialStoreError with words for its cause. The member token is
 * additionally hidden while sign-in is blocked. The device id is created once under a lock file
 * and then served from a remembered copy as long as the file's stat is unchanged. The blocked
 * check and that copy are shared by threads, each under its own mutex.
 */
#include "core/account/update_credentials.h"

#include "core/account/auth_state.h"

#include "platform/credential_store.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/state_file.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QUuid>

#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <algorithm>

namespace qo::account {

namespace {

using platform::CredentialEntry;
using platform::CredentialResult;
using platform::CredentialStatus;

const CredentialEntry kUpdateEntry{QString::fromLatin1(UPDATE_TOKEN_TARGET), QStringLiteral("Quillorbit Update"),
                                   QStringLiteral("Private Quillorbit update access token")};

const char* const kUpdateReadFailed = "업데이트 인증키를 읽지 못했습니다.";
const char* const kUpdateWriteFailed = "업데이트 인증키를 저장하지 못했습니다.";
const char* const kUpdateDeleteFailed = "업데이트 인증키를 삭제하지 못했습니다.";
const char* const kUpdateTokenInvalid = "업데이트 인증키 형식이 올바르지 않습니다.";
const char* const kItemDeleteFailed = "키체인 항목을 삭제하지 못했습니다.";
const char* const kAdminReadFailed = "업데이트 관리자 인증을 읽지 못했습니다.";
const char* const kMemberReadFailed = "회원 로그인 정보를 읽지 못했습니다.";
const char* const kMemberWriteFailed = "회원 로그인 정보를 저장하지 못했습니다.";

std::mutex g_blockedMutex;
std::function<bool()> g_signInBlocked;

std::optional<QString> overrideValue(const char* name)
{
    const QString value = qEnvironmentVariable(name).trimmed();
    // A variable set to blanks counts as unset, so it cannot hide a stored token.
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

CredentialStoreCause causeOf(CredentialStatus status)
{
    switch (status) {
    case CredentialStatus::Unavailable: return CredentialStoreCause::Unavailable;
    case CredentialStatus::Refused: return CredentialStoreCause::Refused;
    // Callers deal with success first, and reads and deletes also with NotFound; whatever else
    // arrives counts as Failed.
    default: return CredentialStoreCause::Failed;
    }
}

void logFailure(const char* what, const CredentialEntry& entry, const CredentialResult& result)
{
    // The backend's description names the store and the error, never the secret.
    QO_LOG_WARNING(QStringLiteral("Credential store %1 failed: target=%2 status=%3 detail=%4")
                       .arg(QString::fromLatin1(what), entry.target)
                       .arg(int(result.status))
                       .arg(result.detail));
}

// A stored value: trailing NULs and blanks removed; empty counts as absent.
std::optional<QString> readEntry(const CredentialEntry& entry, const QString& errorMessage)
{
    const CredentialResult result = platform::credentialStore().read(entry);
    if (result.status == CredentialStatus::NotFound)
        return std::nullopt;
    if (!result.ok()) {
        logFailure("read", entry, result);
        // The false picks the "try again" wording; the write path passes true and asks for a new
        // sign-in.
        throw CredentialStoreError(errorMessage, causeOf(result.status), false);
    }
    QString value = result.secret;
    // The NULs go first because trimmed() strips white space and would stop at a trailing NUL.
    while (value.endsWith(QChar(0)))
        value.chop(1);
    value = value.trimmed();
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

void writeEntry(const CredentialEntry& entry, const QString& value, const QString& errorMessage)
{
    const CredentialResult result = platform::credentialStore().write(entry, value);
    if (!result.ok()) {
        logFailure("write", entry, result);
        // Only a sign-in stores tokens: its cure is the store, then a new sign-in.
        throw CredentialStoreError(errorMessage, causeOf(result.status), true);
    }
}

bool removeEntry(const CredentialEntry& entry, const QString& errorMessage)
{
    const CredentialResult result = platform::credentialStore().remove(entry);
    // Nothing to delete is not a failure: a second delete returns false and does not throw.
    if (result.status == CredentialStatus::NotFound)
        return false;
    if (!result.ok()) {
        logFailure("delete", entry, result);
        throw CredentialStoreError(errorMessage, causeOf(result.status), false);
    }
    return true;
}

CredentialEntry genericEntry(const QString& target, const QString& username = {})
{
    // Reads and deletes leave the user name empty; a save supplies one.
    return CredentialEntry{target, username, {}};
}

bool signInBlocked()
{
    std::function<bool()> check;
    {
        // The function is copied under the lock and called after its release, so a slow check does
        // not hold up other threads, and one that installs another check does not deadlock.
        std::lock_guard lock(g_blockedMutex);
        check = g_signInBlocked;
    }
    // Without an installed test, the installation's sign-in state decides.
    return check ? check() : blocked();
}

// The last valid device.json this process read, with the file's identity
// and times at that read: while a stat still shows the very same file, its
// text is the same, and the id is not read again (each relay call asks for
// it). Only a file last changed well before that read is remembered, so that
// a rewrite within the file system's timestamp granularity is never missed.
struct SeenDeviceId {
    QString path;
    struct stat stamp;
    QString id;
};
constexpr int kSettledSeconds = 2;
std::mutex g_deviceIdMutex;
std::optional<SeenDeviceId> g_seenDeviceId;

bool sameFile(const struct stat& a, const struct stat& b)
{
    // The inode changes when a new file is renamed into place. The change time is compared too,
    // because a program can set the modification time back but moves the change time by doing so.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<QString> readDeviceIdFile(const QString& path)
{
    const auto parsed = json::readObjectFile(path);
    if (!parsed)
        return std::nullopt;
    const auto it = parsed->find("device_id");
    if (it == parsed->end() || !it->is_string())
        return std::nullopt;
    const QString id = QString::fromStdString(it->get<std::string>());
    // The UUID check serves as a test alone: the id is returned as spelled in the file, not in
    // canonical form.
    if (!canonical_uuid(id))
        return std::nullopt;
    return id;
}

std::optional<QString> readDeviceId(const QString& path)
{
    struct stat stamp;
    // The stamp is taken before the read. If the file is replaced in between, the new id is
    // remembered with the old stamp, which differs at the next stat and forces another read. The
    // reverse order could pair an old id with the new stamp and keep it.
    const bool stamped = ::stat(QFile::encodeName(path).constData(), &stamp) == 0 && S_ISREG(stamp.st_mode);
    if (stamped) {
        std::lock_guard lock(g_deviceIdMutex);
        if (g_seenDeviceId && g_seenDeviceId->path == path && sameFile(g_seenDeviceId->stamp, stamp))
            return g_seenDeviceId->id;
    }
    std::optional<QString> id = readDeviceIdFile(path);
    std::lock_guard lock(g_deviceIdMutex);
    // With a change time of 100 the id is remembered from second 103 on: at 102 the test is 102 <
    // 102 and fails. A missing, invalid or too recent file also drops what was remembered before.
    if (id && stamped && stamp.st_ctim.tv_sec + kSettledSeconds < ::time(nullptr))
        g_seenDeviceId = SeenDeviceId{path, stamp, *id};
    else
        g_seenDeviceId.reset();
    return id;
}

[[noreturn]] void deviceIdWriteFailed(const QString& detail)
{
    // The detail goes to the log, while the exception carries a fixed message for the user.
    QO_LOG_ERROR(QStringLiteral("Device id could not be written: %1").arg(detail));
    throw OsError(QStringLiteral("기기 식별자를 저장하지 못했습니다."));
}

} // namespace

QString credential_store_words(CredentialStoreCause cause, bool signingIn)
{
    // Only this closing request depends on signingIn; the explanation before it depends on the
    // cause.
    const QString again = signingIn ? QStringLiteral("다시 로그인하세요.") : QStringLiteral("다시 시도하세요.");
    switch (cause) {
    case CredentialStoreCause::Unavailable:
        return QStringLiteral("이 PC의 시스템 키링(Secret Service)을 사용할 수 없습니다. 로그인 정보는 키링에만 "
                              "보관합니다. 데스크톱 세션에서 키링 서비스(GNOME 키링, KWallet 등)가 실행 중인지 확인한 뒤 ")
               + again;
    case CredentialStoreCause::Refused:
        return QStringLiteral("시스템 키링이 접근을 거부했습니다(잠금 해제 창을 닫았거나 거부함). 키링 잠금 해제 창이 "
                              "뜨면 암호를 입력해 허용한 뒤 ")
               + again;
    case CredentialStoreCause::Failed: break;
    }
    return QStringLiteral("시스템 키링이 응답하지 않았거나 오류를 냈습니다. 잠시 후 ") + again
           + QStringLiteral(" 계속되면 관리자에게 알려주세요.");
}

CredentialStoreError::CredentialStoreError(const QString& notDone, CredentialStoreCause cause, bool signingIn)
    : UpdateCredentialError(notDone + u' ' + credential_store_words(cause, signingIn)), m_cause(cause)
{
}

std::optional<QString> read_update_token()
{
    // The override wins without touching the credential store, and the minimum length of
    // save_update_token is not applied to it.
    if (auto value = overrideValue("QUILLORBIT_UPDATE_TOKEN"))
        return value;
    return readEntry(kUpdateEntry, QString::fromUtf8(kUpdateReadFailed));
}

void save_update_token(const QString& token)
{
    const QString value = token.trimmed();
    // Measured after trimming, so padding cannot lift a short token over the minimum.
    if (value.size() < MIN_UPDATE_TOKEN_LENGTH)
        throw InvalidValueError(kUpdateTokenInvalid);
    writeEntry(kUpdateEntry, value, QString::fromUtf8(kUpdateWriteFailed));
}

bool delete_update_token() { return removeEntry(kUpdateEntry, QString::fromUtf8(kUpdateDeleteFailed)); }

std::optional<QString> read_update_admin_token()
{
    if (auto value = overrideValue("QUILLORBIT_UPDATE_ADMIN_TOKEN"))
        return value;
    return read_generic_credential(QString::fromLatin1(ADMIN_TOKEN_TARGET), QString::fromUtf8(kAdminReadFailed));
}

std::optional<QString> read_generic_credential(const QString& target, const QString& errorMessage)
{
    return readEntry(genericEntry(target), errorMessage);
}

void save_generic_credential(const QString& target, const QString& value, const QString& username,
                             const QString& errorMessage)
{
    writeEntry(genericEntry(target, username), value, errorMessage);
}

bool delete_generic_credential(const QString& target)
{
    return removeEntry(genericEntry(target), QString::fromUtf8(kItemDeleteFailed));
}

std::optional<QString> read_member_token()
{
    // Tested before the store is touched: a blocked state looks to the caller just like a missing
    // token.
    if (signInBlocked())
        return std::nullopt;
    return read_member_token_unchecked();
}

std::optional<QString> read_member_token_unchecked()
{
    // Skips the block test, so a token still stored is returned even while signed-in use is
    // blocked.
    return read_generic_credential(QString::fromLatin1(MEMBER_TOKEN_TARGET), QString::fromUtf8(kMemberReadFailed));
}

void save_member_token(const QString& token)
{
    // Stored as given; blanks around the token are removed when readEntry reads it back.
    save_generic_credential(QString::fromLatin1(MEMBER_TOKEN_TARGET), token, QStringLiteral("Quillorbit Member"),
                            QString::fromUtf8(kMemberWriteFailed));
}

// The result is dropped because a token already gone is fine; a failing store still throws.
void delete_member_token() { delete_generic_credential(QString::fromLatin1(MEMBER_TOKEN_TARGET)); }

void set_sign_in_blocked_check(std::function<bool()> check)
{
    std::lock_guard lock(g_blockedMutex);
    // An empty function brings back the default, the installation's sign-in state.
    g_signInBlocked = std::move(check);
}

QString device_id_path()
{
    return QDir(paths::get_user_data_dir()).filePath(QStringLiteral("updates/device.json"));
}

// Unlike get_update_device_id, this does not create an id when none is stored.
std::optional<QString> stored_update_device_id() { return readDeviceId(device_id_path()); }

QString get_update_device_id()
{
    const QString path = device_id_path();
    // The usual path: once an id is stored, neither the folder nor the lock file is touched.
    if (auto stored = readDeviceId(path))
        return *stored;

    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        deviceIdWriteFailed(QStringLiteral("cannot create the updates folder"));
    // Two first starts at the same moment must agree on one id: creation is
    // serialised by a lock file, and the final rename never replaces a file
    // another process has just put there.
    QLockFile lock(path + QStringLiteral(".lock"));
    // With 0 a lock does not go stale by age, so a slow but living holder keeps it.
    lock.setStaleLockTime(0);
    bool locked = false;
    const QDeadlineTimer deadline(10000);
    for (;;) {
        // Polls instead of waiting inside tryLock, so that a process without the lock still sees
        // the id as soon as the holder has written it. The read after a successful lock is needed
        // as well: another process may have stored its id and released the lock since the first
        // read.
        locked = lock.tryLock(0);
        // The holder is usually just writing the id we are about to read.
        if (auto stored = readDeviceId(path))
            return *stored;
        // After ten seconds the work goes on without the lock rather than failing; the temp name
        // and the rename below allow for that.
        if (locked || deadline.hasExpired())
            break;
        QThread::msleep(20);
    }

    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const Json content = {{"device_id", id.toStdString()}};
    json::DumpOptions options;
    options.ensureAscii = false;
    options.indent = 2;
    // Under the lock a fixed name will do, and a leftover from an interrupted run is truncated on
    // opening. Without it, the process id keeps two processes from writing the same temp file.
    const QString temp = locked ? path + QStringLiteral(".tmp")
                                : path + QStringLiteral(".%1.tmp").arg(QCoreApplication::applicationPid());
    {
        // Lives in its own block so that the file is closed before the rename.
        QFile file(temp);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            deviceIdWriteFailed(file.errorString());
        const QByteArray bytes = json::dumpsBytes(content, options);
        // A short write or a failed flush, as on a full disk, removes the temp file, so a
        // truncated id is not moved into place.
        if (file.write(bytes) != bytes.size() || !file.flush()) {
            file.close();
            QFile::remove(temp);
            deviceIdWriteFailed(file.errorString());
        }
    }
    // QFile::rename refuses to replace an existing file (atomically on Linux).
    if (QFile::rename(temp, path))
        return id;
    // The rename was refused and a valid id is there: another process came first. Its id is
    // returned and ours dropped, so both report the same one.
    if (auto stored = readDeviceId(path)) {
        QFile::remove(temp);
        return *stored;
    }
    // An unreadable or invalid file is in the way: replace it.
    QFile::remove(path);
    // Tried once more after the removal; a second refusal ends in the error, with the temp file
    // cleaned up.
    if (!QFile::rename(temp, path)) {
        QFile::remove(temp);
        deviceIdWriteFailed(QStringLiteral("cannot move the new file into place"));
    }
    return id;
}

bool token_unsendable(const QString& token)
{
    // Matches the ASCII control characters, 0x00 to 0x1f and 0x7f: CR, LF and tab are among them,
    // a space (0x20) is not. An empty token gives false.
    return std::any_of(token.begin(), token.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

} // namespace qo::account
