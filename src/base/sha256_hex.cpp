/*
 * Hashes bytes with Qt's SHA-256; the text overload encodes to UTF-8 and hands over to the byte
 * one.
 */
#include "base/sha256_hex.h"

#include <QCryptographicHash>

namespace qo {

QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString sha256_hex(const QString& text) { return sha256_hex(text.toUtf8()); }

} // namespace qo
