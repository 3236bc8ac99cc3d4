// The local JSON channel over real Unix sockets: limits, the handler's error
// answers, bad input from raw clients, many clients at once, stale and live
// endpoints, the endpoint folder's checks, peers of another user, the
// absent-server test and the owner-pipe watch in a child process.
#include "core/hub/hub_ipc.h"
#include "hub_testing.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <future>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>

using namespace qo;
using hub_ipc::PipeServer;

namespace {

Json echo(const Json& request) { return Json{{"ok", true}, {"echo", request}}; }

int modeOf(const QString& path)
{
    struct stat info{};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return static_cast<int>(info.st_mode & 07777);
}

// A request whose encoded form is exactly `size` bytes.
Json requestOfSize(int size, const std::string& fill = "a")
{
    Json value = Json{{"command", "snapshot"}, {"pad", ""}};
    const int base = static_cast<int>(hub_ipc::encode(value).size());
    std::string pad;
    while (static_cast<int>(pad.size()) + base + static_cast<int>(fill.size()) <= size)
        pad += fill;
    while (static_cast<int>(pad.size()) + base < size)
        pad += "a";
    value["pad"] = pad;
    return value;
}

std::optional<passwd> nobodyUser()
{
    const passwd* user = ::getpwnam("nobody");
    if (!user)
        return std::nullopt;
    return *user;
}

// A socket file left by a process that died: bound, never listened.
bool leaveStaleSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, QFile::encodeName(path).constData());
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// No runtime folder, a temp folder whose shared endpoint name another
// account took (a link elsewhere) and a user data folder of our own, for
// the life of the object; the environment is put back afterwards.
struct SquattedTemp {
    QTemporaryDir temp{QStringLiteral("/tmp/qo-hubt-XXXXXX")};
    QTemporaryDir data{QStringLiteral("/tmp/qo-hubd-XXXXXX")};
    QString shared = temp.path() + QStringLiteral("/quillorbit-ipc-%1").arg(::geteuid());
    bool taken = QDir().mkpath(temp.path() + QStringLiteral("/elsewhere")) &&
                 QFile::link(temp.path() + QStringLiteral("/elsewhere"), shared);
    QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    QByteArray savedTemp = qgetenv("TMPDIR");
    QByteArray savedData = qgetenv("APPDATA");

    SquattedTemp()
    {
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        qputenv("APPDATA", QFile::encodeName(data.path()));
    }
    ~SquattedTemp()
    {
        qunsetenv(hub_ipc::FOLDER_VARIABLE);
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        savedTemp.isEmpty() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", savedTemp);
        savedData.isEmpty() ? qunsetenv("APPDATA") : qputenv("APPDATA", savedData);
    }
};

} // namespace

class TestHubIpc : public QObject {
    Q_OBJECT

    QTemporaryDir m_runtime{QStringLiteral("/tmp/qo-hub-XXXXXX")};

    std::unique_ptr<PipeServer> started(PipeServer::Handler handler = echo, const QString& suffix = "main")
    {
        auto server = std::make_unique<PipeServer>(std::move(handler), suffix);
        server->start();
        return server;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    void limitsCountEncodedBytes()
    {
        auto server = started();
        // Exactly the limit is served; Korean counts in UTF-8 bytes, not escapes.
        const Json fits = requestOfSize(hub_ipc::LIMIT - 200, "한");
        QVERIFY(hub_ipc::encode(fits).contains("한"));
        const Json answer = hub_ipc::request(fits);
        QCOMPARE(answer["echo"], fits);

        std::atomic<int> calls{0};
        auto counting = started([&](const Json& request) {
            ++calls;
            return Json{{"ok", true}, {"size", hub_ipc::encode(request).size()}};
        }, "limit");
        const Json exact = requestOfSize(hub_ipc::LIMIT);
        QCOMPARE(hub_ipc::encode(exact).size(), hub_ipc::LIMIT);
        QCOMPARE(hub_ipc::request(exact, "limit")["size"], Json(hub_ipc::LIMIT));
        QCOMPARE(calls.load(), 1);

        const Json over = requestOfSize(hub_ipc::LIMIT + 1);
        QCOMPARE(hub_ipc::encode(Json{{"x", 1}}).size(), 8);
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, hub_ipc::request(over, "limit"));
        try {
            hub_ipc::request(over, "limit");
        } catch (const InvalidValueError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("IPC message too large"));
        }
        QCOMPARE(calls.load(), 1); // nothing reached the server

