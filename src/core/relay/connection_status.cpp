#include "core/relay/connection_status.h"

#include "base/sha256_hex.h"
#include "base/errors.h"
#include "utils/model_catalog.h"
#include "utils/paths.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <chrono>

namespace qo::relay {

namespace {

QAtomicInteger<quint64> g_connectionSerial;

bool validScope(const QString& scope)
{
    static const QRegularExpression re(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    return re.match(scope).hasMatch();
}

bool knownModel(const QString& model)
{
    return models::find_user_model(model) != nullptr || models::legacy_models().contains(model);
}

QByteArray headerValue(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name)
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

// One private connection per call: the store is used from any thread and
// any process, and a Qt SQL connection must stay on its thread.
class Connection {
public:
    Connection(const QString& path, const QString& options)
        : m_name(QStringLiteral("qo_connection_status_%1").arg(g_connectionSerial.fetchAndAddRelaxed(1)))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.setConnectOptions(options);
        m_open = db.open();
        if (!m_open)
            m_error = db.lastError().text();
    }
    ~Connection()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            if (db.isOpen())
                db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    bool isOpen() const { return m_open; }
    QString error() const { return m_error; }
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
    bool m_open = false;
    QString m_error;
};

// A store SQLite finds damaged inside (SQLITE_CORRUPT), as a torn commit
// leaves it; a file that is no database at all is another error.
class DamagedStore : public OsError {
public:
    using OsError::OsError;
};

[[noreturn]] void fail(const QString& step, const QSqlError& error)
{
    const QString message = QStringLiteral("연결 상태 기록 실패 (%1): %2").arg(step, error.text());
    if (error.nativeErrorCode() == u"11")
        throw DamagedStore(message);
    throw OsError(message);
}

// One outcome in one transaction. The outcomes are what the status page last
// saw, not patient data, and every AI answer waits for this commit: it does
// not wait for the disk (four fsyncs, tens of milliseconds on a busy disk).
// The journal still makes the transaction all or nothing for a process that
// dies; only a system crash can lose the newest rows or tear the file, which
// record_result then starts afresh.
void writeOutcome(const QString& file, const QVariantList& row)
{
    Connection connection(file, QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
    if (!connection.isOpen())
        throw OsError(QStringLiteral("연결 상태 기록을 열지 못했습니다: ") + connection.error());
    QSqlDatabase db = connection.db();
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA synchronous=OFF")))
        fail(QStringLiteral("open"), q.lastError());
    // Take the write lock up front so that the busy time-out covers the whole transaction.
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        fail(QStringLiteral("begin"), q.lastError());
    try {
        if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS outcomes (scope TEXT, model TEXT, checked_at TEXT, "
                                   "error_code TEXT, request_id TEXT, last_success TEXT, PRIMARY KEY(scope, model))")))
            fail(QStringLiteral("create"), q.lastError());
        // The newest outcome wins whatever order two writers commit in.
        q.prepare(QStringLiteral(
            "INSERT INTO outcomes (scope, model, checked_at, error_code, request_id, last_success) "
            "VALUES (?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(scope, model) DO UPDATE SET "
            "checked_at = CASE WHEN excluded.checked_at >= outcomes.checked_at THEN excluded.checked_at ELSE outcomes.checked_at END, "
            "error_code = CASE WHEN excluded.checked_at >= outcomes.checked_at THEN excluded.error_code ELSE outcomes.error_code END, "
            "request_id = CASE WHEN excluded.checked_at >= outcomes.checked_at THEN excluded.request_id ELSE outcomes.request_id END, "
            "last_success = CASE WHEN excluded.last_success IS NOT NULL AND "
            "(outcomes.last_success IS NULL OR outcomes.last_success < excluded.last_success) "
            "THEN excluded.last_success ELSE outcomes.last_success END"));
        for (const QVariant& value : row)
            q.addBindValue(value);
        if (!q.exec())
            fail(QStringLiteral("upsert"), q.lastError());
        if (!q.exec(QStringLiteral("DELETE FROM outcomes WHERE checked_at < datetime('now', '-30 days')")))
            fail(QStringLiteral("prune"), q.lastError());
        if (!q.exec(QStringLiteral("COMMIT")))
            fail(QStringLiteral("commit"), q.lastError());
    } catch (...) {
        QSqlQuery rollback(db);
        rollback.exec(QStringLiteral("ROLLBACK"));
        throw;
    }
}

} // namespace

