#pragma once
// The two halves of one HTTP exchange as the test server sees them.

#include "utils/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>

namespace qo::testserver {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;
    QByteArray target; // as sent: path plus query
    QByteArray path;   // percent-decoding is left to the routes
    QByteArray query;  // without '?'
    HeaderList headers;
    QByteArray body;

    // First header of that name (case-insensitive); empty when missing.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // Value of one query item (percent-decoded); empty when missing.
    QByteArray queryItem(const QByteArray& name) const;
    // The token of an "Authorization: Bearer <token>" header, else empty.
    QByteArray bearer() const;
};

// One prepared answer, possibly misbehaving on purpose.
struct HttpAnswer {
    int status = 200;
    HeaderList headers;
    QByteArray body;

    qint64 announcedLength = -1; // Content-Length to announce instead of the real one
    bool chunked = false;
    int delayMs = 0;             // before anything is sent
    int afterHeadersDelayMs = 0; // between the header block and the body
    int midBodyDelayMs = 0;      // after the first half of the body
    // "" (answer normally), "before_response", "reset", "after_headers", "mid_body".
    QByteArray drop;
    bool hasRaw = false;         // send `raw` verbatim instead of a response, then close
    QByteArray raw;

    static HttpAnswer json(int status, const Json& value);
};

} // namespace qo::testserver
