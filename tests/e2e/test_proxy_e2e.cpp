// A capture in the running tray when the relay is reachable only through the
// hospital's proxy: the tray starts with https_proxy pointing at the loopback
// forward proxy and the TLS test relay as its relay (its root added the way
// an administrator would). The crop reaches the relay once, through one
// CONNECT tunnel, and the answer reaches the clipboard. With the proxy gone,
// the capture fails as a proxy failure, not as a name-resolution error.
#include "capture_flow_testing.h"
#include "core/inbox/command_inbox.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_proxy_process.h"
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

constexpr const char* kAnswer = "프록시 경유 판독 (테스트)\n이상 없음";

} // namespace

class TestProxyE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    std::unique_ptr<test::TestProxyProcess> m_proxy;
    QString m_storage;
    QImage m_screen;

    QStringList jobStatuses()
    {
        QStringList statuses;
        QDirIterator it(m_storage + QStringLiteral("/_history/work_records"), {QStringLiteral("task.json")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const auto parsed = json::tryParse(test::readFile(it.next()));
            if (parsed && parsed->is_object())
                statuses << QString::fromStdString(parsed->value("status", std::string()));
        }
        statuses.sort();
        return statuses;
    }

    void capture(const QRect& area)
    {
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY2(test::spinUntil(overlayOpen, kWait), qPrintable(trayLog()));
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop({.relayMode = test::TestServerProcess::Tls}));
        m_proxy = std::make_unique<test::TestProxyProcess>();
        m_storage = storageFolder();
        QVERIFY(writeCaptureHome());
        m_screen = test::patternImage(displaySize());
        const QString screenPath = writeScreen(m_screen);
        QVERIFY(!screenPath.isEmpty());

        QProcessEnvironment environment = captureEnvironment(screenPath);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("https_proxy"), m_proxy->url());
        environment.insert(QStringLiteral("SSL_CERT_FILE"), QStringLiteral(QO_TEST_TLS_CERT));
        QVERIFY(startTray(environment));
        QVERIFY(waitForInbox());
    }

    void cleanupTestCase()
    {
        stopTray();
        m_proxy.reset();
        tearDownDesktop();
    }

    void captureGoesThroughTheProxy()
    {
        m_server->reset();
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});
        const QRect area(421, 233, 310, 180);
        capture(area);

        QVERIFY(m_server->waitForRequests(1, kWait));
        const QString expected = QString::fromUtf8(kAnswer) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));
        const auto sent = m_server->requests(true);
        QCOMPARE(sent.size(), 1);
        const QList<QImage> images = test::requestImages(sent.first().json());
        QCOMPARE(images.size(), 1);
        QVERIFY(test::samePixels(images.first(), m_screen.copy(area)));

        // The main window's account reads go to the account server through the
        // same proxy; the relay's tunnels are the ones to its port.
        QList<decltype(m_proxy->requests())::value_type> tunnels;
        for (const auto& tunnel : m_proxy->requests())
            if (tunnel.line.contains(QByteArray(":" + QByteArray::number(m_server->port()) + " ")))
                tunnels << tunnel;
        QCOMPARE(tunnels.size(), 1);
        QCOMPARE(tunnels.first().line, "CONNECT 127.0.0.1:" + QByteArray::number(m_server->port()) + " HTTP/1.1");
        QVERIFY(test::spinUntil([&] { return jobStatuses() == QStringList{"completed"}; }, kWait));
    }

    void proxyGoneFailsAsAProxyFailure()
    {
        m_server->reset();
        m_proxy.reset(); // its port now refuses connections
        capture(QRect(100, 600, 240, 150));

        QVERIFY2(test::spinUntil([&] { return jobStatuses() == QStringList{"completed", "failed"} ||
                                              jobStatuses() == QStringList{"completed", "unknown"}; },
                                 kWait),
                 qPrintable(jobStatuses().join(u',')));
        QCOMPARE(m_server->requests(false).size(), 0);
        const QString log = trayLog();
        QVERIFY2(log.contains(QStringLiteral("\"category\": \"proxy_connection\"")), qPrintable(log.right(3000)));
        QVERIFY(!log.contains(QStringLiteral("\"category\": \"dns\"")));
    }
};

QTEST_MAIN(TestProxyE2e)
#include "test_proxy_e2e.moc"
