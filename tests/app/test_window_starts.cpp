// Windows the tray starts as processes of their own: one that cannot show
// and ends at its start (here it finds no display it can reach), or fails
// only after the grace time, is told to the clinician in words that say the
// window did not open (or closed by an error) and what to do,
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
#include "wait_deadline.h"

#include <QApplication>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

using namespace qo;

namespace {

const QString kHint = QStringLiteral("설정 파일(config.yaml)과 로그(logs/quillorbit.log)를 확인한 뒤 다시 시도해 주세요.");

// Read by main() in a window's process: milliseconds to wait before it becomes the program.
constexpr char kStartDelay[] = "QO_TEST_WINDOW_START_DELAY_MS";

// The environment of the windows started next: no display to reach.
class NoDisplay {
public:
    // `startDelayMs`: how long each window's process waits before it starts (see main()).
    explicit NoDisplay(int startDelayMs)
    {
        for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", kStartDelay})
            m_saved.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv("DISPLAY", ":4711");
        qputenv("QT_QPA_PLATFORM", "xcb");
        qunsetenv("WAYLAND_DISPLAY");
        if (startDelayMs > 0)
            qputenv(kStartDelay, QByteArray::number(startDelayMs));
        else
            qunsetenv(kStartDelay);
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

// The one notice shown, once it is there, under one of `titles`.
QString notice(platform::fake::FakeNotifications& notices, const QStringList& titles)
{
    if (!notices.waitForShown(1, 30000))
        return QStringLiteral("(no notice)");
    const platform::NotificationRequest shown = notices.shown().constFirst();
    return titles.contains(shown.title) ? shown.message : QStringLiteral("(notice titled %1)").arg(shown.title);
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
        // Slow: the window's process takes longer than the grace time to
        // fail, as a start can on a loaded machine.
        QTest::addColumn<bool>("slow");
        const QByteArray broken("hotkey: [ctrl+alt+q\nlanguage: ko\n");
        const struct {
            const char* name;
            const char* start;
            const char* window;
        } windows[] = {{"history window", "history", "작업 기록"},
                       {"dose viewer", "dose viewer", "신기능별 항균제 용량"},
                       {"first-run storage dialog", "storage setup", "환자 기록 저장 설정"},
                       {"medication dialog", "medication", "비급여 약제 검증"},
                       {"speech window", "speech", "음성 받아쓰기"}};
        for (const auto& w : windows) {
            QTest::newRow(w.name) << w.start << w.window << QByteArray() << false;
            QTest::addRow("%s, slow to fail", w.name) << w.start << w.window << QByteArray() << true;
        }
        QTest::newRow("history window, config.yaml broken") << "history" << "작업 기록" << broken << false;
        QTest::newRow("history window, config.yaml broken, slow to fail")
            << "history" << "작업 기록" << broken << true;
    }

    void endedAtStartIsTold()
    {
        QFETCH(QString, start);
        QFETCH(QString, window);
        QFETCH(QByteArray, config);
        QFETCH(bool, slow);
        test::TempHome home;
        platform::fake::FakeDesktop desktop;
        if (!config.isEmpty())
            test::writeFile(home.baseDir() + QStringLiteral("/config.yaml"), config);
        settings::reset_last_good_config();
        settings::forget_config_version();
        const std::optional<settings::ConfigProblem> problem = settings::config_problem();
        QCOMPARE(problem.has_value(), !config.isEmpty());
        // The likeliest cause the clinician can mend: the settings file's own fault where it has one.
        const QString cause = problem ? problem->message() : kHint;
        const QString atStart = window + QStringLiteral(" 창이 열리자마자 닫혔습니다. ") + cause;
        // On a loaded machine the failing start can outlast the grace time:
        // it is told all the same, as an error.
        const QString later = window + QStringLiteral(" 창이 오류로 닫혔습니다. ") + cause;

        NoDisplay noDisplay(slow ? 2 * window_start::GRACE_MS : 0);
        QString told;
        if (start == u"history") {
            app::set_history_resident(false);
            app::open_extraction_history();
            told = notice(*desktop.notifications, {QStringLiteral("작업 기록 열기 실패"), QStringLiteral("작업 기록 창 오류")});
        } else if (start == u"dose viewer") {
            app::launch_renal_dose_viewer();
            told = notice(*desktop.notifications, {QStringLiteral("용량·Mix 조회창 오류")});
        } else if (start == u"storage setup") {
            QObject owner;
            QVERIFY(app::offer_first_run_storage_setup(&owner, true, settings::load_config()));
            QTRY_VERIFY_WITH_TIMEOUT(!desktop.notifications->shown().isEmpty(), qo::test::kWaitDeadlineMs);
            told = notice(*desktop.notifications, {QStringLiteral("환자 기록 저장 설정 열기 실패")});
        } else if (start == u"medication") {
            try {
                const std::optional<Json> given =
                    medication::_run_noncovered_medication_dialog(Json::object(), QCoreApplication::applicationFilePath(), 60);
                told = given ? QStringLiteral("(a result)") : QStringLiteral("(nothing, as for a cancel)");
            } catch (const window_start::WindowStartError& error) {
                told = error.message();
            }
        } else if (start == u"speech") {
            std::mutex lock;
            QString alert;
            dictation::SpeechLauncher launcher({}, QCoreApplication::applicationFilePath(), [&](const QString& words) {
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
        if (slow)
            QCOMPARE(told, later);
        else
            QVERIFY2(told == atStart || told == later, qPrintable(told));
    }

    // The start helper's own outcomes: a program that cannot be run says
    // so with the step to take; a window the clinician closed at once
    // (status 0) is no failure; a failure status is an end at the start.
    // A window that ends after the grace time (a start slower than that on
    // a loaded machine, or a crash later) is told then, unless it was
    // closed normally or stopped from outside.
    void startOutcomes_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("graceMs");
        QTest::addColumn<QString>("told");      // at the start; empty: it opened
        QTest::addColumn<QString>("toldLater"); // once it ended; empty: nothing
        const QString atStart = QStringLiteral("작업 기록 창이 열리자마자 닫혔습니다. ") + kHint;
        const QString later = QStringLiteral("작업 기록 창이 오류로 닫혔습니다. ") + kHint;
        const int grace = window_start::GRACE_MS;
        const auto shell = [](const char* script) { return QStringList{QStringLiteral("-c"), QString::fromLatin1(script)}; };
        QTest::newRow("no such program") << "/nonexistent/quillorbit" << QStringList() << grace
                                         << "작업 기록 창을 열지 못했습니다. 다시 시도해 주세요." << QString();
        QTest::newRow("closed at once") << "/bin/true" << QStringList() << grace << QString() << QString();
        QTest::newRow("failed at once") << "/bin/false" << QStringList() << grace << atStart << QString();
        QTest::newRow("closed after the grace") << "/bin/sh" << shell("sleep 2") << 300 << QString() << QString();
        QTest::newRow("failed after the grace") << "/bin/sh" << shell("sleep 2; exit 3") << 300 << QString() << later;
        QTest::newRow("crashed after the grace")
            << "/bin/sh" << shell("sleep 2; kill -SEGV $$") << 300 << QString() << later;
        QTest::newRow("stopped from outside after the grace")
            << "/bin/sh" << shell("sleep 2; kill -TERM $$") << 300 << QString() << QString();
    }
    void startOutcomes()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, graceMs);
        QFETCH(QString, told);
        QFETCH(QString, toldLater);
        test::TempHome home;
        settings::reset_last_good_config();
        settings::forget_config_version();
        struct Later {
            std::mutex lock;
            QString words;
        };
        auto later = std::make_shared<Later>();
        qint64 pid = 0;
        QString got;
        try {
            window_start::open_window_process(
                QStringLiteral("작업 기록"), program, arguments, [&pid](qint64 started) { pid = started; },
                [later](const QString& words) {
                    std::lock_guard guard(later->lock);
                    later->words = words;
                },
                {}, graceMs);
        } catch (const window_start::WindowStartError& error) {
            got = error.message();
        }
        QCOMPARE(got, told);
        const auto laterWords = [later] {
            std::lock_guard guard(later->lock);
            return later->words;
        };
        if (!toldLater.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(laterWords(), toldLater, qo::test::kWaitDeadlineMs);
            return;
        }
        // Nothing may come once it has ended and been reaped: a short look after.
        if (pid > 0)
            QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(pid), 0) != 0, qo::test::kWaitDeadlineMs);
        QTest::qWait(300);
        QCOMPARE(laterWords(), QString());
    }
};

int main(int argc, char** argv)
{
    // Started as a window by the code under test (it starts its own
    // executable): become the built program with the same arguments.
    if (argc > 1 && std::strncmp(argv[1], "--internal-", 11) == 0) {
        if (const int delayMs = qEnvironmentVariableIntValue(kStartDelay); delayMs > 0)
            ::usleep(useconds_t(delayMs) * 1000);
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
