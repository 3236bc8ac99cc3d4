// The Linux desktop services against a real X server, session bus and
// notification daemon: freedesktop notifications with buttons, clicks and
// replacement, the X clipboard as other clients read it, window memory
// through the X server, and XTest key presses reaching another process's window.
#include "desktop_harness.h"
#include "long_texts.h"
#include "message_box_answer.h"
#include "platform/clipboard.h"
#include "platform/focus.h"
#include "platform/hotkeys.h"
#include "platform/keystrokes.h"
#include "platform/linux/dbus_notifications.h"
#include "platform/notifications.h"
#include "temp_home.h"
#include "ui/toolkit/qt_translations.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QImage>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace qo;
using namespace qo::test;

class TestLinuxDesktop : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<NotificationDaemon> m_daemon;
    QStringList m_opened;

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<TempHome>();
        m_daemon = std::make_unique<NotificationDaemon>();
        QVERIFY(m_daemon->waitReady());
        platform::notifications().setUrlHandler([this](const QString& url) { m_opened << url; });
    }

    void cleanupTestCase()
    {
        platform::notifications().setUrlHandler({});
        m_daemon.reset();
        m_home.reset();
    }

    // Every button of a message box reads Korean: the program's own alert
    // and question, and a box left to Qt's standard texts once Qt's Korean
    // catalogue is loaded as the windowed roles do at start.
    void messageBoxButtonsReadKorean()
    {
        QVERIFY(ui::install_qt_korean_translations());
        QStringList texts;
        // Reads the open box's buttons from the widget tree, then presses `press`.
        auto answer = [&texts](QMessageBox::StandardButton press) {
            auto* timer = new QTimer;
            QObject::connect(timer, &QTimer::timeout, timer, [timer, press, &texts] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box || !box->isVisible())
                    return;
                texts.clear();
                for (QAbstractButton* button : box->buttons())
                    texts << button->text();
                timer->stop();
                timer->deleteLater();
                box->button(press)->click();
            });
            timer->start(50);
        };

        answer(QMessageBox::No);
        QVERIFY(!platform::notifications().askYesNo(QStringLiteral("Quillorbit - 문서"), QStringLiteral("다시 시도할까요?")));
        texts.sort();
        QCOMPARE(texts, (QStringList{QStringLiteral("아니요"), QStringLiteral("예")}));

        answer(QMessageBox::Ok);
        platform::notifications().showMessageBox(QStringLiteral("Quillorbit - 오류"), QStringLiteral("시작하지 못했습니다."));
        QCOMPARE(texts, QStringList{QStringLiteral("확인")});

        answer(QMessageBox::Yes);
        QCOMPARE(QMessageBox::question(nullptr, QStringLiteral("질문"), QStringLiteral("계속할까요?"),
                                       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel),
                 QMessageBox::Yes);
        QCOMPARE(texts.size(), 3);
        for (const QString& text : texts) {
            QVERIFY2(!text.contains(QLatin1String("Yes")) && !text.contains(QLatin1String("No")) &&
                         !text.contains(QLatin1String("Cancel")),
                     qPrintable(texts.join(u',')));
            QVERIFY2(std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3; }),
                     qPrintable(texts.join(u',')));
        }
    }

    // Two questions at once from two workers (the registration question and
    // the dictation failure) while the main thread goes on serving a queued
    // call from a third thread and a hotkey's action: neither box runs a
    // loop inside the main thread's loop, and answering the first box hands
    // its worker the answer while the second is still open.
    void questionsFromWorkersLeaveTheLoopServing()
    {
        const QString title = QStringLiteral("Quillorbit - 문서 저장");
        const QString question = QStringLiteral("등록번호가 없어 저장하지 못했습니다.\n\n등록번호 화면을 추가해 다시 시도할까요?");
        const QString failure = QStringLiteral("음성 받아쓰기 창을 열지 못했습니다. Quillorbit를 다시 시작하세요.");
        auto openBox = [](const QString& text) -> QMessageBox* {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible() && box->text() == text)
                    return box;
            return nullptr;
        };
        const int level = QThread::currentThread()->loopLevel();
        int deepest = level;
        QTimer watch;
        watch.setInterval(5);
        connect(&watch, &QTimer::timeout, [&] { deepest = std::max(deepest, QThread::currentThread()->loopLevel()); });
        watch.start();
        // A box that ran a loop of its own would hold this test inside that
        // loop; answered at last, the checks below fail instead of hanging.
        std::unique_ptr<BoxAnswer> rescue;
        QTimer::singleShot(60000, &watch, [&] {
            rescue = std::make_unique<BoxAnswer>(
                std::initializer_list<QMessageBox::StandardButton>{QMessageBox::No, QMessageBox::Ok});
        });

        std::atomic<int> answered{-1}; // -1 none, 0 no, 1 yes
        std::atomic<bool> told{false};
        std::vector<std::thread> workers;
        // Whatever fails below, every box is answered and every worker joined.
        const auto settle = qScopeGuard([&] {
            BoxAnswer rest({QMessageBox::Yes, QMessageBox::Ok});
            if (!QTest::qWaitFor([&] { return answered >= 0 && told; }, 60000))
                qWarning("a worker is still waiting for its answer");
            for (std::thread& worker : workers)
                worker.join();
        });
        workers.emplace_back([&] { answered = platform::notifications().askYesNo(title, question) ? 1 : 0; });
        QTRY_VERIFY_WITH_TIMEOUT(openBox(question), qo::test::kWaitDeadlineMs);
        workers.emplace_back([&] {
            platform::notifications().showMessageBox(title, failure);
            told = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(openBox(failure), qo::test::kWaitDeadlineMs);
        QVERIFY(openBox(question));

        // A hub-like request from another thread is answered on the main thread meanwhile.
        std::atomic<bool> served{false};
        workers.emplace_back([&] {
            int seenLevel = -1;
            QMetaObject::invokeMethod(qApp, [&] { seenLevel = QThread::currentThread()->loopLevel(); },
                                      Qt::BlockingQueuedConnection);
            served = seenLevel >= 0;
        });
        QTRY_VERIFY_WITH_TIMEOUT(served, qo::test::kWaitDeadlineMs);

        // So is a hotkey's action posted to the main thread.
        bool hotkeyRan = false;
        const auto backend = platform::createHotkeyBackend();
        const auto listener = backend->startChordListener(
            {{platform::HotkeyChord{platform::HotkeyChord::Ctrl | platform::HotkeyChord::Alt | platform::HotkeyChord::Shift,
                                    QStringLiteral("q")},
              [&hotkeyRan] { QMetaObject::invokeMethod(qApp, [&hotkeyRan] { hotkeyRan = true; }, Qt::QueuedConnection); }}});
        QVERIFY(listener->refusedChords().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+q")});
                return hotkeyRan;
            }(),
            30000);

        // The first question answered: its worker goes on, the second box stays open.
        openBox(question)->button(QMessageBox::No)->click();
        QTRY_COMPARE_WITH_TIMEOUT(answered.load(), 0, qo::test::kWaitDeadlineMs);
        QVERIFY(openBox(failure));
        QVERIFY(!told);
        openBox(failure)->button(QMessageBox::Ok)->click();
        QTRY_VERIFY_WITH_TIMEOUT(told.load(), qo::test::kWaitDeadlineMs);
        QCOMPARE(deepest, level);
    }

    // The file chooser's type column names folders and drives in Korean too.
    void fileChooserTypesReadKorean()
    {
        QVERIFY(ui::install_qt_korean_translations());
        const QFileIconProvider provider;
        QCOMPARE(provider.type(QFileInfo(m_home->root())), QStringLiteral("폴더"));
        QCOMPARE(provider.type(QFileInfo(QStringLiteral("/"))), QStringLiteral("드라이브"));
    }

    void notificationReachesTheDaemon()
    {
        const QString thumb = m_home->path(QStringLiteral("thumb.png"));
        QImage image(64, 32, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(thumb));

        platform::NotificationRequest request;
        request.title = QStringLiteral("복사됨");
        request.message = QStringLiteral("CBC: WBC 12.3 \"high\"");
        request.duration = QStringLiteral("long");
        request.thumbnailPath = thumb;
        request.actionLabel = QStringLiteral("클립보드에 복사됨");
        request.actionUrl = QStringLiteral("quillorbit://copy");
        request.playSound = true;
        request.requestId = QStringLiteral("req-1");
        const int before = m_daemon->calls().size();
        platform::notifications().show(request);
        QVERIFY(m_daemon->waitForCalls(before + 1));
        const NotifyCall call = m_daemon->calls().last();
        QCOMPARE(call.appName, QStringLiteral("Quillorbit"));
        QCOMPARE(call.summary, request.title);
        QCOMPARE(call.body, request.message);
        QCOMPARE(call.actions, (QStringList{QStringLiteral("quillorbit-action"), QStringLiteral("클립보드에 복사됨")}));
        QVERIFY(call.hintKeys.contains(QStringLiteral("image-data")));
        QVERIFY(call.hintKeys.contains(QStringLiteral("sound-name")));
        QVERIFY(call.hintKeys.contains(QStringLiteral("desktop-entry")));
        QCOMPARE(call.timeout, 25000);

        // The button opens its URL.
        m_opened.clear();
        QVERIFY(m_daemon->choose(QStringLiteral("클립보드에 복사됨")));
        QVERIFY(spinUntil([&] { return !m_opened.isEmpty(); }));
        QCOMPARE(m_opened, QStringList{QStringLiteral("quillorbit://copy")});
    }

    // Lab text keeps its signs whether or not the daemon reads the body as markup.
    void labSignsReachTheNotice_data()
    {
        QTest::addColumn<bool>("markup");
        QTest::addColumn<QString>("body");
        QTest::newRow("markup daemon") << true << "CRP &lt;5 &amp; Na &gt;135 &lt;b&gt;x&lt;/b&gt; &amp;amp;";
        QTest::newRow("plain daemon") << false << "CRP <5 & Na >135 <b>x</b> &amp;"; // leaves the usual daemon
    }

    void labSignsReachTheNotice()
    {
        QFETCH(bool, markup);
        QFETCH(QString, body);
        m_daemon.reset();
        m_daemon = std::make_unique<NotificationDaemon>(markup);
        QVERIFY(m_daemon->waitReady());
        platform::NotificationRequest request;
        request.title = QStringLiteral("결과 <A&B>");
        request.message = QStringLiteral("CRP <5 & Na >135 <b>x</b> &amp;");
        platform::notifications().show(request);
        QVERIFY(m_daemon->waitForCalls(1));
        const NotifyCall call = m_daemon->calls().last();
        QCOMPARE(call.summary, request.title);
        QCOMPARE(call.body, body);
    }

    // A model answer of any length reaches the daemon as a marked excerpt.
    void longAnswerReachesTheNoticeAsAnExcerpt_data() { test::add_long_text_rows(); }

    void longAnswerReachesTheNoticeAsAnExcerpt()
    {
        QFETCH(QString, text);
        platform::NotificationRequest request;
        request.title = QStringLiteral("복사됨");
        request.message = text;
        const int before = m_daemon->calls().size();
        platform::notifications().show(request);
        QVERIFY(m_daemon->waitForCalls(before + 1));
        const QString body = m_daemon->calls().last().body;
        constexpr int kept = platform::linux_backend::DbusNotifications::kBodyChars;
        QVERIFY(body.startsWith(text.left(kept) + u'\n'));
        QVERIFY(body.endsWith(QStringLiteral("… (긴 내용 · 전체 %1자 중 앞 %2자만 표시)").arg(text.size()).arg(kept)));
    }

    void laterNoticeOfTheSameRequestReplacesTheFirst()
    {
        platform::NotificationRequest request;
        request.title = QStringLiteral("응답 지연");
        request.message = QStringLiteral("30초가 지났습니다.");
        request.requestId = QStringLiteral("req-replace");
        const int before = m_daemon->calls().size();
        platform::notifications().show(request);
        request.title = QStringLiteral("결과");
        platform::notifications().show(request);
        request.requestId = QStringLiteral("req-other");
        platform::notifications().show(request);
        QVERIFY(m_daemon->waitForCalls(before + 3));
        const auto calls = m_daemon->calls().mid(before);
        QCOMPARE(calls[0].replacesId, 0u);
        QVERIFY(calls[1].replacesId != 0u);
        QCOMPARE(calls[2].replacesId, 0u);
        QVERIFY(calls[0].hintKeys.contains(QStringLiteral("suppress-sound")));
        QCOMPARE(calls[0].timeout, 7000);
    }

    void clickOpensTheJob()
    {
        platform::NotificationRequest request;
        request.title = QStringLiteral("작업 실패");
        request.message = QStringLiteral("작업 기록에서 다시 시도할 수 있습니다.");
        request.clickUrl = QStringLiteral("quillorbit://task/0123456789abcdef0123456789abcdef");
        request.actionUrl = request.clickUrl;
        request.actionLabel = QStringLiteral("작업 기록 열기");
        QVERIFY(m_daemon->closeAll());
        const int before = m_daemon->calls().size();
        platform::notifications().show(request);
        QVERIFY(m_daemon->waitForCalls(before + 1));
        QCOMPARE(m_daemon->calls().last().actions,
                 (QStringList{QStringLiteral("default"), QString(), QStringLiteral("quillorbit-action"),
                              QStringLiteral("작업 기록 열기")}));
        m_opened.clear();
        QVERIFY(m_daemon->click());
        QVERIFY(spinUntil([&] { return !m_opened.isEmpty(); }));
        QCOMPARE(m_opened, QStringList{request.clickUrl});
    }

    void clipboardAsOtherClientsReadIt()
    {
        const QString text = QStringLiteral("환자 결과: Na 140\n두 번째 줄\n");
        // Set from a worker thread, as a capture thread does.
        std::thread worker([&] { platform::clipboard().setText(text, false); });
        while (!spinUntil([&] { return platform::clipboard().text() == text; }, 50)) {
        }
        worker.join();
        QCOMPARE(QString::fromUtf8(xclipRead()), text);
        QVERIFY(!xclipRead({QStringLiteral("-t"), QStringLiteral("TARGETS")}).contains("x-kde-passwordManagerHint"));

        platform::clipboard().setText(QStringLiteral("비공개"), true);
        QCOMPARE(QString::fromUtf8(xclipRead()), QStringLiteral("비공개"));
        QVERIFY(xclipRead({QStringLiteral("-t"), QStringLiteral("TARGETS")}).contains("x-kde-passwordManagerHint"));
    }

    void windowMemoryAndPasteKeystroke()
    {
        PasteTarget target(QStringLiteral("진료기록 - 테스트"));
        QVERIFY(target.waitReady());
        platform::FocusService& focus = platform::focus();
        QVERIFY(focus.forceForeground(target.window(), true));
        QCOMPARE(focus.foregroundWindow(), target.window());

        const auto state = focus.windowState(target.window());
        QVERIFY(state);
        QVERIFY(state->visible);
        QVERIFY(!state->minimized);
        QCOMPARE(state->pid, target.pid());
        QCOMPARE(state->title, QStringLiteral("진료기록 - 테스트"));
        QVERIFY(!state->className.isEmpty());
        QVERIFY(!focus.windowState(0x7fffff0));

        // The pulse window takes the focus and gives it back.
        const quint64 pulse = focus.createPulseWindow();
        QVERIFY(focus.forceForeground(pulse, true));
        QCOMPARE(focus.foregroundWindow(), pulse);
        QCOMPARE(focus.windowState(pulse)->className, QStringLiteral("QuillorbitClipboardFocusPulse"));
        QVERIFY(focus.forceForeground(target.window(), false));
        focus.destroyPulseWindow(pulse);
        QVERIFY(!focus.windowState(pulse));

        // Ctrl+V through XTest pastes our clipboard into the other process's window.
        platform::clipboard().setText(QStringLiteral("붙여넣기 확인 123"), false);
        platform::KeystrokeService& keys = platform::keystrokes();
        keys.press(platform::Key::Control);
        keys.press(platform::Key::V);
        keys.release(platform::Key::V);
        keys.release(platform::Key::Control);
        QVERIFY(target.waitForText(QStringLiteral("붙여넣기 확인 123")));

        target.send("TITLE 진료기록 - 다른 환자");
        QVERIFY(spinUntil([&] { return focus.windowState(target.window())->title == QStringLiteral("진료기록 - 다른 환자"); }));
    }
};

QTEST_MAIN(TestLinuxDesktop)
#include "test_linux_desktop.moc"
