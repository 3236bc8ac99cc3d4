/*
 * Builds the text of a desktop entry and of an updated mimeapps.list, and writes them below the
 * user's data and config directories. registerApplication drives it: the entry is composed and
 * written first, then the current list is read, edited in memory by withDefaultHandler and written
 * back only if it changed. The text builders touch no files, so their results depend on their
 * arguments alone.
 */
#include "platform/linux/xdg_desktop_integration.h"

#include "platform/linux/xdg_base_dir.h"
#include "platform/platform.h"
#include "base/durable_file.h"
#include "base/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <unistd.h>

namespace qo::platform::linux_backend {

namespace {

// mimeapps.list is a few kilobytes; far more is not a list we should rewrite.
constexpr qint64 kMaxMimeappsBytes = 1024 * 1024;

// A line break or control character would end the entry's line early.
void refuseControlCharacters(const QString& value, const char* what)
{
    for (QChar ch : value)
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
            throw InvalidValueError(QStringLiteral("Control character in the desktop entry's ") + QLatin1String(what));
}

// Backslashes of a desktop entry string value.
QString escapeString(const QString& value)
{
    QString out = value;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    return out;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // The target directory may not exist yet on a new account, and the write needs its parent in
    // place.
    QDir().mkpath(QFileInfo(path).path());
    durable::write_file(path, bytes);
}

} // namespace

QString quoteExecArgument(const QString& argument)
{
    // A path without reserved characters stays bare: xdg-open outside a full
    // desktop takes the Exec line's first word as it stands, quotes included.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`%=");
    // An empty argument counts as not plain: it has to come out as a quoted empty string, or it
    // would vanish from the line.
    bool plain = !argument.isEmpty();
    for (QChar ch : argument)
        plain = plain && !reserved.contains(ch);
    if (plain)
        return escapeString(argument);
    QString quoted;
    // Two layers of escaping: for /opt/a $b this loop gives /opt/a \$b, and the string escaping at
    // the end doubles the backslash, so the entry holds "/opt/a \\$b". A literal backslash ends up
    // as four.
    for (QChar ch : argument) {
        if (ch == QLatin1Char('"') || ch == QLatin1Char('`') || ch == QLatin1Char('$') || ch == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        // A single percent sign would start a field code such as %u; doubled, it stands for
        // itself.
        if (ch == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += ch;
    }
    // The Exec value is itself a string value, whose backslashes are escaped again.
    return escapeString(QLatin1Char('"') + quoted + QLatin1Char('"'));
}

QString desktopEntryText(const AppRegistration& r)
{
    // Checked before any text is built, and registerApplication calls this before its first write,
    // so a refused value leaves both files as they were.
    refuseControlCharacters(r.displayName, "name");
    refuseControlCharacters(r.executable, "executable");
    refuseControlCharacters(r.iconPath, "icon");
    refuseControlCharacters(r.urlScheme, "scheme");
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Version=1.0\n");
    text += QStringLiteral("Name=") + escapeString(r.displayName) + QLatin1Char('\n');
    // The %u is added outside the quoting, which would double its percent sign and stop the
    // launcher from putting the URL there.
    text += QStringLiteral("Exec=") + quoteExecArgument(r.executable) + QStringLiteral(" %u\n");
    if (!r.iconPath.isEmpty())
        text += QStringLiteral("Icon=") + escapeString(r.iconPath) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n"
                           "NoDisplay=true\n");
    text += QStringLiteral("MimeType=x-scheme-handler/") + r.urlScheme + QStringLiteral(";\n");
    if (!r.appId.isEmpty())
        text += QStringLiteral("X-Quillorbit-AppId=") + escapeString(r.appId) + QLatin1Char('\n');
    return text;
}

QString withDefaultHandler(const QString& mimeapps, const QString& mimeType, const QString& desktopFile)
{
    const QString section = QStringLiteral("[Default Applications]");
    const QString entry = mimeType + QLatin1Char('=') + desktopFile;
    QStringList lines = mimeapps.split(QLatin1Char('\n'));
    // Text ending in a line break splits into one empty last item; dropping it keeps the joins
    // below from adding a blank line on each run. Empty input becomes an empty list.
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    int sectionAt = -1;
    QString current;
    for (int i = 0; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        if (trimmed.startsWith(QLatin1Char('['))) {
            current = trimmed;
            if (current == section && sectionAt < 0)
                sectionAt = i;
            continue;
        }
        // The key is compared without surrounding spaces, and only inside this section: the same
        // type under another heading is a different setting and must stay.
        if (current == section && trimmed.section(QLatin1Char('='), 0, 0).trimmed() == mimeType) {
            lines[i] = entry;
            return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
        }
    }
    if (sectionAt < 0) {
        if (!lines.isEmpty() && !lines.constLast().trimmed().isEmpty())
            lines << QString();
        lines << section << entry;
    } else {
        // Directly below the heading, since the end of the section would first have to be searched
        // for.
        lines.insert(sectionAt + 1, entry);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void XdgDesktopIntegration::registerApplication(const AppRegistration& r)
{
    const QString entry = desktopEntryText(r);
    const QString home = current().homeDir();
    const QString appsDir
        = QDir(xdg_base_dir("XDG_DATA_HOME", ".local/share", home)).filePath(QStringLiteral("applications"));
    writeFile(QDir(appsDir).filePath(QString::fromLatin1(kDesktopFileName)), entry.toUtf8());

    const QString mimeapps
        = QDir(xdg_base_dir("XDG_CONFIG_HOME", ".config", home)).filePath(QStringLiteral("mimeapps.list"));
    QString existing;
    try {
        // A regular file of a list's size: a FIFO or a link to a device there must not hold the tray's start.
        existing = QString::fromUtf8(durable::read_regular_file(mimeapps, kMaxMimeappsBytes));
    } catch (const durable::ReadError& e) {
        // No list yet is the normal first run and counts as empty text. Any other failure must
        // stop here: going on with empty text would replace the user's existing associations with
        // this single entry.
        if (e.errnoValue() != ENOENT)
            throw;
    }
    const QString updated = withDefaultHandler(existing, QStringLiteral("x-scheme-handler/") + r.urlScheme,
                                               QString::fromLatin1(kDesktopFileName));
    if (updated != existing)
        writeFile(mimeapps, updated.toUtf8());
}

std::optional<bool> XdgDesktopIntegration::isUserAdmin()
{
    // The effective user decides, so a process started through sudo counts as admin.
    return ::geteuid() == 0;
}

} // namespace qo::platform::linux_backend
