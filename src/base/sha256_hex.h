#pragma once
// The SHA-256 digest as 64 lower-case hex digits: content ids, request tags,
// account scopes. Shorter ids take a prefix of it (left(16), left(24)).

#include <QByteArray>
#include <QString>

namespace qo {

QString sha256_hex(const QByteArray& bytes);
// Of the text's UTF-8 bytes.
QString sha256_hex(const QString& text);

} // namespace qo
