/*
 * Redirects the environment variables in kVars to folders under one temporary directory and puts
 * the old values back at the end. The constructor first saves each variable, then creates the
 * folders and sets the new values, so the object has to exist before the code under test reads its
 * paths. The destructor restores the environment first; m_dir, being a member, removes the folder
 * after that. The free functions are file helpers for tests.
 */
#include "temp_home.h"

#include "utils/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace qo::test {

namespace {
const QByteArray kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                            "APPDATA", "LOCALAPPDATA", "QUILLORBIT_BASE_DIR", "XDG_RUNTIME_DIR",
                            "QUILLORBIT_IPC_DIR"};
}

TempHome::TempHome()
{
    if (!m_dir.isValid())
        qFatal("cannot create a temporary folder");
    for (const QByteArray& var : kVars) {
        // Presence is kept beside the value so that the destructor can tell a variable set to an
        // empty string from one that was unset.
        m_wasSet[var] = qEnvironmentVariableIsSet(var.constData());
        m_saved[var] = qgetenv(var.constData());
    }
    const QString r = m_dir.path();
    const QMap<QByteArray, QString> values = {
        {"HOME", r + "/home"},
        {"XDG_DATA_HOME", r + "/home/.local/share"},
        {"XDG_CONFIG_HOME", r + "/home/.config"},
        {"XDG_CACHE_HOME", r + "/home/.cache"},
        {"XDG_STATE_HOME", r + "/home/.local/state"},
        {"APPDATA", r + "/appdata"},
        {"LOCALAPPDATA", r + "/localappdata"},
        {"QUILLORBIT_BASE_DIR", r + "/base"},
        // The tray's hub socket lives here: trays of parallel tests never meet.
        {"XDG_RUNTIME_DIR", r + "/run"},
    };
    for (auto it = values.begin(); it != values.end(); ++it) {
        QDir().mkpath(it.value());
        qputenv(it.key().constData(), QFile::encodeName(it.value()));
    }
    // A folder some tray handed down would join this home to that tray.
    qunsetenv("QUILLORBIT_IPC_DIR");
    // The XDG specification asks for a runtime folder that its owner alone can access, mode 0700.
    QFile::setPermissions(r + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    paths::reset_base_dir_cache();
}

TempHome::~TempHome()
{
    for (const QByteArray& var : kVars) {
        if (m_wasSet.value(var))
            qputenv(var.constData(), m_saved.value(var));
        else
            qunsetenv(var.constData());
    }
    paths::reset_base_dir_cache();
}

QString TempHome::home() const { return m_dir.path() + "/home"; }
QString TempHome::baseDir() const { return m_dir.path() + "/base"; }
QString TempHome::userDataDir() const { return m_dir.path() + "/appdata/Quillorbit"; }
QString TempHome::path(const QString& relative) const { return QDir(m_dir.path()).filePath(relative); }

QString quillorbitExe() { return QStringLiteral(QUILLORBIT_EXE); }

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        QFAIL(qPrintable("cannot write " + path));
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A file that can't be opened reads as empty, the same as a file without content.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace qo::test
