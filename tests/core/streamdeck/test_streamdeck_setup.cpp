// --internal-streamdeck-setup run as the setup program runs it: fixture
// Stream Deck profiles under APPDATA, a stand-in Stream Deck application
// under ProgramFiles and stand-in msiexec.exe / taskkill.exe on PATH that
// record their arguments. Checks the written manifests against golden files,
// the result line, the tools' exact arguments, and that every failure leaves
// the profile byte for byte as it was.

#include "core/streamdeck/streamdeck_setup.h"
#include "platform/fake/fake_command_runner.h"
#include "temp_home.h"
#include "utils/json.h"
#include "wait_deadline.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

namespace {

using qo::Json;

// The profile folder name. Without its .sdProfile ending it is also the start of the backup
// folder's name, so a change here has to be repeated in the backup check of the install test.
const char* const kProfileName = "4C3E6A3B-0D8E-4A67-9E1A-5F0C2B7D9A10.sdProfile";
// Page ids are written in lower case here and in the profile manifest, while the folders on disk
// carry the same ids in upper case; Fixture::page() does the conversion.
const char* const kFirstPage = "5d0a1e22-aaaa-4b1f-8d6e-0f3c5b7e9a01";
const char* const kSecondPage = "8e2b3f44-bbbb-4c2a-9e7f-1a4d6c8f0b02";

// Builds one key entry as it stands in a page manifest. With a null image the state gets no
// "Image" member at all, rather than an empty one.
Json action(const char* uuid, const char* actionId, const char* image = nullptr)
{
    Json a = Json::object();
    a["ActionID"] = actionId;
    a["LinkedTitle"] = true;
    a["Name"] = "Keep";
    a["Settings"] = Json::object();
    a["State"] = 0;
    Json state = Json::object();
    if (image)
        state["Image"] = image;
    state["Title"] = "";
    a["States"] = Json::array({state});
    a["UUID"] = uuid;
    return a;
}

// Wraps a map from key position ("column,row") to action into a page with one Keypad controller.
// An action sits one level down, under Controllers[0].Actions.
Json pageManifest(const Json& actions)
{
    Json controller = Json::object();
    controller["Actions"] = actions;
    controller["Type"] = "Keypad";
    Json page = Json::object();
    page["Controllers"] = Json::array({controller});
    page["Icon"] = "";
    page["Name"] = "";
    return page;
}

void writeJson(const QString& path, const Json& value, bool bom = false)
{
    // Both the fixture manifests and the text edits made in the tests depend on this output: the
    // tests search the raw bytes for action and image names and replace them there.
    QByteArray bytes = qo::json::dumpsBytes(value, qo::json::compact(false));
    // The mark goes in front of finished JSON, so a reader that hands the raw bytes straight to a
    // JSON parser meets three bytes that are not JSON.
    if (bom)
        bytes.prepend("\xEF\xBB\xBF");
    qo::test::writeFile(path, bytes);
}

// Every file under the folder with its bytes (relative paths).
QMap<QString, QByteArray> tree(const QString& root)
{
    QMap<QString, QByteArray> files;
    // Linked folders are not entered, since the iterator is not told to follow them, and a FIFO is
    // not listed without QDir::System, so the snapshot cannot block on reading one. Empty folders
    // leave no trace in the map either.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), qo::test::readFile(path));
    }
    return files;
}

// QO_STREAMDECK_GOLDEN comes from the build as a string literal, which QStringLiteral needs.
QString golden(const QString& name) { return QDir(QStringLiteral(QO_STREAMDECK_GOLDEN)).filePath(name); }

// What one run of the executable left behind. The defaults mean failure: exitCode stays -1 when
// the process did not finish, which matches neither 0 nor 1, and result stays null when stdout is
// not JSON.
struct Run {
    int exitCode = -1;
    QByteArray out;
    Json result;
};

class Fixture {
public:
    explicit Fixture(bool withApplication = true)
    {
        m_tools = m_home.path("tools");
        m_toolLog = m_home.path("tools.log");
        writeTool(QDir(m_tools).filePath("msiexec.exe"), "exit \"${STANDIN_MSI_EXIT:-0}\"\n");
        writeTool(QDir(m_tools).filePath("taskkill.exe"), "exit 128\n");
        if (withApplication)
            writeTool(app(), "exit 0\n");
        assets = m_home.path("assets");
        // Each image holds "PNG " and its own name, so a copy can be traced to its source: "PNG
        // paste.png" found in a page folder proves which asset went there.
        for (const char* name : {"single-capture.png", "multi-capture.png", "document-capture.png", "paste.png",
                                 "extraction-history.png"})
            qo::test::writeFile(QDir(assets).filePath(name), QByteArray("PNG ") + name);
        backups = m_home.path("backups");
        // The out folder is not made here. One test relies on that to put a plain file in its
        // place.
        resultFile = m_home.path("out/result.json");
    }

