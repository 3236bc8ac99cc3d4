#pragma once
// The transport diagnostic: a strictly whitelisted record of how one relay
// call went (statuses, timings, failure categories, identifiers), free of
// patient content and credentials. It is logged as one line even while
// content logging is off, and turned into Korean lines for the work-history
// detail pane.

#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::relay {

// One failure in the chain of a transport failure: the outermost first, then
// what it wraps.
struct FailureItem {
    QString type; // a failure type label (failure_type_labels()); others become "Exception"
    std::optional<int> errnoValue;
    std::optional<int> winerror;
    std::optional<int> verifyCode; // TLS certificate verification result
};

// A failure of the HTTP layer: no connection, name resolution, TLS, proxy,
// reset, a time-out, a broken body, or a reply that is not JSON.
struct TransportFailure {
    QList<FailureItem> chain;
    bool timeout = false;         // a connect or read time-out
    bool connectionLost = false;  // the connection could not be made or was lost
    bool requestSent = false;     // it failed after the whole request had been written
    // It failed before any of the request left for the relay (no connection,
    // no tunnel, the proxy's own refusal, a request that could not be
    // written): the relay cannot have acted on it.
    bool notSent = false;
};

// The failure type labels a diagnostic may carry (28).
const QStringList& failure_type_labels();

// The twelve failure categories and the label the detail pane shows.
const QList<QPair<QString, QString>>& failure_categories();

// {"category": ..., "exception_chain": [...]} of a transport failure: the
// chain is cut to 12 items; the category is the first rule that matches any
// item (certificate, DNS, proxy, reset, refused, aborted, connect time-out,
// read time-out, other time-out, TLS, connection, else "transport").
Json exception_detail(const TransportFailure& failure);

// The whitelisted copy of a diagnostic; a value that is not a mapping gives
// an empty mapping. `nested`: an attempt inside connection_attempts.
Json safe_diagnostic(const Json& value, bool nested = false);

// Whitelists and logs "Relay diagnostic: <json>" at ERROR when it has an
// error_code, else at INFO.
void log_diagnostic(const Json& diagnostic);

// The text the logger prints for a diagnostic: "Relay diagnostic: " and the
// JSON of its whitelisted form (", " and ": " separators, ASCII escapes).
QString diagnostic_message(const Json& diagnostic);

// Installs safe_diagnostic into the logger, so that a diagnostic reaches the
// files only in its whitelisted form. Idempotent; the relay client calls it.
void install_log_sanitizer();

// The Korean lines of the work-history detail pane.
QStringList diagnostic_lines(const Json& diagnostic);

} // namespace qo::relay
