// The review dashboard's HTTP interface over real loopback connections:
// the token and Host checks, the job list, images only from the job's own
// folders, comments, retry, close and open, every refusal, the page file the
// browser is opened with, connections of another user and slow clients.
#include "base/errors.h"
#include "core/hub/hub_ipc.h"
#include "core/records/review_dashboard.h"
#include "core/records/review_store.h"
#include "core/records/specimen_models.h"
#include "long_texts.h"
#include "loopback_client_process.h"
#include "loopback_http.h"
#include "temp_home.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "wait_deadline.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>
#include <QtTest>

#include <QScopeGuard>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace qo;
using qo::test::Reply;
using qo::test::send;
namespace rv = qo::records::review;

namespace {

Json candidateArgs()
{
    return Json{{"regnum", "01234567"},      {"kind", "sputum"},          {"test", "culture"},
                {"save_target", "culture"}, {"culture_positive", true}, {"formatted_text", "<img src=x onerror=alert(1)>"}};
}

QImage filled(QRgb colour)
{
    QImage image(6, 4, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

int modeOf(const QString& path)
{
    struct stat info{};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return int(info.st_mode & 07777);
}

} // namespace

class TestReviewDashboard : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QString m_storage;
    quint16 m_port = 0;
    QByteArray m_token;
    std::mutex m_lock;
    Json m_settings;
    QList<QString> m_retried;
    QStringList m_opened;
    std::atomic<bool> m_retryAnswer{true};
    QString m_bin;       // the stand-in opener's folder, first on the PATH
    QString m_openedLog; // what the opener was given, a line each

    // The dashboard's host: this test's settings, and a record of what it asked.
    class Host : public rv::DashboardHost {
    public:
        explicit Host(TestReviewDashboard& test) : m_test(test) {}
        settings::Settings load_settings() override { return m_test.settings(); }
        bool retry(const Json& job) override
        {
            std::lock_guard guard(m_test.m_lock);
            m_test.m_retried << json::stringValue(job, "job_id");
            return m_test.m_retryAnswer.load();
        }
        void open_folder(const QString& folder) override
        {
            std::lock_guard guard(m_test.m_lock);
            m_test.m_opened << folder;
        }

    private:
        TestReviewDashboard& m_test;
    };
    std::shared_ptr<Host> m_host;

    static QByteArray codeOf(const QUrl& url)
    {
        return QUrl::fromPercentEncoding(url.fragment(QUrl::FullyEncoded).toLatin1()).toLatin1();
    }
    Reply redeem(const QByteArray& code)
    {
        return send(m_port, "POST", "/api/session", {"X-Quillorbit-Code: " + code});
    }
    // Starts the server anew (after a stop) and signs in to it.
    void restart()
    {
        const QUrl url(rv::start_dashboard_server(m_host));
        m_port = quint16(url.port());
        m_token = redeem(codeOf(url)).json().value("token", std::string()).c_str();
    }
    // Opens the dashboard as the tray does, from a thread of its own while
    // this thread's event loop takes the opener's answer; its failure is
    // thrown here.
    rv::DashboardOpening openAsTheTray(const rv::LateOpening& late = {})
    {
        std::optional<rv::DashboardOpening> opening;
        std::exception_ptr failure;
        std::atomic<bool> done{false};
        std::thread opener([&] {
            try {
                opening = rv::open_dashboard(m_host, late);
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done.load(); }, 60000))
            qWarning("the opening thread did not end in time");
        opener.join();
        if (failure)
            std::rethrow_exception(failure);
        return *opening;
    }
    // Opens the dashboard as the tray does: the page file the browser was given.
    QString openedPage()
    {
        QFile::remove(m_openedLog);
        openAsTheTray();
        const QList<QByteArray> given = test::readFile(m_openedLog).split('\n');
        return given.size() == 2 ? QString::fromUtf8(given.first()) : QString();
    }
    // The opener ends with this status (0: the browser took the page).
    void setOpenerStatus(int status)
    {
        test::writeFile(m_bin + QStringLiteral("/status"), QByteArray::number(status));
    }
    static QString forwardedCode(const QString& page)
    {
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("content=\"0;url=[^\"#]+#([^\"]+)\"")).match(QString::fromUtf8(test::readFile(page)));
        return match.captured(1);
    }
    static QStringList pageFiles(const QString& folder)
    {
        return QDir(folder).entryList({QStringLiteral("review-dashboard*")}, QDir::Files);
    }
    QList<QByteArray> auth() const { return {"X-Quillorbit-Token: " + m_token}; }
    Reply get(const QByteArray& target) { return send(m_port, "GET", target, auth()); }
    Reply post(const QByteArray& target, const QByteArray& body = {}) { return send(m_port, "POST", target, auth(), body); }
    QByteArray jobPath(const QString& id, const char* action)
    {
        return "/api/jobs/" + id.toLatin1() + '/' + action;
    }
    settings::Settings settings()
    {
        std::lock_guard guard(m_lock);
        return settings::parse(m_settings);
    }
    QString newJob()
    {
        return rv::create_job(records::SpecimenResult::validate(candidateArgs()),
                              {filled(qRgb(200, 10, 10)), filled(qRgb(10, 200, 10))}, settings());
    }
    // The job as the list gives it; null when the listing failed or lacks it
    // (callers check before they read fields, so a failed listing fails that
    // test case alone).
    Json listed(const QString& id)
    {
        const Reply reply = get("/api/jobs");
        if (reply.status != 200)
            qWarning("listing answered %d: %s", reply.status, reply.body.left(200).constData());
        const Json list = reply.json();
        for (const Json& job : json::member(list, "jobs"))
            if (json::stringValue(job, "job_id") == id)
                return job;
        return Json();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_storage = m_home->path(QStringLiteral("records"));
        QVERIFY(QDir().mkpath(m_storage));
        m_storage = QFileInfo(m_storage).canonicalFilePath();
        test::writeFile(m_home->baseDir() + QStringLiteral("/config.yaml"),
                        "specimen_dir: \"" + m_storage.toUtf8() + "\"\nsave_specimen: true\n");
        storage::clear_config_cache();
        m_settings = Json{{"specimen_dir", toStd(m_storage)}, {"save_specimen", true}};

        // The desktop's opener: first on the PATH, recording what it was given.
        m_bin = m_home->path(QStringLiteral("bin"));
        m_openedLog = m_home->path(QStringLiteral("opened.txt"));
        QVERIFY(QDir().mkpath(m_bin));
        test::writeFile(m_bin + QStringLiteral("/xdg-open"),
                        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_openedLog.toUtf8() + "'\n"
                        "sleep $(cat '" + m_bin.toUtf8() + "/delay' 2>/dev/null || echo 0)\n"
                        "exit $(cat '" + m_bin.toUtf8() + "/status' 2>/dev/null || echo 0)\n");
        QVERIFY(QFile::setPermissions(m_bin + QStringLiteral("/xdg-open"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", (m_bin + u':').toUtf8() + qgetenv("PATH"));

        m_host = std::make_shared<Host>(*this);
        const QUrl url(rv::start_dashboard_server(m_host));
        QCOMPARE(url.scheme(), QStringLiteral("http"));
        QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(url.path(), QStringLiteral("/"));
        m_port = quint16(url.port());
        const QByteArray code = codeOf(url);
        QCOMPARE(code.size(), 32);
        QVERIFY(!code.contains('=') && !code.contains('+') && !code.contains('/'));
        m_token = redeem(code).json().value("token", std::string()).c_str();
        QCOMPARE(m_token.size(), 32);
        QVERIFY(m_token != code);
        // A second start reuses the running server.
        QCOMPARE(QUrl(rv::start_dashboard_server(m_host)).port(), int(m_port));
    }
    void cleanupTestCase()
    {
        QVERIFY(rv::stop_dashboard_server(5000));
        m_home.reset();
    }

    // Each opened address carries its own code, good for one trade only
    // (two openings soon after another both work); the token itself is
    // never in an address.
    void oneTimeCodes()
    {
        const QByteArray first = codeOf(QUrl(rv::start_dashboard_server(m_host)));
        const QByteArray second = codeOf(QUrl(rv::start_dashboard_server(m_host)));
        QVERIFY(first != second && first != m_token && second != m_token);
        QCOMPARE(send(m_port, "GET", "/api/jobs", {"X-Quillorbit-Token: " + second}).status, 403);
        QCOMPARE(redeem("").status, 403);
        for (const QByteArray& code : {second, first}) {
            const Reply traded = redeem(code);
            QCOMPARE(traded.status, 200);
            QCOMPARE(traded.json()["token"], Json(m_token.toStdString()));
            QCOMPARE(redeem(code).status, 403); // used up
        }
    }

    // The browser is handed a page file of this user's own (0600, in a
    // 0700 folder) that forwards to the address with the code; its command
    // line names only that file. The file goes once its code is traded.
    void browserGetsAPageFileOnly()
    {
        QFile::remove(m_openedLog);
        const rv::DashboardOpening opening = openAsTheTray();
        QVERIFY(!opening.pending);
        const QString url = opening.url;
        const QList<QByteArray> lines = test::readFile(m_openedLog).split('\n');
        QCOMPARE(lines.size(), 2);
        const QString given = QString::fromUtf8(lines.first());
        const QString page = given;
        QVERIFY2(!given.contains(QStringLiteral("127.0.0.1")) && !given.contains(u'#'), qPrintable(given));
        QCOMPARE(modeOf(page), 0600);
        QCOMPARE(modeOf(QFileInfo(page).absolutePath()), 0700);
        QCOMPARE(QFileInfo(page).ownerId(), ::geteuid());
        const QByteArray html = test::readFile(page);
        const QRegularExpressionMatch forward =
            QRegularExpression(QStringLiteral("http-equiv=\"refresh\" content=\"0;url=(http://127\\.0\\.0\\.1:(\\d+)/#([^\"]+))\""))
                .match(QString::fromUtf8(html));
        QVERIFY2(forward.hasMatch(), html.constData());
        QCOMPARE(forward.captured(1), url);
        QCOMPARE(forward.captured(2).toInt(), int(m_port));
        QCOMPARE(redeem(forward.captured(3).toLatin1()).status, 200);
        QVERIFY(!QFileInfo::exists(page));
    }

    // A page file whose code was never traded goes with the server.
    void pageFileGoesWhenTheServerStops()
    {
        const QString page = openedPage();
        QVERIFY(QFileInfo::exists(page));
        QVERIFY(rv::stop_dashboard_server(5000));
        QVERIFY(!QFileInfo::exists(page));
        restart();
        QCOMPARE(get("/api/jobs").status, 200);
    }

    // Two openings soon after another: each tab has its own page file and
    // code, so the one the clinician sees last works whichever came first;
    // each file goes once traded. Page files stay bounded, and those an
    // earlier run left behind go when the server starts.
    void eachOpeningHasItsOwnPage()
    {
        const QString first = openedPage();
        const QString second = openedPage();
        QVERIFY(!first.isEmpty() && !second.isEmpty() && first != second);
        QCOMPARE(QFileInfo(first).absolutePath(), QFileInfo(second).absolutePath());
        for (const QString& page : {first, second})
            QCOMPARE(modeOf(page), 0600);
        QCOMPARE(redeem(forwardedCode(second).toLatin1()).status, 200);
        QVERIFY(!QFileInfo::exists(second));
        QVERIFY(QFileInfo::exists(first));
        QCOMPARE(redeem(forwardedCode(first).toLatin1()).status, 200);
        QVERIFY(!QFileInfo::exists(first));

        const QString folder = QFileInfo(first).absolutePath();
        for (int i = 0; i < 12; ++i)
            QVERIFY(!openedPage().isEmpty());
        QCOMPARE(pageFiles(folder).size(), 8);
        QVERIFY(rv::stop_dashboard_server(5000));
        QCOMPARE(pageFiles(folder), QStringList());
        test::writeFile(folder + QStringLiteral("/review-dashboard-fromanearlierrun.html"), "<!doctype html>");
        restart();
        QCOMPARE(pageFiles(folder), QStringList());
    }

    // A browser that does not start is told, not taken for an opening; its
    // code and page file go at once.
    void browserThatDoesNotStartFails_data()
    {
        QTest::addColumn<bool>("openerOnPath");
        QTest::newRow("opener finds no browser") << true;
        QTest::newRow("no opener at all") << false;
    }

    void browserThatDoesNotStartFails()
    {
        QFETCH(bool, openerOnPath);
        QFile::remove(m_openedLog);
        const QStringList before = pageFiles(hub_ipc::socket_folder());
        const QByteArray path = qgetenv("PATH");
        if (openerOnPath)
            setOpenerStatus(3);
        else
            qputenv("PATH", m_home->path(QStringLiteral("empty")).toUtf8());
        QString message;
        try {
            openAsTheTray();
        } catch (const Error& e) {
            message = QString::fromUtf8(e.what());
        }
        qputenv("PATH", path);
        setOpenerStatus(0);
        QCOMPARE(message, QStringLiteral("대시보드를 열 수 없습니다. 브라우저를 시작하지 못했습니다. 기본 브라우저 설정을 확인해 주세요."));
        QCOMPARE(QFileInfo::exists(m_openedLog), openerOnPath);
        QCOMPARE(pageFiles(hub_ipc::socket_folder()), before);
        QVERIFY(!openedPage().isEmpty()); // and the next opening works
    }

    // A browser that answers only after the opening stopped waiting (the
    // opener still running then): its failure is told whenever it comes, in
    // the words of one that fails at once, and its code and page file go;
    // a late success tells that, and the page stays for the tab.
    void browserThatAnswersLate_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("gives up after the wait") << 3;
        QTest::newRow("opens after the wait") << 0;
    }
    void browserThatAnswersLate()
    {
        QFETCH(int, status);
        QFile::remove(m_openedLog);
        setOpenerStatus(status);
        test::writeFile(m_bin + QStringLiteral("/delay"), "5");
        const auto restore = qScopeGuard([&] {
            QFile::remove(m_bin + QStringLiteral("/delay"));
            setOpenerStatus(0);
        });
        auto told = std::make_shared<std::optional<QString>>(); // the answer may outlive a failed case
        const rv::DashboardOpening opening = openAsTheTray([told](const QString& failure) { *told = failure; });
        QVERIFY(opening.pending);
        QVERIFY(!told->has_value());
        const QString page = QString::fromUtf8(test::readFile(m_openedLog).split('\n').value(0));
        QVERIFY(QFileInfo::exists(page));
        QTRY_VERIFY_WITH_TIMEOUT(told->has_value(), qo::test::kWaitDeadlineMs);
        if (status != 0) {
            QCOMPARE(**told, QStringLiteral("대시보드를 열 수 없습니다. 브라우저를 시작하지 못했습니다. 기본 브라우저 설정을 확인해 주세요."));
            QVERIFY(!QFileInfo::exists(page));
        } else {
            QCOMPARE(**told, QString());
            QCOMPARE(redeem(forwardedCode(page).toLatin1()).status, 200);
        }
    }

    // Run as root: a program of another account is refused before a byte is
    // read, whether it asks for the page or races for a fresh code, and the
    // code is still good for the browser afterwards.
    void connectionsOfAnotherUserAreRefused()
    {
        const std::optional<test::Account> nobody = test::nobodyWhenRoot();
        if (!nobody)
            QSKIP("Needs root to connect as 'nobody'");
        using Client = test::LoopbackClientProcess;
        const auto exchange = [this](const test::Account& account, const QByteArray& request) -> std::optional<QByteArray> {
            Client client(account, m_port, request);
            const Client::Outcome outcome = client.finish();
            if (outcome == Client::Outcome::CannotBecomeAccount)
                return std::nullopt;
            return outcome == Client::Outcome::Done ? client.answer() : QByteArray("(no connection)");
        };
        const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(m_port) + "\r\n";
        const QByteArray page = "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
        const std::optional<QByteArray> own = exchange(test::thisAccount(), page);
        QVERIFY(own && own->startsWith("HTTP/1.1 200 "));
        const std::optional<QByteArray> foreignPage = exchange(*nobody, page);
        if (!foreignPage)
            QSKIP("'nobody' cannot be taken on here");
        QCOMPARE(*foreignPage, QByteArray());

        const QByteArray code = codeOf(QUrl(rv::start_dashboard_server(m_host)));
        const std::optional<QByteArray> foreignTrade =
            exchange(*nobody, "POST /api/session HTTP/1.1\r\n" + host + "X-Quillorbit-Code: " + code +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        QVERIFY(foreignTrade);
        QCOMPARE(*foreignTrade, QByteArray());
        QCOMPARE(redeem(code).status, 200);
    }

    // Sixteen connections that each send a byte of a request head now and
    // then: each is closed once its request has not arrived whole within a
    // few seconds, so the clinician's signed request is answered.
    void dripFeedersDoNotHoldTheDashboard()
    {
        QProcess drip;
        drip.start(QStringLiteral(QO_DASHBOARD_FLOOD_EXE), {QString::number(m_port), QStringLiteral("--drip"),
                                                             QStringLiteral("16")});
        QVERIFY(drip.waitForStarted(10000));
        QVERIFY(drip.waitForReadyRead(10000));
        QCOMPARE(drip.readLine().trimmed(), QByteArray("drip 16"));
        QElapsedTimer clock;
        clock.start();
        const Reply list = send(m_port, "GET", "/api/jobs", auth(), {}, true, 30000);
        const qint64 answeredMs = clock.elapsed();
        drip.closeWriteChannel();
        QVERIFY(drip.waitForFinished(10000));
        const QByteArray said = drip.readAll();
        qInfo("signed request answered after %lld ms beside 16 drip-feeders; %s", static_cast<long long>(answeredMs),
              said.trimmed().constData());
        QCOMPARE(list.status, 200);
    }

    void pageNeedsNoToken()
    {
        const Reply page = send(m_port, "GET", "/");
        QCOMPARE(page.status, 200);
        QCOMPARE(page.headers.value("content-type"), QByteArray("text/html; charset=utf-8"));
        QCOMPARE(page.headers.value("cache-control"), QByteArray("no-store"));
        QCOMPARE(page.headers.value("content-security-policy"),
                 QByteArray("default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'"));
        QCOMPARE(page.headers.value("server"), QByteArray("QuillorbitReview/1"));
        const QString html = QString::fromUtf8(page.body);
        QVERIFY(html.contains(QStringLiteral("<title>Quillorbit 저장 검토</title>")));
        QVERIFY(html.contains(QStringLiteral("lang=\"ko\"")));
    }

    // Without the right token or under a foreign host name nothing is
    // told, not even whether a storage folder is set.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QList<QByteArray>>("headers");
        QTest::addColumn<bool>("withHost");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QList<QByteArray> none;
        QTest::newRow("list, no token") << QByteArray("GET") << QByteArray("/api/jobs") << none << true << 403 << "forbidden";
        QTest::newRow("list, wrong token") << QByteArray("GET") << QByteArray("/api/jobs")
                                           << QList<QByteArray>{"X-Quillorbit-Token: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}
                                           << true << 403 << "forbidden";
        QTest::newRow("post, no token") << QByteArray("POST") << QByteArray("/api/jobs/x/resolve") << none << true << 403
                                        << "forbidden";
        QTest::newRow("unknown path, no token") << QByteArray("GET") << QByteArray("/etc/passwd") << none << true << 403
                                                << "forbidden";
        QTest::newRow("page, rebinding host") << QByteArray("GET") << QByteArray("/")
                                              << QList<QByteArray>{"Host: attacker.example:80"} << true << 403
                                              << "forbidden";
        QTest::newRow("no host") << QByteArray("GET") << QByteArray("/") << none << false << 403 << "forbidden";
    }
    void refusals()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QList<QByteArray>, headers);
        QFETCH(bool, withHost);
        QFETCH(int, status);
        QFETCH(QString, error);
        const Reply reply = send(m_port, method, target, headers, QByteArray(), withHost);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.error(), error);
        QCOMPARE(reply.headers.value("content-type"), QByteArray("application/json; charset=utf-8"));
    }