    QString profileRoot() const { return m_home.path("AppData/Roaming/Elgato/StreamDeck/ProfilesV3"); }
    QString profile() const { return QDir(profileRoot()).filePath(kProfileName); }
    // The folder of a page. The upper case matters on a case-sensitive file system: "5d0a..." in
    // the manifest is the folder "5D0A..." on disk.
    QString page(const char* id) const
    {
        return QDir(profile()).filePath(QStringLiteral("Profiles/") + QString::fromLatin1(id).toUpper());
    }
    QString app() const { return m_home.path("ProgramFiles/Elgato/StreamDeck/StreamDeck.exe"); }
    QString appData() const { return m_home.path("AppData/Roaming"); }

    // Two pages: the first leads on with a next-page key at 2,1, the second
    // has a way back and keys of its own whose ids are kept.
    void writeTwoPageProfile(bool bom = false)
    {
        Json manifest = Json::object();
        manifest["Device"] = {{"Model", "20GAI9901"}, {"UUID", "@(1)[4057/99/CL1]"}};
        manifest["Name"] = "Default Profile";
        // The order of the inner "Pages" array is the order of the pages on the device; the
        // install changes it so that the second page comes first.
        manifest["Pages"] = {{"Current", kFirstPage}, {"Pages", Json::array({kFirstPage, kSecondPage})}};
        manifest["Version"] = "2.0";
        writeJson(QDir(profile()).filePath("manifest.json"), manifest, bom);

        Json first = Json::object();
        first["0,0"] = action("com.elgato.streamdeck.system.website", "a0000000-0000-4000-8000-000000000000");
        first["2,1"] = action("com.elgato.streamdeck.page.next", "a2100000-0000-4000-8000-000000000000",
                              "Images/next.png");
        writeJson(QDir(page(kFirstPage)).filePath("manifest.json"), pageManifest(first));
        qo::test::writeFile(QDir(page(kFirstPage)).filePath("Images/next.png"), "next image");

        Json second = Json::object();
        const char* positions[] = {"0,0", "1,0", "2,0", "1,1"};
        // Gives four keys distinct ids: i = 2 puts b2000000-... at "2,0". The text behind
        // qPrintable lives until the end of the statement, so action() has to take it over within
        // that call.
        for (int i = 0; i < 4; ++i)
            second[positions[i]] = action("com.elgato.streamdeck.system.open",
                                          qPrintable(QStringLiteral("b") + QString::number(i) + "000000-0000-4000-8000-000000000000"));
        // The way back sits at 0,1 with 2,1 empty, as on a Mini.
        second["0,1"] = action("com.elgato.streamdeck.page.previous", "b0100000-0000-4000-8000-000000000000",
                               "Images/previous.png");
        writeJson(QDir(page(kSecondPage)).filePath("manifest.json"), pageManifest(second));
        qo::test::writeFile(QDir(page(kSecondPage)).filePath("Images/previous.png"), "previous image");
    }

    // A fresh profile: one page, no way back.
    void writeFreshProfile()
    {
        // Neither page.next nor page.previous occurs here, and there is no second page, so the
        // setup has no page it could take over.
        Json manifest = Json::object();
        manifest["Name"] = "Default Profile";
        manifest["Pages"] = {{"Current", kFirstPage}, {"Pages", Json::array({kFirstPage})}};
        writeJson(QDir(profile()).filePath("manifest.json"), manifest);
        Json first = Json::object();
        first["0,0"] = action("com.elgato.streamdeck.system.website", "a0000000-0000-4000-8000-000000000000");
        writeJson(QDir(page(kFirstPage)).filePath("manifest.json"), pageManifest(first));
    }

