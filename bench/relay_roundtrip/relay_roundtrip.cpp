// The relay client's own cost for one 5 MB image request on loopback:
// median wall time of RelayClient::generate against the local test server,
// beside the time curl needs to upload the same request bytes to the same
// route, and the peak memory of this process. Then the same request to the
// TLS test relay directly and through the loopback forward proxy (CONNECT
// tunnel), over a kept connection and over a new one each time: the cost of
// the proxy path.
//
//   bench_relay_roundtrip [runs]      (default 15)

#include "core/relay/relay_client.h"
#include "temp_home.h"
#include "test_proxy_process.h"
#include "test_server_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

using namespace qo;

namespace {

long peakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 15;
    test::TempHome home; // the outcome store and device id stay in a temporary folder
    test::TestServerProcess server;

    // A 5 MB image (random bytes do not compress, like a screenshot PNG's
    // deflated data) in the request shape of an image capture.
    QByteArray image(5 * 1000 * 1000, Qt::Uninitialized);
    QRandomGenerator gen(42);
    gen.fillRange(reinterpret_cast<quint32*>(image.data()), image.size() / 4);
    const std::string base64 = image.toBase64().toStdString();
    const Json payload = {
        {"contents", Json::array({{{"parts", Json::array({{{"text", "이 화면의 검사 결과를 표로 정리하세요."}},
                                                          {{"inline_data", {{"mime_type", "image/png"}, {"data", base64}}}}})}}})}};
    const QString token = "bench-token-0123456789abcdef";
    const QString device = "0f8fad5b-d9cb-469f-a165-70867728950e";

    const long baselineKb = peakRssKb(); // the image and its payload are built
    relay::RelayClient client(token, device, server.baseUrl());
    client.generate("gemini-3.7-flash", payload); // warm-up: connection, outcome store
    std::vector<double> clientMs;
    for (int i = 0; i < runs; ++i) {
        server.reset(true); // the server keeps every body in its log otherwise
        QElapsedTimer t;
        t.start();
        client.generate("gemini-3.7-flash", payload);
        clientMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    const long peakKb = peakRssKb();
    const QByteArray sentBody = server.requests().last().body;

    // curl uploads exactly the bytes the client sent, with the same headers.
    QTemporaryFile bodyFile;
    bodyFile.open();
    bodyFile.write(sentBody);
    bodyFile.flush();
    std::vector<double> curlMs;
    for (int i = 0; i < runs; ++i) {
        server.reset(true);
        QProcess curl;
        curl.start("curl", {"-s", "-o", "/dev/null", "-w", "%{time_total}", "-X", "POST", "-H", "Expect:",
                            "-H", "Content-Type: application/json", "-H", "Authorization: Bearer " + token,
                            "-H", "X-Quillorbit-Request-ID: " + QUuid::createUuid().toString(QUuid::WithoutBraces),
                            "--data-binary", "@" + bodyFile.fileName(), server.baseUrl() + "/v1/ai/generate"});
        if (!curl.waitForFinished(60000) || curl.exitCode() != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        curlMs.push_back(curl.readAllStandardOutput().trimmed().toDouble() * 1000.0);
    }

    const double clientMedian = median(clientMs);
    const double curlMedian = median(curlMs);
    std::printf("relay_roundtrip: %d runs, image %lld bytes, request body %lld bytes\n", runs,
                qint64(image.size()), qint64(sentBody.size()));
    std::printf("  RelayClient::generate median  %8.2f ms (min %.2f, max %.2f)\n", clientMedian,
                *std::min_element(clientMs.begin(), clientMs.end()), *std::max_element(clientMs.begin(), clientMs.end()));
    std::printf("  curl upload of same bytes     %8.2f ms (min %.2f, max %.2f)\n", curlMedian,
                *std::min_element(curlMs.begin(), curlMs.end()), *std::max_element(curlMs.begin(), curlMs.end()));
    std::printf("  client overhead (median diff) %8.2f ms\n", clientMedian - curlMedian);
    std::printf("  RATIO client / curl           %8.2f   (target <= 1.1)\n", clientMedian / curlMedian);
    std::printf("  peak RSS %ld KiB (%.1f MiB), of which %ld KiB (%.1f MiB) above the built payload\n", peakKb,
                peakKb / 1024.0, peakKb - baselineKb, (peakKb - baselineKb) / 1024.0);

    // https directly and through the proxy, in the same run.
    qputenv("SSL_CERT_FILE", QO_TEST_TLS_CERT); // the TLS test relay's root
    test::TestServerProcess tls(test::TestServerProcess::Tls);
    test::TestProxyProcess proxy;
    auto timed = [&](bool viaProxy, bool freshConnection) {
        if (viaProxy)
            qputenv("https_proxy", proxy.url().toUtf8());
        else
            qunsetenv("https_proxy");
        std::vector<double> ms;
        relay::RelayClient kept(token, device, tls.baseUrl());
        kept.generate("gemini-3.7-flash", payload); // warm-up
        for (int i = 0; i < runs; ++i) {
            tls.reset(true);
            QElapsedTimer t;
            t.start();
            if (freshConnection)
                relay::RelayClient(token, device, tls.baseUrl()).generate("gemini-3.7-flash", payload);
            else
                kept.generate("gemini-3.7-flash", payload);
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        return median(ms);
    };
    const double directKept = timed(false, false);
    const double proxyKept = timed(true, false);
    const double directFresh = timed(false, true);
    const double proxyFresh = timed(true, true);
    qputenv("https_proxy", proxy.url().toUtf8());
    std::vector<double> lookupMs;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        relay::proxy_for_url(QUrl(tls.baseUrl() + "/v1/ai/generate"));
        lookupMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    qunsetenv("https_proxy");
    const int tunnels = int(proxy.requests().size());
    std::printf("https, same request (medians):\n");
    std::printf("  kept connection   direct %8.2f ms, through proxy %8.2f ms, overhead %7.2f ms\n", directKept,
                proxyKept, proxyKept - directKept);
    std::printf("  new connection    direct %8.2f ms, through proxy %8.2f ms, overhead %7.2f ms\n", directFresh,
                proxyFresh, proxyFresh - directFresh);
    std::printf("  proxy lookup (system proxy factory) %.3f ms; CONNECT tunnels opened %d\n", median(lookupMs),
                tunnels);
    return 0;
}
