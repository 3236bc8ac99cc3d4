/*
 * Turns XML property list text into a JSON tree by recursive descent. parse_property_list steps
 * past the plist root and hands its first child to readValue, which calls itself for the members
 * of a dict or array. Each call must leave the reader on the end element of its own value, since
 * the enclosing loop looks for the next sibling from there. Refusals are thrown, and
 * read_property_list turns them into nullopt.
 */
#include "core/applocation/property_list.h"

#include "base/durable_file.h"
#include "base/errors.h"

#include <QXmlStreamReader>

namespace qo::applocation {

namespace {

constexpr qint64 kMaxPlistBytes = 8 * 1024 * 1024;
constexpr int kMaxDepth = 64;

[[noreturn]] void refuse(const QString& why) { throw InvalidValueError(QStringLiteral("Invalid property list: ") + why); }

// Reads the value whose start element the reader stands on.
Json readValue(QXmlStreamReader& reader, int depth)
{
    // Bounds the recursion, and so the stack, on hostile or broken input. The top value has depth
    // 0, so 65 nested levels pass and the 66th is refused.
    if (depth > kMaxDepth)
        refuse(QStringLiteral("nested too deep"));
    const QStringView name = reader.name();
    if (name == u"dict") {
        Json object = Json::object();
        while (reader.readNextStartElement()) {
            if (reader.name() != u"key")
                refuse(QStringLiteral("dict entry without key"));
            const std::string key = reader.readElementText().toStdString();
            if (!reader.readNextStartElement())
                refuse(QStringLiteral("key without value"));
            // A repeated key keeps its last value.
            object[key] = readValue(reader, depth + 1);
        }
        return object;
    }
    if (name == u"array") {
        Json array = Json::array();
        while (reader.readNextStartElement())
            array.push_back(readValue(reader, depth + 1));
        return array;
    }
    if (name == u"true" || name == u"false") {
        const bool value = name == u"true";
        reader.skipCurrentElement();
        return value;
    }
    if (name == u"integer") {
        bool ok = false;
        const qint64 value = reader.readElementText().trimmed().toLongLong(&ok);
        if (!ok)
            refuse(QStringLiteral("bad integer"));
        return value;
    }
    if (name == u"real") {
        bool ok = false;
        const double value = reader.readElementText().trimmed().toDouble(&ok);
        if (!ok)
            refuse(QStringLiteral("bad real"));
        return value;
    }
    if (name == u"string" || name == u"data" || name == u"date")
        return reader.readElementText().toStdString();
    refuse(QStringLiteral("unknown element ") + name.toString());
}

} // namespace

Json parse_property_list(const QByteArray& xml)
{
    QXmlStreamReader reader(xml);
    if (!reader.readNextStartElement() || reader.name() != u"plist")
        refuse(QStringLiteral("no plist element"));
    if (!reader.readNextStartElement())
        refuse(QStringLiteral("empty plist"));
    Json value = readValue(reader, 0);
    // readNextStartElement() returns false both at an end element and on a parse error, so text
    // cut off inside a dict merely ends the loop above. Only this check tells a complete tree from
    // a partial one.
    if (reader.hasError())
        refuse(reader.errorString());
    return value;
}

std::optional<Json> read_property_list(const QString& path)
{
    try {
        return parse_property_list(durable::read_regular_file(path, kMaxPlistBytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace qo::applocation
