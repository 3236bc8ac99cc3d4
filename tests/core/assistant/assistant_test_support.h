#pragma once
// Reading the prompt assistant's run traces back in tests.

#include "json_testing.h"
#include "utils/json.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

namespace qo::test {

// Run folders directly under the trace root, sorted by name.
inline QStringList runFolders(const QString& root)
{
    return QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// The records of one run's trace.jsonl, in file order.
inline QList<Json> traceRecords(const QString& runFolder)
{
    QList<Json> records;
    QFile file(QDir(runFolder).filePath(QStringLiteral("trace.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            records << json::parse(line);
    return records;
}

inline QStringList kinds(const QList<Json>& records)
{
    QStringList out;
    for (const Json& record : records)
        out << QString::fromStdString(record["kind"].get<std::string>());
    return out;
}

inline QList<Json> ofKind(const QList<Json>& records, const char* kind)
{
    QList<Json> out;
    for (const Json& record : records)
        if (record["kind"] == kind)
            out << record;
    return out;
}

} // namespace qo::test
