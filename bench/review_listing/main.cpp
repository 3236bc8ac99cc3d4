// What the review dashboard's list costs the page, which asks for it every
// three seconds: GET /api/jobs over loopback with small jobs only, then with
// one job whose result is 3,000,000 characters (the first listing after the
// change, and the ones after it).
//   bench_review_listing [small jobs] [runs]

#include "core/records/review_dashboard.h"
#include "core/records/review_store.h"
#include "core/records/specimen_models.h"
#include "loopback_http.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qo;
namespace rv = qo::records::review;

namespace {

// Takes a copy, so sorting leaves the caller's samples in run order. The list must not be empty;
// with an even count the upper of the two middle values is returned, e.g. the third of four.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Hands the server the same fixed settings on each load, so it lists the storage the jobs were
// created in; retries are refused and folder requests ignored, as the bench only lists.
class Host : public rv::DashboardHost {
public:
    explicit Host(settings::Settings settings) : m_settings(std::move(settings)) {}
    settings::Settings load_settings() override { return m_settings; }
    bool retry(const Json&) override { return false; }
    void open_folder(const QString&) override {}

private:
    settings::Settings m_settings;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Both counts must be at least 1: the last small job is the one enlarged later, and median()
    // indexes into its samples.
    const int small = argc > 1 ? std::atoi(argv[1]) : 50;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;

    QTemporaryDir dir;
    const QString storage = QDir(dir.path()).filePath(QStringLiteral("records"));
    QDir().mkpath(storage);
    QDir().mkpath(dir.filePath(QStringLiteral("base")));
    qputenv("HOME", QFile::encodeName(dir.path()));
    qputenv("QUILLORBIT_BASE_DIR", QFile::encodeName(dir.filePath(QStringLiteral("base"))));
    // Has to follow the environment change, or a base directory resolved earlier could stay in
    // use.
    paths::reset_base_dir_cache();
    QFile config(dir.filePath(QStringLiteral("base/config.yaml")));
    if (!config.open(QIODevice::WriteOnly))
        return 1;
    config.write("specimen_dir: \"" + storage.toUtf8() + "\"\nsave_specimen: true\n");
    config.close();
    storage::clear_config_cache();
    const settings::Settings settings =
        settings::parse(Json{{"specimen_dir", storage.toStdString()}, {"save_specimen", true}});

    QImage image(6, 4, QImage::Format_RGB32);
    image.fill(Qt::gray);
    const Json candidate{{"regnum", "01234567"}, {"kind", "sputum"}, {"test", "culture"},
                         {"save_target", "culture"}, {"culture_positive", true}, {"formatted_text", "객담 배양: 정상 균총"}};
    // Ends up naming the last job created; growing that one keeps the number of jobs equal in both
    // measurements.
    QString large;
    for (int i = 0; i < small; ++i)
        large = rv::create_job(records::SpecimenResult::validate(candidate), {image}, settings);

    auto host = std::make_shared<Host>(settings);
    const QUrl url(rv::start_dashboard_server(host));
    const quint16 port = quint16(url.port());
    // The one-time exchange starts here: the code travels percent-encoded in the URL's fragment
    // and is traded for the token that each listing sends.
    const QByteArray code = QUrl::fromPercentEncoding(url.fragment(QUrl::FullyEncoded).toLatin1()).toLatin1();
    const QByteArray token =
        test::send(port, "POST", "/api/session", {"X-Quillorbit-Code: " + code}).json().value("token", std::string()).c_str();
    const auto list = [&] {
        QElapsedTimer timer;
        timer.start();
        const test::Reply reply = test::send(port, "GET", "/api/jobs", {"X-Quillorbit-Token: " + token});
        // A failed listing is reported but still timed, so figures printed after such a message
        // don't describe real listings.
        if (reply.status != 200)
            std::fprintf(stderr, "listing answered %d\n", reply.status);
        return timer.nsecsElapsed() / 1e6;
    };
    // Past the moments in which a listing reads every changed file again.
    const auto settle = [] { QThread::msleep(2200); };

    settle();
    // Untimed, so the plain samples leave out the cost of the first listing.
    list();
    std::vector<double> plain;
    for (int i = 0; i < runs; ++i)
        plain.push_back(list());

    QString text;
    text.reserve(3'000'000 + 16);
    // The phrase is 12 characters, so 250,000 repeats give exactly 3,000,000; as UTF-8 that is 28
    // bytes each, about 7 MB.
    while (text.size() < 3'000'000)
        text += QStringLiteral("객담 배양 정상 균총 ");
    rv::update_job(large, {{"clipboard_text", text.toStdString()}});
    // Listed straight after the update, without settling, to catch the read of the changed file;
    // this and the next figure are single samples, not medians.
    const double first = list();
    settle();
    const double afterSettle = list();
    std::vector<double> withLarge;
    for (int i = 0; i < runs; ++i)
        withLarge.push_back(list());

    std::printf("review listing, %d small jobs, median of %d\n", small, runs);
    std::printf("  small jobs only:                 %8.2f ms\n", median(plain));
    std::printf("  one 3,000,000-char job, 1st:     %8.2f ms (a changed file is read)\n", first);
    std::printf("  same, first after it settled:    %8.2f ms\n", afterSettle);
    std::printf("  same, every later listing:       %8.2f ms\n", median(withLarge));
    // Stopped before returning, while the temporary directory it serves from still exists.
    rv::stop_dashboard_server(5000);
    return 0;
}
