#pragma once
// XML property lists (Info.plist, hdiutil's -plist output) read into the
// JSON tree: dict -> object (keys in order), array -> array, string, data and
// date -> text, integer, real, true/false. Throws InvalidValueError on text
// that is no XML property list.

#include "utils/json.h"

#include <QByteArray>
#include <QString>

namespace qo::applocation {

Json parse_property_list(const QByteArray& xml);
// The property list of a file; nullopt when it cannot be read or parsed.
std::optional<Json> read_property_list(const QString& path);

} // namespace qo::applocation
