// The update client against the loopback update server: settings, the
// version and manifest rules, the release check and the verified download.
#include "core/account/update_credentials.h"
#include "core/relay/relay_http.h"
#include "core/updates/update_client.h"
#include "core/updates/update_service.h"
#include "platform/fake/fake_credential_store.h"
#include "request_outcome_cases.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QtTest>

using namespace qo;
using namespace qo::updates;

namespace {

constexpr char kToken[] = "update-token-0123456789abcdef";
constexpr char kDevice[] = "0f5b1c7e-2222-4c4c-9999-0123456789ab";
// The manifest, the server's asset table and the scripted failures all use this one path. They
// must agree, or a download would miss the asset or the script prepared for it.
const QString kAssetPath = QStringLiteral("/v1/releases/0.3.0/quillorbit-linux.zip");

QString hexOf(const QByteArray& bytes) { return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()); }

// Builds a manifest that the client accepts. Digest and size are computed from the same bytes that
// serveRelease offers, so a test that wants a mismatch has to change the answer or the manifest on
// purpose.
Json manifest(const QString& version, const QByteArray& asset, const QString& channel = QStringLiteral("stable"))
{
    return {{"schema_version", 1},
            {"version", toStd(version)},
            {"channel", toStd(channel)},
            {"notes", "개선 사항"},
            {"asset",
             {{"path", toStd(kAssetPath)},
              {"sha256", toStd(hexOf(asset))},
              {"size", asset.size()},
              {"filename", "quillorbit-linux.zip"}}}};
}

// Turns an expected failure into its message, and on request its type name, so both can be
// compared like values. Without a failure it returns an empty text and leaves the type untouched.
// Exceptions not derived from Error pass through and fail the test, so a wrong kind of exception
// is not mistaken for a proper message.
QString failureOf(const std::function<void()>& call, QString* type = nullptr)
{
    try {
        call();
    } catch (const Error& e) {
        if (type)
            *type = QString::fromLatin1(e.typeName());
        return e.message();
    }
    return {};
}

} // namespace

