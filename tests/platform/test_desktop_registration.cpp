// The Linux registration: the desktop entry and the scheme's default handler.
#include "platform/linux/xdg_desktop_integration.h"
#include "temp_home.h"
#include "base/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

using namespace qo;
using namespace qo::platform::linux_backend;

// Checks how the program registers itself on a Linux desktop, from single strings up to files on
// disk. Two table-driven tests feed quoteExecArgument and withDefaultHandler plain text and
// compare the exact result; Qt Test runs each of them once per row of the matching _data slot. The
// other tests run registerApplication under a TempHome and look at the desktop entry and
// mimeapps.list it leaves there, or at the exception it throws. Each of those creates its own home
// and prepares mimeapps.list before registering.
class TestDesktopRegistration : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void quotesTheExecutable_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        // Bare when nothing needs quoting: xdg-open's fallback does not unquote.
        QTest::newRow("plain") << "/opt/quillorbit/bin/quillorbit" << "/opt/quillorbit/bin/quillorbit";
        QTest::newRow("spaces") << "/home/a b/quillorbit" << "\"/home/a b/quillorbit\"";
        // Each reserved character is escaped inside the quotes, and the
        // backslash once more for the string value.
        QTest::newRow("reserved") << "/x/$HOME`id`\"q\"\\z%u" << "\"/x/\\\\$HOME\\\\`id\\\\`\\\\\"q\\\\\"\\\\\\\\z%%u\"";
    }
    void quotesTheExecutable()
    {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        // In the reserved row $ gains two backslashes, the single backslash becomes four, and % is
        // doubled because a lone %u in an Exec line is a field code.
        QCOMPARE(quoteExecArgument(path), exec);
    }

    void defaultHandler_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        const QString entry = QStringLiteral("x-scheme-handler/quillorbit=quillorbit.desktop");
        QTest::newRow("empty") << "" << "[Default Applications]\n" + entry + "\n";
        // With no [Default Applications] section present, one is appended after a blank line and
        // the earlier text stays as it was.
        QTest::newRow("other sections kept")
            << "[Added Associations]\ntext/plain=gedit.desktop\n"
            << "[Added Associations]\ntext/plain=gedit.desktop\n\n[Default Applications]\n" + entry + "\n";
        // The new line goes directly under the section header, ahead of the keys already there.
        QTest::newRow("existing section")
            << "[Default Applications]\ntext/html=firefox.desktop\n"
            << "[Default Applications]\n" + entry + "\ntext/html=firefox.desktop\n";
        // The old line for the same scheme is dropped, so the key does not appear twice; text/html
        // is kept.
        QTest::newRow("replaces another handler")
            << "[Default Applications]\nx-scheme-handler/quillorbit=old.desktop\ntext/html=firefox.desktop\n"
            << "[Default Applications]\n" + entry + "\ntext/html=firefox.desktop\n";
    }
    void defaultHandler()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QCOMPARE(withDefaultHandler(before, QStringLiteral("x-scheme-handler/quillorbit"),
                                    QStringLiteral("quillorbit.desktop")),
                 after);
    }

    void writesTheEntry()
    {
        test::TempHome home;
        platform::AppRegistration r;
        r.appId = QStringLiteral("Quillorbit.ScreenCapture");
        r.displayName = QStringLiteral("Quillorbit");
        r.executable = QStringLiteral("/opt/q/quillorbit");
        r.iconPath = QStringLiteral("/data/assets/icon.png");
        r.urlScheme = QStringLiteral("quillorbit");
        // An unrelated handler is there beforehand, so the check on this file also shows that
        // registering keeps it.
        test::writeFile(home.home() + QStringLiteral("/.config/mimeapps.list"), "[Default Applications]\ntext/html=firefox.desktop\n");
        XdgDesktopIntegration().registerApplication(r);
        const QByteArray entry = test::readFile(home.home() + QStringLiteral("/.local/share/applications/quillorbit.desktop"));
        // The comparison is byte for byte, so key order and the final newline count. The %u after
        // the path stays single: it is the field code the launcher replaces with the URL, unlike a
        // % inside the path.
        QCOMPARE(entry, QByteArray("[Desktop Entry]\n"
                                   "Type=Application\n"
                                   "Version=1.0\n"
                                   "Name=Quillorbit\n"
                                   "Exec=/opt/q/quillorbit %u\n"
                                   "Icon=/data/assets/icon.png\n"
                                   "Terminal=false\n"
                                   "NoDisplay=true\n"
                                   "MimeType=x-scheme-handler/quillorbit;\n"
                                   "X-Quillorbit-AppId=Quillorbit.ScreenCapture\n"));
        QCOMPARE(test::readFile(home.home() + QStringLiteral("/.config/mimeapps.list")),
                 QByteArray("[Default Applications]\nx-scheme-handler/quillorbit=quillorbit.desktop\n"
                            "text/html=firefox.desktop\n"));

        // A line break in a path would end the entry's line early: refused.
        r.executable = QStringLiteral("/opt/q\nExec=evil");
        // The other fields still hold the values that registered successfully above, so the
        // executable alone causes the refusal.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, XdgDesktopIntegration().registerApplication(r));
    }

    // A mimeapps.list that is a FIFO or a link to /dev/zero is refused at
    // once, left as it is, and not read without end.
    void hostileMimeappsIsRefused_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("fifo") << true;
        QTest::newRow("link to /dev/zero") << false;
    }
    void hostileMimeappsIsRefused()
    {
        QFETCH(bool, fifo);
        test::TempHome home;
        // Neither mkfifo nor QFile::link creates parent directories.
        QVERIFY(QDir().mkpath(home.home() + QStringLiteral("/.config")));
        const QString list = home.home() + QStringLiteral("/.config/mimeapps.list");
        // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the
        // test; /dev/zero opens at once but never reaches an end of file.
        if (fifo)
            QCOMPARE(::mkfifo(QFile::encodeName(list).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), list));
        platform::AppRegistration r;
        r.appId = QStringLiteral("Quillorbit.ScreenCapture");
        r.displayName = QStringLiteral("Quillorbit");
        r.executable = QStringLiteral("/opt/q/quillorbit");
        r.urlScheme = QStringLiteral("quillorbit");
        QVERIFY_THROWS_EXCEPTION(OsError, XdgDesktopIntegration().registerApplication(r));
        // isSymLink looks at the path itself, not its target: in the link row it shows that no
        // regular file was put in the link's place.
        QCOMPARE(QFileInfo(list).isSymLink(), !fifo);
    }
};

// Runs on a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestDesktopRegistration)
#include "test_desktop_registration.moc"
