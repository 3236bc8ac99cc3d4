// The UUID check on its own, so that the AI worker's command-line check does
// not bring the credential store with it.

#include "core/account/update_credentials.h"

namespace qo::account {

std::optional<QString> canonical_uuid(const QString& text)
{
    QString hex = text;
    hex.remove(QStringLiteral("urn:")).remove(QStringLiteral("uuid:"));
    while (hex.startsWith(u'{'))
        hex.remove(0, 1);
    while (hex.endsWith(u'}'))
        hex.chop(1);
    hex.remove(u'-');
    if (hex.size() != 32)
        return std::nullopt;
    for (QChar c : hex)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return std::nullopt;
    hex = hex.toLower();
    return hex.left(8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-' + hex.mid(20);
}

} // namespace qo::account
