// A first capture with nothing but what ships: the program is installed
// into a temporary prefix with its own install rules, a fresh base directory
// gets the shipped data folders (as a fresh checkout's data/ holds them, no
// settings and no prompts of its own), and the running tray under Xvfb is
// driven from the capture hotkey through the real overlay and worker to the
// loopback relay. The relay must receive the shipped default Auto's texts
// and the answer must reach the clipboard.
#include "capture_flow_testing.h"
#include "client_geometry.h"
#include "core/prompts/auto_migration.h"
#include "core/prompts/prompt_pack.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QtTest>

#include <signal.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kAnswer = "PFT (2026-03-02)\nFVC: 3.12 L (88%)";

// Copies a folder tree; false on any failure.
bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = QDir(to).filePath(QDir(from).relativeFilePath(file));
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

QString text(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// The text part of a relay generate request.
QString requestText(const Json& body)
{
    const Json payload = body.is_object() ? body.value("payload", Json()) : Json();
    if (!payload.is_object() || !payload.contains("contents"))
        return {};
    for (const Json& content : payload["contents"])
        for (const Json& part : content.value("parts", Json::array()))
            if (part.is_object() && part.contains("text"))
                return text(part["text"]);
    return {};
}

} // namespace

class TestShippedPromptsE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_share;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop({.relay = false, .notifications = false}));
        const QString prefix = m_home->path(QStringLiteral("prefix"));
        QByteArray output;
        QVERIFY2(test::runTool(QStringLiteral(QO_CMAKE_COMMAND),
                               {"--install", QStringLiteral(QO_BUILD_DIR), "--prefix", prefix}, &output, 120000),
                 output.constData());
        m_share = prefix + QStringLiteral("/share/quillorbit");
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    // The installed data: the shipped folders, the release settings and
    // prompts at the top for a packaged first start, the release's VERSION,
    // nothing a run wrote.
    void installCarriesThePromptContent()
    {
        for (const char* file : {"config.yaml", "prompts.yaml", "_defaults/config.yaml", "_defaults/prompts.yaml",
                                 "prompt_modules/auto/source.yaml", "assets/icon.png"})
            QVERIFY2(QFileInfo(m_share + u'/' + QLatin1String(file)).isFile(), file);
        QCOMPARE(test::readFile(m_share + QStringLiteral("/prompts.yaml")),
                 test::readFile(m_share + QStringLiteral("/_defaults/prompts.yaml")));
        const QStringList top = QDir(m_share).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : top)
            QVERIFY2(QStringList({"_defaults", "assets", "clinical_rules", "prompt_modules", "config.yaml", "prompts.yaml",
                                  "VERSION"})
                         .contains(name),
                     qPrintable(name));
    }

    void firstCaptureAsksTheShippedDefaultAuto()
    {
        const QString base = m_home->baseDir();
        for (const char* folder : {"_defaults", "assets", "prompt_modules"})
            QVERIFY(copyTree(m_share + u'/' + QLatin1String(folder), base + u'/' + QLatin1String(folder)));
        QVERIFY(!QFileInfo::exists(base + QStringLiteral("/config.yaml")));

        // A notification server too, so the tray's notices have somewhere to go.
        QVERIFY(setUpDesktop());
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});
        const QImage screen = test::patternImage(displaySize());
        const QString screenPath = writeScreen(screen);
        QVERIFY(!screenPath.isEmpty());
        const QProcessEnvironment environment = captureEnvironment(screenPath);
        // The first start after installation, as a new user meets it.
        QFile::remove(test::e2e::firstRunMarker());
        QVERIFY(startTray(environment));

        // The start gave the base directory the release settings and prompts.
        QVERIFY(test::spinUntil([&] { return QFileInfo(base + QStringLiteral("/streamdeck_commands")).isDir(); }, kWait));
        QCOMPARE(test::readFile(base + QStringLiteral("/config.yaml")),
                 test::readFile(base + QStringLiteral("/_defaults/config.yaml")));
        QCOMPARE(test::readFile(base + QStringLiteral("/prompts.yaml")),
                 test::readFile(base + QStringLiteral("/_defaults/prompts.yaml")));

        // The first start opens the main window by itself and asks where
        // records are kept; "나중에" (Escape) leaves the shipped settings as
        // they are. Both windows take the focus as they come up, and Escape
        // hides the main window, so the key is pressed only while the dialog
        // holds the focus. With the main window shown first, the overlay
        // opens above it and not under it.
        const auto visibleWindow = [](const QString& title) { return visibleWindows(title).value(0); };
        QString dialog;
        QVERIFY2(test::spinUntil([&] { return !(dialog = visibleWindow(QStringLiteral("^환자 기록 저장 설정$"))).isEmpty(); },
                                 kWait),
                 qPrintable(trayLog().right(3000)));
        QVERIFY2(test::spinUntil([&] { return !visibleWindow(QStringLiteral("^Quillorbit$")).isEmpty(); }, kWait),
                 qPrintable(trayLog().right(3000)));
        QVERIFY(test::spinUntil(
            [&] {
                QByteArray focused;
                test::xdotool({"windowfocus", "--sync", dialog});
                if (test::runTool(QStringLiteral("xdotool"), {"getwindowfocus"}, &focused) &&
                    focused.trimmed() == dialog.toLatin1())
                    test::xdotool({"key", "Escape"});
                // Gone, not only hidden for a moment.
                return test::spinUntil([&] { return test::clientGeometry(dialog).isNull(); }, 2000);
            },
            kWait));
        QCOMPARE(test::readFile(base + QStringLiteral("/config.yaml")),
                 test::readFile(base + QStringLiteral("/_defaults/config.yaml")));
        // (A search while a window is destroyed can come back empty.)
        QVERIFY(test::spinUntil([&] { return !visibleWindow(QStringLiteral("^Quillorbit$")).isEmpty(); }, 60000));

        // The default capture chord; pressed again until the grab is in place.
        QVERIFY2(test::spinUntil(
                     [] {
                         test::xdotool({"key", "ctrl+alt+shift+c"});
                         return test::spinUntil(overlayOpen, 3000);
                     },
                     kWait),
                 tray().readAllStandardError().constData());
        const QRect area(700, 300, 320, 180);
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));

        QVERIFY2(m_server->waitForRequests(1, kWait),
                 qPrintable(trayLog().right(3000) + QStringLiteral("\noverlay open: ") +
                            QString::number(overlayOpen())));
        const auto sent = m_server->requests(true);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().path, QByteArray("/v1/ai/generate"));
        const QList<QImage> images = test::requestImages(sent.first().json());
        QCOMPARE(images.size(), 1);
        QVERIFY(test::samePixels(images.first(), screen.copy(area)));

        // System text first, the default Auto's User text last.
        const Json shipped =
            prompts::compile_default_auto(prompts::read_yaml(base + QStringLiteral("/_defaults/prompts.yaml")).at("default"));
        const QString system = text(shipped.at("system"));
        const QString user = text(shipped.at("user"));
        QVERIFY(system.contains(QStringLiteral("호흡기내과")));
        QVERIFY(user.contains(QStringLiteral("### CASE 9: 미생물 타임라인")));
        const QString sentText = requestText(sent.first().json());
        QVERIFY2(sentText.startsWith(system + QStringLiteral("\n\n")), qPrintable(sentText.left(400)));
        QVERIFY2(sentText.endsWith(user), qPrintable(sentText.right(400)));

        const QString expected = QString::fromUtf8(kAnswer) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));
    }
};

QTEST_MAIN(TestShippedPromptsE2e)
#include "test_shipped_prompts_e2e.moc"
