// What readying the relay client ahead saves on the first generation of a
// fresh process (the AI worker's one request): each round starts this
// program again twice, once calling prepare_generation on a thread and
// waiting as the worker waits for its request, once not, and times the
// first RelayClient::generate of a small capture-shaped request against the
// loopback test relay (plain http, then https). Also: what the preparation
// itself costs on its thread, and what the generation spends outside its
// relay attempt (headers, the outcome record), and a second outcome record
// of the same process (SQLite loaded): the store's own transaction.
//
//   bench_relay_prepare [rounds]      (default 15)

#include "core/relay/connection_status.h"
#include "core/relay/relay_client.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

using namespace qo;

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ms(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

// One fresh process: prints "<prepare ms> <generate ms> <outside the attempt ms>".
int child(const QString& url, bool prepared)
{
    double prepareMs = 0;
    if (prepared) {
        std::thread preparing([&] {
            QElapsedTimer t;
            t.start();
            relay::prepare_generation(url);
            prepareMs = ms(t);
        });
        preparing.join();
        QThread::msleep(30); // the request arrives later
    }
    const Json payload = {{"contents", Json::array({{{"parts", Json::array({{{"text", "검사 결과를 정리하세요."}},
                                                                           {{"inline_data", {{"mime_type", "image/png"}, {"data", std::string(200000, 'A')}}}}})}}})}};
    QElapsedTimer t;
    t.start();
    relay::RelayClient client(std::nullopt, std::nullopt, url);
    client.generate(QStringLiteral("gemini-3.7-flash"), payload);
    const double total = ms(t);
    const double attempt = double(client.last_diagnostic().value("elapsed_ms", qint64(0)));
    // One more outcome record, everything loaded: the store's own cost.
    QElapsedTimer r;
    r.start();
    relay::record_result(client.connection_scope(), QStringLiteral("gemini-3.7-flash"));
    std::printf("%.3f %.3f %.3f %.3f\n", prepareMs, total, total - attempt, ms(r));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && QByteArray(argv[1]) == "--child") {
        QCoreApplication app(argc, argv);
        return child(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]) == "prepared");
    }
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 15;
    test::TempHome home; // the outcome store and device id stay in a temporary folder
    qputenv("QUILLORBIT_UPDATE_TOKEN", "bench-token-0123456789abcdef");
    qputenv("SSL_CERT_FILE", QO_TEST_TLS_CERT); // the TLS test relay's root
    test::TestServerProcess plain;
    test::TestServerProcess tls(test::TestServerProcess::Tls);

    for (auto* server : {&plain, &tls}) {
        std::vector<double> plainMs, preparedMs, plainOutside, preparedOutside, prepareCost, recordMs;
        auto run = [&](bool prepared) {
            server->reset(true);
            QProcess p;
            p.start(QCoreApplication::applicationFilePath(),
                    {"--child", server->baseUrl(), prepared ? "prepared" : "plain"});
            if (!p.waitForFinished(60000) || p.exitCode() != 0) {
                std::fprintf(stderr, "child failed: %s\n", p.readAllStandardError().constData());
                std::exit(1);
            }
            const QList<QByteArray> f = p.readAllStandardOutput().trimmed().split(' ');
            (prepared ? preparedMs : plainMs).push_back(f.value(1).toDouble());
            (prepared ? preparedOutside : plainOutside).push_back(f.value(2).toDouble());
            if (prepared)
                prepareCost.push_back(f.value(0).toDouble());
            recordMs.push_back(f.value(3).toDouble());
        };
        run(false); // creates the device id and the outcome store
        for (int i = 0; i < rounds; ++i) {
            run(i % 2 == 0);
            run(i % 2 != 0);
        }
        std::printf("%s relay, first generation of a fresh process (medians of %d)\n",
                    server == &plain ? "http" : "https", rounds);
        std::printf("  not prepared %7.2f ms (outside the relay attempt %.2f ms)\n", median(plainMs), median(plainOutside));
        std::printf("  prepared     %7.2f ms (outside the relay attempt %.2f ms); the preparation itself %.2f ms\n",
                    median(preparedMs), median(preparedOutside), median(prepareCost));
        std::printf("  of which an outcome record with SQLite loaded and the file known: %.2f ms\n", median(recordMs));
        std::fflush(stdout);
    }
    return 0;
}
