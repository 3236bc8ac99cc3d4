// The update monitor against the loopback update server: its schedule with
// an injected clock, one check at a time, the notices, the ready release and
// applying it.
#include "core/updates/update_monitor.h"
#include "request_outcome_cases.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "wait_deadline.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtConcurrent>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace qo;
using namespace qo::updates;
using namespace std::chrono_literals;

namespace {

// Used on both sides: init() puts it in the server's list of accepted tokens and in m_token, so a
// test starts signed in unless it changes one of them.
constexpr char kToken[] = "update-token-0123456789abcdef";
// One path in three roles: the address in the published release, the key under which the server
// holds the file, and the filter in assetRequests().
const QString kAssetPath = QStringLiteral("/v1/releases/0.3.0/quillorbit-linux.zip");

struct Notice {
    QString title;
    QString message;
    QString duration;
};

} // namespace

class TestUpdateMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Started once for all tests. init() resets its state before each one, so request counts and
    // scripted answers do not carry over.
    std::unique_ptr<test::TestServerProcess> m_server;
    // serve() publishes the size and SHA-256 of exactly these bytes, so changing them needs no
    // other edit.
    QByteArray m_asset = QByteArray(4096, 'r');

    // What the monitor did, through its host.
    struct Recorder {
        // Guards notices, readyNotices and waits, which the host may append to from a thread other
        // than the test's.
        std::mutex lock;
        QList<Notice> notices;
        QList<QString> readyNotices;
        // The durations the loop asked to wait. They are recorded, not slept, so a 24-hour
        // schedule runs at once.
        QList<std::chrono::milliseconds> waits;
        QStringList pages;
        int accountPages = 0;
        int installs = 0;
        int shutdowns = 0;
        int tokenDeletes = 0;
        // Takes the lock itself, so it must not be called with the lock already held: std::mutex
        // is not recursive.
        QStringList titles()
        {
            std::lock_guard guard(lock);
            QStringList out;
            for (const Notice& n : notices)
                out << n.title;
            return out;
        }
    };

    // Parsed anew on each load_config(), so a change made by a test takes effect at the monitor's
    // next read.
    Json m_config;
    // Empty stands for a PC that is not signed in.
    std::optional<QString> m_token;
    qint64 m_freeBytes = 0;

    // The tray's side as the tests play it: the test's settings, token and
    // disk, and a record of everything the monitor asked for.
    class FakeHost : public UpdateHost {
    public:
        FakeHost(TestUpdateMonitor& test, Recorder& r, int stopAfterWaits) : t(test), r(r), m_stopAfterWaits(stopAfterWaits)
        {
        }
        settings::Settings load_config() override { return settings::parse(t.m_config); }
        std::optional<QString> read_token() override { return t.m_token; }
        // Clears the test's own token, so a later read_token() finds none, and reports whether
        // there was one to delete.
        bool delete_token() override
        {
            ++r.tokenDeletes;
            const bool had = t.m_token.has_value();
            t.m_token.reset();
            return had;
        }
        QString device_id() override { return QStringLiteral("0f5b1c7e-2222-4c4c-9999-0123456789ab"); }
        // Older than the 0.3.0 that the tests publish, which is what makes that release an update.
        QString current_version() override { return QStringLiteral("0.2.9"); }
        void notify(const QString& title, const QString& message, const QString& duration) override
        {
            std::lock_guard guard(r.lock);
            r.notices << Notice{title, message, duration};
        }
        void ready_notice(const UpdateRelease& release) override
        {
            std::lock_guard guard(r.lock);
            r.readyNotices << release.version;
        }
        void open_account_page() override { ++r.accountPages; }
        void show_main_page(const QString& page) override { r.pages << page; }
        // Counts the call before checking the file, so installs also includes a call whose file is
        // missing. A failing QVERIFY leaves only this function and marks the test failed; the
        // monitor carries on.
        void install(const UpdateRelease&, const QString& file) override
        {
            ++r.installs;
            QVERIFY(QFile::exists(file));
        }
        // Only counted. The process stays, so a test can go on using the monitor after an update
        // was applied.
        void shutdown_for_update() override { ++r.shutdowns; }
        qint64 free_bytes(const QString&) override { return t.m_freeBytes; }
        QString download_dir() override { return t.m_home->path(QStringLiteral("downloads")); }
        // Returns false at the wait numbered m_stopAfterWaits, which ends the loop. With 2, the
        // first wait gives 1 < 2 and goes on, the second gives 2 < 2 and stops; with 1, the first
        // wait already stops.
        bool wait(UpdateMonitor&, std::chrono::milliseconds duration) override
        {
            std::lock_guard guard(r.lock);
            r.waits << duration;
            return r.waits.size() < m_stopAfterWaits;
        }

    protected:
        TestUpdateMonitor& t;
        Recorder& r;

    private:
        int m_stopAfterWaits;
    };

    // The host keeps references to r and to this object, so a Recorder has to be declared before
    // the monitor that uses it and is then destroyed after it.
    std::unique_ptr<UpdateHost> host(Recorder& r, int stopAfterWaits = 1)
    {
        return std::make_unique<FakeHost>(*this, r, stopAfterWaits);
    }

    // Makes the given version the latest on the stable channel, with m_asset as its download. The
    // path and bytes stay the same whatever the version.
    void serve(const QString& version)
    {
        // Computed from the served bytes, so the download matches its published checksum.
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(m_asset, QCryptographicHash::Sha256).toHex());
        m_server->patchState(
            {{"releases",
              {{"update_tokens", Json::array({kToken})},
               {"latest",
                {{"stable",
                  {{"schema_version", 1},
                   {"version", toStd(version)},
                   {"notes", "수정"},
                   {"asset",
                    {{"path", toStd(kAssetPath)}, {"sha256", toStd(sha)}, {"size", m_asset.size()},
                     {"filename", "quillorbit-linux.zip"}}}}}}},
               {"assets", {{toStd(kAssetPath), m_asset.toBase64().toStdString()}}}}}});
    }

    // Tells a real download from a reused file: the count stays put when the monitor finds the
    // verified file on disk.
    int assetRequests()
    {
        int n = 0;
        for (const auto& r : m_server->requests(false))
            n += r.path == kAssetPath.toLatin1();
        return n;
    }

