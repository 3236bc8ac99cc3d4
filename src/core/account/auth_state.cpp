/*
 * Keeps the sign-in record as a small JSON file and derives from it whether signed-in use is
 * blocked. The free functions go through one process-wide store, created on first use or swapped
 * in by install_auth_state_store. A reset publishes a fresh generation with both flags set;
 * complete_login takes an earlier state and goes on only while the stored generation still matches
 * it. Load failures throw, and blocked() turns them into a block.
 */
#include "core/account/auth_state.h"

#include "base/durable_file.h"

#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <mutex>

namespace qo::account {

namespace {

const char* const kReadFailed = "인증 상태를 읽지 못했습니다.";
const char* const kUnreadable = "인증 상태를 확인하지 못했습니다. 다시 설치해 주세요.";
const char* const kWriteFailed = "인증 상태를 저장하지 못했습니다.";
const char* const kChanged = "설치 또는 로그인 상태가 변경되었습니다. 다시 로그인해 주세요.";
const char* const kCleanupPending = "로그인 정보 정리가 완료되지 않았습니다. 설치 프로그램을 다시 실행해 주세요.";

// The record is a few dozen bytes; anything far larger is not ours.
constexpr qint64 kMaxStateBytes = 4096;
constexpr int kMaxGenerationLength = 128;

std::mutex g_storeMutex;
std::unique_ptr<AuthStateStore> g_store;

QString newGeneration()
{
    // Four 32-bit words from the system generator give 16 bytes, so 32 hex digits, well within the
    // length parseState accepts.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex();
}

std::optional<AuthState> parseState(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    const Json& v = json::member(value, "v");
    if (!v.is_number_integer() || v.get<qint64>() != 1)
        return std::nullopt;
    const Json& generation = json::member(value, "generation");
    const Json& requiresLogin = json::member(value, "requires_login");
    const Json& cleanupPending = json::member(value, "cleanup_pending");
    if (!generation.is_string() || !requiresLogin.is_boolean())
        return std::nullopt;
    // Null is accepted here and becomes false below; a number or a string rejects the whole
    // record.
    if (!cleanupPending.is_null() && !cleanupPending.is_boolean())
        return std::nullopt;
    AuthState state;
    state.generation = QString::fromStdString(generation.get<std::string>());
    // Counted in code points: a character outside the BMP counts once, though QString holds it as
    // two units.
    const qsizetype length = state.generation.toUcs4().size();
    if (length < 1 || length > kMaxGenerationLength)
        return std::nullopt;
    state.requires_login = requiresLogin.get<bool>();
    state.cleanup_pending = cleanupPending.is_boolean() && cleanupPending.get<bool>();
    return state;
}

} // namespace

FileAuthStateStore::FileAuthStateStore(QString path) : m_path(std::move(path)) {}

QString FileAuthStateStore::path() const { return m_path.isEmpty() ? auth_state_path() : m_path; }

std::optional<AuthState> FileAuthStateStore::load()
{
    const QString path = this->path();
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one. Without the isSymLink test such a
    // link would pass as a missing file, which means the unblocked default state.
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    // A link, a folder or an oversized file is not a state we wrote.
    if (info.isSymLink() || !info.isFile() || info.size() > kMaxStateBytes)
        throw AuthLifecycleError(kUnreadable);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        QO_LOG_WARNING(QStringLiteral("Sign-in state could not be read: %1").arg(file.errorString()));
        throw AuthLifecycleError(kReadFailed);
    }
    // Bounded again because the file can grow after the size check.
    const auto parsed = json::tryParse(file.read(kMaxStateBytes + 1));
    auto state = parsed ? parseState(*parsed) : std::nullopt;
    if (!state)
        throw AuthLifecycleError(kUnreadable);
    return state;
}

void FileAuthStateStore::save(const AuthState& state)
{
    const QString path = this->path();
    const QString folder = QFileInfo(path).absolutePath();
    Json value = Json::object();
    value["v"] = 1;
    value["generation"] = state.generation.toStdString();
    value["requires_login"] = state.requires_login;
    value["cleanup_pending"] = state.cleanup_pending;
    const QByteArray bytes = json::dumpsBytes(value, json::compact(false));
    // Owner-only folder and file, never through a link; the old file stays
    // unless every byte reached the disk.
    const durable::Place place = durable::patient(QFileInfo(folder).absolutePath());
    try {
        durable::make_folder(folder, place);
        durable::write_file(path, bytes, place);
    } catch (const durable::WriteError& e) {
        QO_LOG_WARNING(QStringLiteral("Sign-in state could not be written: %1").arg(e.message()));
        throw AuthLifecycleError(kWriteFailed);
    }
}

QString auth_state_path()
{
    return QDir(paths::get_user_data_dir()).filePath(QStringLiteral("updates/auth-state.json"));
}

AuthStateStore& auth_state_store()
{
    // The lock covers the creation, not the use of the returned reference, so a store must not be
    // swapped out and destroyed while another thread still calls it.
    std::lock_guard lock(g_storeMutex);
    if (!g_store)
        g_store = std::make_unique<FileAuthStateStore>();
    return *g_store;
}

std::unique_ptr<AuthStateStore> install_auth_state_store(std::unique_ptr<AuthStateStore> store)
{
    std::lock_guard lock(g_storeMutex);
    // The caller gets the previous store, or null if none was made yet. Installing null makes the
    // next auth_state_store() build a new file store.
    std::swap(store, g_store);
    return store;
}

// The default state has an empty generation, so a state read while no file existed still matches
// in assert_generation as long as none is stored.
AuthState read_state() { return auth_state_store().load().value_or(AuthState{}); }

bool blocked()
{
    try {
        return read_state().blocking();
    } catch (const AuthLifecycleError&) {
        return true;
    }
}

AuthState begin_reset()
{
    AuthState state{newGeneration(), true, true};
    write_state(state);
    return state;
}

void assert_generation(const AuthState& expected)
{
    if (read_state().generation != expected.generation)
        throw AuthLifecycleError(kChanged);
}

void complete_login(const AuthState& expected)
{
    assert_generation(expected);
    // The state begin_reset returns still has this flag set, so it cannot complete a sign-in
    // although its generation matches.
    if (expected.cleanup_pending)
        throw AuthLifecycleError(kCleanupPending);
    // The generation is kept, so other holders of it still match; with no requirement to clear,
    // nothing is written.
    if (expected.requires_login)
        write_state(AuthState{expected.generation, false, false});
}

void write_state(const AuthState& state) { auth_state_store().save(state); }

} // namespace qo::account