    // Runs the executable in a child process and waits for it. The extra arguments follow the
    // fixed ones, and env is applied last, so a test can override any variable set here.
    Run run(const QStringList& extra = {}, const QMap<QString, QString>& env = {})
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PATH", m_tools + u':' + environment.value("PATH"));
        environment.insert("ProgramFiles", m_home.path("ProgramFiles"));
        environment.insert("APPDATA", appData());
        environment.insert("STANDIN_LOG", m_toolLog);
        for (auto it = env.begin(); it != env.end(); ++it)
            environment.insert(it.key(), it.value());
        process.setProcessEnvironment(environment);
        process.start(qo::test::quillorbitExe(),
                      QStringList{"--internal-streamdeck-setup", "--assets", assets, "--backups", backups, "--result",
                                  resultFile} + extra);
        Run run;
        // This is false after two minutes and also when the program could not be started. Either
        // way the untouched Run is returned, and the caller's exit code check fails instead of the
        // test hanging.
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.exitCode = process.exitCode();
        run.out = process.readAllStandardOutput();
        run.result = qo::json::tryParse(run.out).value_or(Json());
        return run;
    }

    // The recorded tool calls, one "name|arg|arg" line each.
    QStringList toolCalls() const
    {
        // The log ends in a newline, which would otherwise give an empty last entry. When no tool
        // was called, the tests expect an empty list.
        return QString::fromUtf8(qo::test::readFile(m_toolLog)).split(u'\n', Qt::SkipEmptyParts);
    }

    QString assets;
    QString backups;
    QString resultFile;

private:
    void writeTool(const QString& path, const QByteArray& body)
    {
        // The line is logged before the body runs, so a call that exits with an error is recorded
        // too. taskkill.exe with /F /IM StreamDeck.exe /T becomes
        // "taskkill.exe|/F|/IM|StreamDeck.exe|/T". Only the base name is kept, so the application
        // appears as "StreamDeck.exe" without its folder.
        qo::test::writeFile(path, "#!/bin/sh\n{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '|%s' \"$a\"; "
                                  "done; echo; } >> \"$STANDIN_LOG\"\n" +
                                      body);
        // Without the execute permission the script could not be started as a program.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    qo::test::TempHome m_home;
    QString m_tools;
    QString m_toolLog;
};

// stdout is the result line and nothing else, and the --result file holds the same text.
void checkResultLine(const Run& run, const Fixture& fixture)
{
    // One newline, and that at the end, means exactly one line. A failed check returns from this
    // helper only: the test is marked as failed, but the caller goes on with its next statement.
    QVERIFY2(run.out.endsWith('\n') && run.out.count('\n') == 1, run.out.constData());
    // The newline belongs to stdout alone; the result file has to end with the JSON text itself.
    QCOMPARE(qo::test::readFile(fixture.resultFile), run.out.chopped(1));
    QVERIFY(run.result.is_object());
}

// In the form toolCalls() returns: force the end of the process with this image name, together
// with its child processes.
const QString kTaskkill = QStringLiteral("taskkill.exe|/F|/IM|StreamDeck.exe|/T");

} // namespace

