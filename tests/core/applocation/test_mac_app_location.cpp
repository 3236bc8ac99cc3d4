// The move offer's decisions on fixture bundles: the platform answers as a
// system with movable bundles would, and every tool (hdiutil, osascript,
// ditto, codesign, xattr, the relaunch shell) is the recording runner.

#include "core/applocation/mac_app_location.h"
#include "core/applocation/property_list.h"
#include "platform/fake/fake_app_location.h"
#include "platform/fake/fake_command_runner.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_process_control.h"
#include "platform/notifications.h"
#include "wait_deadline.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace qo::applocation;
using qo::platform::CommandResult;
using qo::platform::fake::FakeAppLocation;
using qo::platform::fake::FakeCommandRunner;
using qo::platform::fake::FakeNotifications;

namespace {

// Creates the missing parent folders first, so callers can name a file deep inside a bundle that
// does not exist yet. QVERIFY returns only from this helper: a failed open marks the test as
// failed, but the caller keeps running.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The version goes between the tags unescaped, so pass plain text without markup characters. The
// bundle identifier here is the one the relaunch arguments are compared with in offerDecisions.
QByteArray infoPlist(const char* version)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>"
                      "<key>CFBundleIdentifier</key><string>com.quillorbit.app</string>"
                      "<key>CFBundleShortVersionString</key><string>") +
           version + "</string><key>LSUIElement</key><true/></dict></plist>";
}

// Every image starts with an entity that has a dev-entry but no mount-point, so a reader has to
// skip it. Mounts "/Volumes/A" and "/Volumes/B" give three entities, of which two yield a path; an
// empty list leaves only the unmounted one.
QByteArray hdiutilInfo(const QStringList& mounts)
{
    QByteArray entities;
    for (const QString& mount : mounts)
        entities += "<dict><key>content-hint</key><string>Apple_HFS</string><key>mount-point</key><string>" +
                    mount.toUtf8() + "</string></dict>";
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>framework</key><string>1</string>"
           "<key>images</key><array><dict><key>image-path</key><string>/x.dmg</string><key>system-entities</key>"
           "<array><dict><key>dev-entry</key><string>/dev/disk4</string></dict>" +
           entities + "</array></dict></array></dict></plist>";
}

// Sets started as well as the code, so the result stands for a tool that ran and ended, even when
// the code is nonzero.
CommandResult exited(int code, const QByteArray& output = {})
{
    CommandResult result;
    result.started = true;
    result.exitCode = code;
    result.output = output;
    return result;
}

// Swaps three process-wide platform services for fakes as long as it lives. The raw pointers do
// not own the fakes; they are for scripting and inspecting them while installed. The old services
// are kept in the unique_ptrs so the destructor can put them back.
struct Scene {
    QTemporaryDir dir;
    FakeCommandRunner* runner = nullptr;
    FakeAppLocation* location = nullptr;
    FakeNotifications* boxes = nullptr;
    std::unique_ptr<qo::platform::CommandRunner> oldRunner;
    std::unique_ptr<qo::platform::AppLocation> oldLocation;
    std::unique_ptr<qo::platform::NotificationService> oldBoxes;

