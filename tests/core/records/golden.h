#pragma once
// Compares a JSON tree or a text with a checked-in golden file. Set
// QO_GOLDEN_OUT to a folder to have the actual output written there for review.

#include "core/records/specimen_models.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QtTest>

namespace qo::test {

inline QByteArray goldenBytes(const QString& name)
{
    QFile f(QStringLiteral(QO_GOLDEN_DIR) + QLatin1Char('/') + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

inline bool matchesGolden(const QString& name, const QByteArray& actualWithoutNewline)
{
    const QByteArray actual = actualWithoutNewline + '\n';
    const QByteArray outDir = qgetenv("QO_GOLDEN_OUT");
    if (!outDir.isEmpty()) {
        QDir().mkpath(QString::fromLocal8Bit(outDir));
        QFile out(QString::fromLocal8Bit(outDir) + QLatin1Char('/') + name);
        if (out.open(QIODevice::WriteOnly))
            out.write(actual);
    }
    return goldenBytes(name) == actual;
}

inline bool matchesGolden(const QString& name, const qo::Json& value)
{
    return matchesGolden(name, qo::records::dumps_record(value));
}

} // namespace qo::test