        // An answer over the limit is never sent: the client sees the connection close.
        auto big = started([](const Json&) { return requestOfSize(hub_ipc::LIMIT + 1); }, "big");
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, hub_ipc::request(Json{{"command", "x"}}, "big"));
    }

    void encodeAndDecodeRules()
    {
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, hub_ipc::encode(Json{{"x", std::nan("")}}));
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, hub_ipc::decode("[1, 2]"));
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, hub_ipc::decode("{\"a\": "));
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, hub_ipc::decode(QByteArray(200, '[') + QByteArray(200, ']')));
        QCOMPARE(hub_ipc::decode("{\"a\": \"한\"}")["a"], Json("한"));
    }

    void handlerFailuresBecomeAnswers_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("invalid value") << 0 << "invalid_command";
        QTest::newRow("missing key") << 1 << "invalid_command";
        QTest::newRow("wrong type") << 2 << "invalid_command";
        QTest::newRow("json type error") << 3 << "invalid_command";
        QTest::newRow("other failure") << 4 << "request_failed";
    }

    void handlerFailuresBecomeAnswers()
    {
        QFETCH(int, kind);
        QFETCH(QString, expected);
        auto server = started([kind](const Json& request) -> Json {
            switch (kind) {
            case 0: throw InvalidValueError("bad");
            case 1: throw MissingKeyError("missing");
            case 2: throw WrongTypeError("type");
            case 3: return Json{{"n", request.at("command").get<int>()}};
            default: throw std::runtime_error("boom");
            }
        });
        const Json answer = hub_ipc::request(Json{{"command", "x"}});
        QCOMPARE(answer, (Json{{"ok", false}, {"error", expected.toStdString()}}));
        // The server goes on serving.
        QCOMPARE(hub_ipc::request(Json{{"command", "x"}})["ok"], Json(false));
    }

    void badInputGetsNoAnswerAndServingGoesOn_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("halfClose");
        QTest::newRow("oversized") << QByteArray(hub_ipc::LIMIT + 1, ' ') << true;
        QTest::newRow("not json") << QByteArray("hello") << true;
        QTest::newRow("array") << QByteArray("[1]") << true;
        QTest::newRow("bad utf-8") << QByteArray("{\"a\": \"\xff\"}") << true;
        QTest::newRow("silent client") << QByteArray() << false;
    }

    void badInputGetsNoAnswerAndServingGoesOn()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, halfClose);
        auto server = started();
        const int before = test::openDescriptors();
        const test::RawReply reply = test::rawExchange(server->path(), data, halfClose);
        QVERIFY(reply.connected);
        QVERIFY(reply.closed);
        QCOMPARE(reply.answer, QByteArray());
        QCOMPARE(hub_ipc::request(Json{{"command", "x"}})["ok"], Json(true));
        QVERIFY(test::waitUntil([&] { return server->active_connections() == 0; }, 60000));
        QCOMPARE(test::openDescriptors(), before);
    }

    void clientGoneMidReply()
    {
        // A big answer to a client that left: the send fails, nothing is left running.
        std::atomic<int> handled{0};
        auto server = started([&handled](const Json&) {
            QThread::msleep(100); // the handler answers late, so the client has left
            ++handled;
            return requestOfSize(hub_ipc::LIMIT - 10);
        });
        const int before = test::openDescriptors();
        for (int i = 0; i < 5; ++i)
            test::rawExchange(server->path(), "{\"command\": \"x\"}", true, 0, true);
        // Until the server has taken every queued connection the counts can read
        // "done" between two accepts; wait for all five requests to be handled.
        QVERIFY(test::waitUntil([&] {
            return handled.load() == 5 && server->active_connections() == 0 && test::openDescriptors() == before;
        }, 20000));
        QCOMPARE(test::openDescriptors(), before);
        QCOMPARE(hub_ipc::request(Json{{"command", "x"}})["pad"].get<std::string>().size() > 60000, true);
    }

    void twoHundredClientsAtOnce()
    {
        auto server = started([](const Json& request) {
            QThread::msleep(5); // a little work per request keeps many clients in flight
            return Json{{"ok", true}, {"n", request["n"]}};
        });
        const int before = test::openDescriptors();
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 200; ++i)
            clients.emplace_back([&, i] {
                try {
                    if (hub_ipc::request(Json{{"n", i}}, "main", 10.0)["n"] == Json(i))
                        ++answered;
                } catch (const std::exception&) {
                }
            });
        for (std::thread& client : clients)
            client.join();
        QCOMPARE(answered.load(), 200);
        QVERIFY(test::waitUntil([&] { return server->active_connections() == 0; }, 60000));
        QCOMPARE(test::openDescriptors(), before);
    }

    // Clients that send a byte now and then: each is cut off at the request
    // limit however it trickles, and only a bounded number is served at once.
    void tricklingClientsAreCutOffAndCapped()
    {
        auto server = started();
        const int before = test::openDescriptors();
        const QByteArray native = QFile::encodeName(server->path());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
        std::vector<int> open;
        for (int i = 0; i < 40; ++i) {
            // A connect waits a little for room in the backlog.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const timeval wait{0, 300000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                ::send(fd, "{", 1, MSG_NOSIGNAL) == 1) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                open.push_back(fd);
            } else {
                ::close(fd); // the server is not taking more now
            }
        }
        QVERIFY(open.size() >= 16);
        int mostServed = 0;
        QElapsedTimer sinceByte;
        sinceByte.start();
        const bool allCut = test::waitUntil([&] {
            mostServed = std::max(mostServed, server->active_connections());
            const bool trickle = sinceByte.elapsed() >= 300;
            if (trickle)
                sinceByte.restart();
            for (auto it = open.begin(); it != open.end();) {
                char byte = 0;
                const ssize_t got = ::recv(*it, &byte, 1, MSG_DONTWAIT);
                const bool cut = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                                 (trickle && ::send(*it, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN);
                if (cut) {
                    ::close(*it);
                    it = open.erase(it);
                } else {
                    ++it;
                }
            }
            return open.empty();
        }, 20000);
        for (const int fd : open)
            ::close(fd);
        QVERIFY2(allCut, qPrintable(QStringLiteral("%1 clients still served").arg(open.size())));
        QVERIFY2(mostServed <= 16, qPrintable(QString::number(mostServed)));
        QCOMPARE(hub_ipc::request(Json{{"command", "x"}})["ok"], Json(true));
        QVERIFY(test::waitUntil([&] { return server->active_connections() == 0; }, 60000));
        QCOMPARE(test::openDescriptors(), before);
    }

    void staleAndLiveEndpoints()
    {
        const QString path = hub_ipc::socket_path("stale");
        QVERIFY(leaveStaleSocket(path));
        QVERIFY(QFileInfo::exists(path));
        auto server = started(echo, "stale");
        QCOMPARE(hub_ipc::request(Json{{"a", 1}}, "stale")["ok"], Json(true));
        QCOMPARE(modeOf(path), 0600);

        PipeServer second(echo, "stale");
        try {
            second.start();
            QFAIL("a second server started");
        } catch (const hub_ipc::PipeStartError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Main window pipe could not start"));
            QCOMPARE(e.cause(), QStringLiteral("Main window socket already served"));
        }
        // The failed second server left the live one's socket alone.
        QCOMPARE(hub_ipc::request(Json{{"a", 1}}, "stale")["ok"], Json(true));
        server->stop();
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY_THROWS_EXCEPTION(OsError, hub_ipc::request(Json{{"a", 1}}, "stale"));
    }

    void folderIsLockedDown()
    {
        const QString folder = m_runtime.path() + QStringLiteral("/quillorbit-ipc");
        QDir().mkpath(folder);
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        const QString path = hub_ipc::socket_path("modes");
        QCOMPARE(QFileInfo(path).absolutePath(), folder);
        QCOMPARE(modeOf(folder), 0700);
    }

    void unsafeFoldersAreRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("symlink") << "symlink";
        QTest::newRow("foreign owner") << "foreign";
    }

    void unsafeFoldersAreRefused()
    {
        QFETCH(QString, kind);
        QTemporaryDir runtime(QStringLiteral("/tmp/qo-hubu-XXXXXX"));
        const QString folder = runtime.path() + QStringLiteral("/quillorbit-ipc");
        if (kind == QLatin1String("symlink")) {
            QDir().mkpath(runtime.path() + QStringLiteral("/elsewhere"));
            QVERIFY(QFile::link(runtime.path() + QStringLiteral("/elsewhere"), folder));
        } else {
            const auto nobody = nobodyUser();
            if (::geteuid() != 0 || !nobody)
                QSKIP("Giving a folder to another user needs root and a 'nobody' account");
            QDir().mkpath(folder);
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        PipeServer server(echo, "unsafe");
        QString cause;
        try {
            server.start();
        } catch (const hub_ipc::PipeStartError& e) {
            cause = e.cause();
        }
        QVERIFY_THROWS_EXCEPTION(OsError, hub_ipc::request(Json{{"a", 1}}, "unsafe"));
        qputenv("XDG_RUNTIME_DIR", saved);
        QVERIFY2(cause.contains(folder), qPrintable(cause));
        QVERIFY(!QFileInfo::exists(runtime.path() + QStringLiteral("/elsewhere/hub-unsafe.sock")));
    }

    // Without XDG_RUNTIME_DIR the shared temp folder's name can be taken by
    // anyone first: the endpoint moves to a folder of the user's own.
    void squattedTempFolderIsAvoided()
    {
        SquattedTemp squat;
        QVERIFY(squat.taken);
        Json answer;
        QString path;
        {
            PipeServer server(echo, "squat");
            try {
                server.start();
                path = server.path();
                answer = hub_ipc::request(Json{{"a", 1}}, "squat");
            } catch (const std::exception& e) {
                qWarning("%s", e.what());
            }
        }
        QCOMPARE(answer["ok"], Json(true));
        QVERIFY2(path.startsWith(squat.data.path() + u'/'), qPrintable(path));
        QCOMPARE(modeOf(QFileInfo(path).absolutePath()), 0700);
        QVERIFY(QDir(squat.temp.path() + QStringLiteral("/elsewhere")).isEmpty());
    }

    // A folder this process would choose that is refused (handed down by a
    // tray, then taken over; or the runtime folder's endpoint folder made a
    // link) is passed over: the server in a folder of the user's own is
    // still reached, and nothing is made through the link.
    void refusedFoldersArePassedOver_data()
    {
        QTest::addColumn<QString>("refused");
        QTest::newRow("handed down, a link") << "handed link";
        QTest::newRow("handed down, another user's") << "handed foreign";
        QTest::newRow("runtime, a link") << "runtime link";
    }
    void refusedFoldersArePassedOver()
    {
        QFETCH(QString, refused);
        const auto nobody = nobodyUser();
        if (refused == QStringLiteral("handed foreign") && (::geteuid() != 0 || !nobody))
            QSKIP("Giving a folder to another user needs root and a 'nobody' account");
        SquattedTemp squat;
        QVERIFY(squat.taken);
        auto server = started(echo, "past");
        const QString target = squat.temp.path() + QStringLiteral("/elsewhere");
        const QString handed = squat.temp.path() + QStringLiteral("/handed");
        QTemporaryDir runtime(QStringLiteral("/tmp/qo-hubr-XXXXXX"));
        if (refused == QStringLiteral("handed link")) {
            QVERIFY(QFile::link(target, handed));
            qputenv(hub_ipc::FOLDER_VARIABLE, QFile::encodeName(handed));
        } else if (refused == QStringLiteral("handed foreign")) {
            QVERIFY(QDir().mkpath(handed));
            QCOMPARE(::chown(QFile::encodeName(handed).constData(), nobody->pw_uid, nobody->pw_gid), 0);
            qputenv(hub_ipc::FOLDER_VARIABLE, QFile::encodeName(handed));
        } else {
            QVERIFY(QFile::link(target, runtime.path() + QStringLiteral("/quillorbit-ipc")));
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        }
        Json answer;
        try {
            answer = hub_ipc::request(Json{{"a", 1}}, "past");
        } catch (const std::exception& e) {
            qWarning("%s", e.what());
        }
        QCOMPARE(answer["ok"], Json(true));
        QVERIFY(QDir(target).isEmpty());
    }

    // The tray chose its own folder because the shared name was squatted;
    // the squatter then goes. A window the tray starts is handed the
    // tray's folder (even where a dead endpoint in the shared folder would
    // answer first), and a process started from elsewhere, which now finds
    // the shared name free, still reaches the tray through its own folder.
    void trayFolderIsFoundAfterTheSquatterLeft()
    {
        SquattedTemp squat;
        QVERIFY(squat.taken);
        QString pinned;
        QByteArray handed;
        QByteArray elsewhere;
        QString sharedAfter;
        {
            try {
                pinned = hub_ipc::pin_socket_folder();
            } catch (const std::exception& e) {
                qWarning("%s", e.what());
            }
            PipeServer server(echo, "handed");
            try {
                server.start();
            } catch (const std::exception& e) {
                qWarning("%s", e.what());
            }
            QFile::remove(squat.shared); // the squatter leaves
            // ... and a process of ours left a dead endpoint under the shared name.
            QVERIFY(QDir().mkdir(squat.shared) && QFile::setPermissions(squat.shared, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            QVERIFY(leaveStaleSocket(squat.shared + QStringLiteral("/hub-handed.sock")));
            const auto ask = [](const QProcessEnvironment& environment) {
                QProcess peer;
                peer.setProcessEnvironment(environment);
                peer.start(test::hubPeerExe(), {"request", "handed", "{\"command\": \"snapshot\"}"});
                peer.waitForFinished(20000);
                return peer.readAllStandardOutput().trimmed();
            };
            const QProcessEnvironment child = QProcessEnvironment::systemEnvironment();
            handed = ask(child);
            QVERIFY(QDir(squat.shared).removeRecursively());
            QProcessEnvironment outsider = child;
            outsider.remove(QString::fromLatin1(hub_ipc::FOLDER_VARIABLE));
            elsewhere = ask(outsider);
            sharedAfter = QFileInfo(squat.shared).isDir() ? squat.shared : QString();
        }
        QVERIFY2(pinned.startsWith(squat.data.path() + u'/'), qPrintable(pinned));
        const QByteArray answered = R"({"ok":true,"echo":{"command":"snapshot"}})";
        QCOMPARE(handed, answered);
        // The outsider made the shared folder anew, found no tray there and
        // looked in the private one.
        QCOMPARE(sharedAfter, squat.shared);
        QCOMPARE(elsewhere, answered);
    }

    // Run as root, a client started as `nobody` reaches our socket through a
    // link in an open folder: the server closes without answering. And our
    // client refuses a server that runs as `nobody`.
    void peersOfAnotherUserAreRefused()
    {
        const auto nobody = nobodyUser();
        if (::geteuid() != 0 || !nobody)
            QSKIP("Needs root to run a peer as 'nobody'");
        const QStringList asNobody = {QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
                                      QStringLiteral("--regid=%1").arg(nobody->pw_gid), QStringLiteral("--clear-groups"),
                                      test::hubPeerExe()};
        QTemporaryDir open(QStringLiteral("/tmp/qo-hubo-XXXXXX"));
        ::chmod(QFile::encodeName(open.path()).constData(), 0777);

        std::atomic<int> calls{0};
        auto server = started([&](const Json&) {
            ++calls;
            return Json{{"ok", true}};
        }, "peer");
        const QString link = open.path() + QStringLiteral("/hub.sock");
        QCOMPARE(::link(QFile::encodeName(server->path()).constData(), QFile::encodeName(link).constData()), 0);
        ::chmod(QFile::encodeName(link).constData(), 0666);
        // A client that does not check the server itself: connected, and closed without an answer.
        QProcess client;
        client.start(QStringLiteral("setpriv"), asNobody + QStringList{"raw-client", link, "{\"command\": \"snapshot\"}"});
        QVERIFY(client.waitForFinished(20000));
        const QString output = QString::fromUtf8(client.readAllStandardOutput());
        QCOMPARE(output, QStringLiteral("connected no-answer\n"));
        QCOMPARE(calls.load(), 0);
        // Our own client refuses the root-owned server when run as nobody.
        client.start(QStringLiteral("setpriv"), asNobody + QStringList{"client", link, "{\"command\": \"snapshot\"}"});
        QVERIFY(client.waitForFinished(20000));
        QVERIFY(client.readAllStandardOutput().startsWith(QByteArray("ERROR ").append(QByteArray::number(EPERM))));
        // The same raw client as ourselves is answered.
        QProcess own;
        own.start(test::hubPeerExe(), {"raw-client", link, "{\"command\": \"snapshot\"}"});
        QVERIFY(own.waitForFinished(20000));
        QCOMPARE(own.readAllStandardOutput(), QByteArray("connected {\"ok\": true}\n"));
        QCOMPARE(calls.load(), 1);

        QProcess foreign;
        const QString foreignPath = open.path() + QStringLiteral("/foreign.sock");
        foreign.start(QStringLiteral("setpriv"), asNobody + QStringList{"serve", foreignPath});
        QVERIFY(foreign.waitForReadyRead(20000));
        try {
            hub_ipc::request_at(foreignPath, Json{{"command", "snapshot"}});
            QFAIL("a server of another user was trusted");
        } catch (const OsError& e) {
            QCOMPARE(e.errnoValue(), EPERM);
        }
        foreign.kill();
        foreign.waitForFinished(5000);
    }

    void absentServers()
    {
        // No socket file: nobody serves.
        try {
            hub_ipc::request(Json{{"a", 1}}, "nobody-here");
            QFAIL("answered");
        } catch (const std::exception& e) {
            QVERIFY(hub_ipc::server_absent(e, "--never-running-flag"));
        }
        // A refused connection (a dead server's file) counts as absent only
        // while no process with the flag runs.
        const QString path = hub_ipc::socket_path("refused");
        {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, QFile::encodeName(path).constData());
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            ::close(fd);
        }
        std::optional<OsError> refused;
        try {
            hub_ipc::request(Json{{"a", 1}}, "refused");
        } catch (const OsError& e) {
            refused = e;
        }
        QVERIFY(refused);
        QCOMPARE(refused->errnoValue(), ECONNREFUSED);
        QVERIFY(hub_ipc::server_absent(*refused, "--qo-flag-nobody-runs"));
        QProcess idle;
        idle.start(test::hubPeerExe(), {"idle", "--qo-flag-someone-runs"});
        QVERIFY(idle.waitForStarted());
        QVERIFY(!hub_ipc::server_absent(*refused, "--qo-flag-someone-runs"));
        idle.kill();
        idle.waitForFinished();
        // When the process list cannot be read, a server counts as present.
        const QByteArray path0 = qgetenv("PATH");
        qputenv("PATH", "/nonexistent");
        QVERIFY(!hub_ipc::server_absent(*refused, "--qo-flag-nobody-runs"));
        qputenv("PATH", path0);
        // A time-out is no proof of absence.
        QVERIFY(!hub_ipc::server_absent(OsError("timed out", ETIMEDOUT), "--qo-flag-nobody-runs"));
    }

    void answerGivenWhileStoppingStillGoesOut()
    {
        // The tray's own "quit": the handler answers while the server is being stopped.
        std::atomic<bool> inHandler{false};
        auto server = started([&](const Json&) {
            inHandler = true;
            QThread::msleep(300); // the handler is still answering when the stop comes
            return Json{{"ok", true}};
        });
        auto reply = std::async(std::launch::async, [] { return hub_ipc::request(Json{{"command", "quit"}}); });
        QVERIFY(test::waitUntil([&] { return inHandler.load(); }, 60000));
        server->stop();
        QCOMPARE(reply.get(), (Json{{"ok", true}}));
    }

    void showPageAsksTheTray()
    {
        QVERIFY(!hub_ipc::show_page("home")); // no tray runs
        Json seen;
        std::mutex lock;
        auto server = started([&](const Json& request) {
            std::lock_guard guard(lock);
            seen = request;
            return Json{{"ok", true}};
        });
        QVERIFY(hub_ipc::show_page("records"));
        std::lock_guard guard(lock);
        QCOMPARE(seen, (Json{{"command", "show"}, {"page", "records"}}));
    }

    void ownerWatchInAChild_data()
    {
        QTest::addColumn<bool>("finish");
        QTest::addColumn<int>("status");
        QTest::newRow("orderly shutdown") << true << 3;
        QTest::newRow("no shutdown: ended with 0") << false << 0;
    }

    void ownerWatchInAChild()
    {
        QFETCH(bool, finish);
        QFETCH(int, status);
        int fds[2];
        QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
        // Only the read end goes to the child.
        ::fcntl(fds[0], F_SETFD, 0);
        QProcess child;
        child.start(test::hubPeerExe(), {"owner-watch", QString::number(fds[0]), finish ? "1" : "0"});
        QVERIFY(child.waitForStarted());
        ::close(fds[0]);
        QThread::msleep(200); // a watch that wrongly saw its owner gone would have ended by now
        QCOMPARE(child.state(), QProcess::Running);
        QElapsedTimer clock;
        clock.start();
        ::close(fds[1]); // the owner goes away
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.readAllStandardOutput(), QByteArray("lost\n"));
        QCOMPARE(child.exitCode(), status);
        if (!finish)
            QVERIFY2(clock.elapsed() >= 1900 && clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestHubIpc)
#include "test_hub_ipc.moc"
