// The review dashboard in the running tray on a real X server. A
// verification left unfinished by an earlier run is found at start-up
// (notice, review job); the hub's review action opens the dashboard in the
// "browser" (a stand-in xdg-open that records what it was given) while
// another process watches every command line for the code; over the URL the
// job is listed, commented on and re-verified, the second pass scripted on
// the loopback relay, until the record is written; after quitting the tray
// the port answers no more.
#include "capture_flow_testing.h"
#include "core/hub/hub_ipc.h"
#include "core/records/review_store.h"
#include "core/records/specimen_models.h"
#include "desktop_harness.h"
#include "loopback_http.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QUrl>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;
namespace rv = qo::records::review;

namespace {

constexpr const char* kFormatted = "객담 배양 (검토): Klebsiella pneumoniae";

Json reply(const Json& parts)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", parts}}}}})}}}}}};
}

Json approval(const char* regnum)
{
    return reply(Json::array({Json{{"functionCall",
                                    {{"name", "approve_specimen_candidate"},
                                     {"args", {{"verified_regnum", regnum},
                                               {"visible_anchors", Json::array({"등록번호", "Culture"})}}}}}}}));
}

} // namespace

class TestReviewE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_storage;
    QString m_jobPath;
    QString m_openedLog;
    quint16 m_port = 0;
    QByteArray m_token;

    QList<QByteArray> auth() const { return {"X-Quillorbit-Token: " + m_token}; }
    Json listed()
    {
        const Json list = test::send(m_port, "GET", "/api/jobs", auth()).json();
        for (const Json& job : json::member(list, "jobs"))
            if (json::stringValue(job, "job_id") == rv::job_id_of(m_jobPath))
                return job;
        return Json();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome("save_specimen: true\n"));
        m_storage = QFileInfo(storageFolder()).canonicalFilePath();
        storage::clear_config_cache();

        // An earlier run's verification that never finished.
        const Json settings{{"specimen_dir", toStd(m_storage)}, {"save_specimen", true}};
        const Json args{{"regnum", "01234567"},      {"kind", "sputum"},          {"test", "culture"},
                        {"save_target", "culture"}, {"culture_positive", true}, {"formatted_text", kFormatted}};
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(qRgb(30, 90, 150));
        m_jobPath = rv::create_job(records::SpecimenResult::validate(args), {image}, settings::parse(settings));
        Json job = json::parse(test::readFile(m_jobPath));
        job["updated_at"] = "2020-01-01T09:00:00+09:00";
        test::writeFile(m_jobPath, records::dumps_record(job));

        // The "browser": xdg-open first on the PATH, recording what it was
        // given and, as a browser starting up does, keeping it on its
        // command line for a moment.
        const QString bin = m_home->path(QStringLiteral("bin"));
        m_openedLog = m_home->path(QStringLiteral("opened.txt"));
        test::writeFile(bin + QStringLiteral("/xdg-open"),
                        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_openedLog.toUtf8() + "'\nsleep 1\n");
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/xdg-open"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        const QString screenPath = writeScreen(QSize(640, 480));
        QVERIFY(!screenPath.isEmpty());
        QProcessEnvironment environment = captureEnvironment(screenPath);
        environment.insert(QStringLiteral("PATH"), bin + u':' + environment.value(QStringLiteral("PATH")));
        environment.remove(QStringLiteral("BROWSER"));
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        environment.remove(QStringLiteral("DESKTOP_SESSION"));
        QVERIFY(startTray(environment));
        QVERIFY2(test::spinUntil(trayAnswers, kWait),
                 qPrintable(trayLog()));
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    // Start-up housekeeping registered the interrupted verification.
    void interruptedVerificationIsAnnounced()
    {
        QVERIFY2(test::spinUntil(
                     [&] {
                         for (const auto& call : m_notifications->calls())
                             if (call.summary == QStringLiteral("중단된 저장 검토 필요"))
                                 return call.body == QStringLiteral("완료되지 않은 저장 검증 1건을 대시보드에 등록했습니다.");
                         return false;
                     },
                     kWait),
                 qPrintable(trayLog()));
        const Json job = json::tryParse(test::readFile(m_jobPath)).value_or(Json());
        QCOMPARE(json::member(job, "status"), Json("review_required"));
        QCOMPARE(json::member(job, "reason_code"), Json("interrupted"));
    }

    // The hub's review action opens the dashboard, each time with a new
    // one-time code. The browser is given a page file only this user can
    // read, never the address with the code: another process that watches
    // every command line (as any local account can) finds nothing to trade,
    // and the browser's trade succeeds. The session token never reaches a
    // command line or the log.
    void reviewActionOpensTheDashboard()
    {
        QProcess racer;
        racer.start(QStringLiteral(QO_DASHBOARD_FLOOD_EXE), {"0", "--race", "60000"});
        QVERIFY(racer.waitForStarted(10000));
        QCOMPARE(ask(Json{{"command", "action"}, {"action", "review"}}), (Json{{"ok", true}}));
        QVERIFY2(test::spinUntil([&] { return QFileInfo(m_openedLog).size() > 0; }, kWait), qPrintable(trayLog()));
        // What the browser was given, and the address in the page file it names.
        const auto opened = [&](int line) {
            return QUrl(QString::fromUtf8(test::readFile(m_openedLog).trimmed().split('\n').value(line)));
        };
        const auto forward = [](const QUrl& given) {
            const QString page = given.isLocalFile() ? given.toLocalFile() : given.toString();
            const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("content=\"0;url=([^\"]+)\""))
                                                      .match(QString::fromUtf8(test::readFile(page)));
            return QUrl(match.captured(1));
        };
        const auto code = [](const QUrl& address) {
            return QUrl::fromPercentEncoding(address.fragment(QUrl::FullyEncoded).toLatin1()).toLatin1();
        };
        const QUrl first = opened(0);
        QVERIFY2(!first.toString().contains(QStringLiteral("127.0.0.1")), qPrintable(first.toString()));
        const QString pageFile = first.isLocalFile() ? first.toLocalFile() : first.toString();
        QCOMPARE(QFileInfo(pageFile).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup |
                                                       QFile::WriteOther),
                 QFile::Permissions());
        const QUrl url = forward(first);
        QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
        m_port = quint16(url.port());
        // The browser may start before the tray has finished this opening; an
        // action asked meanwhile is taken as the same one.
        QVERIFY(waitForLog(QStringLiteral("Review dashboard opened")));
        QCOMPARE(ask(Json{{"command", "action"}, {"action", "review"}}), (Json{{"ok", true}}));
        QVERIFY2(test::spinUntil([&] { return test::readFile(m_openedLog).count('\n') == 2; }, kWait),
                 test::readFile(m_openedLog).constData());
        const QUrl again = forward(opened(1));
        QCOMPARE(again.port(), url.port());
        QVERIFY(code(url) != code(again));
        const auto redeem = [&](const QByteArray& given) {
            return test::send(m_port, "POST", "/api/session", {"X-Quillorbit-Code: " + given});
        };
        const QUrl secondGiven = opened(1);
        const QString secondPage = secondGiven.isLocalFile() ? secondGiven.toLocalFile() : secondGiven.toString();
        QVERIFY(secondPage != pageFile); // each opening has its own page file and code
        const test::Reply session = redeem(code(again));
        racer.closeWriteChannel();
        QVERIFY(racer.waitForFinished(10000));
        const QByteArray raced = racer.readAllStandardOutput().trimmed();
        qInfo("process racing the browser for the code: %s", raced.constData());
        QCOMPARE(raced, QByteArray("none"));
        QCOMPARE(session.status, 200);
        m_token = QByteArray::fromStdString(session.json().value("token", std::string()));
        QCOMPARE(m_token.size(), 32);
        QCOMPARE(redeem(code(again)).status, 403);
        QVERIFY(!QFileInfo::exists(secondPage)); // gone once traded
        // The tab of the first opening works as well, whichever comes first.
        QVERIFY(QFileInfo::exists(pageFile));
        QCOMPARE(redeem(code(url)).status, 200);
        QVERIFY(!QFileInfo::exists(pageFile));
        QVERIFY(!test::readFile(m_openedLog).contains(m_token));
        QVERIFY(!trayLog().contains(QString::fromLatin1(m_token)));

        const test::Reply page = test::send(m_port, "GET", "/");
        QCOMPARE(page.status, 200);
        QVERIFY(QString::fromUtf8(page.body).contains(QStringLiteral("Quillorbit 저장 검토")));
        QCOMPARE(test::send(m_port, "GET", "/api/jobs").status, 403);
    }

    // Listed, its picture served, a comment kept and promoted, then the
    // re-verification approved by the scripted second pass writes the record.
    // A browser that cannot be started (the desktop's opener finds none) is
    // told to the clinician and logged, never logged as opened.
    void browserThatDoesNotStartIsTold()
    {
        const QString bin = m_home->path(QStringLiteral("bin"));
        const QByteArray working = test::readFile(bin + QStringLiteral("/xdg-open"));
        test::writeFile(bin + QStringLiteral("/xdg-open"), "#!/bin/sh\nexit 3\n");
        // One opening at a time: the two before have ended.
        QVERIFY(test::spinUntil([&] { return trayLog().count(QStringLiteral("Review dashboard opened")) == 2; }, kWait));
        const qsizetype opened = 2;
        const int before = m_notifications->calls().size();
        QCOMPARE(ask(Json{{"command", "action"}, {"action", "review"}}), (Json{{"ok", true}}));
        test::NotifyCall notice;
        const bool told = test::spinUntil(
            [&] {
                const auto calls = m_notifications->calls();
                for (int i = before; i < calls.size(); ++i)
                    if (calls[i].summary == QStringLiteral("저장 검토 대시보드 오류")) {
                        notice = calls[i];
                        return true;
                    }
                return false;
            },
            kWait);
        test::writeFile(bin + QStringLiteral("/xdg-open"), working);
        QVERIFY2(told, qPrintable(trayLog().split(u'\n').filter(QStringLiteral("ashboard")).join(u'\n')));
        QCOMPARE(notice.body,
                 QStringLiteral("대시보드를 열 수 없습니다. 브라우저를 시작하지 못했습니다. 기본 브라우저 설정을 확인해 주세요."));
        QVERIFY(waitForLog(QStringLiteral("Could not open the review dashboard: xdg-open ended with status 3")));
        QCOMPARE(trayLog().count(QStringLiteral("Review dashboard opened")), opened);
    }

    void jobIsReviewedAndReverified()
    {
        QVERIFY2(m_port != 0 && !m_token.isEmpty(), "the dashboard was not opened");
        const Json job = listed();
        QVERIFY2(job.is_object(), qPrintable(QStringLiteral("the job is not listed\n") + trayLog()));
        QCOMPARE(json::member(job, "status"), Json("review_required"));
        QCOMPARE(json::member(job, "reason"), Json("저장 검증이 완료되지 않은 채 중단되었습니다."));
        QCOMPARE(json::member(job, "retryable"), Json(true));
        const test::Reply image = test::send(m_port, "GET", "/api/image?job=" + rv::job_id_of(m_jobPath).toLatin1()
                                                               + "&token=" + m_token);
        QCOMPARE(image.status, 200);
        QCOMPARE(QImage::fromData(image.body, "PNG").pixel(3, 3), qRgb(30, 90, 150));

        const QByteArray base = "/api/jobs/" + rv::job_id_of(m_jobPath).toLatin1();
        const test::Reply comment = test::send(m_port, "POST", base + "/comment", auth(),
                                               R"({"comment": "배양 균 이름은 원문 그대로 옮긴다", "promote": true})");
        QCOMPARE(comment.status, 200);
        QVERIFY(QFileInfo::exists(m_storage + QStringLiteral("/_history/quillorbit_dashboard/review_feedback.qofeedback")));

        m_server->script(Json::array({approval("01234567")}));
        QCOMPARE(test::send(m_port, "POST", base + "/retry", auth()).status, 202);
        QVERIFY2(test::spinUntil([&] { return json::stringValue(listed(), "status") == QLatin1String("saved"); }, kWait),
                 qPrintable(trayLog()));
        const QString stem = QStringLiteral("01234567_") + rv::job_id_of(m_jobPath);
        QCOMPARE(test::readFile(m_storage + QStringLiteral("/01234567/") + stem + QStringLiteral(".txt")),
                 QByteArray(kFormatted));
        // The verification carried the promoted rule of the job's scope.
        const auto sent = m_server->requests(true);
        QVERIFY(!sent.isEmpty());
        QVERIFY(QString::fromStdString(sent.last().json().dump()).contains(QStringLiteral("배양 균 이름은 원문 그대로 옮긴다")));
        QCOMPARE(json::member(listed(), "attempt_count"), Json(2));
    }

    // Another local process opens 2,000 silent connections and announces a
    // 2 GB body without the token: the body is refused at its head, the
    // tray keeps its descriptors and memory, answers its hub and delivers a
    // capture meanwhile; once the flood ends the dashboard serves the
    // signed-in page again.
    void floodFromAnotherProcessLeavesTheTrayWorking()
    {
        QVERIFY2(m_port != 0 && !m_token.isEmpty(), "the dashboard was not opened");
        const auto rssKb = [this] {
            const QByteArray status = test::readFile(QStringLiteral("/proc/%1/status").arg(tray().processId()));
            for (const QByteArray& line : status.split('\n'))
                if (line.startsWith("VmRSS:"))
                    return line.mid(6).trimmed().split(' ').value(0).toLongLong();
            return -1LL;
        };
        const auto descriptors = [this] {
            return QDir(QStringLiteral("/proc/%1/fd").arg(tray().processId())).count();
        };
        const qint64 idleKb = rssKb();
        const uint idleDescriptors = descriptors();
        QProcess flood;
        flood.start(QStringLiteral(QO_DASHBOARD_FLOOD_EXE), {QString::number(m_port), QStringLiteral("2000"),
                                                              QStringLiteral("2048")});
        QVERIFY(flood.waitForStarted(10000));
        QByteArray said;
        QVERIFY2(test::spinUntil(
                     [&] {
                         said += flood.readAllStandardOutput();
                         return said.contains("body ");
                     },
                     120000),
                 said.constData());
        QVERIFY2(said.contains("idle 2000 "), said.constData());
        // Refused at its head, the connection reset: far less than the
        // announced body went out.
        const QList<QByteArray> body = said.mid(said.indexOf("body ")).trimmed().split(' ');
        QCOMPARE(body.value(2), QByteArray("reset"));
        QVERIFY2(body.value(1).toLongLong() < 64, said.constData());

        // The tray works on during the flood.
        QElapsedTimer answered;
        answered.start();
        QVERIFY(trayAnswers());
        const qint64 floodKb = rssKb();
        const uint floodDescriptors = descriptors();
        // At most the dashboard's sixteen connections and eight waiting for a
        // slot beyond the idle tray's.
        QVERIFY2(floodDescriptors <= idleDescriptors + 16 + 8 + 4,
                 qPrintable(QStringLiteral("%1 -> %2").arg(idleDescriptors).arg(floodDescriptors)));
        // Nothing of the body was kept.
        QVERIFY2(floodKb - idleKb < 50 * 1024, qPrintable(QStringLiteral("%1 -> %2 KB").arg(idleKb).arg(floodKb)));
        qInfo("%s", said.constData());
        qInfo("hub answered in %lld ms during the flood; tray memory %lld KB idle, %lld KB flooded",
              static_cast<long long>(answered.elapsed()), static_cast<long long>(idleKb),
              static_cast<long long>(floodKb));

        // A capture during the flood: its answer reaches the clipboard and
        // its history block is written under the cross-process lock.
        const QString answer = QStringLiteral("홍수 중 캡처 (테스트)");
        m_server->patchState(Json{{"relay", {{"text", toStd(answer)}}}});
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog()));
        QVERIFY(test::drag(QPoint(120, 90), QPoint(360, 250)));
        QElapsedTimer delivered;
        delivered.start();
        QVERIFY2(test::spinUntil([&] { return clipboardText() == answer + u'\n'; }, kWait), qPrintable(trayLog()));
        qInfo("capture during the flood: answer on the clipboard %lld ms after the selection",
              static_cast<long long>(delivered.elapsed()));
        const QString history = m_storage + QStringLiteral("/_history/history.log");
        QVERIFY2(test::spinUntil([&] { return QString::fromUtf8(test::readFile(history)).contains(answer); }, kWait),
                 qPrintable(trayLog()));
        QVERIFY2(!trayLog().contains(QStringLiteral("History lock file unavailable")), qPrintable(trayLog()));
        QVERIFY2(!trayLog().contains(QStringLiteral("History append failed")), qPrintable(trayLog()));

        flood.closeWriteChannel();
        QVERIFY(flood.waitForFinished(30000));
        QVERIFY2(test::spinUntil([&] { return test::send(m_port, "GET", "/api/jobs", auth()).status == 200; }, kWait),
                 qPrintable(trayLog()));
    }

    void quittingClosesTheDashboard()
    {
        stopTray();
        QCOMPARE(tray().exitCode(), 0);
        QCOMPARE(test::send(m_port, "GET", "/").status, 0);
    }
};

QTEST_MAIN(TestReviewE2e)
#include "test_review_e2e.moc"
