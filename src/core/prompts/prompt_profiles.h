#pragma once
// The prompt store: every revision of the user's prompt pack in one SQLite
// file per account (profiles.sqlite3), which revision is in effect
// (`current`), which official pack it derives from (`base`), the official
// packs offered by the installation and the server, the per-PC choice of the
// capture Auto, and the synchronization bookkeeping. Every reader and writer
// in every process goes through it.
//
// Where it lives: a packaged build keeps it in prompt_profiles of the user
// data directory, inside accounts/<digest> once bound to a member (see
// store_binding.h), and refuses to open a personal store before the member
// is bound. A run from source keeps one unbound store in .prompt_profiles of
// the base directory.
//
// Every operation is one short immediate transaction on its own connection
// (writers serialise on the database lock; a busy database is waited for up
// to 15 seconds), checks the binding before it opens the database and again
// before it commits, and never does network I/O. Lost updates are caught by
// the expected revision id, never by locks held across user interaction:
// a stale expectation raises PromptConflict and nothing is written.
//
// Packs, states and snapshots are Json mappings. Failures: PromptConflict /
// PromptIdentityUnavailable and InvalidValueError with the Korean message to
// show; OsError for a missing pack file; PromptStoreError for a database
// failure (locked beyond the wait, unreadable file).

#include "core/prompts/prompt_pack.h"
#include "base/errors.h"
#include "utils/json.h"

#include <QString>
#include <functional>
#include <optional>

class QSqlDatabase;

namespace qo::prompts {

QO_DECLARE_ERROR(PromptStoreError, Error);

inline constexpr const char* PROFILES_DB_NAME = "profiles.sqlite3";
inline constexpr int STORE_BUSY_TIMEOUT_MS = 15000;
// How long a synchronization lease lasts, in seconds.
inline constexpr double SYNC_LEASE_SECONDS = 300;

// The reason labels of stored revisions.
namespace reasons {
inline constexpr const char* INSTALLED = "설치 공식본";
inline constexpr const char* LEGACY_IMPORT = "기존 사용자 설정 가져오기";
inline constexpr const char* PRE_UPDATE_OFFICIAL = "업데이트 전 공식본";
inline constexpr const char* PRE_UPDATE_PERSONAL = "업데이트 전 사용자 설정";
inline constexpr const char* AUTO_COPIES_RETIRED = "Auto 내부 관리 전환: 자동 생성된 개별 용처 정리";
inline constexpr const char* USER_EDIT = "사용자 수정";
inline constexpr const char* OFFICIAL_UPDATE = "공식 업데이트";
inline constexpr const char* OFFICIAL_MERGE = "공식 업데이트 병합";
inline constexpr const char* INSTALLED_REPAIR = "설치 공식본 (기준 복구)";
inline constexpr const char* FROM_OTHER_PC = "다른 PC에서 동기화";
inline constexpr const char* LIFECYCLE_BASE = "서버 삭제·복원 기준";
inline constexpr const char* LIFECYCLE_APPLIED = "서버 삭제·복원 반영";
inline constexpr const char* PERSONAL_KEPT = "개인 수정 보존";
} // namespace reasons

// The data folder: prompt_profiles in the user data directory (packaged) or
// .prompt_profiles in the base directory (run from source).
QString default_data_dir(const std::optional<QString>& baseDir = std::nullopt);
// The binding a store opened now in the default folder would take: the
// signed-in member's in a packaged build (null while none is bound), always
// null in a run from source, whose one store is never bound.
Json opening_identity();

class PromptProfiles {
public:
    // baseDir defaults to the base directory. identity: a member binding
    // (null: none given). In a packaged build without identity and dataDir,
    // the current binding is looked up and its absence raises
    // PromptIdentityUnavailable. Creates the store folder and, when
    // `initialize`, the tables.
    explicit PromptProfiles(const std::optional<QString>& baseDir = std::nullopt,
                            const std::optional<QString>& dataDir = std::nullopt, const Json& identity = Json(),
                            bool initialize = true);

    const QString& base_dir() const { return m_baseDir; }
    const QString& data_dir() const { return m_dataDir; } // the store folder
    const Json& identity() const { return m_identity; }   // null when unbound
    const QString& db_path() const { return m_dbPath; }

    // The state with the packs of effective (current), baseline (base),
    // official (latest), server_official (server_latest) and
    // previous_official (official_previous); null for a null id.
    Json snapshot();
    // The state alone (revision ids, conflicts, sync) without reading any
    // pack: cheap enough for a window to poll twice a second.
    Json state();
    // The same after refreshing the installed official pack.
    Json runtime_snapshot();
    // Stores the installed official pack (_defaults/prompts.yaml) and offers
    // it when it is new.
    void refresh_bundled();

    // The mode key of the Auto captures use on this PC ("default" unless chosen).
    QString active_auto();
    // Chooses the capture Auto (per PC, never synchronized).
    void select_auto(const QString& key, const std::optional<QString>& expected = std::nullopt);
    // Pins the Auto of one capture: {key, name, prompts, fallback}. Only the
    // chosen Auto's entry is compiled and stamped with its prompt identity.
    // A chosen custom Auto that is missing or broken falls back to the
    // default Auto once (the choice is reset) and `fallback` says why.
    Json capture_auto_snapshot();