// Each test builds its own Fixture, so no profile or log carries over. Most go through
// Fixture::run() and the real executable; msiSuccessCodes calls the setup function inside the test
// process with a fake command runner instead.
class TestStreamDeckSetup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The second page becomes ours and moves to the front, while the former first page follows it.
    // The second run then has to give the same files, so running the setup again neither adds
    // another page nor swaps the two back.
    void installsOurPageFirstAndKeepsItOnRerun()
    {
        Fixture fixture;
        fixture.writeTwoPageProfile(/*bom=*/true);
        const Run first = fixture.run();
        QCOMPARE(first.exitCode, 0);
        checkResultLine(first, fixture);
        QCOMPARE(first.result["ok"], Json(true));
        QCOMPARE(qo::toQ(first.result["profile"]), fixture.profile());
        // The result names the page by the lower-case id from the manifest, not by its upper-case
        // folder.
        QCOMPARE(qo::toQ(first.result["page"]), QString::fromLatin1(kSecondPage));
        QCOMPARE(qo::toQ(first.result["streamdeck"]), fixture.app());
        const QString backup = qo::toQ(first.result["backup"]);
        QVERIFY(QFileInfo(backup).fileName().startsWith("4C3E6A3B-0D8E-4A67-9E1A-5F0C2B7D9A10-before-quillorbit-"));
        QVERIFY(QFileInfo(QDir(backup).filePath("manifest.json")).isFile());
        // The order is part of the check: the application is stopped before the profile is changed
        // and started again afterwards. The start is detached, so its log line may come after the
        // setup has exited, hence the wait.
        QTRY_COMPARE_WITH_TIMEOUT(fixture.toolCalls(), (QStringList{kTaskkill, "StreamDeck.exe"}), qo::test::kWaitDeadlineMs);

        // Used after both runs. The golden files are trimmed because they may end in a newline,
        // while the written manifests must not. The profile manifest covers the page order, the
        // two page manifests the keys and their ids.
        const auto checkGolden = [&] {
            QCOMPARE(qo::test::readFile(QDir(fixture.profile()).filePath("manifest.json")),
                     qo::test::readFile(golden("profile_manifest.json")).trimmed());
            QCOMPARE(qo::test::readFile(QDir(fixture.page(kSecondPage)).filePath("manifest.json")),
                     qo::test::readFile(golden("our_page_manifest.json")).trimmed());
            QCOMPARE(qo::test::readFile(QDir(fixture.page(kFirstPage)).filePath("manifest.json")),
                     qo::test::readFile(golden("former_first_page_manifest.json")).trimmed());
            // Each navigation key took its image along to its new page.
            QCOMPARE(qo::test::readFile(QDir(fixture.page(kSecondPage)).filePath("Images/next.png")), "next image");
            QCOMPARE(qo::test::readFile(QDir(fixture.page(kFirstPage)).filePath("Images/previous.png")),
                     "previous image");
            QCOMPARE(qo::test::readFile(QDir(fixture.page(kSecondPage)).filePath("Images/QO_PASTE.png")),
                     "PNG paste.png");
        };
        checkGolden();
        // A failed QCOMPARE inside the lambda leaves only the lambda, so the test has to stop
        // itself here; a second run on a wrong profile would say nothing.
        if (QTest::currentTestFailed())
            return;

        // Again: the page is found by its image, rewritten in place with the same ids, and stays first.
        const Run second = fixture.run();
        QCOMPARE(second.exitCode, 0);
        checkResultLine(second, fixture);
        QCOMPARE(qo::toQ(second.result["page"]), QString::fromLatin1(kSecondPage).toLower());
        // The rerun makes a backup of its own and must not reuse the first one's folder, which
        // holds the profile from before our page was installed.
        QVERIFY(qo::toQ(second.result["backup"]) != backup);
        checkGolden();
    }

    void failuresLeaveTheProfileAsItWas_data()
    {
        // setup picks the arrangement made in the test, error is the message with placeholders for
        // paths known only once the fixture exists, and calls shows how far the setup got. When
        // calls holds taskkill and then StreamDeck.exe, the failure came after the application was
        // stopped, and it must have been started again.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("calls");
        // The message says that no Stream Deck Mini default page layout that could be preserved
        // was found and that the existing profile was not changed.
        QTest::newRow("fresh profile without a way back")
            << "fresh"
            << "보존 가능한 Stream Deck Mini 기본 페이지 구조를 찾지 못했습니다. 기존 프로필은 변경하지 않았습니다."
            << QStringList{kTaskkill, "StreamDeck.exe"};
        QTest::newRow("missing key image") << "no-paste"
                                           << "Stream Deck icon is missing: <assets>/paste.png"
                                           << QStringList{kTaskkill, "StreamDeck.exe"};
        // The message says that the existing first page has no next-page button.
        QTest::newRow("first page without a next key")
            << "first-without-next" << "기존 첫 페이지에 다음 페이지 버튼이 없습니다."
            << QStringList{kTaskkill, "StreamDeck.exe"};
        QTest::newRow("msi failed") << "msi-failed" << "Stream Deck MSI installation failed with code 97"
                                    << QStringList{"msiexec.exe|/i|<msi>|/passive|/norestart"};
        // The package is looked for before msiexec is called, so no tool runs at all.
        QTest::newRow("msi missing") << "msi-missing" << "Stream Deck MSI is missing: <msi>" << QStringList{};
        QTest::newRow("profile outside the root") << "linked-profile"
                                                  << "Unsafe Stream Deck profile path: <profile>"
                                                  << QStringList{kTaskkill, "StreamDeck.exe"};
        // A copy would wait on the FIFO for ever: refused before the application is stopped.
        QTest::newRow("fifo in the profile") << "fifo"
                                             << "Unsupported file in the Stream Deck profile (not a regular file): <fifo>"
                                             << QStringList{};
        QTest::newRow("page folder outside the profile") << "linked-page" << "Unsafe Stream Deck page path: <page>"
                                                         << QStringList{kTaskkill, "StreamDeck.exe"};
    }

    void failuresLeaveTheProfileAsItWas()
    {
        QFETCH(QString, setup);
        QFETCH(QString, error);
        QFETCH(QStringList, calls);
        Fixture fixture;
        QStringList extra;
        QMap<QString, QString> env;
        // Passed to the setup only in the msi cases, but needed in all of them to fill in the
        // <msi> placeholder.
        const QString msi = fixture.resultFile + ".msi";
        QString treeRoot = fixture.profileRoot();
        if (setup == "fresh") {
            fixture.writeFreshProfile();
        } else {
            fixture.writeTwoPageProfile();
        }
        if (setup == "no-paste")
            QFile::remove(QDir(fixture.assets).filePath("paste.png"));
        // Only the action's type changes: the key stays at 2,1 with its id and image. The setup
        // therefore has to recognise the next key by its UUID and not by its position.
        if (setup == "first-without-next") {
            const QString path = QDir(fixture.page(kFirstPage)).filePath("manifest.json");
            QByteArray bytes = qo::test::readFile(path);
            bytes.replace("com.elgato.streamdeck.page.next", "com.elgato.streamdeck.system.open");
            qo::test::writeFile(path, bytes);
        }
        // Covers both msi cases. The option is given each time, but for "msi-missing" the file is
        // never written.
        if (setup.startsWith("msi")) {
            if (setup == "msi-failed")
                qo::test::writeFile(msi, "package");
            extra << "--install-msi" << msi;
            env.insert("STANDIN_MSI_EXIT", "97");
        }
        QString outside;
        if (setup == "linked-profile") {
            // The profile folder is a link to a folder outside the profile root.
            outside = fixture.profileRoot() + "-elsewhere/" + kProfileName;
            QDir().mkpath(QFileInfo(outside).absolutePath());
            // The folder is moved away first so that its old path is free for the link.
            QVERIFY(QDir().rename(fixture.profile(), outside));
            QVERIFY(QFile::link(outside, fixture.profile()));
            // tree() does not follow links, so a snapshot of the profile root would miss the moved
            // files; it is taken where they really are.
            treeRoot = QFileInfo(outside).absolutePath();
        }
        const QString fifo = QDir(fixture.page(kFirstPage)).filePath("Images/pipe");
        if (setup == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        if (setup == "linked-page") {
            // The page that would become ours is a link to a folder elsewhere.
            outside = fixture.profileRoot() + "-elsewhere/" + QFileInfo(fixture.page(kSecondPage)).fileName();
            QDir().mkpath(QFileInfo(outside).absolutePath());
            QVERIFY(QDir().rename(fixture.page(kSecondPage), outside));
            QVERIFY(QFile::link(outside, fixture.page(kSecondPage)));
            // The parent folder holds both ProfilesV3 and ProfilesV3-elsewhere, so one snapshot
            // covers the profile and the page moved out of it.
            treeRoot = QFileInfo(fixture.profileRoot()).absolutePath(); // both, links not followed
        }
        // Has to come after every change above, or the arrangement itself would count as damage
        // done by the setup.
        const QMap<QString, QByteArray> before = tree(treeRoot);

        const Run run = fixture.run(extra, env);
        QCOMPARE(run.exitCode, 1);
        checkResultLine(run, fixture);
        QCOMPARE(run.result["ok"], Json(false));
        QString expected = error;
        // Puts this fixture's real paths into the expected text, so the error has to name the
        // exact file or folder.
        expected.replace("<assets>", fixture.assets).replace("<msi>", msi).replace("<profile>", fixture.profile());
        expected.replace("<fifo>", fifo).replace("<page>", fixture.page(kSecondPage));
        QCOMPARE(qo::toQ(run.result["error"]), expected);
        QCOMPARE(qo::toQ(run.result["type"]), QStringLiteral("StreamDeckSetupError"));
        QCOMPARE(qo::toQ(run.result["traceback"]), "StreamDeckSetupError: " + expected);
        QStringList expectedCalls = calls;
        expectedCalls.replaceInStrings("<msi>", msi);
        // The application is started detached: its record may come a moment later.
        QTRY_COMPARE_WITH_TIMEOUT(fixture.toolCalls(), expectedCalls, qo::test::kWaitDeadlineMs);
        QCOMPARE(tree(treeRoot), before);
        // The snapshot does not list a link to a folder, so a link replaced by an empty folder
        // would go unnoticed without this check.
        if (setup == "linked-page")
            QVERIFY(QFileInfo(fixture.page(kSecondPage)).isSymLink());
    }

    // A result file that cannot be written is found before anything
    // changes: one answer, the failure, with exit status 1.
    void unwritableResultFileIsOneFailure()
    {
        Fixture fixture;
        fixture.writeTwoPageProfile();
        // A plain file takes the place of the "out" folder, so neither the folder nor result.json
        // inside it can be created.
        qo::test::writeFile(QFileInfo(fixture.resultFile).absolutePath(), "a file where the folder would be");
        const QMap<QString, QByteArray> before = tree(fixture.profileRoot());
        const Run run = fixture.run();
        QCOMPARE(run.exitCode, 1);
        // checkResultLine is no use here, because it compares stdout with a result file that
        // cannot exist.
        QVERIFY2(run.out.endsWith('\n') && run.out.count('\n') == 1, run.out.constData());
        QCOMPARE(run.result["ok"], Json(false));
        // Only the start is compared, which leaves room for a reason after the path.
        QVERIFY2(qo::toQ(run.result["error"]).startsWith("Could not write the Stream Deck result file: " + fixture.resultFile),
                 run.out.constData());
        QCOMPARE(qo::toQ(run.result["type"]), QStringLiteral("StreamDeckSetupError"));
        QCOMPARE(fixture.toolCalls(), QStringList{});
        QCOMPARE(tree(fixture.profileRoot()), before);
    }

    // Windows installer codes do not fit a Linux exit status: the runner stands in.
    void msiSuccessCodes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("status");
        // A Linux exit status keeps only the low eight bits, so 3010 from a script would arrive as
        // 194. 3010 and 1641 are installer successes that involve a restart and must let the setup
        // go on; 1603 must stop it.
        QTest::newRow("restart required") << 3010 << 0;
        QTest::newRow("restart started") << 1641 << 0;
        QTest::newRow("fatal error") << 1603 << 1;
    }
    void msiSuccessCodes()
    {
        QFETCH(int, code);
        QFETCH(int, status);
        Fixture fixture;
        fixture.writeTwoPageProfile();
        const QString msi = fixture.resultFile + ".msi";
        qo::test::writeFile(msi, "package");
        auto runner = std::make_unique<qo::platform::fake::FakeCommandRunner>();
        qo::platform::CommandResult exited;
        exited.started = true;
        exited.exitCode = code;
        runner->setResult("msiexec.exe", exited);
        // The runner is handed over in the next line, so this plain pointer is the way to reach
        // its records later. It may be used only while the fake is installed.
        auto* calls = runner.get();
        auto old = qo::platform::installCommandRunner(std::move(runner));
        // The setup reads the variable from this process, not from a child. The application's
        // folder ends in "/Elgato/StreamDeck"; cutting those 18 characters leaves the ProgramFiles
        // folder.
        qputenv("ProgramFiles", QFileInfo(fixture.app()).absolutePath().chopped(int(strlen("/Elgato/StreamDeck"))).toUtf8());
        qputenv("APPDATA", fixture.appData().toUtf8());
        const int result = qo::streamdeck::run_streamdeck_setup({fixture.assets, fixture.backups, fixture.resultFile, msi});
        // Copied before the earlier runner is put back, since the fake may not outlive that.
        const QList<qo::platform::fake::RecordedCommand> recorded = calls->calls();
        // Put back before the first comparison: a failing QCOMPARE returns from the test at once
        // and would otherwise leave the fake in place for the tests that follow.
        qo::platform::installCommandRunner(std::move(old));
        qunsetenv("ProgramFiles");
        QCOMPARE(result, status);
        QCOMPARE(recorded.first(),
                 (qo::platform::fake::RecordedCommand{"msiexec.exe", {"/i", msi, "/passive", "/norestart"}, false}));
        // After a success the calls are msiexec, taskkill and the application; after 1603 there is
        // msiexec alone.
        QCOMPARE(recorded.size(), status == 0 ? 3 : 1);
        if (status == 0) {
            QCOMPARE(recorded[1], (qo::platform::fake::RecordedCommand{"taskkill.exe", {"/F", "/IM", "StreamDeck.exe", "/T"}, false}));
            // The application is recorded by its full path, and its last field is true because it
            // is started detached, unlike the two tools.
            QCOMPARE(recorded[2], (qo::platform::fake::RecordedCommand{fixture.app(), {}, true}));
        } else {
            QCOMPARE(qo::json::parse(qo::test::readFile(fixture.resultFile))["error"],
                     Json("Stream Deck MSI installation failed with code 1603"));
        }
    }

    // Manifests that are no JSON or have no pages are no profile: the
    // application is started to write one, and none appears.
    void profileThatNeverAppears()
    {
        Fixture fixture;
        // A byte order mark followed by broken JSON: removing the mark does not make it readable,
        // and the failed parse must not end the setup with a different error.
        qo::test::writeFile(fixture.profileRoot() + "/Broken.sdProfile/manifest.json", "\xEF\xBB\xBF{not json");
        qo::test::writeFile(fixture.profileRoot() + "/Empty.sdProfile/manifest.json", "{\"Name\":\"Default Profile\"}");
        const QMap<QString, QByteArray> before = tree(fixture.profileRoot());
        const Run run = fixture.run();
        QCOMPARE(run.exitCode, 1);
        checkResultLine(run, fixture);
        // The message says that the default profile was not created and asks the user to connect
        // the device, open Stream Deck once and try again.
        QCOMPARE(qo::toQ(run.result["error"]),
                 QStringLiteral("Stream Deck 기본 프로필이 생성되지 않았습니다. 장치를 연결하고 Stream Deck을 한 번 연 뒤 다시 "
                                "시도하세요."));
        // No taskkill: without a profile to change there is no reason to stop the application,
        // only to start it.
        QCOMPARE(fixture.toolCalls(), QStringList{"StreamDeck.exe"});
        QCOMPARE(tree(fixture.profileRoot()), before);
    }

    // The profile is complete, so the missing application is the only reason to fail. It is
    // noticed before any tool is called, and the message says that the Stream Deck program was not
    // found.
    void withoutTheApplicationItFailsAndTouchesNothing()
    {
        Fixture fixture(/*withApplication=*/false);
        fixture.writeTwoPageProfile();
        const QMap<QString, QByteArray> before = tree(fixture.profileRoot());
        const Run run = fixture.run();
        QCOMPARE(run.exitCode, 1);
        checkResultLine(run, fixture);
        QCOMPARE(qo::toQ(run.result["error"]), QStringLiteral("Stream Deck 프로그램을 찾지 못했습니다."));
        QCOMPARE(qo::toQ(run.result["type"]), QStringLiteral("StreamDeckSetupError"));
        QVERIFY(run.out.contains("프로그램을")); // Korean kept as plain characters
        QCOMPARE(fixture.toolCalls(), QStringList{});
        QCOMPARE(tree(fixture.profileRoot()), before);
    }

    void navigationImagesLeavingTheirPageAreSkipped_data()
    {
        QTest::addColumn<QString>("image");
        // Both rows name the same file. From the page folder, "Images/.." is the page again, and
        // the next three steps up lead to Profiles, the profile and ProfilesV3, where outside.png
        // lies.
        QTest::newRow("absolute") << "<outside>";
        QTest::newRow("parent folders") << "Images/../../../../outside.png";
    }

    // A key image path read from a manifest never leads the copy out of the
    // page folders: the file it names stays as it is.
    void navigationImagesLeavingTheirPageAreSkipped()
    {
        QFETCH(QString, image);
        Fixture fixture;
        fixture.writeTwoPageProfile();
        const QString outside = QDir::cleanPath(fixture.profile() + "/../outside.png");
        qo::test::writeFile(outside, "not a key image");
        const QString path = QDir(fixture.page(kSecondPage)).filePath("manifest.json");
        QByteArray bytes = qo::test::readFile(path);
        // Changes the image of the way-back key, which the setup carries over to the former first
        // page. The second row holds no placeholder, so its path goes in as it is.
        bytes.replace("Images/previous.png", image.replace("<outside>", outside).toUtf8());
        qo::test::writeFile(path, bytes);
        const Run run = fixture.run();
        // A bad image path costs only that image: the install still succeeds, and the next key's
        // valid image is copied as usual.
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(qo::test::readFile(outside), "not a key image");
        QCOMPARE(qo::test::readFile(QDir(fixture.page(kSecondPage)).filePath("Images/next.png")), "next image");
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below supplies
// the code for the Q_OBJECT class defined in this source file.
QTEST_GUILESS_MAIN(TestStreamDeckSetup)
#include "test_streamdeck_setup.moc"