    // Each raw pointer is taken before the move, because the local unique_ptr is null afterwards.
    Scene()
    {
        auto r = std::make_unique<FakeCommandRunner>();
        runner = r.get();
        oldRunner = qo::platform::installCommandRunner(std::move(r));
        auto l = std::make_unique<FakeAppLocation>();
        location = l.get();
        oldLocation = qo::platform::installAppLocation(std::move(l));
        auto b = std::make_unique<FakeNotifications>();
        boxes = b.get();
        oldBoxes = qo::platform::installNotifications(std::move(b));
        // ditto copies as the real one would.
        runner->setScript("ditto", [](const QStringList& args) {
            // A real copy is needed because the tests later read the version and files of the
            // moved bundle. The exit code of cp is passed on, so a failed copy looks like a failed
            // ditto.
            return exited(QProcess::execute("cp", {"-a", args.value(0), args.value(1)}));
        });
    }
    // Runs before the members are destroyed, so the services are back in place while the temporary
    // folder still exists.
    ~Scene()
    {
        qo::platform::installCommandRunner(std::move(oldRunner));
        qo::platform::installAppLocation(std::move(oldLocation));
        qo::platform::installNotifications(std::move(oldBoxes));
    }
    QString path(const QString& relative) const { return dir.filePath(relative); }
    // Returns the path of the executable inside the bundle, not of the bundle, since that is what
    // offer_move_to_applications takes as the running program.
    QString makeBundle(const QString& bundle, const char* version)
    {
        writeFile(QDir(bundle).filePath("Contents/MacOS/quillorbit"), "new executable");
        writeFile(QDir(bundle).filePath("Contents/Info.plist"), infoPlist(version));
        return QDir(bundle).filePath("Contents/MacOS/quillorbit");
    }
    // Names come in call order with repeats kept, read from the runner at the time of the call.
    QStringList programs() const
    {
        QStringList names;
        for (const auto& call : runner->calls())
            names << call.program;
        return names;
    }
};

} // namespace

