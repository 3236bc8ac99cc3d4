// Windows the tray starts as processes of their own: one that cannot show
// and ends at its start (here it finds no display it can reach) is told to
// the clinician in words that say the window did not open and what to do,
// through the channel its starter uses (a notice, a thrown error, the
// speech window's alert). The windows run in the built executable: this
// test stands in for the program as their starter and hands every window
// role it is started with on to quillorbit.

#include "app/tray_first_run.h"
#include "app/tray_history.h"
#include "app/tray_renal_viewer.h"
#include "app/tray_residents.h"
#include "core/dictation/speech_launcher.h"
#include "core/medication/medication_children.h"
#include "platform/fake/fake_desktop.h"
#include "temp_home.h"
#include "utils/settings.h"
#include "utils/window_start.h"

#include <QApplication>
#include <QtTest>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

using namespace qo;

namespace {

const QString kHint = QStringLiteral("설정 파일(config.yaml)과 로그(logs/quillorbit.log)를 확인한 뒤 다시 시도해 주세요.");

// The environment of the windows started next: no display to reach.
class NoDisplay {
public:
    NoDisplay()
    {
        for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"})
            m_saved.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv("DISPLAY", ":4711");
        qputenv("QT_QPA_PLATFORM", "xcb");
        qunsetenv("WAYLAND_DISPLAY");
    }
    ~NoDisplay()
    {
        for (const Saved& saved : m_saved) {
            if (saved.set)
                qputenv(saved.name, saved.value);
            else
                qunsetenv(saved.name);
        }
    }

private:
    struct Saved {
        const char* name;
        QByteArray value;
        bool set;
    };
    std::vector<Saved> m_saved;
};

// The one notice shown, once it is there.
QString notice(platform::fake::FakeNotifications& notices, const QString& title)
{
    if (!notices.waitForShown(1, 30000))
        return QStringLiteral("(no notice)");
    const platform::NotificationRequest shown = notices.shown().constFirst();
    return shown.title == title ? shown.message : QStringLiteral("(notice titled %1)").arg(shown.title);
}

} // namespace

class TestWindowStarts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void endedAtStartIsTold_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("window");
        QTest::addColumn<QByteArray>("config");
        QTest::newRow("history window") << "history" << "작업 기록" << QByteArray();
        QTest::newRow("history window, config.yaml broken")
            << "history" << "작업 기록" << QByteArray("hotkey: [ctrl+alt+q\nlanguage: ko\n");
        QTest::newRow("dose viewer") << "dose viewer" << "신기능별 항균제 용량" << QByteArray();
        QTest::newRow("first-run storage dialog") << "storage setup" << "환자 기록 저장 설정" << QByteArray();
        QTest::newRow("medication dialog") << "medication" << "비급여 약제 검증" << QByteArray();
        QTest::newRow("speech window") << "speech" << "음성 받아쓰기" << QByteArray();
    }

    void endedAtStartIsTold()
    {
        QFETCH(QString, start);
        QFETCH(QString, window);
        QFETCH(QByteArray, config);
        test::TempHome home;
        platform::fake::FakeDesktop desktop;
        if (!config.isEmpty())
            test::writeFile(home.baseDir() + QStringLiteral("/config.yaml"), config);
        settings::reset_last_good_config();
        settings::forget_config_version();
        const std::optional<settings::ConfigProblem> problem = settings::config_problem();
        QCOMPARE(problem.has_value(), !config.isEmpty());
        // The likeliest cause the clinician can mend: the settings file's own fault where it has one.
        const QString expected = window + QStringLiteral(" 창이 열리자마자 닫혔습니다. ")
                                 + (problem ? problem->message() : kHint);

        NoDisplay noDisplay;
        QString told;
        if (start == u"history") {
            app::set_history_resident(false);
            app::open_extraction_history();
            told = notice(*desktop.notifications, QStringLiteral("작업 기록 열기 실패"));
        } else if (start == u"dose viewer") {
            app::launch_renal_dose_viewer();
            told = notice(*desktop.notifications, QStringLiteral("용량·Mix 조회창 오류"));
        } else if (start == u"storage setup") {
            QObject owner;
            QVERIFY(app::offer_first_run_storage_setup(&owner, true, settings::load_config()));
            QTRY_VERIFY_WITH_TIMEOUT(!desktop.notifications->shown().isEmpty(), 30000);
            told = notice(*desktop.notifications, QStringLiteral("환자 기록 저장 설정 열기 실패"));
        } else if (start == u"medication") {
            try {
                const std::optional<Json> given =
                    medication::_run_noncovered_medication_dialog(Json::object(), test::quillorbitExe(), 60);
                told = given ? QStringLiteral("(a result)") : QStringLiteral("(nothing, as for a cancel)");
            } catch (const window_start::WindowStartError& error) {
                told = error.message();
            }
        } else if (start == u"speech") {
            std::mutex lock;
            QString alert;
            dictation::SpeechLauncher launcher({}, test::quillorbitExe(), [&](const QString& words) {
                std::lock_guard guard(lock);
                alert = words;
            });
            launcher.open(QStringLiteral("SHOW"));
            QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                         std::lock_guard guard(lock);
                                         return !alert.isEmpty();
                                     }()),
                                     30000);
            std::lock_guard guard(lock);
            told = alert;
        }
        QCOMPARE(told, expected);
    }

    // The start helper's own outcomes: a program that cannot be run says
    // so with the step to take; a window the clinician closed at once
    // (status 0) is no failure; a failure status is an end at the start.
    void startOutcomes_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("told"); // empty: it opened
        QTest::newRow("no such program") << "/nonexistent/quillorbit"
                                         << "작업 기록 창을 열지 못했습니다. 다시 시도해 주세요.";
        QTest::newRow("closed at once") << "/bin/true" << QString();
        QTest::newRow("failed at once") << "/bin/false"
                                        << QStringLiteral("작업 기록 창이 열리자마자 닫혔습니다. ") + kHint;
    }
    void startOutcomes()
    {
        QFETCH(QString, program);
        QFETCH(QString, told);
        test::TempHome home;
        settings::reset_last_good_config();
        settings::forget_config_version();
        QString got;
        try {
            window_start::open_window_process(QStringLiteral("작업 기록"), program, {});
        } catch (const window_start::WindowStartError& error) {
            got = error.message();
        }
        QCOMPARE(got, told);
    }
};

int main(int argc, char** argv)
{
    // Started as a window by the code under test (it starts its own
    // executable): become the built program with the same arguments.
    if (argc > 1 && std::strncmp(argv[1], "--internal-", 11) == 0) {
        const QByteArray program = QFile::encodeName(test::quillorbitExe());
        argv[0] = const_cast<char*>(program.constData());
        ::execv(program.constData(), argv);
        return 127;
    }
    QApplication app(argc, argv);
    TestWindowStarts test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_starts.moc"
