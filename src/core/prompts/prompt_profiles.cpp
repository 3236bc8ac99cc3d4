/*
 * Keeps one user's prompt packs in a SQLite file as stored revisions plus one state row that names
 * which revision is in use, which official pack it derives from and what the server has confirmed.
 * Public operations run inside transact(), which opens a connection, takes the write lock, runs
 * the operation and commits or rolls back. Inside it, readState loads the row, or creates it on
 * first use, and later steps store new revisions and save the changed row. New official packs go
 * through offer(), a three-way merge from the recorded base. The sync methods at the end keep
 * upload, lease and deletion records under the state's `sync` key; they send nothing themselves
 * but may wake the synchronizer after the commit.
 */
#include "core/prompts/prompt_profiles.h"

#include "base/durable_file.h"
#include "base/sha256_hex.h"
#include "core/prompts/auto_migration.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/store_binding.h"
#include "core/prompts/sync_wake.h"
#include "core/prompts/text_util.h"
#include "platform/platform.h"
#include "utils/paths.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <chrono>
#include <set>

namespace qo::prompts {

namespace {

// Qt keeps connections in a process-wide registry by name, so each transaction needs a name of its
// own. Relaxed ordering is enough because only the uniqueness of the number matters.
QAtomicInteger<quint64> g_connectionSerial;

const QString kNoHistory = QStringLiteral("프롬프트 이력이 없습니다.");
// Goes into the state's `conflicts` list, so an entry there is not necessarily a unit id.
const char* const kUnknownBaseNote = "기반 공식본 불명: 현재 설정을 유지합니다.";

// Does not return, which lets callers go on after a failed step without a return value. `step` is
// the short label shown in the message, not the SQL.
[[noreturn]] void dbFail(const QString& step, const QSqlError& error)
{
    throw PromptStoreError(QStringLiteral("프롬프트 저장소 오류 (%1): %2").arg(step, error.text()));
}

// Whole seconds and the microsecond remainder are formatted apart because QDateTime holds only
// milliseconds. With 5,000,042 microseconds since the epoch, the seconds are 5 and the remainder
// 42, giving 1970-01-01T00:00:05.000042+00:00. The fixed width makes these strings sort by time.
QString utcNowIso()
{
    using namespace std::chrono;
    const qint64 micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const QDateTime seconds = QDateTime::fromSecsSinceEpoch(micros / 1000000, Qt::UTC);
    return seconds.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QStringLiteral(".%1+00:00").arg(micros % 1000000, 6, 10, QLatin1Char('0'));
}

// Anything that is not a string gives an empty QString, and jsonId turns that back into null.
// Together they make "no revision" one value on each side: null in the state, empty in Qt code.
QString idOf(const Json& value) { return value.is_string() ? text::str(value) : QString(); }

Json jsonId(const QString& id) { return id.isEmpty() ? Json() : Json(id.toStdString()); }

// A store's first state: no server history yet, and the digest of the pack it
// was seeded from so a later run can tell that pack apart from user edits.
Json firstState(const Json& base, const Json& current, const Json& seededFrom)
{
    Json state = Json::object();
    state["base"] = base;
    state["current"] = current;
    // Starting equal to base means that refreshInstalled does nothing until the installed pack
    // differs from the one the store began with.
    state["bundled"] = base;
    state["latest"] = base;
    // While this is null, a new installed pack may still be offered to the user; once a server
    // pack is recorded, refreshInstalled no longer offers installed ones.
    state["server_latest"] = nullptr;
    state["server_sequence"] = 0;
    state["conflicts"] = Json::array();
    state["sync"] = Json::object();
    state["legacy_hash"] = digest(seededFrom).toStdString();
    state["personal_modified_at"] = nullptr;
    return state;
}

// Compares the canonical bytes, because == on ordered_json also depends on key order. Packs read
// back from the store have sorted keys while those from YAML or a caller may not. Unlike
// comparison_equal, a difference in line endings counts here.
bool samePack(const Json& a, const Json& b) { return canonical(a) == canonical(b); }

bool isPackaged() { return platform::current().isPackaged(); }

} // namespace

// One connection and its immediate transaction. Revisions are immutable, so
// packs read once in a transaction are kept for the rest of it.
struct PromptProfiles::Tx {
    // The name is kept instead of a QSqlDatabase handle, since a handle living in this struct
    // would still be in use when the connection is removed from Qt's registry.
    QString connectionName;
    QHash<QString, Json> packs;
    // Set by an operation that leaves work for the synchronizer. transact() acts on it only after
    // COMMIT, so a rolled-back change wakes nothing and the woken side can read the new state.
    bool wakeAfterCommit = false;

    // The false argument stops Qt from opening the connection by itself; transact() opens it and
    // reports the failure.
    QSqlDatabase db() const { return QSqlDatabase::database(connectionName, false); }

