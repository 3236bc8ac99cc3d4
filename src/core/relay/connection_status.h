#pragma once
// The connection outcome store: per account scope and model, when the last
// real AI generation was tried, how it ended and when it last succeeded, so
// that the administrator connection card can show it without a test request.
// connection_status.sqlite3 in the user data directory; any process may
// record, SQLite's file lock serialises writers, readers never write.

#include "utils/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

namespace qo::relay {

inline constexpr char CONNECTION_STATUS_FILENAME[] = "connection_status.sqlite3";

// connection_status.sqlite3 in the user data directory.
QString status_path();

// The account scope: SHA-256 (64 lowercase hex) of the JSON array of the
// base URL and the values of the Authorization and X-Quillorbit-Device-ID
// headers (empty when missing). A different token or device gives another
// scope; the token itself is never stored.
QString scope_id(const QString& endpoint, const QList<QPair<QByteArray, QByteArray>>& headers);

// The current UTC time as 2026-12-13T15:24:13.123456+00:00.
QString utc_now_iso();

// Records one generation outcome; nothing when the scope is not 64 lowercase
// hex characters or the model is neither a user nor a legacy catalogue id.
// Failures (a locked file for more than 2 s, a broken database) throw
// qo::OsError; the relay client logs them.
void record_result(const QString& scope, const QString& model, const std::optional<QString>& errorCode = {},
                   const std::optional<QString>& requestId = {}, const QString& path = {},
                   const QString& at = {});

// Loads the SQLite driver and starts the SQLite library (on an in-memory
// database: the store itself is neither opened nor created), so that the
// first record_result of this process does not wait for them. Any thread.
void prepare_outcome_store();

// {"checked_at", "error_code", "request_id", "last_success"} of the key, or
// nullopt (invalid key, no file, no row, any database failure).
std::optional<Json> read_result(const QString& scope, const QString& model, const QString& path = {});

} // namespace qo::relay
