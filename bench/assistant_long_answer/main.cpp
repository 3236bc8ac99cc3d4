// A model answer of millions of characters on one line, as the prompt
// assistant shows it. Figures:
//  1. the answer box alone: the time from handing it the text to its first
//     paint, and the time to take the whole text back (what a copy does);
//  2. the whole window through the loopback relay: a run whose baseline and
//     test outputs are that answer. The window thread's longest gap between
//     ticks of a 16 ms timer, and the longest wait of a key press that
//     another thread posts to the feedback box every 20 ms, from the request
//     until the trial is shown; then the time from the trial's arrival to
//     its first paint.
// Usage: bench_assistant_long_answer [characters]   (default 3000000)

#include "assistant_relay_replies.h"
#include "core/assistant/prompt_trace.h"
#include "core/assistant_runner/assistant_runner.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "ui/assistant/assistant_window.h"
#include "ui/assistant/assistant_workspace.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace qo;
using namespace qo::ui::assistant;
using namespace qo::test::assistant_relay;

namespace {

// A key press posted with the time it was posted; the feedback box's filter
// takes how long it waited.
class StampedKey : public QKeyEvent {
public:
    explicit StampedKey(qint64 at) : QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")), postedAt(at) {}
    qint64 postedAt;
};

class KeyProbe : public QObject {
public:
    QElapsedTimer clock;
    double worstMs = 0;
    int answered = 0;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (auto* key = dynamic_cast<StampedKey*>(event)) {
            worstMs = std::max(worstMs, (clock.nsecsElapsed() - key->postedAt) / 1e6);
            ++answered;
            return true; // the box stays empty
        }
        return QObject::eventFilter(watched, event);
    }
};

struct NoPause : assistant::RunnerEnvironment {
    void pause(double) override {}
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const qsizetype size = argc > 1 ? std::max(1LL, atoll(argv[1])) : 3000000;
    QString answer(size, u'가');
    for (qsizetype i = 7; i < size; i += 11)
        answer[i] = u'x'; // no white space, no line break

    // 1. The answer box alone, at the size it has in the window.
    {
        WorkspaceText box(nullptr, 7);
        box.setReadOnly(true);
        box.resize(560, 260);
        box.show();
        QApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        box.set_text(answer);
        box.repaint();
        const double shown = clock.nsecsElapsed() / 1e6;
        clock.restart();
        const QString back = box.text();
        const double taken = clock.nsecsElapsed() / 1e6;
        std::printf("answer box: %lld characters on one line shown in %.1f ms (first paint included); "
                    "whole text taken back in %.1f ms, %s\n",
                    static_cast<long long>(size), shown, taken, back == answer ? "unchanged" : "CHANGED");
    }

    // 2. The window, the answer coming from the relay.
    test::TempHome home;
    test::TestServerProcess server;
    qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
    qputenv("QUILLORBIT_RELAY_ENDPOINT", server.baseUrl().toUtf8());
    qputenv(assistant::trace::TRACE_DIR_ENV, home.path(QStringLiteral("traces")).toUtf8());
    NoPause runner;
    assistant::install_runner_environment(&runner);
    const std::string text = answer.toStdString();
    server.script(generated(analysisReply()));
    server.script(generated(text));
    server.script(generated(revisionReply()));
    server.script(generated(text));
    server.script(generated(verdict(100)));

    AssistantOptions options;
    options.config = settings::parse(Json{{"api", {{"model", "gemini-3.7-flash"}}}});
    options.mode_id = QStringLiteral("lab");
    options.mode_name = QStringLiteral("검사 결과");
    options.system = kSystem;
    options.user = kUser;
    options.prompt_context = Json{{"system", kSystem.toStdString()}, {"user", kUser.toStdString()}};
    options.base_dir = home.baseDir();
    AssistantWindow* window = open_prompt_assistant(nullptr, options);
    window->findChild<QPlainTextEdit*>(QStringLiteral("sourceText"))->setPlainText(QStringLiteral("2024.01.02 Hb 13"));
    window->instruction()->setPlainText(QStringLiteral("Write dates as YYYY-MM-DD"));
    QPlainTextEdit* feedback = window->findChild<QPlainTextEdit*>(QStringLiteral("feedback"));
    QPlainTextEdit* result = window->findChild<QPlainTextEdit*>(QStringLiteral("rightText"));
    KeyProbe probe;
    feedback->installEventFilter(&probe);
    QApplication::processEvents();

    QElapsedTimer clock;
    clock.start();
    probe.clock.start();
    qint64 last = 0;
    double longestGap = 0;
    qint64 trialAt = -1;
    double firstPaint = -1;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(16);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longestGap = std::max(longestGap, (now - last) / 1e6);
        last = now;
    });
    // Another thread types, as a user would, whatever the window thread does.
    std::atomic<bool> typing{true};
    std::thread typist([&] {
        while (typing.load()) {
            QCoreApplication::postEvent(feedback, new StampedKey(probe.clock.nsecsElapsed()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (trialAt < 0 && window->trial_count() == 1) {
            trialAt = clock.nsecsElapsed();
            result->viewport()->repaint();
            firstPaint = (clock.nsecsElapsed() - trialAt) / 1e6;
        }
        if (trialAt >= 0 && !window->busy())
            QCoreApplication::exit(0);
        if (clock.elapsed() > 20 * 60 * 1000)
            QCoreApplication::exit(1);
    });
    ticks.start();
    watch.start();
    window->send();
    const int code = QApplication::exec();
    const double total = clock.nsecsElapsed() / 1e6;
    typing = false;
    typist.join();
    QApplication::processEvents(); // the last key presses
    const QString shown = qobject_cast<WorkspaceText*>(result) ? qobject_cast<WorkspaceText*>(result)->text() : result->toPlainText();
    std::printf("window: request to trial shown %.0f ms (%s); trial to first paint of its answer %.1f ms\n", total,
                code == 0 ? "done" : "gave up after 20 minutes", firstPaint);
    std::printf("window thread: longest gap between 16 ms ticks %.1f ms; %d key presses answered, the slowest after %.1f ms\n",
                longestGap, probe.answered, probe.worstMs);
    std::printf("answer shown whole: %s\n", shown == answer ? "yes" : "NO");
    window->close_window();
    QApplication::processEvents();
    assistant::install_runner_environment(nullptr);
    return code;
}