    // Prepares, binds the values in the order of the ? marks, and executes. Both failures throw
    // PromptStoreError, which inside an operation makes transact() roll back.
    QSqlQuery run(const QString& sql, const QVariantList& values = {}, const char* step = "query")
    {
        QSqlQuery q(db());
        if (!q.prepare(sql))
            dbFail(QString::fromLatin1(step), q.lastError());
        for (const QVariant& v : values)
            q.addBindValue(v);
        if (!q.exec())
            dbFail(QString::fromLatin1(step), q.lastError());
        return q;
    }
};

// A packaged program uses the identity root and ignores baseDir; otherwise the store sits in a
// folder under the given or default base directory.
QString default_data_dir(const std::optional<QString>& baseDir)
{
    if (isPackaged())
        return identity_root();
    return QDir(baseDir ? *baseDir : paths::get_base_dir()).filePath(QStringLiteral(".prompt_profiles"));
}

Json opening_identity() { return isPackaged() ? current_identity() : Json(); }

// Settles three things in order: the identity, the folder and the database file. An identity that
// is passed in wins. It is looked up only when none was given, no dataDir was named and the
// program is packaged, and then a missing one is an error rather than an unbound store. With an
// explicit dataDir and no identity the store stays unbound.
PromptProfiles::PromptProfiles(const std::optional<QString>& baseDir, const std::optional<QString>& dataDir,
                               const Json& identity, bool initialize)
    : m_baseDir(baseDir ? *baseDir : paths::get_base_dir())
{
    m_identity = identity.is_object() ? identity : Json();
    if (m_identity.is_null() && !dataDir && isPackaged()) {
        m_identity = current_identity();
        if (m_identity.is_null())
            throw PromptIdentityUnavailable(QStringLiteral(
                "현재 계정의 개인 프롬프트를 확인 중입니다. 잠시 후 다시 열어 주세요. 계속되면 내 계정에서 로그인 상태를 "
                "확인해 주세요."));
    }
    const QString root = dataDir ? *dataDir : default_data_dir(m_baseDir);
    // A bound store gets a folder derived from its identity below the root, while an unbound one
    // uses the root itself.
    m_dataDir = m_identity.is_object() ? account_directory(root, m_identity) : root;
    // The store and its journals (SQLite gives them the database's mode) are owner-only whatever the umask.
    try {
        durable::make_own_folder(root);
        durable::make_own_folder(m_dataDir);
    } catch (const OsError&) {
        throw OsError(QStringLiteral("프롬프트 저장 폴더를 만들 수 없습니다: %1").arg(m_dataDir));
    }
    m_dbPath = QDir(m_dataDir).filePath(QString::fromLatin1(PROFILES_DB_NAME));
    try {
        // Creating the file before SQLite does is what sets its permissions, since SQLite would
        // otherwise create it under the process's umask.
        durable::make_own_file(m_dbPath);
    } catch (const std::exception&) {
        // Left to SQLite, which says what is wrong with the file when it opens it.
    }
    // An empty operation is enough to create the two tables. The state row is not written here;
    // the first readState does that.
    if (initialize)
        transact(true, [](Tx&) {});
}

QString PromptProfiles::installedPackPath() const
{
    return QDir(m_baseDir).filePath(QStringLiteral("_defaults/prompts.yaml"));
}

QString PromptProfiles::legacyPackPath() const { return QDir(m_baseDir).filePath(QStringLiteral("prompts.yaml")); }

// Runs one operation as a single atomic unit on a fresh connection. An exception from the
// operation undoes everything written since BEGIN and reaches the caller unchanged; an early
// return from the operation still commits. The operation must not start another transact() on the
// same store, because the inner one would wait for the lock held by the outer one until its
// timeout.
void PromptProfiles::transact(bool createTables, const std::function<void(Tx&)>& operation, bool secureDelete)
{
    // The identity is checked before the file is opened and again just before COMMIT. If the
    // account changes while the operation runs, the second check throws and the work is rolled
    // back instead of landing in the former account's store.
    const bool bound = m_identity.is_object();
    if (bound)
        assert_identity(m_identity);

    Tx tx;
    tx.connectionName = QStringLiteral("qo_prompt_profiles_%1").arg(g_connectionSerial.fetchAndAddRelaxed(1));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), tx.connectionName);
        db.setDatabaseName(m_dbPath);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(STORE_BUSY_TIMEOUT_MS));
    }
    // Runs on every way out, including exceptions. The inner braces in the destructor matter: the
    // local handle has to be gone before removeDatabase, which warns about and breaks connections
    // still in use.
    struct Closer {
        QString name;
        ~Closer()
        {
            {
                QSqlDatabase db = QSqlDatabase::database(name, false);
                if (db.isOpen())
                    db.close();
            }
            QSqlDatabase::removeDatabase(name);
        }
    } closer{tx.connectionName};

    {
        // Scoped so that this handle does not outlive the opening step.
        QSqlDatabase db = tx.db();
        if (!db.open())
            dbFail(QStringLiteral("open"), db.lastError());
    }
    tx.run(QStringLiteral("PRAGMA busy_timeout = %1").arg(STORE_BUSY_TIMEOUT_MS), {}, "busy timeout");
    if (createTables) {
        tx.run(QStringLiteral("CREATE TABLE IF NOT EXISTS revisions (id TEXT PRIMARY KEY, kind TEXT NOT NULL, "
                              "content TEXT NOT NULL, base TEXT, created TEXT NOT NULL, reason TEXT NOT NULL)"),
               {}, "create revisions");
        tx.run(QStringLiteral("CREATE TABLE IF NOT EXISTS state (id INTEGER PRIMARY KEY CHECK(id=1), "
                              "value TEXT NOT NULL)"),
               {}, "create state");
    }
    // Deleted prompts must not survive in freed database pages.
    if (secureDelete)
        tx.run(QStringLiteral("PRAGMA secure_delete = ON"), {}, "secure delete");
    // The write lock is taken at the start, for reads too, so that a
    // read-modify-write never interleaves with another process's.
    tx.run(QStringLiteral("BEGIN IMMEDIATE"), {}, "begin");
    try {
        // From BEGIN on the lock is held, so an operation should do only quick local work; other
        // processes wait for it up to the busy timeout.
        operation(tx);
        if (bound)
            assert_identity(m_identity);
        tx.run(QStringLiteral("COMMIT"), {}, "commit");
    } catch (...) {
        // The result of the rollback is not looked at, so the caller sees the error that ended the
        // operation.
        QSqlQuery rollback(tx.db());
        rollback.exec(QStringLiteral("ROLLBACK"));
        throw;
    }
    if (tx.wakeAfterCommit)
        wake_sync();
}

// ---- revisions ----------------------------------------------------------------

Json PromptProfiles::packOf(Tx& tx, const Json& revisionId)
{
    // An id that is null, not a string or empty fails in the same way as one without a row.
    // Callers for which a missing pack is normal, such as snapshotOf, test for null first.
    const QString id = idOf(revisionId);
    if (id.isEmpty())
        throw InvalidValueError(kNoHistory);
    if (const auto it = tx.packs.constFind(id); it != tx.packs.constEnd())
        return *it;
    QSqlQuery q = tx.run(QStringLiteral("SELECT content FROM revisions WHERE id = ?"), {id}, "read revision");
    if (!q.next())
        throw InvalidValueError(kNoHistory);
    Json pack = json::parse(q.value(0).toString().toUtf8());
    // Callers get a copy, so they may change it freely, as capture_auto_snapshot does, without
    // touching the cached pack.
    tx.packs.insert(id, pack);
    return pack;
}

