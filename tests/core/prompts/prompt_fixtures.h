#pragma once
// Shared helpers of the prompt-library tests: the small module source in
// fixtures/ and a few builders.

#include "utils/json.h"
#include "utils/yaml.h"

#include <QFile>
#include <QString>
#include <QtTest>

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

} // namespace qo::test

Q_DECLARE_METATYPE(qo::Json)
