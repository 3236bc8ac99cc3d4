// How smoothly the window thread keeps ticking while the account server
// stalls a sign-in for 12 s and the relay stalls the connection query for
// 10 s: the longest gap between ticks of a 16 ms timer on the UI thread,
// against an idle run of the same length. A ratio near 1 means the stalls
// never reach the window thread.
//
//   bench_main_window_stalls [--seconds N]   (default 13)
#include "core/member/member_access.h"
#include "core/relay/relay_client.h"
#include "platform/fake/fake_credential_store.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "ui/service_pages/account_page.h"
#include "ui/service_pages/connection_card.h"
#include "ui/service_pages/connection_page.h"
#include "ui/toolkit/hub_theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

using namespace qo;
using namespace qo::ui::service_pages;

namespace {

struct Gaps {
    double longestMs = 0;
    double meanMs = 0;
    int ticks = 0;
};

// Runs the event loop for `seconds`, ticking a 16 ms timer, after `start` ran.
Gaps measure(double seconds, const std::function<void()>& start)
{
    QElapsedTimer clock;
    QTimer timer;
    timer.setInterval(16);
    timer.setTimerType(Qt::PreciseTimer);
    qint64 last = -1;
    Gaps gaps;
    double total = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0) {
            const double gap = (now - last) / 1e6;
            gaps.longestMs = std::max(gaps.longestMs, gap);
            total += gap;
            ++gaps.ticks;
        }
        last = now;
    });
    clock.start();
    timer.start();
    if (start)
        start();
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    timer.stop();
    gaps.meanMs = gaps.ticks ? total / gaps.ticks : 0;
    return gaps;
}

// The loopback relay, empty settings and dictation preferences.
class BenchSources : public ConnectionSources {
public:
    explicit BenchSources(QString base) : m_base(std::move(base)) {}
    std::unique_ptr<relay::RelayClient> client() override
    {
        return std::make_unique<relay::RelayClient>(QStringLiteral("update-token-tester-0123456789abcdef"),
                                                    QStringLiteral("device"), m_base);
    }
    settings::Settings config() override { return settings::Settings(); }
    dictation::SpeechPreferences speech() override { return dictation::SpeechPreferences{}; }

private:
    const QString m_base;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    double seconds = 13;
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--seconds"));
    if (at >= 0 && at + 1 < args.size())
        seconds = args[at + 1].toDouble();

    test::TempHome home;
    auto previous = platform::installCredentialStore(std::make_unique<platform::fake::FakeCredentialStore>());
    auto* store = static_cast<platform::fake::FakeCredentialStore*>(&platform::credentialStore());
    store->entries["Quillorbit/UpdateAdmin"] = {"admin-token-0123456789abcdef0123456789", {}, {}};
    test::TestServerProcess server;
    const QString base = server.baseUrl();

    ThreadJobs jobs;
    AccountController account(jobs, [base] { return std::make_unique<account::MemberClient>(base); });
    AccountPage page(account);
    ui::hub::initialize_window(&page);
    page.resize(640, 520);
    page.show();
    // The administrator role, read before the measured runs.
    account.refresh_account();
    while (jobs.running(QStringLiteral("profile")))
        app.processEvents(QEventLoop::AllEvents, 20);

    ConnectionController connection(jobs, account, std::make_shared<BenchSources>(base));
    connection.sync_diagnostic_access();
    ConnectionCard card(nullptr, {});
    connection.set_card(&card);

    const Gaps idle = measure(seconds, {});

    server.script({{"path", "/v1/account/login"}, {"default", true}, {"delay_ms", 12000}});
    server.script({{"path", "/v1/capabilities"}, {"default", true}, {"delay_ms", 9500}});
    const Gaps stalled = measure(seconds, [&] {
        connection.refresh_connection(true);
        page.username_entry()->setText(QStringLiteral("tester"));
        page.password_entry()->setText(QStringLiteral("correct-horse-battery"));
        page.submit();
    });
    const bool signedIn = !account.login_active();

    std::printf("main_window_stalls: %.0f s per run, 16 ms UI timer\n", seconds);
    std::printf("  idle:    longest gap %.1f ms, mean %.2f ms, %d ticks\n", idle.longestMs, idle.meanMs, idle.ticks);
    std::printf("  stalled: longest gap %.1f ms, mean %.2f ms, %d ticks (account 12 s, relay ~10 s)\n",
                stalled.longestMs, stalled.meanMs, stalled.ticks);
    std::printf("  ratio (stalled / idle longest gap): %.2f\n", idle.longestMs > 0 ? stalled.longestMs / idle.longestMs : 0);
    int capabilityRequests = 0;
    for (const auto& request : server.requests(false))
        capabilityRequests += request.path == "/v1/capabilities";
    // The sign-in moves the account generation, so the connection answer is dropped by design.
    std::printf("  sign-in finished inside the run: %s; relay capability requests served: %d\n",
                signedIn ? "yes" : "no", capabilityRequests);
    platform::installCredentialStore(std::move(previous));
    return 0;
}