    void hostNamesOfThisServer()
    {
        for (const QByteArray& host : {QByteArray("localhost"), QByteArray("127.0.0.1")}) {
            const Reply reply = send(m_port, "GET", "/api/jobs?token=" + m_token,
                                     {"Host: " + host + ':' + QByteArray::number(m_port)});
            QCOMPARE(reply.status, 200);
        }
        QCOMPARE(send(m_port, "GET", "/api/jobs", {"Host: localhost:1"}).status, 403);
    }

    // The list: public fields only, the effective status, no image paths,
    // candidate or prompts; the token may come as a query parameter.
    // Refused as soon as the head is in, before any body is kept: the
    // sender learns why and the connection ends.
    void floodsEndAtTheHead_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status");
        const QByteArray host = "Host: 127.0.0.1:%PORT%\r\n";
        QTest::newRow("2 GB body, no token")
            << "POST /api/jobs/x/comment HTTP/1.1\r\n" + host + "Content-Length: 2147483648\r\n\r\n" << 403;
        QTest::newRow("2 GB body, foreign host")
            << QByteArray("POST /api/jobs/x/comment?token=%TOKEN% HTTP/1.1\r\nHost: evil.example\r\n"
                          "Content-Length: 2147483648\r\n\r\n")
            << 403;
        QTest::newRow("2 GB body with the token")
            << "POST /api/jobs/x/comment HTTP/1.1\r\n" + host +
                   "X-Quillorbit-Token: %TOKEN%\r\nContent-Length: 2147483648\r\n\r\n"
            << 413;
        QTest::newRow("chunked body") << "POST /api/jobs/x/comment HTTP/1.1\r\n" + host +
                                             "X-Quillorbit-Token: %TOKEN%\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      << 411;
        QTest::newRow("endless head") << "GET / HTTP/1.1\r\n" + host + "X-Pad: " + QByteArray(20000, 'a') << 431;
    }
    void floodsEndAtTheHead()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        head.replace("%PORT%", QByteArray::number(m_port)).replace("%TOKEN%", m_token);
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), m_port);
        QVERIFY(socket.waitForConnected(5000));
        socket.write(head + QByteArray(64 * 1024, 'x'));
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, qo::test::kWaitDeadlineMs);
        const QByteArray answer = socket.readAll();
        QVERIFY2(answer.startsWith(QByteArray("HTTP/1.1 " + QByteArray::number(status) + " ")), answer.constData());
        QVERIFY(answer.contains("Content-Type: application/json; charset=utf-8"));
        QCOMPARE(get("/api/jobs").status, 200);
    }

    // Idle connections: only a few are taken at once, and each ends after a
    // while without traffic, so the process keeps its descriptors.
    void idleConnectionsAreCappedAndEnd()
    {
        const auto descriptors = [] { return int(QDir(QStringLiteral("/proc/self/fd")).count()); };
        const int before = descriptors();
        constexpr int kClients = 24;
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QStringLiteral("127.0.0.1"), m_port);
        }
        int most = 0;
        const auto allEnded = [&] {
            most = std::max(most, descriptors() - before);
            return std::all_of(clients.begin(), clients.end(), [](const auto& c) {
                return c->state() == QAbstractSocket::UnconnectedState;
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(allEnded(), qo::test::kWaitDeadlineMs);
        // The clients' own descriptors, at most 16 of the server's served and
        // 8 waiting for a slot, and a few spare.
        QVERIFY2(most <= kClients + 16 + 8 + 4, qPrintable(QString::number(most)));
        QCOMPARE(get("/api/jobs").status, 200);
    }

    void listShowsPublicJobs()
    {
        const QString path = newJob();
        const QString id = rv::job_id_of(path);
        QVERIFY(rv::update_job(path, {{"auto_storage_prompt", {{"system", "secret prompt"}}}}));
        const Reply reply = send(m_port, "GET", "/api/jobs?token=" + QUrl::toPercentEncoding(QString::fromLatin1(m_token)));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("cache-control"), QByteArray("no-store"));
        QCOMPARE(reply.headers.value("content-length").toInt(), reply.body.size());
        const Json body = reply.json();
        QVERIFY(json::member(body, "summary").is_object());
        const Json job = listed(id);
        QVERIFY(job.is_object());
        QStringList keys;
        for (const auto& [key, value] : job.items())
            keys << toQ(key);
        QCOMPARE(keys.join(u','), QStringLiteral("job_id,created_at,updated_at,status,reason_code,reason,regnum,test,kind,"
                                                 "clipboard_text,saved_path,source_stem,attempt_count,issues,"
                                                 "review_comments,source_auto,image_count,retryable,clipboard_text_cut"));
        QCOMPARE(job["image_count"], Json(2));
        QCOMPARE(job["retryable"], Json(true));
        QCOMPARE(job["clipboard_text"], Json("<img src=x onerror=alert(1)>"));
        QVERIFY(!reply.body.contains("secret prompt"));
        QVERIFY(!reply.body.contains("capture_p1.png"));
    }

    // Every text of a job goes to the page as a marked excerpt (a browser
    // lays a paragraph of millions of characters out for seconds, and the
    // page asks every few seconds); the whole clipboard result is one
    // request away for the copy.
    void longTextsReachThePageAsExcerpts_data() { test::add_long_text_rows(); }

    void longTextsReachThePageAsExcerpts()
    {
        QFETCH(QString, text);
        const QString path = newJob();
        const QString id = rv::job_id_of(path);
        // The job file holds at most 16 MB: the other texts are shorter, still too long to show whole.
        const QString shorter = text.left(10'000);
        QVERIFY(rv::update_job(path, {{"clipboard_text", toStd(text)},
                                      {"reason", toStd(shorter)},
                                      {"issues", Json::array({Json{{"issue_type", "value_mismatch"}, {"detail", toStd(shorter)}}})}}));
        const Reply reply = get("/api/jobs");
        QCOMPARE(reply.status, 200);
        QVERIFY2(reply.body.size() < 200'000, qPrintable(QString::number(reply.body.size())));
        const Json job = listed(id);
        const auto excerpt = [&](qsizetype size) -> QString {
            return text.left(4000) + QStringLiteral("\n… (긴 내용 · 전체 %1자 중 앞 4000자만 표시)").arg(size);
        };
        QVERIFY(job.is_object());
        QCOMPARE(json::stringValue(job, "clipboard_text"), excerpt(text.size()));
        for (const Json& shown : {job["reason"], job["issues"][0]["detail"]})
            QCOMPARE(toQ(shown.get<std::string>()), excerpt(shorter.size()));
        QCOMPARE(job["clipboard_text_cut"], Json(true));
        const Reply whole = get("/api/text?job=" + id.toLatin1());
        QCOMPARE(whole.status, 200);
        QCOMPARE(json::stringValue(whole.json(), "text"), text);
        QCOMPARE(send(m_port, "GET", "/api/text?job=" + id.toLatin1()).status, 403);
        QVERIFY(rv::update_job(path, {{"clipboard_text", "짧은 결과"}, {"reason", "짧은 사유"}, {"issues", Json::array()}}));
        QCOMPARE(listed(id)["clipboard_text_cut"], Json(false));
    }

    // A listing that fails (a housekeeping setting that is no number)
    // answers 500 with the reason instead of dropping the connection.
    void failedListingAnswers500()
    {
        {
            std::lock_guard guard(m_lock);
            m_settings["review_stale_seconds"] = "later";
        }
        const Reply reply = get("/api/jobs");
        {
            std::lock_guard guard(m_lock);
            m_settings.erase("review_stale_seconds");
        }
        QCOMPARE(reply.status, 500);
        QVERIFY(!reply.error().isEmpty());
    }

    void images_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<int>("status");
        QTest::addColumn<QRgb>("colour");
        QTest::newRow("first") << QByteArray("&index=0") << 200 << qRgb(200, 10, 10);
        QTest::newRow("last by default") << QByteArray("") << 200 << qRgb(10, 200, 10);
        QTest::newRow("from the end") << QByteArray("&index=-2") << 200 << qRgb(200, 10, 10);
        QTest::newRow("one past the end") << QByteArray("&index=2") << 404 << QRgb(0);
        QTest::newRow("not a number") << QByteArray("&index=1x") << 404 << QRgb(0);
        QTest::newRow("too far back") << QByteArray("&index=-3") << 404 << QRgb(0);
    }
    void images()
    {
        QFETCH(QByteArray, query);
        QFETCH(int, status);
        QFETCH(QRgb, colour);
        const QString id = rv::job_id_of(newJob());
        const Reply reply = get("/api/image?job=" + id.toLatin1() + query);
        QCOMPARE(reply.status, status);
        if (status == 200) {
            QCOMPARE(reply.headers.value("content-type"), QByteArray("image/png"));
            QCOMPARE(QImage::fromData(reply.body, "PNG").pixel(0, 0), colour);
        } else {
            QCOMPARE(reply.error(), QStringLiteral("image not found"));
        }
    }

    // Job files that point elsewhere: only the job's own review folder or
    // its work job's record folder is ever read.
    void imagesOnlyFromTheJobsFolders()
    {
        const QString path = newJob();
        const QString id = rv::job_id_of(path);
        const QString outside = m_home->path(QStringLiteral("outside.png"));
        QVERIFY(filled(qRgb(1, 2, 3)).save(outside, "PNG"));
        const QString otherJob = rv::review_image_dir(settings(), rv::job_id_of(newJob())) + QStringLiteral("/capture_p1.png");
        const QString taskId = QStringLiteral("0123456789abcdef0123456789abcdef");
        const QString record = m_storage + QStringLiteral("/_history/work_records/") + taskId + QStringLiteral("/capture_p1.png");
        QVERIFY(QDir().mkpath(QFileInfo(record).absolutePath()));
        QVERIFY(filled(qRgb(7, 8, 9)).save(record, "PNG"));
        const QString link = rv::review_image_dir(settings(), id) + QStringLiteral("/capture_p3.png");
        QVERIFY(QFile::link(outside, link));
        const QString sneaky = rv::review_image_dir(settings(), id) + QStringLiteral("/../../../../../outside.png");
        QVERIFY(rv::update_job(path, {{"task_id", toStd(taskId)},
                                      {"image_paths", json::stringArray({outside, otherJob, link, sneaky,
                                                                         QStringLiteral("capture_p1.png"), record})}}));
        for (int index = 0; index < 5; ++index) {
            const Reply reply = get("/api/image?job=" + id.toLatin1() + "&index=" + QByteArray::number(index));
            QCOMPARE(reply.status, 404);
        }
        const Reply durable = get("/api/image?job=" + id.toLatin1() + "&index=5");
        QCOMPARE(durable.status, 200);
        QCOMPARE(QImage::fromData(durable.body, "PNG").pixel(0, 0), qRgb(7, 8, 9));

        // A task id that is not a work job's id is not followed.
        QVERIFY(rv::update_job(path, {{"task_id", "../../../records"}, {"image_paths", json::stringArray({record})}}));
        QCOMPARE(get("/api/image?job=" + id.toLatin1() + "&index=0").status, 404);
    }

    void unknownJobs_data()
    {
        QTest::addColumn<QByteArray>("id");
        QTest::newRow("absent") << QByteArray("20990101_000000_deadbeef");
        QTest::newRow("upper-case letters beyond f") << QByteArray("20990101_XYZ");
        QTest::newRow("dots") << QByteArray("..%2E");
        QTest::newRow("encoded slash") << QByteArray("..%2F..%2Fjobs");
    }
    void unknownJobs()
    {
        QFETCH(QByteArray, id);
        const Reply resolve = post("/api/jobs/" + id + "/resolve");
        QVERIFY2(resolve.status == 404, resolve.body.constData());
        QVERIFY(resolve.error() == QLatin1String("job not found") || resolve.error() == QLatin1String("not found"));
        QCOMPARE(get("/api/image?job=" + id).status, 404);
    }

    void wrongShapesAreNotFound()
    {
        const QString id = rv::job_id_of(newJob());
        QCOMPARE(post("/api/jobs/" + id.toLatin1()).error(), QStringLiteral("not found"));
        QCOMPARE(post("/api/jobs/" + id.toLatin1() + "/resolve/again").error(), QStringLiteral("not found"));
        QCOMPARE(post("/api/jobs/" + id.toLatin1() + "/delete").error(), QStringLiteral("not found"));
        QCOMPARE(get("/api/other").error(), QStringLiteral("not found"));
    }

    void comments_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("saved") << QByteArray(R"({"comment": "날짜 칸을 다시 확인", "promote": false})") << 200 << "";
        QTest::newRow("empty body") << QByteArray() << 400 << "잘못된 코멘트 요청입니다.";
        QTest::newRow("16,385 bytes") << QByteArray(16385, ' ') << 400 << "잘못된 코멘트 요청입니다.";
        QTest::newRow("blanks") << QByteArray(R"({"comment": "   "})") << 400 << "검토 코멘트를 입력하세요.";
        QTest::newRow("not an object") << QByteArray(R"(["x"])") << 400 << "검토 코멘트를 입력하세요.";
        QTest::newRow("not JSON") << QByteArray("comment=x") << 400 << "잘못된 코멘트 요청입니다.";
        QTest::newRow("not UTF-8") << QByteArray("{\"comment\": \"\xff\xfe\"}") << 400 << "잘못된 코멘트 요청입니다.";
        QTest::newRow("too long") << QByteArray("{\"comment\": \"" + QByteArray(2001, 'a') + "\"}") << 400
                                  << "검토 코멘트는 2000자 이하로 입력하세요.";
        QTest::newRow("registration number promoted")
            << QByteArray(R"({"comment": "01234567 환자", "promote": true})") << 400
            << "등록번호로 보이는 5~8자리 숫자를 제거한 뒤 향후 규칙으로 저장하세요.";
    }
    void comments()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, error);
        const QString id = rv::job_id_of(newJob());
        const Reply reply = post(jobPath(id, "comment"), body);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.error(), error);
        const Json comments = listed(id)["review_comments"];
        QCOMPARE(comments.is_array() ? int(comments.size()) : 0, status == 200 ? 1 : 0);
    }

    void promotedCommentBecomesARule()
    {
        const QString id = rv::job_id_of(newJob());
        const Reply reply = post(jobPath(id, "comment"), R"({"comment": "배양 결과는 균 이름 그대로", "promote": true})");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json(), (Json{{"ok", true}}));
        const Json comments = json::member(listed(id), "review_comments");
        QVERIFY(comments.is_array() && !comments.empty());
        const Json comment = comments[0];
        QVERIFY(comment.is_object());
        QVERIFY(!json::member(comment, "promoted_rule_id").is_null());
        QCOMPARE(rv::list_feedback_rules(settings()).back()["rule_id"], comment["promoted_rule_id"]);
    }

    // Retry only for a stored review_required job whose re-verification
    // started; 202 at once.
    void retry()
    {
        const QString path = newJob();
        const QString id = rv::job_id_of(path);
        QCOMPARE(post(jobPath(id, "retry")).status, 409); // still verifying
        QVERIFY(rv::mark_review_required(path, QStringLiteral("value_mismatch"), QStringLiteral("값")));
        const Reply started = post(jobPath(id, "retry"));
        QCOMPARE(started.status, 202);
        QCOMPARE(started.json(), (Json{{"ok", true}}));
        m_retryAnswer = false;
        const Reply refused = post(jobPath(id, "retry"));
        m_retryAnswer = true;
        QCOMPARE(refused.status, 409);
        QCOMPARE(refused.error(), QStringLiteral("재검증을 시작할 수 없습니다."));
        QVERIFY(rv::mark_saved(path, m_storage));
        QCOMPARE(post(jobPath(id, "retry")).status, 409);
        std::lock_guard guard(m_lock);
        QCOMPARE(m_retried, (QList<QString>{id, id}));
    }

    void resolveAndOpen()
    {
        const QString path = newJob();
        const QString id = rv::job_id_of(path);
        const QString imageFolder = rv::review_image_dir(settings(), id);
        QCOMPARE(post(jobPath(id, "open")).status, 200);
        QCOMPARE(post(jobPath(id, "resolve")).json(), (Json{{"ok", true}}));
        const Json job = listed(id);
        QVERIFY(job.is_object());
        QCOMPARE(job["status"], Json("resolved"));
        QCOMPARE(job["image_count"], Json(0));
        const Reply nowhere = post(jobPath(id, "open"));
        QCOMPARE(nowhere.status, 404);
        QCOMPARE(nowhere.error(), QStringLiteral("저장 위치를 찾을 수 없습니다."));

        // A saved record opens its folder, never a file.
        const QString stem = QStringLiteral("01234567_") + id;
        test::writeFile(m_storage + QStringLiteral("/01234567/") + stem + QStringLiteral(".json"), "{}");
        QVERIFY(rv::update_job(path, {{"source_stem", toStd(stem)}}));
        QCOMPARE(post(jobPath(id, "open")).status, 200);
        std::lock_guard guard(m_lock);
        QCOMPARE(m_opened.mid(m_opened.size() - 2), (QStringList{QFileInfo(imageFolder).absoluteFilePath(),
                                                                  m_storage + QStringLiteral("/01234567")}));
    }

    // Changes need a usable storage folder; the token is asked first.
    void changesNeedAStorageFolder()
    {
        const QString id = rv::job_id_of(newJob());
        {
            std::lock_guard guard(m_lock);
            m_settings["specimen_dir"] = toStd(m_home->path(QStringLiteral("missing-folder")));
        }
        const Reply refused = post(jobPath(id, "resolve"));
        const Reply anonymous = send(m_port, "POST", jobPath(id, "resolve"));
        const Reply list = get("/api/jobs");
        {
            std::lock_guard guard(m_lock);
            m_settings["specimen_dir"] = toStd(m_storage);
        }
        QCOMPARE(refused.status, 403);
        QCOMPARE(refused.error(), QStringLiteral("자동저장을 시작한 뒤 변경하세요."));
        QCOMPARE(anonymous.error(), QStringLiteral("forbidden"));
        QCOMPARE(list.status, 200);
    }

    // A page that stopped asking: the server ends by itself and listens
    // nowhere; opening the dashboard again starts a fresh one.
    void serverStopsAfterATimeWithoutUse()
    {
        const auto listening = [](quint16 port) {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), port);
            return probe.waitForConnected(2000);
        };
        QVERIFY(rv::stop_dashboard_server(5000));
        rv::set_dashboard_idle_stop_ms(3000);
        restart();
        const QString page = openedPage(); // never traded
        QVERIFY(QFileInfo::exists(page));
        // Signed requests keep it going well past its idle time (the waits
        // are the time passing under test).
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(get("/api/jobs").status, 200);
            QTest::qWait(800); // time passing under test
        }
        const quint16 ended = m_port;
        QTRY_VERIFY_WITH_TIMEOUT(!listening(ended), qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(page), qo::test::kWaitDeadlineMs);
        rv::set_dashboard_idle_stop_ms(10 * 60 * 1000);
        restart();
        QCOMPARE(get("/api/jobs").status, 200);
    }
};

QTEST_GUILESS_MAIN(TestReviewDashboard)
#include "test_review_dashboard.moc"