// Stores an official pack once and returns its id. The id is a hash of the canonical bytes, so
// storing an equal pack again, even with another key order or reason, finds the row and adds
// nothing.
QString PromptProfiles::storeOfficial(Tx& tx, const Json& pack, const QString& reason)
{
    const QByteArray content = canonical(pack);
    const QString id = QStringLiteral("P-") + sha256_hex(content);
    // Official ids come from their content: a stored one keeps its first row.
    if (tx.run(QStringLiteral("SELECT 1 FROM revisions WHERE id = ?"), {id}, "find revision").next())
        return id;
    // Needed only for a new row: a row that was found has passed this check when it was inserted.
    validate_pack(pack);
    tx.run(QStringLiteral("INSERT OR IGNORE INTO revisions (id, kind, content, base, created, reason) "
                          "VALUES (?, 'official', ?, NULL, ?, ?)"),
           {id, QString::fromUtf8(content), utcNowIso(), reason}, "insert official");
    // Kept as it reads back (stored canonical: keys sorted), so every reader sees one order.
    tx.packs.insert(id, json::parse(content));
    return id;
}

// Adds a new row with a random id on each call, even for content that is already stored. Callers
// that want to reuse an existing revision compare with samePack first. Validation comes first, so
// a bad pack throws before anything is written.
QString PromptProfiles::storePersonal(Tx& tx, const Json& pack, const Json& base, const QString& reason)
{
    validate_pack(pack);
    const QString id = personal_revision_id();
    const QByteArray content = canonical(pack);
    // An unknown base is bound as a typed null, so the column holds NULL and not an empty string.
    const QVariant baseValue = base.is_string() ? QVariant(idOf(base)) : QVariant(QMetaType(QMetaType::QString));
    tx.run(QStringLiteral("INSERT INTO revisions (id, kind, content, base, created, reason) "
                          "VALUES (?, 'personal', ?, ?, ?, ?)"),
           {id, QString::fromUtf8(content), baseValue, utcNowIso(), reason}, "insert personal");
    tx.packs.insert(id, json::parse(content));
    return id;
}

// ---- state --------------------------------------------------------------------

void PromptProfiles::saveState(Tx& tx, const Json& state)
{
    tx.run(QStringLiteral("INSERT OR REPLACE INTO state (id, value) VALUES (1, ?)"),
           {QString::fromUtf8(canonical(state))}, "save state");
}

// Returns the state ready for use: it creates the row if there is none, drops retired fields and
// retires old Auto copies. It can therefore write even when the caller only wants to read.
Json PromptProfiles::readState(Tx& tx)
{
    QSqlQuery q = tx.run(QStringLiteral("SELECT value FROM state WHERE id = 1"), {}, "read state");
    if (!q.next()) {
        // Ends the read statement before createState writes on the same connection.
        q.finish();
        return createState(tx);
    }
    Json state = json::parse(q.value(0).toString().toUtf8());
    q.finish();
    if (!state.is_object())
        throw InvalidValueError(kNoHistory);
    bool changed = state.erase("sharing") > 0;
    // The erase stands on the left of || so that it runs even when `changed` is already true.
    if (state.contains("sync") && state["sync"].is_object())
        changed = state["sync"].erase("sharing_dirty") > 0 || changed;
    if (changed)
        saveState(tx, state);
    return retireAutoCopies(tx, std::move(state));
}

// Builds the first state from the pack files. A bound account starts from the installed official
// pack and fails without one. An unbound store imports the legacy pack and uses the installed one,
// if present, only as its base.
Json PromptProfiles::createState(Tx& tx)
{
    const bool bound = m_identity.is_object();
    const bool hasInstalled = QFileInfo(installedPackPath()).isFile();
    std::optional<Json> official;
    Json imported;
    if (bound) {
        // A new account never inherits the prompts this PC used unbound.
        if (!hasInstalled)
            throw PromptConflict(
                QStringLiteral("설치 공식 기준본이 없습니다. 기존 개인 설정은 자동으로 가져오지 않습니다."));
        official = read_yaml(installedPackPath());
        imported = *official;
    } else {
        imported = read_yaml(legacyPackPath());
        if (hasInstalled)
            official = read_yaml(installedPackPath());
    }
    const Json base = official ? jsonId(storeOfficial(tx, *official, QString::fromUtf8(reasons::INSTALLED))) : Json();
    // If the import equals the official pack, current is the official id itself and no personal
    // revision is made. Otherwise the import becomes a personal revision, whose base is null when
    // no official pack was found.
    const Json current = official && samePack(imported, *official)
                             ? base
                             : jsonId(storePersonal(tx, imported, base, QString::fromUtf8(reasons::LEGACY_IMPORT)));

    Json state = firstState(base, current, imported);
    if (bound) {
        state["sync"]["account_id"] = m_identity.value("account_id", Json(""));
        state["sync"]["label"] = m_identity.value("label", Json(""));
        // Marks the starting pack as already confirmed, so prepare_upload has nothing to send
        // until current moves to another revision.
        state["sync"]["ack"] = current;
        state["sync"]["initialized"] = false;
        state["sync"]["status"] = "계정 서버 설정 확인 대기";
    }
    saveState(tx, state);
    return retireAutoCopies(tx, std::move(state));
}

// Puts a cleaned personal revision in place of a current pack that still holds legacy copies. It
// saves the state itself in that case and otherwise returns it untouched, so a caller with unsaved
// changes must save them first.
Json PromptProfiles::retireAutoCopies(Tx& tx, Json state)
{
    const Json pack = packOf(tx, state["current"]);
    const Json cleaned = without_legacy_auto_copies(pack);
    // Equal entry counts are taken to mean that nothing was removed.
    if (cleaned.size() == pack.size())
        return state;
    state["current"] =
        jsonId(storePersonal(tx, cleaned, state.value("base", Json()), QString::fromUtf8(reasons::AUTO_COPIES_RETIRED)));
    // A waiting upload carries the pack from before the cleaning. Without it, prepare_upload
    // builds a new one from the new current revision.
    if (state.contains("sync") && state["sync"].is_object())
        state["sync"].erase("pending_upload");
    saveState(tx, state);
    return state;
}