// Each private slot is run as a test; a slot ending in _data fills the rows for the slot of the
// same name without the suffix.
class TestMacAppLocation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void bundleAndMounts()
    {
        QCOMPARE(bundle_path("/Volumes/Q/Quillorbit.app/Contents/MacOS/quillorbit"),
                 std::optional<QString>("/Volumes/Q/Quillorbit.app"));
        QCOMPARE(bundle_path("/work/build/quillorbit"), std::nullopt);
        // The Contents/MacOS layout alone is not enough: "/x" lacks the .app suffix, so there is
        // no bundle.
        QCOMPARE(bundle_path("/x/Contents/MacOS/quillorbit"), std::nullopt);
        // The longer name sharing the prefix is listed first, so a match that took the first
        // similar entry would show up.
        const QStringList mounts{"/Volumes/Quillorbit 2", "/Volumes/Quillorbit"};
        QCOMPARE(containing_mount("/Volumes/Quillorbit/Quillorbit.app", mounts), std::optional<QString>("/Volumes/Quillorbit"));
        QCOMPARE(containing_mount("/Volumes/Quillorbit", mounts), std::optional<QString>("/Volumes/Quillorbit"));
        // A mount matches only at a path separator; a plain prefix test would wrongly accept
        // "/Volumes/QuillorbitX".
        QCOMPARE(containing_mount("/Volumes/QuillorbitX/Quillorbit.app", mounts), std::nullopt);
    }

    // The real process list (/proc here): a process started from inside a
    // bundle counts until it ends.
    void bundleProcessesFromTheSystem()
    {
        QTemporaryDir dir;
        const QString bundle = dir.filePath("Quillorbit.app");
        const QString program = QDir(bundle).filePath("Contents/MacOS/sleep");
        QDir().mkpath(QFileInfo(program).absolutePath());
        // The program is copied into the bundle so that the running process has its executable
        // path there; starting /bin/sleep itself would not count.
        QVERIFY(QFile::copy("/bin/sleep", program));
        // Declared after dir, so on an early return the child is killed and destroyed before its
        // folder is removed.
        QProcess child;
        child.start(program, {"60"});
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(bundle_pids(bundle).contains(child.processId()), qo::test::kWaitDeadlineMs);
        // The child sleeps for 60 seconds, so this short wait has to give up and return false.
        QVERIFY(!wait_for_bundle_exit(bundle, 0.3, 0.1));
        child.kill();
        // Reaps the killed child. Without it a zombie entry could stay in the process list while
        // the next check waits.
        child.waitForFinished();
        QVERIFY(wait_for_bundle_exit(bundle, 5.0, 0.1));
    }

    void promptAndDialogText_data()
    {
        // An empty string in the first two columns stands for an absent version, because the test
        // turns it into nullopt.
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("tail");
        QTest::newRow("nothing installed") << "1.2.0" << "" << "꺼낼 수 없습니다.";
        QTest::newRow("older installed")
            << "1.2.0" << "1.1.0" << "\n\n응용 프로그램 폴더의 기존 Quillorbit를 바꿉니다 (현재 1.1.0, 새 버전 1.2.0).";
        // A new version that cannot be read does not suppress the replacement notice; a
        // placeholder text takes its place.
        QTest::newRow("unreadable new version")
            << "" << "1.1.0" << "(현재 1.1.0, 새 버전 알 수 없음).";
    }
    void promptAndDialogText()
    {
        QFETCH(QString, version);
        QFETCH(QString, installed);
        QFETCH(QString, tail);
        // Only the start and the end of the prompt are compared, so the wording between them may
        // change without touching the rows.
        const QString prompt = move_prompt(version.isEmpty() ? std::nullopt : std::optional(version),
                                           installed.isEmpty() ? std::nullopt : std::optional(installed));
        QVERIFY(prompt.startsWith("Quillorbit를 응용 프로그램 폴더로 옮긴 뒤 다시 실행할까요?\n\n디스크 이미지에서"));
        QVERIFY2(prompt.endsWith(tail), qPrintable(prompt));
    }

    void dialogEscapesEveryText()
    {
        // The message holds quotes, a backslash and a line break. Quotes and backslashes must gain
        // a backslash or they would end or alter the AppleScript literal, while the line break
        // goes through as it is. The icon path gets the same treatment.
        const QString script = move_dialog_script("say \"hi\" \\ now\nthen", QString("/Vol/a\"b\\c\n.icns"));
        QCOMPARE(script, QString("display dialog \"say \\\"hi\\\" \\\\ now\nthen\" with title \"Quillorbit 설치\" buttons "
                                 "{\"그대로 실행\", \"응용 프로그램 폴더로 이동\"} default button \"응용 프로그램 폴더로 이동\" "
                                 "cancel button \"그대로 실행\" with icon (POSIX file \"/Vol/a\\\"b\\\\c\n.icns\")"));
        // Without an icon path the dialog falls back to the built-in note icon.
        QVERIFY(move_dialog_script("m", std::nullopt).endsWith("cancel button \"그대로 실행\" with icon note"));
    }

    void relaunchKeepsPathsOutOfTheScript()
    {
        // The target mixes a single quote, double quotes, a command substitution and a line break,
        // each of which would break or run something if pasted into shell text.
        const QString target = "/Applications/Quill'orbit \"$(rm -rf ~)\"\n.app";
        const QStringList args = relaunch_arguments(target, QString("/Volumes/Q'x"), 4242, QString("com.quillorbit.app"));
        // After "-c" and the script, "sh" becomes $0, so the process id is $1, the target $2, the
        // bundle identifier $3 and the mount $4. Reordering these means changing the script too,
        // which reads $3 below.
        QCOMPARE(args.mid(2), (QStringList{"sh", "4242", target, "com.quillorbit.app", "/Volumes/Q'x"}));
        QCOMPARE(args.first(), "-c");
        QVERIFY(!args[1].contains("Quill") && !args[1].contains("Volumes"));
        QVERIFY(args[1].contains("lsappinfo find \"bundleid=$3\" | grep -q ASN && break 2"));
        // The script itself is valid shell.
        QCOMPARE(QProcess::execute("/bin/sh", {"-n", "-c", args[1]}), 0);
    }

    void notPlistOutputMeansNoMounts()
    {
        Scene scene;
        // The tool exits with 0 here, so it is the unreadable output, not the exit code, that must
        // lead to an empty list instead of an exception.
        scene.runner->setResult("hdiutil", exited(0, "hdiutil: info: not a plist\n"));
        QCOMPARE(disk_image_mounts(), QStringList{});
        scene.runner->setResult("hdiutil", exited(0, hdiutilInfo({"/Volumes/A", "/Volumes/B"})));
        QCOMPARE(disk_image_mounts(), (QStringList{"/Volumes/A", "/Volumes/B"}));
        QCOMPARE(scene.runner->calls().first().arguments, (QStringList{"info", "-plist"}));
        // The parser itself does throw, here for a dict value with no key before it;
        // disk_image_mounts is what turns unreadable output into no mounts.
        QVERIFY_THROWS_EXCEPTION(qo::InvalidValueError, parse_property_list("<plist><dict><string>x</string></dict></plist>"));
    }

    void offerDecisions_data()
    {
        QTest::addColumn<QString>("where");   // image, translocated, downloads
        QTest::addColumn<QString>("answer");  // move, escape
        QTest::addColumn<QString>("problem"); // none, unwritable, signature
        // The expected return value of offer_move_to_applications: true tells the caller to end
        // this process.
        QTest::addColumn<bool>("exitNow");
        QTest::addColumn<QString>("box");
        QTest::newRow("downloads folder: nothing offered") << "downloads" << "move" << "none" << false << "";
        QTest::newRow("image: escape") << "image" << "escape" << "none" << false << "";
        QTest::newRow("image: moved") << "image" << "move" << "none" << true << "";
        QTest::newRow("translocated on no image: moved") << "translocated" << "move" << "none" << true << "";
        QTest::newRow("image: unwritable target")
            << "image" << "move" << "unwritable" << false
            << "응용 프로그램 폴더에 쓸 권한이 없습니다.\n\nFinder에서 Quillorbit를 Applications 폴더로 직접 끌어다 놓으세요.";
        // Here true does not mean moved: the process is to end, yet the installed copy stays
        // untouched and nothing is copied.
        QTest::newRow("image: installed copy will not quit")
            << "image" << "move" << "stubborn" << true
            << "실행 중인 Quillorbit를 종료하지 못했습니다.\n\n메뉴 막대의 Quillorbit에서 종료한 뒤 다시 여세요.";
        QTest::newRow("image: failed signature")
            << "image" << "move" << "signature" << false
            << "응용 프로그램 폴더로 옮기지 못했습니다.\n\n복사한 앱의 서명이 올바르지 않습니다.\n\n디스크 이미지에서 그대로 실행합니다.";
    }

    // Builds an installed 1.1.0 and a running 1.2.0 in temporary folders, scripts the tools for
    // the row, makes the offer once, then checks the return value, the commands run, the message
    // boxes and the files left on disk.
    void offerDecisions()
    {
        QFETCH(QString, where);
        QFETCH(QString, answer);
        QFETCH(QString, problem);
        QFETCH(bool, exitNow);
        QFETCH(QString, box);
        Scene scene;
        const QString volume = scene.path("Volumes/Quillorbit");
        // The target's folder cannot be written (as any user, root too) when it is not there.
        const QString applications = scene.path(problem == "unwritable" ? "Missing/Applications" : "Applications");
        const QString target = QDir(applications).filePath("Quillorbit.app");
        if (problem != "unwritable") {
            scene.makeBundle(target, "1.1.0");
            // Exists only in the old bundle, so it later tells a full replacement from a merge or
            // an untouched install.
            writeFile(QDir(target).filePath("Contents/old-marker"), "old");
        }
        QString executable;
        if (where == "image") {
            executable = scene.makeBundle(QDir(volume).filePath("Quillorbit.app"), "1.2.0");
        } else if (where == "translocated") {
            const QString mirror = scene.path("private/var/folders/AppTranslocation/ABC/d/Quillorbit.app");
            executable = scene.makeBundle(mirror, "1.2.0");
            // Ties the translocated mirror to its place in Downloads, which sets this row apart
            // from a plain run outside any image.
            scene.location->setOriginal(mirror, scene.path("Downloads/Quillorbit.app"));
        } else {
            executable = scene.makeBundle(scene.path("Downloads/Quillorbit.app"), "1.2.0");
        }
        // The same volume is reported as mounted in every row, so only the location of the
        // executable decides whether it is on the image.
        scene.runner->setResult("hdiutil", exited(0, hdiutilInfo({volume})));
        // The cancel button makes osascript fail with -128, so declining arrives as exit code 1
        // rather than as a button name.
        scene.runner->setResult("osascript", answer == "move" ? exited(0, "button returned:응용 프로그램 폴더로 이동\n")
                                                              : exited(1, "execution error: User canceled. (-128)\n"));
        if (problem == "signature")
            scene.runner->setResult("codesign", exited(1));
        const QString base = scene.path("base");
        std::unique_ptr<qo::platform::ProcessControl> oldControl;
        if (problem == "stubborn") {
            // Another tray holds the lock and its endpoint does not answer.
            qputenv("XDG_RUNTIME_DIR", scene.path("runtime").toUtf8());
            QDir().mkpath(scene.path("runtime"));
            oldControl = qo::platform::installProcessControl(std::make_unique<qo::platform::fake::FakeProcessControl>());
            // The set of held locks is static and outlives the installed fake, so the entry is
            // taken out again after the call.
            qo::platform::fake::FakeProcessControl::heldLocks().insert(base);
        }

        QCOMPARE(offer_move_to_applications(base, executable, target), exitNow);
        if (oldControl) {
            qo::platform::fake::FakeProcessControl::heldLocks().remove(base);
            qo::platform::installProcessControl(std::move(oldControl));
        }

        const QStringList programs = scene.programs();
        QCOMPARE(programs.contains("osascript"), where != "downloads");
        if (programs.contains("osascript")) {
            const auto calls = scene.runner->calls();
            const auto ask = *std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.program == "osascript"; });
            // With the unwritable target no 1.1.0 was installed, so the prompt must not mention a
            // replacement. In the other offered rows it names both versions.
            QCOMPARE(ask.arguments.value(1).contains("(현재 1.1.0, 새 버전 1.2.0)"), problem != "unwritable");
        }
        QCOMPARE(scene.boxes->messageBoxes().size(), box.isEmpty() ? 0 : 1);
        if (!box.isEmpty())
            QCOMPARE(scene.boxes->messageBoxes().first().message, box);
        // Separates the two outcomes that share a true return: a finished move and an installed
        // copy that would not quit.
        const bool moved = exitNow && problem != "stubborn";
        if (problem == "unwritable") {
            // The offer must not create the missing folder on its own.
            QVERIFY(!QFileInfo::exists(applications));
        } else {
            // Nothing is left beside the target.
            QCOMPARE(QDir(applications).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList{"Quillorbit.app"});
            // The marker must be gone after a move, which proves the old bundle was replaced
            // whole, and still be there after any refusal or failure.
            QCOMPARE(QFileInfo::exists(QDir(target).filePath("Contents/old-marker")), !moved);
        }
        // The signature is checked on the copy, so ditto has already run when codesign fails. The
        // unwritable and stubborn rows stop before any copying.
        QCOMPARE(programs.contains("ditto"), moved || problem == "signature");
        if (moved) {
            QCOMPARE(bundle_version(target), std::optional<QString>("1.2.0"));
            // The relaunch has to be the last command and detached, since it must outlive this
            // process, whose id it receives.
            const auto relaunch = scene.runner->calls().last();
            QCOMPARE(relaunch.program, "/bin/sh");
            QVERIFY(relaunch.detached);
            // The mount is passed on only when the app ran from the image; a translocated app
            // leaves that argument empty.
            QCOMPARE(relaunch.arguments.mid(2),
                     (QStringList{"sh", QString::number(QCoreApplication::applicationPid()), target, "com.quillorbit.app",
                                  where == "image" ? volume : QString()}));
            const auto calls = scene.runner->calls();
            // The copy is prepared in a hidden folder beside the target, named after the process
            // id, and both codesign and xattr work on it there rather than on the target. Only
            // their presence is checked, not their order.
            const QString copy = QDir(applications).filePath(".Quillorbit.app.moving-" +
                                                             QString::number(QCoreApplication::applicationPid()) +
                                                             "/Quillorbit.app");
            QVERIFY(calls.contains(qo::platform::fake::RecordedCommand{"codesign", {"--verify", "--strict", copy}, false}));
            QVERIFY(calls.contains(
                qo::platform::fake::RecordedCommand{"xattr", {"-dr", "com.apple.quarantine", copy}, false}));
        }
    }
};

// Creates a QCoreApplication without a GUI, so no display is needed. The generated moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestMacAppLocation)
#include "test_mac_app_location.moc"
