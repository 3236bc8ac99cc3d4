#pragma once
// Points HOME, the XDG folders (XDG_RUNTIME_DIR too), APPDATA, LOCALAPPDATA and the base directory
// into one temporary folder for the lifetime of the object, so that nothing a
// test runs writes outside it. Child processes started afterwards inherit it.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

namespace qo::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString root() const { return m_dir.path(); }
    QString home() const;        // HOME
    QString baseDir() const;     // QUILLORBIT_BASE_DIR
    QString userDataDir() const; // APPDATA/Quillorbit
    QString path(const QString& relative) const;

private:
    QTemporaryDir m_dir;
    QMap<QByteArray, QByteArray> m_saved;
    QMap<QByteArray, bool> m_wasSet;
};

// The built quillorbit executable.
QString quillorbitExe();

// Writes bytes to a file, creating parent folders; fails the test on error.
void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

} // namespace qo::test
