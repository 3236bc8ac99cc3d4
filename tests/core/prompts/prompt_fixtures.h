#pragma once
// Shared helpers of the prompt-library tests: the small module source in
// fixtures/ and a few builders and readers.

#include "base/errors.h"
#include "utils/json.h"
#include "utils/yaml.h"

#include <QFile>
#include <QString>
#include <QtTest>
#include <functional>

namespace qo::test {

inline QString promptFixture(const QString& name) { return QStringLiteral(QO_PROMPT_FIXTURES "/") + name; }

inline QByteArray readPromptFixture(const QString& name)
{
    QFile f(promptFixture(name));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return f.readAll();
}

// The fixture module source as parsed (not yet validated).
inline Json fixtureSource() { return yaml::load(readPromptFixture(QStringLiteral("source.yaml"))); }

inline Json js(const char* jsonText) { return json::parse(std::string(jsonText)); }

inline QString str(const Json& v) { return QString::fromStdString(v.get<std::string>()); }

// The items of a list of strings (throws on any other item).
inline QStringList strList(const Json& v)
{
    QStringList out;
    for (const Json& item : v)
        out << str(item);
    return out;
}

// The Korean message of the qo::Error the call throws; empty when it throws none.
inline QString errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const Error& e) {
        return e.message();
    }
    return {};
}

} // namespace qo::test

Q_DECLARE_METATYPE(qo::Json)
