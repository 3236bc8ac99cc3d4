// qo_test_server: the loopback stand-in for the maker's servers.
//
//   qo_test_server [--port N] [--tls] [--exit-on-stdin-eof]
//
// Prints its base URL ("http://127.0.0.1:<port>") as the first line on
// standard output once it listens. With --tls it speaks https with a
// self-signed certificate for 127.0.0.1 (test_tls_cert.pem), which clients
// refuse unless told to trust it: the stand-in for a certificate failure. With --exit-on-stdin-eof it ends when its
// standard input closes, so a test that dies never leaves a server behind.

#include "test_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <malloc.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Uploads of several megabytes come and go: keep the freed memory for the
    // next one instead of returning it, as fresh pages cost far more than the
    // copies into them on a virtual machine.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"port", "Port to listen on (0 picks a free one).", "port", "0"});
    parser.addOption({"exit-on-stdin-eof", "Quit when standard input closes."});
    parser.addOption({"tls", "Serve https with the self-signed test certificate."});
    parser.addOption({"tls-cert", "Certificate (PEM) for --tls.", "file", QStringLiteral(QO_TEST_SERVER_TLS_CERT)});
    parser.addOption({"tls-key", "Private key (PEM) for --tls.", "file", QStringLiteral(QO_TEST_SERVER_TLS_KEY)});
    parser.process(app);

    bool ok = false;
    const uint port = parser.value("port").toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "invalid --port\n");
        return 2;
    }

    qo::testserver::TestServer server;
    if (parser.isSet("tls") && !server.useTls(parser.value("tls-cert"), parser.value("tls-key"))) {
        std::fprintf(stderr, "cannot load the TLS certificate or key\n");
        return 1;
    }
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