private Q_SLOTS:
    void initTestCase() { m_server = std::make_unique<test::TestServerProcess>(); }

    void init()
    {
        m_home.reset();
        m_home = std::make_unique<test::TempHome>();
        m_server->reset();
        // Set again after the reset so that tests which never call serve() still have their token
        // accepted, with no release published.
        m_server->patchState({{"releases", {{"update_tokens", Json::array({kToken})}}}});
        m_config = {{"updates", {{"enabled", true}, {"endpoint", toStd(m_server->baseUrl())}}}};
        m_token = QString::fromLatin1(kToken);
        // 10 GiB, far above the 4096-byte asset. The LL suffix keeps the product in 64 bits; it is
        // 10737418240, too large for a 32-bit int.
        m_freeBytes = 10LL * 1024 * 1024 * 1024;
    }

    void schedule_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("onStartup");
        QTest::addColumn<int>("hours");
        QTest::addColumn<qint64>("firstWaitSeconds"); // -1: the loop ends at once
        QTest::newRow("disabled") << false << true << 24 << qint64(-1);
        // A startup check still waits 20 seconds first; only the waits after it use the interval.
        QTest::newRow("on startup") << true << true << 24 << qint64(20);
        // Without a startup check the first wait is one full interval: 24 hours, or 86400 seconds.
        QTest::newRow("not on startup") << true << false << 24 << qint64(86400);
        QTest::newRow("hourly, not on startup") << true << false << 1 << qint64(3600);
    }

    void schedule()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, onStartup);
        QFETCH(int, hours);
        QFETCH(qint64, firstWaitSeconds);
        m_config["updates"]["enabled"] = enabled;
        m_config["updates"]["check_on_startup"] = onStartup;
        m_config["updates"]["check_interval_hours"] = hours;
        Recorder r;
        UpdateMonitor monitor(host(r, 2)); // the second wait stops the loop
        monitor.monitor_loop();
        // When updates are disabled the loop returns before its first wait and without asking the
        // server.
        if (firstWaitSeconds < 0) {
            QVERIFY(r.waits.isEmpty());
            QCOMPARE(m_server->requests(false).size(), 0);
            return;
        }
        QCOMPARE(r.waits.size(), 2);
        QCOMPARE(r.waits[0], std::chrono::milliseconds(std::chrono::seconds(firstWaitSeconds)));
        // After a check the wait is the configured interval, whichever way the loop began: 20
        // seconds and then 24 hours in the startup row.
        QCOMPARE(r.waits[1], std::chrono::milliseconds(std::chrono::hours(hours)));
        QCOMPARE(m_server->requests(false).size(), 1); // one automatic check between the waits
        // No release was published, so the check ends with the up-to-date line instead of a
        // download.
        QCOMPARE(monitor.hub_state()["message"], Json("현재 최신 버전입니다."));
        QCOMPARE(monitor.hub_state()["busy"], Json(false));
        QVERIFY(monitor.hub_state()["checked_at"].is_string());
    }

    void registrationWaitEndsWithTheTray()
    {
        m_token.reset();
        Recorder r;
        // Atomic because the monitor sets it after start() while the test polls it.
        std::atomic<bool> asked{false};
        // Notes that the monitor asked for the token (and found none).
        struct AskingHost : FakeHost {
            AskingHost(TestUpdateMonitor& test, Recorder& r, std::atomic<bool>& asked) : FakeHost(test, r, 1), asked(asked) {}
            std::optional<QString> read_token() override
            {
                asked = true;
                return std::nullopt;
            }
            std::atomic<bool>& asked;
        };
        UpdateMonitor monitor(std::make_unique<AskingHost>(*this, r, asked));
        monitor.start();
        // stop() may come only once the monitor has looked for the token. Stopping earlier could
        // end it before it reached the wait this test is about.
        QTRY_VERIFY_WITH_TIMEOUT(asked.load(), qo::test::kWaitDeadlineMs);
        QVERIFY(monitor.stop(5000)); // woken from the wait for a sign-in
        // The empty waits list shows that waiting for a sign-in does not go through the host's
        // wait(), so stop() has to wake it by itself.
        QVERIFY(r.waits.isEmpty());
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    void readyOncePerVersion()
    {
        serve("0.3.0");
        Recorder r;
        {
            // The inner scope destroys this monitor to imitate a restart. Whatever the next one
            // knows has to come from the files in the test's home.
            UpdateMonitor monitor(host(r));
            monitor.run_update_check();
            QCOMPARE(monitor.ready_update_version(), QStringLiteral("0.3.0"));
            QCOMPARE(r.readyNotices, QStringList{"0.3.0"});
            QCOMPARE(assetRequests(), 1);
            // Again automatically: already ready, nothing shown.
            monitor.run_update_check();
            QCOMPARE(r.readyNotices.size(), 1);
            // Manually: the already-ready text.
            monitor.run_update_check(true);
            // The earlier automatic checks used only ready_notice(), so this is the first plain
            // notice.
            QCOMPARE(r.titles(), QStringList{"업데이트 준비됨"});
            QCOMPARE(r.notices.last().message,
                     QStringLiteral("0.3.0 적용 준비가 끝났습니다. 트레이에서 '재시작하여 적용'을 누르세요."));
        }
        // After a restart the verified file is reused and the notice not repeated.
        UpdateMonitor restarted(host(r));
        // An automatic check has to make 0.3.0 ready again without a second download, and without
        // a second notice because that version was already announced.
        restarted.run_update_check();
        QCOMPARE(restarted.ready_update_version(), QStringLiteral("0.3.0"));
        QCOMPARE(assetRequests(), 1);
        QCOMPARE(r.readyNotices.size(), 1);
        // A manual check of a fresh monitor downloads nothing new but shows the notice.
        UpdateMonitor manual(host(r));
        manual.run_update_check(true);
        QCOMPARE(r.readyNotices.size(), 2);
    }

    void notNewerClearsTheReadyRelease()
    {
        serve("0.3.0");
        Recorder r;
        int refreshes = 0;
        // Counts how often the tray is asked to redraw: once when a release becomes ready and once
        // when it stops being ready.
        struct CountingHost : FakeHost {
            CountingHost(TestUpdateMonitor& test, Recorder& r, int& refreshes) : FakeHost(test, r, 1), refreshes(refreshes) {}
            void refresh_tray() override { ++refreshes; }
            int& refreshes;
        };
        UpdateMonitor monitor(std::make_unique<CountingHost>(*this, r, refreshes));
        monitor.run_update_check();
        QCOMPARE(refreshes, 1);
        // A null stable entry withdraws the release, so the monitor must forget the 0.3.0 it had
        // already prepared.
        m_server->patchState({{"releases", {{"latest", {{"stable", nullptr}}}}}});
        monitor.run_update_check(true);
        QVERIFY(monitor.ready_update_version().isEmpty());
        QCOMPARE(refreshes, 2);
        QCOMPARE(r.notices.last().message, QStringLiteral("현재 0.2.9이 최신 버전입니다."));
    }

    void notEnoughDiskSpace()
    {
        serve("0.3.0");
        // One byte short of the limit, which is the asset's size plus DOWNLOAD_HEADROOM_BYTES. The
        // update is then put off before the download starts, so no asset request is seen.
        m_freeBytes = m_asset.size() + DOWNLOAD_HEADROOM_BYTES - 1;
        Recorder r;
        UpdateMonitor monitor(host(r));
        monitor.run_update_check(true);
        QCOMPARE(r.titles(), QStringList{"업데이트 보류"});
        QCOMPARE(assetRequests(), 0);
        QVERIFY(monitor.ready_update_version().isEmpty());
    }

    void oneCheckAtATime()
    {
        serve("0.3.0");
        // The delayed answer holds the first check open for 1.5 seconds, which leaves time for the
        // second to run into it.
        m_server->script({{"path", "/v1/releases/latest"}, {"default", true}, {"delay_ms", 1500}});
        Recorder r;
        UpdateMonitor monitor(host(r));
        QFuture<void> running = QtConcurrent::run([&monitor] { monitor.run_update_check(); });
        // The request's arrival proves that the first check is under way; without this wait the
        // manual check could win the race and become the running one.
        QVERIFY(m_server->waitForRequests(1));
        monitor.run_update_check(true);
        QCOMPARE(r.titles(), QStringList{"업데이트 확인 중"});
        QCOMPARE(r.notices[0].message, QStringLiteral("이미 업데이트 확인 또는 다운로드가 진행 중입니다."));
        // The worker uses monitor and r, so it must finish before they go out of scope, and before
        // the requests are counted.
        running.waitForFinished();
        QCOMPARE(m_server->requests(false).size(), 2); // the check and its download, nothing more
    }

    void missingTokenAndServer()
    {
        Recorder r;
        m_token.reset();
        UpdateMonitor monitor(host(r));
        monitor.run_update_check(); // automatic: silent
        QVERIFY(r.notices.isEmpty());
        monitor.run_update_check(true);
        QCOMPARE(r.titles(), QStringList{"로그인 필요"});
        // A manual check without a token leads the user to the sign-in page, and the server is not
        // contacted at all.
        QCOMPARE(r.accountPages, 1);
        QCOMPARE(monitor.hub_state()["message"], Json("로그인하면 이 PC가 자동 등록됩니다."));
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    void refusedTokenIsDroppedAndSaid_data()
    {
        QTest::addColumn<bool>("manual");
        QTest::addColumn<int>("status");
        QTest::newRow("automatic 401") << false << 401;
        QTest::newRow("manual 403") << true << 403;
    }

    void refusedTokenIsDroppedAndSaid()
    {
        QFETCH(bool, manual);
        QFETCH(int, status);
        // The scripted status stands in for the normal answer, so the token is refused even though
        // it is on the server's list.
        m_server->script({{"path", "/v1/releases/latest"}, {"status", status}});
        Recorder r;
        UpdateMonitor monitor(host(r));
        monitor.run_update_check(manual);
        QCOMPARE(r.tokenDeletes, 1);
        // The dropped registration is announced even by an automatic check, since updates stop
        // until the next sign-in. A manual check adds its own failure notice and opens the updates
        // page.
        QStringList expected{"업데이트 등록 해지됨"};
        if (manual)
            expected << "업데이트 인증 실패";
        QCOMPARE(r.titles(), expected);
        QCOMPARE(r.pages, manual ? QStringList{"updates"} : QStringList());
        QCOMPARE(monitor.hub_state()["message"], Json("업데이트 인증 확인 필요"));
    }

    // A stored sign-in no request can carry: checking again cannot help, so
    // the page line says what stopped the check and the step, as the notice does.
    void damagedSignInIsToldOnThePage_data() { test::add_request_outcome_rows({"damaged sign-in"}); }
    void damagedSignInIsToldOnThePage()
    {
        const QString token = QString::fromLatin1(kToken);
        // Puts a line break after the twelfth character. An HTTP header value cannot contain one,
        // so the check has to stop before sending, which the zero requests below confirm.
        m_token = token.left(12) + u'\n' + token.mid(12);
        Recorder r;
        UpdateMonitor monitor(host(r));
        monitor.run_update_check(true);
        QO_VERIFY_OUTCOME_WORDS(QString::fromStdString(monitor.hub_state()["message"].get<std::string>()));
        QCOMPARE(r.titles(), QStringList{"업데이트 실패"});
        QO_VERIFY_OUTCOME_WORDS(r.notices[0].message);
        // Unlike a 401 or 403, nothing was refused by the server, so the stored token is left in
        // place.
        QCOMPARE(r.tokenDeletes, 0);
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    void applying()
    {
        serve("0.3.0");
        Recorder r;
        UpdateMonitor monitor(host(r));
        monitor.apply_ready_update(); // nothing ready
        QCOMPARE(r.titles(), QStringList{"업데이트 준비 안 됨"});
        QCOMPARE(r.installs, 0);

        // One call does it all: the check downloads the release, then installs it and asks for the
        // shutdown.
        monitor.run_update_check(false, true); // the install button: applied once ready
        QCOMPARE(r.installs, 1);
        QCOMPARE(r.shutdowns, 1);
        QCOMPARE(r.titles().last(), QStringLiteral("업데이트 적용"));
        QCOMPARE(r.notices.last().message, QStringLiteral("Quillorbit 0.3.0을 설치하고 다시 시작합니다."));

        // The file went away: not applied, no longer ready.
        QFile::remove(monitor.ready_installer_path());
        // The file is looked for again at the moment of applying, not only when it was downloaded.
        // Its absence clears the ready version and leaves installs at 1.
        monitor.apply_ready_update();
        QCOMPARE(r.titles().last(), QStringLiteral("업데이트 준비 안 됨"));
        QVERIFY(monitor.ready_update_version().isEmpty());
        QCOMPARE(r.installs, 1);
    }

    // Five requests at once (inbox, hub, links): installed once, and the
    // others neither install nor report a failure.
    void concurrentRequestsApplyOnce()
    {
        serve("0.3.0");
        Recorder r;
        std::atomic<int> installs{0};
        std::atomic<bool> release{false};
        // Holds the install until every request has come.
        struct HoldingHost : FakeHost {
            HoldingHost(TestUpdateMonitor& test, Recorder& r, std::atomic<int>& installs, std::atomic<bool>& release)
                : FakeHost(test, r, 1), installs(installs), release(release)
            {
            }
            void install(const UpdateRelease&, const QString&) override
            {
                ++installs;
                // The limit lets the test end with a warning if release is never set, for instance
                // after a failed check in the test body.
                if (!QTest::qWaitFor([&] { return release.load(); }, 20000))
                    qWarning("the install was held past twenty seconds");
            }
            std::atomic<int>& installs;
            std::atomic<bool>& release;
        };
        UpdateMonitor monitor(std::make_unique<HoldingHost>(*this, r, installs, release));
        monitor.run_update_check();
        QVERIFY(!monitor.ready_update_version().isEmpty());
        std::atomic<int> returned{0};
        std::vector<std::thread> requests;
        for (int i = 0; i < 5; ++i)
            requests.emplace_back([&] {
                monitor.apply_ready_update();
                ++returned;
            });
        // One request is held inside install(), so the other four must return while it is still
        // running. If they waited for it instead, returned would stay below 4 and this would time
        // out.
        QTRY_VERIFY_WITH_TIMEOUT(installs.load() >= 1 && returned.load() >= 4, qo::test::kWaitDeadlineMs);
        release = true;
        // Joined before the checks: the held request still has to ask for the shutdown, and
        // shutdowns is a plain int that another thread may be changing until then.
        for (std::thread& t : requests)
            t.join();
        QCOMPARE(installs.load(), 1);
        QCOMPARE(r.shutdowns, 1);
        QVERIFY(!r.titles().contains(QStringLiteral("업데이트 적용 실패")));
    }

    void failedInstallKeepsRunning()
    {
        serve("0.3.0");
        Recorder r;
        struct FailingHost : FakeHost {
            using FakeHost::FakeHost;
            // Throws before anything is counted, as an installer that could not replace the files.
            void install(const UpdateRelease&, const QString&) override { throw UpdateError("교체 실패"); }
        };
        UpdateMonitor monitor(std::make_unique<FailingHost>(*this, r, 1));
        monitor.run_update_check();
        monitor.apply_ready_update();
        QCOMPARE(r.titles().last(), QStringLiteral("업데이트 적용 실패"));
        QCOMPARE(r.notices.last().message, QStringLiteral("기존 버전은 변경되지 않았습니다. 다음 확인 주기에 다시 준비합니다."));
        QCOMPARE(r.shutdowns, 0);
        // The failed release is no longer offered as ready; as the notice says, a later check
        // prepares it again. No shutdown was asked for, so the running version stays up.
        QVERIFY(monitor.ready_update_version().isEmpty());
    }

    void noticeText_data()
    {
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("tail");
        // Without notes the text gains neither a second line nor a trailing line break.
        QTest::newRow("none") << QString() << QString();
        // Each run of line breaks, tabs and spaces becomes one space and the ends are trimmed, so
        // the notes fit on one line.
        QTest::newRow("lines joined") << "첫 줄\n\n  둘째\t줄 " << "\n첫 줄 둘째 줄";
        // 200 characters are cut to the first 140, and the ellipsis comes on top of these, 141 in
        // all.
        QTest::newRow("cut at 140") << QString(200, QChar(u'가')) << u'\n' + QString(140, QChar(u'가')) + QStringLiteral("…");
        // Exactly 140 characters are still whole, so no ellipsis is added; together with the row
        // above this fixes the limit.
        QTest::newRow("exactly 140") << QString(140, QChar(u'a')) << u'\n' + QString(140, QChar(u'a'));
    }

    void noticeText()
    {
        QFETCH(QString, notes);
        QFETCH(QString, tail);
        QCOMPARE(ready_notice_text("1.2.3", notes),
                 QStringLiteral("Quillorbit 1.2.3이 준비되었습니다. 클릭하면 재시작 후 적용됩니다.") + tail);
    }
};

// Runs on a QCoreApplication, which provides the event loop behind QTRY_VERIFY_WITH_TIMEOUT and
// qWaitFor without needing a display.
QTEST_GUILESS_MAIN(TestUpdateMonitor)
#include "test_update_monitor.moc"