    // Stores the pack as the new current personal revision and returns its
    // id (the id now current when nothing changed). With `expected`, refuses
    // with PromptConflict unless it is still current.
    QString save_personal(const Json& pack, const std::optional<QString>& expected = std::nullopt,
                          const QString& reason = QString::fromUtf8(reasons::USER_EDIT));
    // Accepts an official pack (from the server with its sequence, or from
    // the comparison window with choices: unit id → "mine" / "official").
    void accept_official(const Json& pack, const std::optional<qint64>& sequence = std::nullopt,
                         const std::optional<QString>& expected = std::nullopt,
                         const Json& choices = Json::object());
    // Creates the store from the pack in use before an update and the
    // previous release's official pack; nothing when the store exists.
    void seed_legacy(const Json& previousPack, const std::optional<Json>& previousOfficial);

    // ---- synchronization bookkeeping (the `sync` record of the state) -------
    // Times are seconds since the epoch. Each call is one transaction.

    // Merges the given fields into the sync record.
    void set_sync(const Json& fields);
    // The upload in flight (created when current differs from `ack` and none
    // is pending), or null.
    Json prepare_upload();
    // The server confirmed `pending` (which must still be the stored one,
    // else PromptConflict).
    void acknowledge(const Json& pending, double now);
    // Ends a pass: status and retry state. True when local edits still await upload.
    bool finish_sync();
    // The cross-process lease (300 s): true when `owner` took it.
    bool claim_sync(const QString& owner, double now);
    // Gives the lease back when `owner` holds it; wakes the monitor in every case.
    void release_sync(const QString& owner);
    // Takes in a server revision ({id, prompts, baseline?}); `expected` must
    // still be current. With keepLocal the local pack stays and is uploaded
    // next on top of the server head.
    void receive_remote(const Json& remote, const QString& expected, bool keepLocal = false);
    // Applies the server's deletions and restores ({revision, generation,
    // events}) to the whole local history.
    void apply_lifecycle(const Json& response);

private:
    struct Tx;
    void transact(bool createTables, const std::function<void(Tx&)>& operation, bool secureDelete = false);

    Json readState(Tx& tx);
    Json createState(Tx& tx);
    void saveState(Tx& tx, const Json& state);
    Json retireAutoCopies(Tx& tx, Json state);
    Json packOf(Tx& tx, const Json& revisionId);
    Json snapshotOf(Tx& tx, const Json& state);
    QString storeOfficial(Tx& tx, const Json& pack, const QString& reason);
    QString storePersonal(Tx& tx, const Json& pack, const Json& base, const QString& reason);
    void refreshInstalled(Tx& tx);
    Json offer(Tx& tx, Json state, const QString& revisionId, const Json& choices);
    QString readActiveAuto(Tx& tx);
    void writeActiveAuto(Tx& tx, const QString& key);
    QString installedPackPath() const;
    QString legacyPackPath() const;

    QString m_baseDir;
    QString m_dataDir;
    Json m_identity;
    QString m_dbPath;
};

// ---- reading for requests ----------------------------------------------------

// True in a packaged build when no member binding is current and either no
// member is signed in or the signed-in member cannot be bound now (a bind
// failure is recorded for this token and update server, or there is no
// usable update server or no update token): requests then use the installed
// official pack, so a throttled or impossible binding never stops captures.
bool uses_installed_pack();

// The snapshot requests read. With uses_installed_pack(): the installed
// official pack as `effective`, `base` = `current` = its official id, and no
// store is opened. Otherwise the store of the current binding (which raises
// PromptIdentityUnavailable while a signed-in member is being bound).
Json runtime_snapshot(const std::optional<QString>& baseDir = std::nullopt);

// The runtime pack of every mode: the default Auto compiled (dropped when it
// is a legacy Auto), valid custom Autos compiled, and every entry with
// `system` and `user` stamped with its prompt identity.
Json runtime_prompts(const std::optional<QString>& baseDir = std::nullopt);

// Why a capture ran the default Auto instead of the chosen one: the chosen
// custom Auto was deleted or is invalid ("deleted", "invalid"), or the store
// falls back to the installed pack while a member is signed in: the member
// is not bound yet, or a bind failure is recorded.
inline constexpr const char* FALLBACK_UNBOUND = "unbound";
inline constexpr const char* FALLBACK_BIND_FAILED = "bind_failed";

// The Korean notice of a `fallback` record ({key, name, reason}): which Auto
// ran instead of which, and why.
QString fallback_message(const Json& fallback);

// The Auto a capture pins, with `identity` (the store's binding or null).
// With no member bound and none signed in, or with uses_installed_pack():
// the default Auto of runtime_prompts() (key "default"); when a signed-in
// member's store cannot be used yet and this PC had chosen a custom Auto,
// `fallback` names that Auto with reason "unbound" or "bind_failed".
// Otherwise the store's capture_auto_snapshot(), which raises
// PromptIdentityUnavailable while a signed-in member is being bound.
Json capture_auto_setup(const std::optional<QString>& baseDir = std::nullopt);

} // namespace qo::prompts