QString status_path()
{
    return QDir(paths::get_user_data_dir()).filePath(QString::fromLatin1(CONNECTION_STATUS_FILENAME));
}

QString scope_id(const QString& endpoint, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    const Json parts = Json::array({endpoint.toStdString(), headerValue(headers, "Authorization").toStdString(),
                                    headerValue(headers, "X-Quillorbit-Device-ID").toStdString()});
    const QByteArray text = json::dumpsBytes(parts); // ", " separators, non-ASCII escaped
    return sha256_hex(text);
}

QString utc_now_iso()
{
    using namespace std::chrono;
    const qint64 micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const QDateTime seconds = QDateTime::fromSecsSinceEpoch(micros / 1000000, Qt::UTC);
    return seconds.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QStringLiteral(".%1+00:00").arg(micros % 1000000, 6, 10, QLatin1Char('0'));
}

void prepare_outcome_store()
{
    Connection connection(QStringLiteral(":memory:"), QString());
}

void record_result(const QString& scope, const QString& model, const std::optional<QString>& errorCode,
                   const std::optional<QString>& requestId, const QString& path, const QString& at)
{
    if (!validScope(scope) || !knownModel(model))
        return;
    static const QRegularExpression codePattern(QStringLiteral("\\A[a-z0-9_]{1,80}\\z"));
    static const QRegularExpression idPattern(QStringLiteral("\\A[0-9a-fA-F-]{36}\\z"));
    QVariant code; // null after a success
    if (errorCode && !errorCode->isEmpty())
        code = codePattern.match(*errorCode).hasMatch() ? *errorCode : QStringLiteral("unknown_error");
    QVariant id;
    if (requestId && idPattern.match(*requestId).hasMatch())
        id = *requestId;
    const QString stamp = at.isEmpty() ? utc_now_iso() : at;
    const QVariant lastSuccess = code.isNull() ? QVariant(stamp) : QVariant(QMetaType(QMetaType::QString));
    if (code.isNull())
        code = QVariant(QMetaType(QMetaType::QString));
    if (id.isNull())
        id = QVariant(QMetaType(QMetaType::QString));

    const QString file = path.isEmpty() ? status_path() : path;
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        throw OsError(QStringLiteral("연결 상태 기록 폴더를 만들지 못했습니다."));
    const QVariantList row{scope, model, stamp, code, id, lastSuccess};
    try {
        writeOutcome(file, row);
    } catch (const DamagedStore&) {
        // A torn store would refuse every later outcome too, and it holds
        // nothing the next generations do not record again.
        QFile::remove(file + QStringLiteral("-journal"));
        if (!QFile::remove(file))
            throw;
        writeOutcome(file, row);
    }
}

std::optional<Json> read_result(const QString& scope, const QString& model, const QString& path)
{
    if (!validScope(scope) || !knownModel(model))
        return std::nullopt;
    const QString file = path.isEmpty() ? status_path() : path;
    if (!QFileInfo(file).isFile())
        return std::nullopt;
    Connection connection(file, QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=1000"));
    if (!connection.isOpen())
        return std::nullopt;
    QSqlQuery q(connection.db());
    q.prepare(QStringLiteral(
        "SELECT checked_at, error_code, request_id, last_success FROM outcomes WHERE scope = ? AND model = ?"));
    q.addBindValue(scope);
    q.addBindValue(model);
    if (!q.exec() || !q.next())
        return std::nullopt;
    Json out = Json::object();
    const char* names[] = {"checked_at", "error_code", "request_id", "last_success"};
    for (int i = 0; i < 4; ++i) {
        const QVariant v = q.value(i);
        out[names[i]] = v.isNull() ? Json(nullptr) : Json(v.toString().toStdString());
    }
    return out;
}

} // namespace qo::relay