// Returns the state with the packs themselves added under new field names, next to the ids they
// come from. A null or absent id gives a null pack; `official_previous`, for example, does not
// exist until a second official pack has been offered.
Json PromptProfiles::snapshotOf(Tx& tx, const Json& state)
{
    Json snap = state;
    static const std::pair<const char*, const char*> kPacks[] = {{"effective", "current"},
                                                                 {"baseline", "base"},
                                                                 {"official", "latest"},
                                                                 {"server_official", "server_latest"},
                                                                 {"previous_official", "official_previous"}};
    for (const auto& [field, idField] : kPacks) {
        const Json id = state.value(idField, Json());
        snap[field] = id.is_null() ? Json() : packOf(tx, id);
    }
    return snap;
}

// ---- official packs -------------------------------------------------------------

Json PromptProfiles::offer(Tx& tx, Json state, const QString& rid, const Json& choices)
{
    const Json offered = jsonId(rid);
    // The previous id moves only when a different pack arrives. With latest P-a, offering P-b
    // records P-a as previous; offering P-b again with the user's choices skips this, so P-a is
    // not overwritten by P-b.
    if (state.value("latest", Json()) != offered) {
        state["official_previous"] = state.value("latest", Json());
        state["latest"] = offered;
    }
    const Json base = state.value("base", Json());
    // Without a common base, a three-way merge cannot tell the user's edits from official changes,
    // so the current pack stays.
    if (base.is_null()) {
        state["conflicts"] = Json::array({kUnknownBaseNote});
        return state;
    }
    if (base == offered) {
        state["conflicts"] = Json::array();
        return state;
    }
    const Json offeredPack = packOf(tx, offered);
    const MergeResult merged = merge_packs(packOf(tx, base), packOf(tx, state["current"]), offeredPack, choices);
    // Base and current stay as they were, so a later call with choices merges again from the same
    // starting point.
    if (!merged.conflicts.isEmpty()) {
        Json conflicts = Json::array();
        for (const QString& c : merged.conflicts)
            conflicts.push_back(c.toStdString());
        state["conflicts"] = conflicts;
        return state;
    }
    state["base"] = offered;
    // When the merge leaves no personal difference, current becomes the official id and no
    // personal revision is added. Otherwise the merged pack is stored with the new official pack
    // as its base.
    state["current"] = samePack(merged.pack, offeredPack)
                           ? offered
                           : jsonId(storePersonal(tx, merged.pack, offered, QString::fromUtf8(reasons::OFFICIAL_MERGE)));
    state["conflicts"] = Json::array();
    if (!state.contains("sync") || !state["sync"].is_object())
        state["sync"] = Json::object();
    state["sync"]["dirty"] = true;
    return state;
}

// Looks for a new official pack in the installation and offers it. Without an installed file it
// returns before reading the state, so it does not create the state row either.
void PromptProfiles::refreshInstalled(Tx& tx)
{
    if (!QFileInfo(installedPackPath()).isFile())
        return;
    const Json pack = read_yaml(installedPackPath());
    Json state = readState(tx);
    // An installed app whose store was created before its official pack was
    // found (base unknown) and still holds exactly what it imported: that
    // import is the official pack, so it becomes its own base. Anything the
    // user saved since never matches legacy_hash and is left alone.
    if (paths::is_packaged_install() && state.value("base", Json()).is_null()) {
        const Json current = packOf(tx, state["current"]);
        if (state.value("legacy_hash", Json()) == Json(digest(current).toStdString())) {
            const Json id = jsonId(storeOfficial(tx, current, QString::fromUtf8(reasons::INSTALLED_REPAIR)));
            state["base"] = id;
            state["current"] = id;
            state["latest"] = id;
            state["conflicts"] = Json::array();
        }
    }
    const QString rid = storeOfficial(tx, pack, QString::fromUtf8(reasons::INSTALLED));
    if (state.value("bundled", Json()) == jsonId(rid))
        return;
    state["bundled"] = jsonId(rid);
    // The installed pack is always recorded as bundled, but it is offered only while no server
    // pack is known, so an installation cannot replace what the server has published.
    if (state.value("server_latest", Json()).is_null())
        state = offer(tx, std::move(state), rid, Json::object());
    saveState(tx, state);
}

// ---- operations -------------------------------------------------------------------

Json PromptProfiles::snapshot()
{
    Json result;
    transact(false, [&](Tx& tx) { result = snapshotOf(tx, readState(tx)); });
    return result;
}

Json PromptProfiles::state()
{
    Json result;
    transact(false, [&](Tx& tx) {
        // The stored row as it is: tidying it (which reads the pack in use)
        // is left to the next full read or write.
        QSqlQuery q = tx.run(QStringLiteral("SELECT value FROM state WHERE id = 1"), {}, "read state");
        if (!q.next()) {
            q.finish();
            // A store without a row goes through readState, which creates one, so a first call
            // still returns a full state.
            result = readState(tx);
            return;
        }
        result = json::parse(q.value(0).toString().toUtf8());
        q.finish();
        if (!result.is_object())
            throw InvalidValueError(kNoHistory);
    });
    return result;
}

Json PromptProfiles::runtime_snapshot()
{
    Json result;
    // The tables are created here so that this also works on a store built without `initialize`.
    // The state is read again after the refresh to pick up what it saved.
    transact(true, [&](Tx& tx) {
        refreshInstalled(tx);
        result = snapshotOf(tx, readState(tx));
    });
    return result;
}

void PromptProfiles::refresh_bundled()
{
    transact(false, [&](Tx& tx) { refreshInstalled(tx); });
}

