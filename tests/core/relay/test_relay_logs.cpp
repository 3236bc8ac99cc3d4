// After a run of relay calls that succeed and fail in every way, no file
// anywhere in the temporary home holds the token, and none holds request
// content.
#include "core/account/update_credentials.h"
#include "core/relay/relay_client.h"
#include "core/relay/relay_transcriber.h"
#include "platform/fake/fake_credential_store.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "utils/logging.h"
#include "utils/storage_policy.h"

#include <QDirIterator>
#include <QtTest>

using namespace qo;
using namespace qo::relay;
using qo::test::TestServerProcess;

namespace {
// Both markers are long, distinctive byte strings, so a match in a file can only mean this run
// wrote it there.
const QByteArray kToken = "SECRET-relay-token-7f3a9c2e1b";
// The scripted replies below repeat this text literally, since a raw string cannot use the
// constant; change them together.
const QByteArray kContent = "PATIENT-Hong-Gildong-880101";
} // namespace

// Runs once per storage setting: the token goes into a fake credential store, relay calls are made
// against a local test server, and every file in the home is then searched for the raw bytes.
// Configuration and logging must be in place before the first call, and logging is shut down
// before the files are read.
class TestRelayLogs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void noTokenOrContentInAnyFile_data()
    {
        QTest::addColumn<bool>("storageOn");
        QTest::newRow("content storage off") << false;
        QTest::newRow("content storage on") << true;
    }
    void noTokenOrContentInAnyFile()
    {
        QFETCH(bool, storageOn);
        test::TempHome home;
        TestServerProcess server;
        auto store = std::make_unique<platform::fake::FakeCredentialStore>();
        // The replaced store is kept so the last line can put it back.
        auto previous = platform::installCredentialStore(std::move(store));
        account::save_update_token(QString::fromLatin1(kToken));
        if (storageOn) {
            QDir().mkpath(home.path("records"));
            test::writeFile(home.baseDir() + "/config.yaml", "specimen_dir: " + home.path("records").toUtf8() + "\n");
        }
        log::set_content_permission(&storage::storage_allowed);
        log::setup_logger();

        const Json payload = {{"contents", Json::array({{{"parts", Json::array({{{"text", kContent.toStdString()}}})}}})}};
        RelayClient client(std::nullopt, std::nullopt, server.baseUrl());
        // A failing call must not end the test, because the log lines of all the attempts are
        // needed.
        auto attempt = [&](auto&& call) {
            try {
                call();
            } catch (const std::exception&) {
            }
        };
        // Made before any script is loaded, so the server's unscripted answer applies.
        attempt([&] { client.generate("gemini-3.7-flash", payload); });
        // Content also comes back in a reply body and in an error code, so echoed text is covered
        // as well as sent text.
        server.script(Json::parse(R"([
            {"path": "/v1/ai/generate", "status": 429, "json": {"error": "provider_busy"}},
            {"path": "/v1/ai/generate", "status": 502, "body": "upstream said: PATIENT-Hong-Gildong-880101"},
            {"path": "/v1/ai/generate", "drop": "reset"},
            {"path": "/v1/ai/generate", "drop": "mid_body", "default": true},
            {"path": "/v1/medications/query", "status": 400, "json": {"error": "Bad Code PATIENT-Hong-Gildong-880101"}},
            {"path": "/v1/speech/transcribe", "json": {"data": {"text": 7}}}
        ])"));
        for (int i = 0; i < 4; ++i)
            attempt([&] { client.generate("gemini-3.7-flash", payload); });
        attempt([&] { client.request("POST", "/v1/medications/query", Json{{"operation", kContent.toStdString()}}); });
        attempt([&] {
            RelayTranscriber t({}, "elevenlabs", "m", std::make_unique<RelayClient>(std::nullopt, std::nullopt, server.baseUrl()));
            t.transcribe(kContent);
        });
        // Nothing listens on this port, which adds a connection failure.
        RelayClient dead(std::nullopt, std::nullopt, QStringLiteral("http://127.0.0.1:%1").arg(TestServerProcess::unusedPort()));
        attempt([&] { dead.generate("gemini-3.7-flash", payload); });
        log::shutdown_logger();

        const QByteArray mainLog = test::readFile(home.baseDir() + "/logs/quillorbit.log");
        // One line per attempt at least: 1 unscripted + 4 in the loop + 1 query + 1 transcription
        // + 1 dead port = 8. Without this, an empty log would pass the search.
        QVERIFY(mainLog.count("Relay diagnostic: ") >= 8); // the run really logged
        // Shows that the storage setting really took effect in both rows.
        QCOMPARE(mainLog.contains("Relay response: request_id="), storageOn);

        QStringList offending;
        // Hidden and system files count too, from the root of the home down.
        QDirIterator it(home.root(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.readAll();
            if (bytes.contains(kToken) || bytes.contains(kContent))
                offending << f.fileName();
        }
        // Comparing lists rather than a flag lets a failure name a file.
        QCOMPARE(offending, QStringList());
        platform::installCredentialStore(std::move(previous));
    }
};

QTEST_GUILESS_MAIN(TestRelayLogs)
#include "test_relay_logs.moc"
