// qo_test_server: the loopback stand-in for the maker's servers.
//
//   qo_test_server [--port N] [--exit-on-stdin-eof]
//
// Prints its base URL ("http://127.0.0.1:<port>") as the first line on
// standard output once it listens. With --exit-on-stdin-eof it ends when its
// standard input closes, so a test that dies never leaves a server behind.

#include "test_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"port", "Port to listen on (0 picks a free one).", "port", "0"});
    parser.addOption({"exit-on-stdin-eof", "Quit when standard input closes."});
    parser.process(app);

    bool ok = false;
    const uint port = parser.value("port").toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "invalid --port\n");
        return 2;
    }

    qo::testserver::TestServer server;
    if (!server.listen(QHostAddress::LocalHost, quint16(port))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    std::printf("%s\n", server.baseUrl().toUtf8().constData());
    std::fflush(stdout);

    std::unique_ptr<QSocketNotifier> stdinWatch;
    if (parser.isSet("exit-on-stdin-eof")) {
        stdinWatch = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(stdinWatch.get(), &QSocketNotifier::activated, &app, [&] {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                app.quit();
        });
    }
    return app.exec();
}