// The chosen Auto has its own table and is not part of the state or of the upload record, so the
// choice stays on this PC. The table is created on reading too, because a read may come before the
// first choice. A missing or empty value means the default key.
QString PromptProfiles::readActiveAuto(Tx& tx)
{
    tx.run(QStringLiteral("CREATE TABLE IF NOT EXISTS local_preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
           {}, "create preferences");
    QSqlQuery q = tx.run(QStringLiteral("SELECT value FROM local_preferences WHERE key = ?"),
                         {QStringLiteral("active_auto")}, "read preference");
    const QString key = q.next() ? q.value(0).toString() : QString();
    return key.isEmpty() ? QString::fromLatin1(DEFAULT_KEY) : key;
}

void PromptProfiles::writeActiveAuto(Tx& tx, const QString& key)
{
    tx.run(QStringLiteral("CREATE TABLE IF NOT EXISTS local_preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
           {}, "create preferences");
    tx.run(QStringLiteral("INSERT OR REPLACE INTO local_preferences (key, value) VALUES (?, ?)"),
           {QStringLiteral("active_auto"), key}, "write preference");
}

QString PromptProfiles::active_auto()
{
    QString key;
    transact(false, [&](Tx& tx) { key = readActiveAuto(tx); });
    return key;
}

// Stores the choice only if the key is in the current pack and, for keys other than the default,
// passes validate_auto. When `expected` is given, it must still be the current revision, so a
// choice made on an outdated list is refused.
void PromptProfiles::select_auto(const QString& key, const std::optional<QString>& expected)
{
    transact(false, [&](Tx& tx) {
        const Json state = readState(tx);
        if (expected && jsonId(*expected) != state.value("current", Json()))
            throw PromptConflict(QStringLiteral("Auto가 변경되었습니다. 최신 내용을 확인한 뒤 다시 선택하세요."));
        const Json pack = packOf(tx, state["current"]);
        const std::string k = key.toStdString();
        if (!pack.contains(k))
            throw PromptConflict(QStringLiteral("선택한 Auto가 없습니다. 다시 선택하세요."));
        if (key != QLatin1String(DEFAULT_KEY))
            validate_auto(key, pack[k]);
        writeActiveAuto(tx, key);
    });
}

// Returns the whole current pack with the chosen Auto compiled for use, its name, and a fallback
// record if the choice could not be used. Refresh, check and fallback share one transaction, so
// the pack and the choice belong together.
Json PromptProfiles::capture_auto_snapshot()
{
    Json result;
    transact(true, [&](Tx& tx) {
        refreshInstalled(tx);
        const Json state = readState(tx);
        Json pack = packOf(tx, state["current"]);
        QString key = readActiveAuto(tx);
        // Taken before any entry is compiled, so the hash in the identity is that of the stored
        // pack and not of the changed copy returned here.
        const QString effectiveHash = digest(pack);

        Json fallback;
        QString name;
        if (key != QLatin1String(DEFAULT_KEY)) {
            const std::string k = key.toStdString();
            if (!pack.contains(k)) {
                fallback = {{"key", k}, {"name", nullptr}, {"reason", "deleted"}};
            } else {
                try {
                    // The result is put into the pack only after both calls have succeeded, so a
                    // failure leaves the stored entry in place for the name lookup in the handler.
                    Json compiled = compile_custom_auto(key, pack[k]);
                    name = *auto_name(key, pack[k]);
                    pack[k] = std::move(compiled);
                } catch (const InvalidValueError&) {
                    // A broken entry may have no readable name; the fallback then carries null.
                    const auto broken = auto_name(key, pack[k]);
                    fallback = {{"key", k},
                                {"name", broken ? Json(broken->toStdString()) : Json()},
                                {"reason", "invalid"}};
                }
            }
            if (!fallback.is_null()) {
                // Falls back once: the choice goes back to the default Auto in this same transaction.
                writeActiveAuto(tx, QString::fromLatin1(DEFAULT_KEY));
                key = QString::fromLatin1(DEFAULT_KEY);
            }
        }
        // A second test and not an else branch, because the fallback above may just have set the
        // key to the default. If the default entry is missing or its compilation throws, the
        // transaction rolls back and the reset of the choice is undone with it.
        if (key == QLatin1String(DEFAULT_KEY)) {
            if (!pack.contains(DEFAULT_KEY))
                throw PromptConflict(QStringLiteral("기본 Auto를 찾을 수 없습니다. 프롬프트 화면에서 다시 불러오세요."));
            name = default_auto_name();
            pack[DEFAULT_KEY] = compile_default_auto(pack[DEFAULT_KEY]);
        }
        const Json base = state.value("base", Json());
        // Stamped after compiling, and only on the chosen entry.
        pack[key.toStdString()]["_prompt_identity"] =
            prompt_identity(base.is_string() ? std::optional(idOf(base)) : std::nullopt, idOf(state["current"]),
                            effectiveHash, key);
        result = Json::object();
        result["key"] = key.toStdString();
        result["name"] = name.toStdString();
        result["prompts"] = std::move(pack);
        result["fallback"] = fallback;
    });
    return result;
}

// Saves an edited pack as a new revision and returns its id. `expected` is the revision the editor
// started from; if current has moved since, the save is refused instead of overwriting the other
// change. Without `expected` the check is skipped.
QString PromptProfiles::save_personal(const Json& pack, const std::optional<QString>& expected, const QString& reason)
{
    const Json cleaned = without_legacy_auto_copies(pack);
    QString result;
    transact(false, [&](Tx& tx) {
        Json state = readState(tx);
        if (expected && jsonId(*expected) != state.value("current", Json()))
            throw PromptConflict(
                QStringLiteral("다른 창 또는 PC의 변경이 반영되었습니다. 최신 내용을 다시 열어 수정하세요."));
        const Json current = packOf(tx, state["current"]);
        // Saving identical content returns the existing id and leaves the edit time, the sync
        // record and the synchronizer alone.
        if (samePack(cleaned, current)) {
            result = idOf(state["current"]);
            return;
        }
        // A change only in line endings or trailing newlines is a new
        // revision but not a new edit time.
        if (!differences(current, cleaned).empty())
            state["personal_modified_at"] = utcNowIso().toStdString();
        result = storePersonal(tx, cleaned, state.value("base", Json()), reason);
        state["current"] = result.toStdString();
        if (!state.contains("sync") || !state["sync"].is_object())
            state["sync"] = Json::object();
        Json& sync = state["sync"];
        sync["dirty"] = true;
        // A new edit clears the count, delay and block left by earlier failed attempts.
        sync["retry_count"] = 0;
        sync["retry_at"] = 0;
        sync["blocked"] = nullptr;
        sync["status"] = "이 PC에 저장됨 · 서버 전송 대기";
        saveState(tx, state);
        tx.wakeAfterCommit = true;
    });
    return result;
}

// Records an official pack and offers it. `sequence` is the server's number for it; without one,
// the pack is offered but not recorded as the server's latest. The state is saved even when the
// merge ends in conflicts, and calling again with `choices` can settle them.
void PromptProfiles::accept_official(const Json& pack, const std::optional<qint64>& sequence,
                                     const std::optional<QString>& expected, const Json& choices)
{
    transact(false, [&](Tx& tx) {
        Json state = readState(tx);
        if (expected && jsonId(*expected) != state.value("current", Json()))
            throw PromptConflict(QStringLiteral("적용본이 변경되었습니다. 다시 비교하세요."));
        const qint64 recordedSequence = json::intValue(state, "server_sequence", 0);
        // With 7 recorded, 6 is refused, 8 is taken, and 7 is accepted only with the same content,
        // which is what a second call with choices sends.
        if (sequence && *sequence < recordedSequence)
            throw InvalidValueError(QStringLiteral("이전 서버 공식본은 자동 적용하지 않습니다."));
        const QString rid = storeOfficial(tx, pack, QString::fromUtf8(reasons::OFFICIAL_UPDATE));
        if (sequence) {
            const Json recorded = state.value("server_latest", Json());
            // The ids come from the content, so a different id under the same number means
            // different content. The throw also rolls back the revision stored just above.
            if (*sequence == recordedSequence && recorded.is_string() && idOf(recorded) != rid)
                throw InvalidValueError(QStringLiteral("공식 버전 내용이 일치하지 않습니다."));
            state["server_latest"] = rid.toStdString();
            state["server_sequence"] = *sequence;
        }
        state = offer(tx, std::move(state), rid, choices.is_object() ? choices : Json::object());
        saveState(tx, state);
        tx.wakeAfterCommit = true;
    });
}

// Gives an empty store the packs in use before an update; a store that already has a state row is
// left as it is. The previous official pack becomes both base and bundled, so the next
// refreshInstalled sees a newer installed pack as a change and merges from the right starting
// point.
void PromptProfiles::seed_legacy(const Json& previousPack, const std::optional<Json>& previousOfficial)
{
    transact(false, [&](Tx& tx) {
        if (tx.run(QStringLiteral("SELECT 1 FROM state WHERE id = 1"), {}, "read state").next())
            return;
        const Json base = previousOfficial ? jsonId(storeOfficial(tx, *previousOfficial,
                                                                  QString::fromUtf8(reasons::PRE_UPDATE_OFFICIAL)))
                                           : Json();
        const Json current =
            previousOfficial && samePack(previousPack, *previousOfficial)
                ? base
                : jsonId(storePersonal(tx, previousPack, base, QString::fromUtf8(reasons::PRE_UPDATE_PERSONAL)));
        Json state = firstState(base, current, previousPack);
        saveState(tx, state);
        // The return value is not needed, because the function saves the state itself if it
        // changes anything.
        retireAutoCopies(tx, std::move(state));
    });
}

// ---- synchronization bookkeeping ---------------------------------------------------

namespace {

// Returns a reference into `state`, replacing a missing or malformed record with an empty one.
// ordered_json keeps its members in a vector, so adding a top-level key to `state` or assigning to
// it can invalidate the reference. Make such changes first, as receive_remote does, or fetch the
// record again.
Json& syncRecord(Json& state)
{
    if (!state.contains("sync") || !state["sync"].is_object())
        state["sync"] = Json::object();
    return state["sync"];
}

// Removes every deleted key, or puts the official entry back where the
// official reference has one.
Json scrubbed(const Json& pack, const std::set<std::string>& deleted, const Json& official)
{
    // With a and b deleted and only a in the official pack, a becomes the official entry and b
    // disappears. The official entry is put in even if the pack had no a before.
    Json result = pack.is_object() ? pack : Json::object();
    for (const std::string& key : deleted) {
        if (official.is_object() && official.contains(key))
            result[key] = official[key];
        else
            result.erase(key);
    }
    return result;
}

// Only InvalidValueError and its subclasses count as "not valid"; any other error goes on to the
// caller.
bool validPack(const Json& pack)
{
    try {
        validate_pack(pack);
        return true;
    } catch (const InvalidValueError&) {
        return false;
    }
}

} // namespace

// Overwrites the given fields and keeps the others. A null value is stored as null and does not
// remove the field.
void PromptProfiles::set_sync(const Json& fields)
{
    transact(false, [&](Tx& tx) {
        Json state = readState(tx);
        Json& sync = syncRecord(state);
        for (auto it = fields.begin(); it != fields.end(); ++it)
            sync[it.key()] = it.value();
        saveState(tx, state);
    });
}

// Returns the upload to send, or null when there is none. An upload already waiting is returned
// unchanged, even after later edits, so a repeated attempt sends the same id and content. The
// later edits follow in the next upload, once acknowledge has cleared this one.
Json PromptProfiles::prepare_upload()
{
    Json result;
    transact(false, [&](Tx& tx) {
        Json state = readState(tx);
        Json& sync = syncRecord(state);
        const Json pending = sync.value("pending_upload", Json());
        // Compares revision ids and not the dirty flag. With ack U-a and current U-b a new upload
        // is built; with both U-a there is nothing to send.
        if (!pending.is_object() && state.value("current", Json()) != sync.value("ack", Json())) {
            Json upload = Json::object();
            // The upload gets an id of its own; `local_id` remembers which local revision it
            // carries, and acknowledge later copies that into ack. `parent` is the last known
            // server revision.
            upload["id"] = personal_revision_id().toStdString();
            upload["parent"] = sync.value("head", Json());
            upload["local_id"] = state["current"];
            upload["prompts"] = packOf(tx, state["current"]);
            const Json base = state.value("base", Json());
            upload["baseline"] = base.is_string() ? packOf(tx, base) : Json();
            upload["generation"] = sync.value("generation", Json(0));
            sync["pending_upload"] = upload;
        }
        // Saved before the record is handed out, so an upload interrupted by a crash can be
        // repeated under the same id.
        saveState(tx, state);
        result = syncRecord(state).value("pending_upload", Json());
        if (!result.is_object())
            result = Json();
    });
    return result;
}

// Closes an upload after the server has taken it. `pending` must still match the stored record;
// otherwise the answer belongs to an upload that has since been replaced, and nothing is changed.
void PromptProfiles::acknowledge(const Json& pending, double now)
{
    transact(false, [&](Tx& tx) {
        Json state = readState(tx);
        Json& sync = syncRecord(state);
        // Stored records read back with sorted keys: compare by content.
        if (!pending.is_object() || !samePack(sync.value("pending_upload", Json()), pending))
            throw PromptConflict(QStringLiteral("전송 대기 수정본이 변경되었습니다."));
        // The uploaded id becomes the parent of the next upload, while ack takes the local id,
        // since that is what current is compared with.
        sync["head"] = pending["id"];
        sync["ack"] = pending["local_id"];
        sync["pending_upload"] = nullptr;
        sync["last_upload_success"] = now;
        sync["retry_count"] = 0;
        sync["retry_at"] = 0;
        // If the user saved U-c while U-a was being sent, current differs from local_id and the
        // store stays dirty for another round.
        sync["dirty"] = state.value("current", Json()) != pending["local_id"];
        saveState(tx, state);
    });
}

// Ends a round by working out `dirty` afresh from the ids and clearing the failure counters. True
// means that a local revision still waits for upload.
bool PromptProfiles::finish_sync()
{
    bool dirty = false;
    transact(false, [&](Tx& tx) {
        Json state = readState(tx);
        Json& sync = syncRecord(state);
        dirty = state.value("current", Json()) != sync.value("ack", Json());
        sync["dirty"] = dirty;
        sync["retry_count"] = 0;
        sync["retry_at"] = 0;
        sync["failure_notified"] = false;
        const Json head = sync.value("head", Json());
        sync["status"] = dirty ? "이 PC에 저장됨 · 다음 수정본 업로드 대기"
                         : (head.is_string() && !head.get<std::string>().empty()) ? "현재 수정본 서버 반영 완료"
                                                                                   : "서버 확인 완료 · 개인 수정 없음";
        saveState(tx, state);
    });
    return dirty;
}

// Takes the sync lease unless one is still running. With lock_until 130, a claim at 100 is
// refused, even from the same owner, and one at 130 succeeds. The expiry frees the lease of an
// owner that never released it. The write lock held by transact() keeps two processes from both
// succeeding.
bool PromptProfiles::claim_sync(const QString& owner, double now)
{
    bool taken = false;
    transact(false, [&](Tx& tx) {
        Json state = readState(tx);
        Json& sync = syncRecord(state);
        const Json until = sync.value("lock_until", Json(0));
        if (until.is_number() && until.get<double>() > now)
            return;
        sync["lock_owner"] = owner.toStdString();
        sync["lock_until"] = now + SYNC_LEASE_SECONDS;
        saveState(tx, state);
        taken = true;
    });
    return taken;
}

void PromptProfiles::release_sync(const QString& owner)
{
    transact(false, [&](Tx& tx) {
        // Set before the owner check, so the synchronizer is woken even when the lease now belongs
        // to someone else and the function returns early.
        tx.wakeAfterCommit = true;
        Json state = readState(tx);
        Json& sync = syncRecord(state);
        // An owner whose lease ran out and was taken by another must not clear the new owner's
        // lease.
        if (sync.value("lock_owner", Json()) != Json(owner.toStdString()))
            return;
        sync["lock_owner"] = nullptr;
        sync["lock_until"] = 0;
        saveState(tx, state);
    });
}

// Takes over a server revision, or with `keepLocal` only notes it as the new head. Either way
// current must still be `expected`, the revision that was compared with the server's; an edit made
// in between stops the call.
void PromptProfiles::receive_remote(const Json& remote, const QString& expected, bool keepLocal)
{
    transact(false, [&](Tx& tx) {
        Json state = readState(tx);
        if (state.value("current", Json()) != jsonId(expected))
            throw PromptConflict(QStringLiteral("동기화 중 로컬 수정본이 변경되었습니다."));
        if (!remote.is_object() || !remote.contains("id") || !remote["id"].is_string())
            throw MissingKeyError(QStringLiteral("서버 수정본 형식 오류"));
        if (!keepLocal) {
            const Json baseline = remote.value("baseline", Json());
            const QString reason = QString::fromUtf8(reasons::FROM_OTHER_PC);
            // Stored before the prompts, because the new personal revision refers to this id.
            // Without a baseline from the server the base becomes unknown, and offer() will then
            // not merge until a base is set.
            state["base"] = baseline.is_object() ? jsonId(storeOfficial(tx, baseline, reason)) : Json();
            state["current"] = jsonId(storePersonal(tx, remote.value("prompts", Json()), state["base"], reason));
            state["personal_modified_at"] = nullptr;
            state["conflicts"] = Json::array();
        }
        Json& sync = syncRecord(state);
        sync["head"] = remote["id"];
        // The null ack makes current count as unconfirmed, so prepare_upload sends the local pack
        // with the remote revision as its parent. In the other case current was just received and
        // needs no upload.
        sync["ack"] = keepLocal ? Json() : state["current"];
        sync["remote"] = nullptr;
        sync["pending_upload"] = nullptr;
        sync["dirty"] = keepLocal;
        sync["blocked"] = nullptr;
        sync["initialized"] = true;
        sync["status"] = keepLocal ? "내 수정본 전송 대기" : "서버 수정본 적용 완료";
        saveState(tx, state);
    });
}

// Applies a server answer about deleted or restored prompts. The answer is checked before the
// store is opened. Deleted keys are then scrubbed from the local pack, the acknowledged pack and
// the personal history, and what remains is merged with the server's pack. A conflict keeps the
// local pack and blocks sync until it is settled.
void PromptProfiles::apply_lifecycle(const Json& response)
{
    const Json revision = response.is_object() ? response.value("revision", Json()) : Json();
    const Json generation = response.is_object() ? response.value("generation", Json()) : Json();
    if (!revision.is_object() || !generation.is_number_integer() || !revision.contains("id") ||
        !revision.value("prompts", Json()).is_object())
        throw PromptConflict(QStringLiteral("서버 삭제·복원 상태를 확인하지 못했습니다."));
    const Json baselineValue = revision.value("baseline", Json());
    // A revision without a baseline serves as its own official reference.
    const Json official = validate_pack(baselineValue.is_object() ? baselineValue : revision["prompts"]);
    // A pack left without any usable prompt by the deletions gives way to the
    // official reference: the deletion is agreed, and an unusable pack would
    // stop every later pass (a store never holds a pack that fails validation).
    const auto usable = [&](const Json& pack) { return validPack(pack) ? pack : official; };
    const Json serverPack = usable(revision["prompts"]);
    std::set<std::string> deleted;
    for (const Json& event : response.value("events", Json::array())) {
        // Only delete events add keys; what a restore brings back is already in the server's pack.
        if (!event.is_object() || event.value("action", Json()) != Json("delete"))
            continue;
        for (const Json& key : event.value("keys", Json::array()))
            if (key.is_string())
                deleted.insert(key.get<std::string>());
    }

    // The final `true` turns on secure_delete, so SQLite overwrites the old content of the rows
    // rewritten below with zeros.
    transact(
        false,
        [&](Tx& tx) {
            Json state = readState(tx);
            const Json oldSync = syncRecord(state);
            // Makes repeated or late answers harmless: with generation 4 recorded, 4 and lower are
            // ignored and 5 is applied.
            if (generation.get<qint64>() <= json::intValue(oldSync, "generation", 0))
                return;

            // Both the local pack and the merge base are scrubbed, so a deletion does not look
            // like a local edit that the merge would have to keep or report.
            const Json local = usable(scrubbed(packOf(tx, state["current"]), deleted, official));
            const Json ackId = oldSync.value("ack", Json());
            // The last acknowledged revision is the best common base, then the official base. With
            // neither, the server's pack stands in, so each local difference from it counts as the
            // user's own.
            const Json ackSource = ackId.is_string() ? ackId : state.value("base", Json());
            const Json acked =
                ackSource.is_string() ? usable(scrubbed(packOf(tx, ackSource), deleted, official)) : serverPack;

            // Deleted prompts leave the whole personal history.
            if (!deleted.empty()) {
                // The one place that changes stored revisions. The changes are collected first and
                // written after the query is finished, so the SELECT does not run over rows being
                // updated. Rows that cannot be read as a mapping are skipped.
                QSqlQuery rows = tx.run(QStringLiteral("SELECT id, content FROM revisions WHERE kind = 'personal'"), {},
                                        "read history");
                QList<QPair<QString, QByteArray>> rewrites;
                while (rows.next()) {
                    const auto pack = json::tryParse(rows.value(1).toString().toUtf8());
                    if (!pack || !pack->is_object())
                        continue;
                    const Json clean = scrubbed(*pack, deleted, official);
                    if (clean != *pack)
                        rewrites.append({rows.value(0).toString(), canonical(clean)});
                }
                rows.finish();
                for (const auto& [id, content] : rewrites) {
                    tx.run(QStringLiteral("UPDATE revisions SET content = ? WHERE id = ?"),
                           {QString::fromUtf8(content), id}, "scrub history");
                    // The cache relies on revisions not changing, so the rewritten ones have to be
                    // dropped from it.
                    tx.packs.remove(id);
                }
            }

            const MergeResult merged = merge_packs(acked, local, serverPack);
            const QString baseId = storeOfficial(tx, official, QString::fromUtf8(reasons::LIFECYCLE_BASE));
            const QString ackNew =
                storePersonal(tx, serverPack, jsonId(baseId), QString::fromUtf8(reasons::LIFECYCLE_APPLIED));
            const bool conflicts = !merged.conflicts.isEmpty();
            QString current;
            // If the merge gives exactly the server's pack, current and ack share one id and
            // nothing waits for upload. Otherwise a separate personal revision holds the merged
            // pack or, after a conflict, the scrubbed local one.
            if (!conflicts && samePack(merged.pack, serverPack))
                current = ackNew;
            else
                current = storePersonal(tx, conflicts ? local : merged.pack, jsonId(baseId),
                                        QString::fromUtf8(reasons::PERSONAL_KEPT));
            state["base"] = baseId.toStdString();
            state["current"] = current.toStdString();
            Json conflictList = Json::array();
            for (const QString& c : merged.conflicts)
                conflictList.push_back(c.toStdString());
            state["conflicts"] = conflictList;

            // Built anew instead of edited, so a waiting upload made under the old generation,
            // which may still hold deleted prompts, goes with the old record. The lock fields are
            // carried over because a sync round may be holding the lease.
            Json sync = Json::object();
            sync["lock_owner"] = oldSync.value("lock_owner", Json());
            sync["lock_until"] = oldSync.value("lock_until", Json(0));
            sync["generation"] = generation;
            sync["head"] = revision["id"];
            sync["ack"] = ackNew.toStdString();
            sync["initialized"] = true;
            sync["account_id"] = oldSync.value("account_id", Json());
            sync["dirty"] = conflicts || !samePack(merged.pack, serverPack);
            sync["blocked"] = conflicts ? Json("conflict") : Json();
            // Keeps the server's revision for the comparison the user has to make; receive_remote
            // clears it together with the block.
            sync["remote"] = conflicts ? revision : Json();
            sync["status"] = conflicts ? "다른 프롬프트의 수정 충돌 · 비교 필요" : "서버 삭제·복원 반영 완료";
            state["sync"] = sync;
            saveState(tx, state);
        },
        true);
}

} // namespace qo::prompts