// Drives the real client against a local server process that is started once and reset before
// every row. A test puts a release on the server or scripts a faulty answer, calls the client,
// then compares the result, the failure text or the requests the server saw. The asset bytes are
// the same throughout, which lets manifests, answers and downloaded files be checked against one
// another.
class TestUpdateClient : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    QByteArray m_asset;

    // The default version 0.2.9 is older than the 0.3.0 that the tests serve, so a check finds an
    // update unless a test passes a newer version.
    UpdateClient client(const QString& current = QStringLiteral("0.2.9"), const QString& channel = QStringLiteral("stable"))
    {
        return UpdateClient(m_server->baseUrl(), QString::fromLatin1(kToken), QString::fromLatin1(kDevice), current, channel);
    }

    // Files the manifest under "stable" whatever channel it names itself.
    // checkRefusesAnotherChannel relies on this to have a beta manifest delivered for a stable
    // request. The asset travels as base64 because the state is sent as JSON, which cannot carry
    // arbitrary bytes.
    void serveRelease(const Json& latest)
    {
        m_server->patchState({{"releases",
                               {{"update_tokens", Json::array({kToken})},
                                {"latest", {{"stable", latest}}},
                                {"assets", {{toStd(kAssetPath), m_asset.toBase64().toStdString()}}}}}});
    }

    QString downloads() const { return m_home->path(QStringLiteral("downloads")); }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<test::TestServerProcess>();
        // Writes the numbers 0 to 2999 with a space after each: 10890 digits and 3000 spaces,
        // 13890 bytes. The content is the same on every run, and no part of it repeats the fill
        // bytes used for false answers.
        for (int i = 0; i < 3000; ++i)
            m_asset += QByteArray::number(i) + ' ';
    }

    void init()
    {
        m_server->reset();
        // A file left by an earlier row would carry the right digest, and the client would then
        // skip the request that the next row wants to see.
        QDir(downloads()).removeRecursively();
        // This variable wins over the configured endpoint, so one set by the shell or by an
        // earlier row would change the results.
        qunsetenv("QUILLORBIT_UPDATE_ENDPOINT");
    }

    void settingsFromConfig_data()
    {
        QTest::addColumn<QByteArray>("updates");
        QTest::addColumn<QByteArray>("envEndpoint");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<int>("hours");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("onStartup");
        const Json on = {{"enabled", true}, {"endpoint", "https://updates.example/"}};
        // A null section means no settings at all. The endpoint given here is not compared
        // literally: the test recognises this row and asks just for a non-empty built-in address.
        QTest::newRow("defaults") << QByteArray("null") << QByteArray() << "https://updates.example"
                                  << "stable" << 24 << false << true;
        // The interval is brought into range and not refused: 0 becomes 1 here and 500 becomes 168
        // in the next row, while text that is no number falls back to 24. An empty endpoint in a
        // row means that the endpoint is not compared.
        QTest::newRow("zero hours") << QByteArray("{\"check_interval_hours\": 0}") << QByteArray() << "" << "stable"
                                    << 1 << false << true;
        QTest::newRow("500 hours") << QByteArray("{\"check_interval_hours\": 500}") << QByteArray() << "" << "stable"
                                   << 168 << false << true;
        QTest::newRow("letters") << QByteArray("{\"check_interval_hours\": \"abc\"}") << QByteArray() << "" << "stable"
                                 << 24 << false << true;
        // Case and surrounding spaces do not matter for a channel. A name that is not known, as in
        // the next row, falls back to "stable" instead of failing.
        QTest::newRow("beta in capitals") << QByteArray("{\"channel\": \"BETA \"}") << QByteArray() << "" << "beta" << 24
                                          << false << true;
        QTest::newRow("unknown channel") << QByteArray("{\"channel\": \"nightly\"}") << QByteArray() << "" << "stable"
                                         << 24 << false << true;
        QTest::newRow("configured") << QByteArray::fromStdString(on.dump()) << QByteArray()
                                    << "https://updates.example" << "stable" << 24 << true << true;
        // An environment value made of spaces counts as not set, so the configured endpoint stays
        // in force.
        QTest::newRow("blank environment") << QByteArray::fromStdString(on.dump()) << QByteArray("   ")
                                           << "https://updates.example" << "stable" << 24 << true << true;
        // The environment replaces the configured endpoint, and the slash at the end is removed,
        // as it is for a configured one.
        QTest::newRow("environment wins") << QByteArray::fromStdString(on.dump())
                                          << QByteArray("http://127.0.0.1:9/") << "http://127.0.0.1:9" << "stable" << 24
                                          << true << true;
        QTest::newRow("not on startup") << QByteArray("{\"check_on_startup\": false}") << QByteArray() << ""
                                        << "stable" << 24 << false << false;
    }

    void settingsFromConfig()
    {
        QFETCH(QByteArray, updates);
        QFETCH(QByteArray, envEndpoint);
        QFETCH(QString, endpoint);
        QFETCH(QString, channel);
        QFETCH(int, hours);
        QFETCH(bool, enabled);
        QFETCH(bool, onStartup);
        // Asks for null and not for empty: rows with a default QByteArray leave the variable
        // unset, while the row with blanks really sets it.
        if (!envEndpoint.isNull())
            qputenv("QUILLORBIT_UPDATE_ENDPOINT", envEndpoint);
        const Json config = {{"updates", json::parse(updates)}};
        const UpdateSettings settings = settings_from_config(settings::parse(config));
        if (endpoint == u"https://updates.example" && updates == "null")
            QVERIFY(!settings.endpoint.isEmpty()); // the built-in base
        else if (!endpoint.isEmpty())
            QCOMPARE(settings.endpoint, endpoint);
        QCOMPARE(settings.channel, channel);
        QCOMPARE(settings.check_interval_hours, hours);
        QCOMPARE(settings.enabled, enabled);
        QCOMPARE(settings.check_on_startup, onStartup);
    }

    void versions_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("current");
        QTest::addColumn<int>("newer"); // -1: refused
        // Parts are compared as numbers. As text, "0.2.10" would sort before "0.2.9" and the
        // update would be missed.
        QTest::newRow("minor digits") << "0.2.10" << "0.2.9" << 1;
        // Spaces around the running version are ignored, and an equal version is not newer.
        QTest::newRow("same") << "1.0.0" << " 1.0.0 " << 0;
        QTest::newRow("older") << "0.9.9" << "1.0.0" << 0;
        // A candidate needs exactly the plain form of three numbers. A leading zero, a missing
        // part or a "v" in front is refused with an error and not treated as "not newer".
        QTest::newRow("leading zero") << "0.02.1" << "0.2.0" << -1;
        QTest::newRow("two parts") << "0.2" << "0.1.0" << -1;
        QTest::newRow("text") << "v1.0.0" << "0.1.0" << -1;
    }

    void versions()
    {
        QFETCH(QString, candidate);
        QFETCH(QString, current);
        QFETCH(int, newer);
        if (newer < 0) {
            QCOMPARE(failureOf([&] { is_newer(candidate, current); }),
                     QStringLiteral("Invalid release version: '%1'").arg(candidate));
            return;
        }
        QCOMPARE(is_newer(candidate, current), newer == 1);
    }

    // Bad settings are refused while the client is being constructed, before any request. Each
    // case spoils one argument and keeps the others valid, so the message can be traced to that
    // argument.
    void clientRefusesBadSetup()
    {
        QString type;
        QCOMPARE(failureOf([&] { UpdateClient(m_server->baseUrl(), "short", kDevice, "0.1.0"); }, &type),
                 QStringLiteral("업데이트 인증키가 등록되지 않았습니다."));
        QCOMPARE(type, QStringLiteral("UpdateAuthError"));
        // Plain HTTP is refused for this host, whereas a loopback address is accepted, as the
        // refused-connection case further down shows by getting as far as the network.
        QCOMPARE(failureOf([&] { UpdateClient("http://updates.example", kToken, kDevice, "0.1.0"); }),
                 QStringLiteral("업데이트 서버 주소는 HTTPS여야 합니다."));
        QCOMPARE(failureOf([&] { UpdateClient("https://updates.example/?a=1", kToken, kDevice, "0.1.0"); }),
                 QStringLiteral("업데이트 서버 주소 형식이 올바르지 않습니다."));
        QCOMPARE(failureOf([&] { UpdateClient(m_server->baseUrl(), kToken, kDevice, "0.1.0", "nightly"); }),
                 QStringLiteral("지원하지 않는 업데이트 채널입니다."));
        // The slash at the end is dropped, so paths such as "/v1/releases/latest" can be appended
        // without doubling it.
        QCOMPARE(UpdateClient(m_server->baseUrl() + "/", kToken, kDevice, "0.1.0").endpoint(), m_server->baseUrl());
        QCOMPARE(failureOf([] { UpdateAdminClient("https://updates.example", "admin-token-too-short"); }),
                 QStringLiteral("업데이트 관리자 인증이 설정되지 않았습니다."));
    }

    void manifestRules_data()
    {
        QTest::addColumn<QByteArray>("patch"); // merged into a valid manifest
        QTest::addColumn<QString>("error");    // empty: accepted
        const QString unsafe = QStringLiteral("업데이트 정보가 불완전하거나 안전하지 않습니다.");
        QTest::newRow("valid") << QByteArray("{}") << QString();
        // In a merge patch null removes the key, so this row is a manifest without a channel. It
        // is accepted and read as "stable".
        QTest::newRow("channel missing") << QByteArray("{\"channel\": null}") << QString();
        QTest::newRow("schema 2") << QByteArray("{\"schema_version\": 2}")
                                  << QStringLiteral("지원하지 않는 업데이트 정보 형식입니다.");
        // Begins with the allowed prefix but leaves it through "..", so looking at the start of
        // the path is not enough.
        QTest::newRow("climbing path") << QByteArray("{\"asset\": {\"path\": \"/v1/releases/../../etc/passwd\"}}") << unsafe;
        QTest::newRow("other host") << QByteArray("{\"asset\": {\"path\": \"https://evil.example/v1/releases/x.zip\"}}")
                                    << unsafe;
        QTest::newRow("outside releases") << QByteArray("{\"asset\": {\"path\": \"/v1/account/me\"}}") << unsafe;
        QTest::newRow("size 0") << QByteArray("{\"asset\": {\"size\": 0}}") << unsafe;
        // The size must be a whole number within bounds: zero, 1000000001 and the text "12" are
        // refused alike.
        QTest::newRow("size too big") << QByteArray("{\"asset\": {\"size\": 1000000001}}") << unsafe;
        QTest::newRow("size as text") << QByteArray("{\"asset\": {\"size\": \"12\"}}") << unsafe;
        QTest::newRow("other installer") << QByteArray("{\"asset\": {\"filename\": \"Quillorbit_Setup.exe\"}}") << unsafe;
        QTest::newRow("digest short") << QByteArray("{\"asset\": {\"sha256\": \"abc\"}}") << unsafe;
        // A version with two parts gets the general manifest message here, not the "Invalid
        // release version" text that is_newer gives.
        QTest::newRow("bad version") << QByteArray("{\"version\": \"1.0\"}") << unsafe;
        QTest::newRow("mandatory text") << QByteArray("{\"mandatory\": \"yes\"}") << unsafe;
        QTest::newRow("unknown channel") << QByteArray("{\"channel\": \"nightly\"}") << unsafe;
    }

    void manifestRules()
    {
        QFETCH(QByteArray, patch);
        QFETCH(QString, error);
        Json payload = manifest(QStringLiteral("0.3.0"), m_asset);
        payload["asset"]["filename"] = "releases/Quillorbit-Linux.zip"; // folders dropped, case ignored
        // The digest is put in capitals to show that the parser lowers it. The accepted manifest
        // is compared with the lower-case form, which is what a digest computed from a file looks
        // like.
        payload["asset"]["sha256"] = toStd(hexOf(m_asset).toUpper());
        // The patch is merged into nested objects, so {"asset": {"size": 0}} changes the size and
        // leaves path, digest and filename valid. Each refusal thus comes from the one value named
        // in the row.
        payload.merge_patch(json::parse(patch));
        if (payload.contains("channel") && payload["channel"].is_null())
            payload.erase("channel");
        if (error.isEmpty()) {
            const UpdateRelease release = parse_release_manifest(payload);
            QCOMPARE(release.channel, QStringLiteral("stable"));
            QCOMPARE(release.asset.sha256, hexOf(m_asset));
            QCOMPARE(release.asset.filename, QStringLiteral("Quillorbit-Linux.zip"));
            return;
        }
        QString type;
        QCOMPARE(failureOf([&] { parse_release_manifest(payload); }, &type), error);
        QCOMPARE(type, QStringLiteral("UpdateManifestError"));
    }

    void checkAsksForTheChannelAndPlatform()
    {
        serveRelease(manifest(QStringLiteral("0.3.0"), m_asset));
        const std::optional<UpdateRelease> release = client().check();
        QVERIFY(release);
        QCOMPARE(release->version, QStringLiteral("0.3.0"));
        const auto sent = m_server->requests();
        // One check is one request. This also makes sent[0] below the request under test.
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].path, QByteArray("/v1/releases/latest"));
        QCOMPARE(sent[0].query, QByteArray("channel=stable&platform=linux"));
        QCOMPARE(sent[0].header("Authorization"), QByteArray("Bearer ") + kToken);
        QCOMPARE(sent[0].header("X-Quillorbit-Device-ID"), QByteArray(kDevice));
        QCOMPARE(sent[0].header("X-Quillorbit-Version"), QByteArray("0.2.9"));
        QCOMPARE(sent[0].header("User-Agent"), QByteArray("Quillorbit/0.2.9"));
        // Not newer than what runs.
        QVERIFY(!client(QStringLiteral("0.3.0")).check());
        // Numbers are compared here as well: 0.10.0 is newer than 0.3.0, although it would sort
        // before it as text.
        QVERIFY(!client(QStringLiteral("0.10.0")).check());
    }

    void checkFailures_data()
    {
        QTest::addColumn<QByteArray>("answer"); // scripted answer
        QTest::addColumn<QString>("type");      // empty: no release
        QTest::addColumn<QString>("message");
        // A 404 is read together with its error name. "release_not_found" means that the channel
        // has no release, which is a normal result without a value; a 404 with another name, as in
        // the next row, is a failure.
        QTest::newRow("no release") << QByteArray("{\"status\": 404, \"json\": {\"error\": \"release_not_found\"}}")
                                    << QString() << QString();
        QTest::newRow("other 404") << QByteArray("{\"status\": 404, \"json\": {\"error\": \"not_found\"}}") << "UpdateError"
                                   << QStringLiteral("업데이트 서버 오류가 발생했습니다. (HTTP 404) 잠시 후 다시 시도하고, 계속되면 관리자에게 알려주세요.");
        // 401 and 403 give the same type and the same words, since the user can do the same about
        // both: the key is expired or not permitted.
        QTest::newRow("401") << QByteArray("{\"status\": 401, \"json\": {\"error\": \"unauthorized\"}}") << "UpdateAuthError"
                             << QStringLiteral("업데이트 인증키가 만료되었거나 허가되지 않았습니다.");
        QTest::newRow("403") << QByteArray("{\"status\": 403}") << "UpdateAuthError"
                             << QStringLiteral("업데이트 인증키가 만료되었거나 허가되지 않았습니다.");
        QTest::newRow("500") << QByteArray("{\"status\": 500, \"body\": \"oops\"}") << "UpdateError"
                             << QStringLiteral("업데이트 서버 오류가 발생했습니다. (HTTP 500) 잠시 후 다시 시도하고, 계속되면 관리자에게 알려주세요.");
        QTest::newRow("not json") << QByteArray("{\"body\": \"<html>\"}") << "UpdateManifestError"
                                  << QStringLiteral("업데이트 서버 응답을 해석하지 못했습니다. 응답이 중간에 끊겼거나 형식이 다릅니다. 잠시 후 다시 "
                                                    "시도하고, 계속되면 관리자에게 알려주세요.");
        QTest::newRow("dropped") << QByteArray("{\"drop\": \"before_response\"}") << "UpdateError"
                                 << QStringLiteral("업데이트 서버의 응답을 받지 못했습니다. 잠시 후 다시 시도하고, 계속되면 관리자에게 알려주세요.");
    }

    void checkFailures()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, type);
        QFETCH(QString, message);
        Json scripted = json::parse(answer);
        // Ties the scripted answer to the release check, so the rows do not have to repeat the
        // path.
        scripted["path"] = "/v1/releases/latest";
        m_server->script(scripted);
        if (type.isEmpty()) {
            QVERIFY(!client().check());
            return;
        }
        QString thrown;
        QCOMPARE(failureOf([&] { client().check(); }, &thrown), message);
        QCOMPARE(thrown, type);
    }

    // The update check as the tray starts it (the stored token, then the
    // request): a stored sign-in that cannot be used is told as what it is,
    // with the step that helps, and nothing reaches the server.
    void checkOutcomeWords_data()
    {
        // The rows come from a shared header, and their names are compared as text in the test
        // below. The last name has no comparison of its own and is handled by the final else
        // branch.
        test::add_request_outcome_rows({"damaged sign-in", "keyring unavailable", "keyring refused"});
    }
    void checkOutcomeWords()
    {
        QFETCH(QString, outcome);
        auto installed = std::make_unique<platform::fake::FakeCredentialStore>();
        // The plain pointer stays usable after ownership has moved into the platform layer. It is
        // used up to the branches below and not after the earlier store is put back.
        platform::fake::FakeCredentialStore* store = installed.get();
        auto old = platform::installCredentialStore(std::move(installed));
        const QString token = QString::fromLatin1(kToken);
        // Breaks the token with a newline after its first 12 characters, that is after
        // "update-token". The entry exists and can be read, but its content is no usable token.
        if (outcome == u"damaged sign-in")
            store->entries[QString::fromLatin1(account::UPDATE_TOKEN_TARGET)] = {token.left(12) + u'\n' + token.mid(12), {}, {}};
        else if (outcome == u"keyring unavailable")
            store->unavailable = true;
        else
            store->refused = true;
        // A token in the environment would hide the broken store, so it is taken away for this
        // check and put back afterwards.
        const QByteArray override = qgetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        serveRelease(manifest(QStringLiteral("0.3.0"), m_asset));
        m_server->reset(true);
        UpdateSettings settings;
        settings.endpoint = m_server->baseUrl();
        // Both steps are inside the call, because the failure may come from reading the stored
        // token while the client is made or from the check itself.
        const QString message = failureOf([&] { make_client(settings, QStringLiteral("0.2.9"))->check(); });
        // Restored before anything is compared. A failing QCOMPARE returns from the function at
        // once and would leave the fake store in place for the tests that follow.
        platform::installCredentialStore(std::move(old));
        if (!override.isEmpty())
            qputenv("QUILLORBIT_UPDATE_TOKEN", override);
        QO_VERIFY_OUTCOME_WORDS(message);
        // The failure must come from the sign-in itself: with a release ready on the server, a
        // request count of zero shows that no attempt was made with a bad token.
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    // A check that failed on the way: each failure says what happened and
    // what to do, in the words every caller of the maker's servers uses.
    void checkTransportOutcomes_data()
    {
        test::add_request_outcome_rows({"server error page", "answer cut short", "server refused the connection"});
    }
    void checkTransportOutcomes()
    {
        QFETCH(QString, outcome);
        serveRelease(manifest(QStringLiteral("0.3.0"), m_asset));
        QString message;
        if (outcome == u"server refused the connection") {
            // Uses a port on which nothing listens, so the connection is refused at once and the
            // test does not have to wait for a timeout.
            const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(test::TestServerProcess::unusedPort());
            message = failureOf([&] {
                UpdateClient(closed, QString::fromLatin1(kToken), QString::fromLatin1(kDevice), QStringLiteral("0.2.9"),
                             QStringLiteral("stable"))
                    .check();
            });
        } else {
            // The first answer is an HTML error page with status 503. The second announces JSON
            // but ends inside the version text, after "0.3", so it cannot be parsed.
            m_server->script(outcome == u"server error page"
                                 ? Json{{"path", "/v1/releases/latest"}, {"status", 503},
                                        {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html>503</html>"}}
                                 : Json{{"path", "/v1/releases/latest"},
                                        {"headers", {{"Content-Type", "application/json"}}},
                                        {"body", "{\"schema_version\": 1, \"version\": \"0.3"}});
            message = failureOf([&] { client().check(); });
        }
        QO_VERIFY_OUTCOME_WORDS(message);
    }

    void checkRefusesAnotherChannel()
    {
        // The server hands out this beta manifest for a stable request. The client compares the
        // two and refuses, so a release of another channel is not offered even though the manifest
        // is valid in itself.
        serveRelease(manifest(QStringLiteral("0.3.0"), m_asset, QStringLiteral("beta")));
        QCOMPARE(failureOf([&] { client().check(); }), QStringLiteral("요청한 업데이트 채널과 응답이 일치하지 않습니다."));
    }

    void downloadVerifies()
    {
        serveRelease(manifest(QStringLiteral("0.3.0"), m_asset));
        UpdateClient c = client();
        const UpdateRelease release = *c.check();
        QList<qint64> progress;
        // The callback gets the bytes written so far and the total from the manifest. A failing
        // QCOMPARE in it leaves only the lambda, but still marks the test as failed.
        const QString file = c.download(release, downloads(), [&](qint64 written, qint64 size) {
            QCOMPARE(size, m_asset.size());
            progress << written;
        });
        // The local name is built from the version and not taken from the manifest, which calls
        // the file "quillorbit-linux.zip".
        QCOMPARE(QFileInfo(file).fileName(), QStringLiteral("Quillorbit_0.3.0.zip"));
        QCOMPARE(test::readFile(file), m_asset);
        // Progress has to end at the full size, 13890 bytes, so a progress bar fed by it reaches
        // its end.
        QCOMPARE(progress.last(), qint64(m_asset.size()));
        const auto sent = m_server->requests(false);
        QCOMPARE(sent.last().path, kAssetPath.toLatin1());
        QCOMPARE(sent.last().query, QByteArray("platform=linux"));
        QCOMPARE(sent.last().header("Accept"), QByteArray("application/octet-stream"));

        // Already there with the right digest: no request at all.
        m_server->reset(true);
        // The second call returns the same path. The existing file is checked by its digest, which
        // is why a file with other content is fetched again in staleFileIsReplaced.
        QCOMPARE(c.download(release, downloads()), file);
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    void downloadFailures_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("partKept");
        // The size 0 is a marker that the test replaces with the real length. The answer then has
        // the announced size but other bytes, so only the digest can tell the difference.
        QTest::newRow("other bytes") << QByteArray("{\"body_size\": 0, \"body_fill\": \"y\"}") << "UpdateIntegrityError"
                                     << QStringLiteral("설치본 무결성 검증에 실패했습니다.") << false;
        QTest::newRow("short") << QByteArray("{\"body\": \"too short\"}") << "UpdateIntegrityError"
                               << QStringLiteral("설치본 무결성 검증에 실패했습니다.") << false;
        // The marker becomes three times the asset size here, 41670 bytes against 13890 announced.
        // Too many bytes are reported with a message of their own and not as a digest mismatch.
        QTest::newRow("more than announced") << QByteArray("{\"body_size\": 0, \"body_fill\": \"z\"}")
                                             << "UpdateIntegrityError"
                                             << QStringLiteral("다운로드한 설치본 크기가 예상보다 큽니다.") << false;
        // Sends the regular answer but drops the connection in the middle. This is the one row
        // where the ".part" file stays behind; after a refused status or a failed verification
        // none is left.
        QTest::newRow("cut mid-body") << QByteArray("{\"default\": true, \"drop\": \"mid_body\"}") << "UpdateError"
                                      << QStringLiteral("설치본 다운로드 중 연결이 끊어졌습니다.") << true;
        QTest::newRow("401") << QByteArray("{\"status\": 401}") << "UpdateAuthError"
                             << QStringLiteral("설치본 다운로드 권한이 없습니다.") << false;
        QTest::newRow("503") << QByteArray("{\"status\": 503}") << "UpdateError"
                             << QStringLiteral("설치본 다운로드에 실패했습니다. (HTTP 503)") << false;
    }

    void downloadFailures()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, type);
        QFETCH(QString, message);
        QFETCH(bool, partKept);
        serveRelease(manifest(QStringLiteral("0.3.0"), m_asset));
        Json scripted = json::parse(answer);
        scripted["path"] = toStd(kAssetPath);
        // Rows without a body_size get -1 from value() and are left alone. The tag decides between
        // the exact length and the threefold one, because the asset's size is not known where the
        // rows are written.
        if (scripted.value("body_size", -1) == 0) // same size, other bytes; or more than announced
            scripted["body_size"] = QTest::currentDataTag() == QByteArray("other bytes") ? m_asset.size() : m_asset.size() * 3;
        // The script is bound to the asset path, so the check below still gets the normal manifest
        // and just the download meets the fault.
        m_server->script(scripted);
        UpdateClient c = client();
        const UpdateRelease release = *c.check();
        QString thrown;
        QCOMPARE(failureOf([&] { c.download(release, downloads()); }, &thrown), message);
        QCOMPARE(thrown, type);
        const QString final = QDir(downloads()).filePath(QStringLiteral("Quillorbit_0.3.0.zip"));
        // The final name must appear only after verification. Anything found under that name after
        // a failure could be taken for a finished download.
        QVERIFY(!QFileInfo::exists(final)); // nothing under the final name
        QCOMPARE(QFileInfo::exists(final + ".part"), partKept);
        // The next download starts over and succeeds.
        QCOMPARE(test::readFile(c.download(release, downloads())), m_asset);
        // The partial file is gone after a successful download, including the one left by the
        // dropped connection.
        QVERIFY(!QFileInfo::exists(final + ".part"));
    }

    void staleFileIsReplaced()
    {
        serveRelease(manifest(QStringLiteral("0.3.0"), m_asset));
        const QString final = QDir(downloads()).filePath(QStringLiteral("Quillorbit_0.3.0.zip"));
        // The name is the one the download uses, but the content does not match the digest. A
        // check for existence alone would return this file as it is.
        test::writeFile(final, "tampered");
        UpdateClient c = client();
        QCOMPARE(test::readFile(c.download(*c.check(), downloads())), m_asset);
    }

    void adminRequest()
    {
        const QString admin = QStringLiteral("admin-token-0123456789abcdef0123456789");
        UpdateAdminClient ok(m_server->baseUrl(), admin);
        // Asks for an object because the answer is handed back as parsed JSON and not as raw text.
        QVERIFY(ok.request("GET", QStringLiteral("/admin/prompts/changes")).is_object());
        QCOMPARE(m_server->requests().last().header("User-Agent"), QByteArray("Quillorbit-Update-Admin/1"));
        // One character more keeps the token long enough for the constructor, which refuses short
        // ones itself. The refusal below therefore comes from the server's answer.
        UpdateAdminClient refused(m_server->baseUrl(), admin + "x");
        QCOMPARE(failureOf([&] { refused.request("GET", QStringLiteral("/admin/prompts/changes")); }),
                 QStringLiteral("업데이트 관리자 인증이 거부되었습니다."));
    }
};

// Uses a QCoreApplication, as the client needs an event loop but no display. The moc output is
// included after it because the test class is defined in this source file.
QTEST_GUILESS_MAIN(TestUpdateClient)
#include "test_update_client.moc"
