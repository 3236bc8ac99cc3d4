// The dictation window offscreen with scripted sessions: where it opens,
// its card grid, results kept across recordings and retries, the tray's
// commands, and the voice settings panel in both of its owners (the main
// window's page reaching this window over the real settings channel).
#include "core/dictation/speech_preferences.h"
#include "core/hub/hub_ipc.h"
#include "platform/clipboard.h"
#include "platform/fake/fake_audio.h"
#include "temp_home.h"
#include "window_manager.h"
#include "ui/dictation/microphone_test_dialog.h"
#include "ui/dictation/speech_dialog.h"
#include "ui/dictation/voice_settings_panel.h"
#include "ui/toolkit/long_text_edit.h"
#include "ui/settings/page_host.h"
#include "ui/settings/voice_page.h"
#include "wait_deadline.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QScopeGuard>
#include <QTextBlock>
#include <QStandardPaths>
#include <QWindow>
#include <QtTest>

#include <condition_variable>
#include <mutex>

using namespace qo;
using namespace qo::dictation;
using qo::ui::SpeechDialog;

namespace {

// A session that replays scripted events, then "done" with the audio it was
// told to keep; it records nothing.
class ScriptedSession : public RecordingSession {
public:
    ScriptedSession(SpeechPreferences settings, std::shared_ptr<SpeechEvents> events, std::vector<SpeechEvent> script, SlotAudio kept)
        : RecordingSession(std::move(settings), std::move(events)), m_script(std::move(script)), m_kept(std::move(kept))
    {
    }

protected:
    void main() override
    {
        for (const SpeechEvent& event : m_script)
            _emit(event);
        _emit(SpeechEvent{QStringLiteral("done"), Json(), std::make_shared<SlotAudio>(m_kept)});
    }

private:
    std::vector<SpeechEvent> m_script;
    SlotAudio m_kept;
};

// Replays its first events, then waits for the gate before the rest, so
// that a test can act on the window between them.
struct Gate {
    std::mutex mutex;
    std::condition_variable wake;
    bool open = false;
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        wake.notify_all();
    }
};

class GatedSession : public RecordingSession {
public:
    GatedSession(SpeechPreferences settings, std::shared_ptr<SpeechEvents> events, std::vector<SpeechEvent> before,
                 std::shared_ptr<Gate> gate, std::vector<SpeechEvent> after)
        : RecordingSession(std::move(settings), std::move(events)), m_before(std::move(before)), m_gate(std::move(gate)),
          m_after(std::move(after))
    {
    }

protected:
    void main() override
    {
        for (const SpeechEvent& event : m_before)
            _emit(event);
        {
            std::unique_lock lock(m_gate->mutex);
            m_gate->wake.wait_for(lock, std::chrono::seconds(60), [this] { return m_gate->open; });
        }
        for (const SpeechEvent& event : m_after)
            _emit(event);
        _emit(SpeechEvent{QStringLiteral("done"), Json(), std::make_shared<SlotAudio>()});
    }

private:
    std::vector<SpeechEvent> m_before;
    std::shared_ptr<Gate> m_gate;
    std::vector<SpeechEvent> m_after;
};

SpeechEvent model(const QString& slot, const char* kind, Json value)
{
    return SpeechEvent{QStringLiteral("model"),
                       Json{{"slot", slot.toStdString()}, {"kind", kind}, {"value", std::move(value)}, {"seconds", 0.5}},
                       nullptr};
}

// The dictation child's host with sessions replayed from the queue (none
// queued: the session cannot start), reload markers and the window's end
// counted; preferences are stored as the child stores them.
class ScriptedHost : public ui::SpeechProcessHost {
public:
    std::vector<std::pair<std::vector<SpeechEvent>, SlotAudio>> queue;
    // When set, the next session is gated: `queue`'s first script before
    // the gate, `afterGate` after it.
    std::shared_ptr<Gate> gate;
    std::vector<SpeechEvent> afterGate;
    std::vector<std::optional<SlotAudio>> retries; // what each session was given
    int markers = 0;
    int closed = 0;

    std::shared_ptr<RecordingSession> create_session(const SpeechPreferences& settings, std::shared_ptr<SpeechEvents> events,
                                                     const std::optional<SlotAudio>& retry) override
    {
        if (queue.empty())
            throw std::runtime_error("no session scripted");
        retries.push_back(retry);
        auto [script, kept] = queue.front();
        queue.erase(queue.begin());
        if (gate)
            return std::make_shared<GatedSession>(settings, events, script, std::exchange(gate, nullptr), afterGate);
        return std::make_shared<ScriptedSession>(settings, events, script, kept);
    }
    void signal_parent() override { ++markers; }
    void window_closed() override { ++closed; }
};

// The child's own sessions, with the window's end counted.
class RealSessionHost : public ScriptedHost {
public:
    std::shared_ptr<RecordingSession> create_session(const SpeechPreferences& settings, std::shared_ptr<SpeechEvents> events,
                                                     const std::optional<SlotAudio>& retry) override
    {
        return ui::SpeechProcessHost::create_session(settings, std::move(events), retry);
    }
};

const AudioChunk kChunk{0, QByteArray(3200, '\1')};

// What the window manager says of a top-level window.
bool keptAbove(QWidget& window)
{
    return test::xprop({"-id", QString::number(window.winId()), "_NET_WM_STATE"}).contains("_NET_WM_STATE_ABOVE");
}

// Whether `upper` is stacked above `lower` in the window manager's list,
// which runs from the bottom to the top.
bool stackedAbove(QWidget& upper, QWidget& lower)
{
    const QList<qulonglong> order = test::stackingOrder();
    const qsizetype at = order.indexOf(upper.winId());
    const qsizetype below = order.indexOf(lower.winId());
    return at >= 0 && below >= 0 && at > below;
}

} // namespace

class TestSpeechDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QProcess m_windowManager; // on an X server only

    static SpeechDialog::Setup setup(Json prefs)
    {
        SpeechDialog::Setup s;
        s.preferences = preferences_from_json(prefs);
        s.work_area = QRect(0, 0, 1920, 1040);
        s.serve_settings = false;
        return s;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Every slot has what it needs to start. Set once, before any window
        // starts a thread that reads the environment.
        qputenv("QUILLORBIT_UPDATE_TOKEN", "relay-token-0123456789abcdef");
        qputenv("QUILLORBIT_RELAY_ENDPOINT", "http://127.0.0.1:9");
    }
    // The temporary home changes the environment: never while a microphone
    // listing of the case before (the sound system reads the environment as
    // it starts) is still running.
    void init()
    {
        QVERIFY(SpeechDialog::wait_for_microphone_listings(60000));
        m_home = std::make_unique<test::TempHome>();
    }
    void cleanup()
    {
        QVERIFY(SpeechDialog::wait_for_microphone_listings(60000));
        m_home.reset();
    }
    void cleanupTestCase()
    {
        m_windowManager.terminate();
        m_windowManager.waitForFinished();
    }

    void geometry_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("compare");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QString>("expected");
        QTest::newRow("pulled inside at the left") << "900x700+-5+20" << 1 << true << QRect(0, 0, 1920, 1040) << "900x700+8+20";
        // A screen too short for the window gives it all its height.
        QTest::newRow("old layout grows to the default")
            << "800x600+100+100" << 0 << true << QRect(0, 0, 1920, 1040) << "1440x1040+100+0";
        QTest::newRow("malformed: centred, fits 1366x768") << "wide" << 1 << true << QRect(0, 0, 1366, 768) << "1342x768+12+0";
        QTest::newRow("off every screen") << "800x600+5000+5000" << 1 << true << QRect(0, 0, 1366, 768) << "800x600+558+120";
        QTest::newRow("single model default") << "" << 0 << false << QRect(0, 0, 1920, 1040) << "840x1040+540+0";
        QTest::newRow("monitor left of the primary")
            << "900x700+-1500+100" << 1 << true << QRect(-1920, 0, 1920, 1080) << "900x700+-1500+100";
        QTest::newRow("200 % of 1920x1080") << "" << 0 << true << QRect(0, 0, 960, 540) << "936x540+12+0";
    }
    void geometry()
    {
        QFETCH(QString, stored);
        QFETCH(int, version);
        QFETCH(bool, compare);
        QFETCH(QRect, area);
        QFETCH(QString, expected);
        SpeechPreferences prefs;
        prefs.geometry = stored;
        prefs.window_layout_version = version;
        prefs.compare_enabled = compare;
        QCOMPARE(ui::restore_geometry(prefs, QSize(1920, 1080), area).geometry, expected);
    }

    void grid_data()
    {
        QTest::addColumn<Json>("prefs");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QSize>("minimum");
        QTest::newRow("single model") << Json{{"compare_enabled", false}} << QStringList{"mai"} << QSize(740, 620);
        QTest::newRow("three") << Json::object() << QStringList{"mai", "scribe", "gemini"} << QSize(1050, 620);
        QTest::newRow("four") << Json{{"comparison_enabled", true}} << QStringList{"mai", "scribe", "gemini", "comparison"}
                              << QSize(1050, 620);
    }
    void grid()
    {
        QFETCH(Json, prefs);
        QFETCH(QStringList, shown);
        QFETCH(QSize, minimum);
        ScriptedHost host;
        SpeechDialog dialog(host, setup(prefs));
        QCOMPARE(dialog.shown_slots(), shown);
        // Never wider or taller than the screen the window is on.
        QCOMPARE(dialog.minimumSize(), minimum.boundedTo(QGuiApplication::primaryScreen()->availableGeometry().size()));
        // Single-model mode has no live tab.
        if (shown.size() == 1)
            QVERIFY(!dialog.summary("mai").contains(QStringLiteral("실시간")));
        dialog.focus_model(shown.last());
        QCOMPARE(dialog.shown_slots(), QStringList{shown.last()});
        dialog.focus_model(shown.last());
        QCOMPARE(dialog.shown_slots(), shown);
    }

    // Each card's buttons show without scrolling, wholly, in a window as low
    // as a 1366x768 screen leaves it at 100 % and 125 %, a 1600x900 one at
    // 150 % and a 1920x1080 one at 200 % (logical pixels, the frame taken off).
    void cardButtonsInView_data()
    {
        QTest::addColumn<Json>("prefs");
        QTest::addColumn<QSize>("size");
        const std::pair<const char*, QSize> screens[] = {{"1366x768 at 100 %", QSize(1364, 738)},
                                                         {"1366x768 at 125 %", QSize(1090, 588)},
                                                         {"1600x900 at 150 %", QSize(1064, 580)},
                                                         {"1920x1080 at 200 %", QSize(958, 526)}};
        for (const auto& [name, size] : screens) {
            QTest::addRow("three, %s", name) << Json::object() << size;
            QTest::addRow("three with live tabs, %s", name) << Json{{"realtime_enabled", true}} << size;
            QTest::addRow("single model, %s", name) << Json{{"compare_enabled", false}} << size;
        }
    }
    void cardButtonsInView()
    {
        QFETCH(Json, prefs);
        QFETCH(QSize, size);
        ScriptedHost host;
        SpeechDialog::Setup s = setup(prefs);
        s.work_area = QRect(QPoint(0, 0), size + QSize(2, 24));
        SpeechDialog dialog(host, s);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.resize(size);
        QTRY_COMPARE_WITH_TIMEOUT(dialog.size(), size, qo::test::kWaitDeadlineMs);
        const QStringList names{QStringLiteral("결과 복사"), QStringLiteral("전체 전사 재시도"), QStringLiteral("확정 내용 복사")};
        // Where a button lies outside a widget holding it, that part is not drawn.
        const auto hidden = [&dialog](const QWidget* button) {
            for (const QWidget* holder = button->parentWidget(); holder && holder != &dialog; holder = holder->parentWidget()) {
                const QRect inHolder(button->mapTo(holder, QPoint(0, 0)), button->size());
                if (!holder->rect().contains(inHolder))
                    return QStringLiteral("%1 cut by %2 at %3,%4 %5x%6 of %7x%8")
                        .arg(static_cast<const QPushButton*>(button)->text(), QString::fromLatin1(holder->metaObject()->className()))
                        .arg(inHolder.x()).arg(inHolder.y()).arg(inHolder.width()).arg(inHolder.height())
                        .arg(holder->width()).arg(holder->height());
            }
            return QString();
        };
        int checked = 0;
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (!names.contains(button->text()) || !button->isVisibleTo(&dialog))
                continue;
            ++checked;
            QTRY_VERIFY2(hidden(button).isEmpty(), qPrintable(hidden(button)));
        }
        // Every shown card has its copy button.
        QVERIFY(checked >= dialog.shown_slots().size());
    }

    // Results of two recordings stay in each card; a failed slot keeps its
    // audio for a retry of that slot alone, beside another slot's.
    void resultsAndRetries()
    {
        ScriptedHost host;
        host.queue.push_back({{model("mai", "text", "첫 문장"), model("mai", "done", 0)}, {}});
        host.queue.push_back({{model("mai", "text", "둘째 문장"), model("scribe", "error", "연결 실패"),
                                  model("gemini", "error", "연결 실패")},
                                 {{"scribe", {kChunk}}, {"gemini", {kChunk}}}});
        host.queue.push_back({{model("scribe", "text", "재시도 문장"), model("scribe", "done", 0)}, {}});
        SpeechDialog dialog(host, setup(Json::object()));

        dialog.toggle();
        QTRY_COMPARE_WITH_TIMEOUT(dialog.start_button()->text(), QStringLiteral("녹음 시작"), qo::test::kWaitDeadlineMs);
        dialog.toggle();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.retry_button("gemini")->isEnabled(), qo::test::kWaitDeadlineMs);
        QCOMPARE(dialog.card_text("mai")->toPlainText(), QStringLiteral("첫 문장\n둘째 문장"));
        QCOMPARE(dialog.status(), QStringLiteral("일부 모델의 전체 전사에 실패했습니다. 해당 모델만 재시도할 수 있습니다."));
        // The hotkey does not start over kept audio.
        dialog.toggle();
        QCOMPARE(host.retries.size(), size_t(2));
        QVERIFY(dialog.status().startsWith(QStringLiteral("미완료 음성이 있습니다.")));

        dialog.retry("scribe");
        QCOMPARE(host.retries.back(), std::optional<SlotAudio>(SlotAudio{{"scribe", {kChunk}}}));
        QTRY_COMPARE_WITH_TIMEOUT(dialog.card_text("scribe")->toPlainText(), QStringLiteral("재시도 문장"), qo::test::kWaitDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(dialog.start_button()->text(), QStringLiteral("녹음 시작"), qo::test::kWaitDeadlineMs);
        QVERIFY(dialog.retry_button("gemini")->isEnabled());
        QVERIFY(!dialog.retry_button("scribe")->isEnabled());
        QVERIFY(dialog.settings_locked());
        dialog.clear(false);
        QVERIFY(!dialog.settings_locked());
        QCOMPARE(dialog.card_text("mai")->toPlainText(), QString());
    }

    // A model's transcript of any length: one line of 3,000,000 characters,
    // or 3 MB of Korean words. Each card lays it out in pieces of at most
    // PIECE_CHARS, so only what is on screen is laid out, and copies it
    // exactly; the card's summary stays short. A live sentence as long goes
    // the same way.
    void longTranscriptsStayPieced_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("one line") << QString(3000000, u'x');
        const QString phrase = QStringLiteral("환자는 두통을 호소함 ");
        const qsizetype phraseBytes = phrase.toUtf8().size();
        QString words;
        for (qsizetype bytes = 0; bytes < 3000000; bytes += phraseBytes)
            words += phrase;
        QTest::newRow("korean words") << words.trimmed();
    }
    void longTranscriptsStayPieced()
    {
        QFETCH(QString, text);
        ScriptedHost host;
        host.queue.push_back({{SpeechEvent{QStringLiteral("realtime"),
                                           Json{{"slot", "scribe"}, {"kind", "final"}, {"value", text.toStdString()}},
                                           nullptr},
                               model("mai", "working", 0), model("mai", "text", text.toStdString()),
                               model("mai", "done", 0)},
                              {}});
        SpeechDialog dialog(host, setup(Json{{"realtime_enabled", true}}));
        dialog.show();
        dialog.toggle();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.session_running(), 60000);
        ui::LongTextEdit* card = dialog.card_text("mai");
        ui::LongTextEdit* live = dialog.realtime().panels().at("scribe").confirmed;
        for (ui::LongTextEdit* box : {card, live}) {
            QCOMPARE(box->text(), text);
            QVERIFY(box->document()->blockCount() >= int(text.size() / ui::LongTextEdit::PIECE_CHARS));
            for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next())
                QVERIFY(b.length() <= ui::LongTextEdit::PIECE_CHARS + 1);
        }
        QVERIFY(dialog.summary("mai").size() < 1100);
        dialog.copy("mai");
        QCOMPARE(platform::clipboard().text(), text);
        dialog.realtime().copy("scribe");
        QCOMPARE(platform::clipboard().text(), text);
    }

    // Sentences and transcripts that keep coming go to the end of their box:
    // a selection being copied stays as it was, even one reaching the end;
    // the view follows the end only if it showed the end; the text reads
    // back exactly across the cut of a long line.
    void textArrivingKeepsSelectionAndView()
    {
        QStringList sentences;
        std::vector<SpeechEvent> before{model("mai", "working", 0)};
        for (int i = 0; i < 40; ++i) {
            sentences << QStringLiteral("문장 %1 환자는 두통을 호소함").arg(i);
            before.push_back(SpeechEvent{QStringLiteral("realtime"),
                                         Json{{"slot", "scribe"}, {"kind", "final"}, {"value", sentences.last().toStdString()}},
                                         nullptr});
        }
        const QString first = sentences.join(u'\n');
        before.push_back(model("mai", "text", first.toStdString()));
        QString longLine;
        while (longLine.size() < ui::LongTextEdit::PIECE_CHARS * 2)
            longLine += QStringLiteral("두통 지속 ");
        ScriptedHost host;
        host.queue.push_back({before, {}});
        host.gate = std::make_shared<Gate>();
        const auto gate = host.gate;
        const auto release = qScopeGuard([&gate] { gate->release(); });
        host.afterGate = {SpeechEvent{QStringLiteral("realtime"),
                                      Json{{"slot", "scribe"}, {"kind", "final"}, {"value", longLine.toStdString()}}, nullptr},
                          model("mai", "text", longLine.toStdString())};
        SpeechDialog dialog(host, setup(Json{{"realtime_enabled", true}}));
        dialog.resize(1366, 768);
        dialog.show();
        dialog.toggle();
        ui::LongTextEdit* card = dialog.card_text("mai");
        ui::LongTextEdit* live = dialog.realtime().panels().at("scribe").confirmed;
        QTRY_COMPARE_WITH_TIMEOUT(live->text(), first, qo::test::kWaitDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(card->text(), first, qo::test::kWaitDeadlineMs);
        QVERIFY(live->verticalScrollBar()->maximum() > 0);
        QVERIFY(card->verticalScrollBar()->maximum() > 0);

        // The live box: the first words selected, scrolled to the top.
        QTextCursor top(live->document());
        top.setPosition(7, QTextCursor::KeepAnchor);
        live->setTextCursor(top);
        live->verticalScrollBar()->setValue(0);
        // The card: its last sentence selected to the very end, showing the end.
        QTextCursor end(card->document());
        end.movePosition(QTextCursor::End);
        end.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
        card->setTextCursor(end);
        card->verticalScrollBar()->setValue(card->verticalScrollBar()->maximum());
        const int cardMaximum = card->verticalScrollBar()->maximum();

        gate->release();
        const QString whole = first + u'\n' + longLine;
        QTRY_COMPARE_WITH_TIMEOUT(live->text(), whole, qo::test::kWaitDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(card->text(), whole, qo::test::kWaitDeadlineMs);
        QCOMPARE(live->textCursor().selectedText(), first.left(7));
        QCOMPARE(live->verticalScrollBar()->value(), 0);
        QCOMPARE(card->textCursor().selectedText(), sentences.last());
        QVERIFY(card->verticalScrollBar()->maximum() > cardMaximum);
        QCOMPARE(card->verticalScrollBar()->value(), card->verticalScrollBar()->maximum());
        for (ui::LongTextEdit* box : {card, live})
            for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next())
                QVERIFY(b.length() <= ui::LongTextEdit::PIECE_CHARS + 1);

        // Text joining a line would outgrow its piece: it starts a piece of its own.
        ui::LongTextEdit box;
        box.set_text(QString(ui::LongTextEdit::PIECE_CHARS - 10, u'a'));
        box.append_text(QString(30, u'b'));
        QCOMPARE(box.text(), QString(ui::LongTextEdit::PIECE_CHARS - 10, u'a') + QString(30, u'b'));
        QCOMPARE(box.document()->blockCount(), 2);
    }

    // No microphone: the real session records nothing. No card claims a
    // finished transcript, and every copy button says there is nothing to
    // copy instead of doing nothing.
    void withoutMicrophoneNothingIsDoneOrCopied()
    {
        platform::FakeAudioScript script;
        script.refuseOpen = true;
        auto previous = platform::installAudio(std::make_unique<platform::FakeAudioBackend>(script));
        const auto restore = qScopeGuard([&previous] {
            // A listing this window started may still use the backend.
            SpeechDialog::wait_for_microphone_listings(60000);
            platform::installAudio(std::move(previous));
        });
        RealSessionHost host;
        SpeechDialog dialog(host, setup(Json{{"comparison_enabled", true}}));
        dialog.toggle();
        QVERIFY(dialog.session_running());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.session_running(), qo::test::kWaitDeadlineMs);
        QCOMPARE(dialog.status(), QString::fromUtf8(MICROPHONE_UNAVAILABLE_TEXT));
        for (const QString& slot : dialog.shown_slots()) {
            const QString whole = dialog.summary(slot).section(QStringLiteral("전체 전사: "), 1);
            QCOMPARE(whole, QStringLiteral("전사할 음성이 녹음되지 않았습니다."));
        }
        int copies = 0;
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (!button->text().contains(QStringLiteral("복사")))
                continue;
            ++copies;
            dialog.set_status(QString());
            button->click();
            QVERIFY2(dialog.status().contains(QStringLiteral("복사할")) && dialog.status().contains(QStringLiteral("없습니다")),
                     qPrintable(button->text() + QStringLiteral(": ") + dialog.status()));
        }
        QCOMPARE(copies, 6); // "결과 복사" of four cards, "확정 내용 복사" of two
    }

    // "HOTKEYS" changes the hint of a hidden window and leaves it hidden;
    // "CLOSE" ends the window and tells the process so once.
    void hotkeysKeepsAHiddenWindowHidden()
    {
        ScriptedHost host;
        SpeechDialog dialog(host, setup(Json::object()));
        QVERIFY(!dialog.isVisible());
        save_preferences(changes_from_json(Json{{"hotkey", "alt+shift+q"}}));
        dialog.post_command(QStringLiteral("HOTKEYS"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.shortcut_hint().startsWith(QStringLiteral("Alt + Shift + Q")), qo::test::kWaitDeadlineMs);
        QVERIFY(!dialog.isVisible());
        dialog.post_command(QStringLiteral("SHOW"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isVisible(), qo::test::kWaitDeadlineMs);
        dialog.post_command(QStringLiteral("CLOSE"));
        QTRY_COMPARE_WITH_TIMEOUT(host.closed, 1, qo::test::kWaitDeadlineMs);
        QVERIFY(!dialog.isVisible());
        dialog.shutdown();
        QCOMPARE(host.closed, 1);
    }

    // The main window's page over the real channel: locked while the window
    // holds results, then saved once it was cleared.
    void embeddedPanelSavesThroughTheChannel()
    {
        ScriptedHost process;
        process.queue.push_back({{model("mai", "text", "결과"), model("mai", "done", 0)}, {}});
        SpeechDialog::Setup s = setup(Json::object());
        s.serve_settings = true;
        SpeechDialog dialog(process, std::move(s));
        dialog.toggle();
        QTRY_COMPARE_WITH_TIMEOUT(dialog.start_button()->text(), QStringLiteral("녹음 시작"), qo::test::kWaitDeadlineMs);

        QWidget root;
        ui::settings::StandaloneHost host(&root);
        auto* body = new QWidget(&root);
        ui::settings::VoicePage page(host, body, ui::voice_panel_factory());
        QTRY_VERIFY_WITH_TIMEOUT(page.holder()->findChild<QPushButton*>(QStringLiteral("save")), qo::test::kWaitDeadlineMs);
        auto* save = page.holder()->findChild<QPushButton*>(QStringLiteral("save"));
        QVERIFY(!save->isEnabled());
        QCOMPARE(page.holder()->findChild<QLabel*>(QStringLiteral("note"))->text(), QString::fromUtf8(ui::VOICE_LOCKED_NOTE));

        // Cleared, the page keeps the lock it was built with; its note names
        // the page's own button that builds it again.
        dialog.clear(false);
        QVERIFY(!save->isEnabled());
        const QString note = page.holder()->findChild<QLabel*>(QStringLiteral("note"))->text();
        QStringList named;
        for (const QPushButton* button : body->findChildren<QPushButton*>()) {
            if (note.contains(u'‘' + button->text() + u'’'))
                named << button->text();
        }
        QCOMPARE(named, QStringList{QStringLiteral("음성 설정 다시 불러오기")});
        page.load();
        QTRY_VERIFY_WITH_TIMEOUT(page.holder()->findChild<QPushButton*>(QStringLiteral("save")) &&
                    page.holder()->findChild<QPushButton*>(QStringLiteral("save"))->isEnabled(), qo::test::kWaitDeadlineMs);
        save = page.holder()->findChild<QPushButton*>(QStringLiteral("save"));
        page.holder()->findChild<QComboBox*>(QStringLiteral("language"))->setCurrentIndex(2);
        page.holder()->findChild<QCheckBox*>(QStringLiteral("realtime"))->setChecked(false);
        save->click();
        QTRY_COMPARE_WITH_TIMEOUT(page.holder()->findChild<QLabel*>(QStringLiteral("note"))->text(), QString::fromUtf8(ui::VOICE_SAVED_TEXT), qo::test::kWaitDeadlineMs);
        const SpeechPreferences stored = load_preferences();
        QCOMPARE(stored.language, QStringLiteral("en"));
        QCOMPARE(stored.realtime_enabled, false);
        QCOMPARE(dialog.current_preferences().language, QStringLiteral("en"));
        QCOMPARE(process.markers, 1);
        // Realtime off: no card offers the live tab any more.
        QVERIFY(!dialog.summary("scribe").contains(QStringLiteral("실시간")));
        QVERIFY(host.wait_idle());
    }

    // Escape hides the window as its close button does, from a card too; in
    // the microphone test it ends the test and gives the controls back.
    void escapeCloses()
    {
        ScriptedHost host;
        SpeechDialog dialog(host, setup(Json::object()));
        dialog.show_window();
        QVERIFY(dialog.isVisible());
        QTest::keyClick(dialog.card_text("mai"), Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());

        dialog.show_window();
        dialog.open_mic_test();
        QVERIFY(dialog.mic_test_open());
        QVERIFY(!dialog.start_button()->isEnabled());
        auto* test = dialog.findChild<ui::MicrophoneTestDialog*>();
        QVERIFY(test);
        QTest::keyClick(test, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.mic_test_open(), qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.start_button()->isEnabled(), qo::test::kWaitDeadlineMs);
        QVERIFY(dialog.isVisible());
    }

    // "음성 설정" shown by the main window: the window kept on top steps back
    // so as not to cover the page, and comes forward again when shown by a
    // command or used. On an X server with a window manager (the desktop run
    // of this test) the manager's own view is checked too: no longer kept
    // above and stacked below the main window, then above it again.
    void settingsOnTheMainWindowStepBack_data()
    {
        QTest::addColumn<bool>("byCommand");
        QTest::newRow("shown by a command") << true;
        QTest::newRow("used") << false;
    }
    void settingsOnTheMainWindowStepBack()
    {
        QFETCH(bool, byCommand);
        const bool desktop = QGuiApplication::platformName() == u"xcb";
        if (desktop && m_windowManager.state() == QProcess::NotRunning) {
            if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
                QSKIP("openbox is not installed");
            // One for the rest of the run: a manager that left would leave its
            // mark on the root window and the next would look ready too early.
            QVERIFY(test::startOpenbox(m_windowManager));
            QTRY_VERIFY_WITH_TIMEOUT(test::windowManagerReady(), qo::test::kWaitDeadlineMs);
        }
        // The main window, shown and raised when asked for a page, apart from
        // the dictation window's lower right corner.
        QWidget mainWindow;
        mainWindow.setWindowTitle(QStringLiteral("main"));
        mainWindow.setGeometry(40, 60, 500, 400);
        QStringList asked;
        hub_ipc::PipeServer main([&asked, &mainWindow](const Json& request) {
            asked << QString::fromStdString(request.value("page", std::string()));
            QMetaObject::invokeMethod(&mainWindow, [&mainWindow] {
                mainWindow.show();
                mainWindow.raise();
                mainWindow.activateWindow();
            }, Qt::QueuedConnection);
            return Json{{"ok", true}};
        });
        main.start();
        ScriptedHost host;
        SpeechDialog dialog(host, setup(Json{{"always_on_top", true}}));
        dialog.show_window();
        QVERIFY(dialog.windowHandle()->flags() & Qt::WindowStaysOnTopHint);
        if (desktop) {
            // In use, as when its button is clicked.
            QVERIFY(QTest::qWaitForWindowActive(&dialog));
            QTRY_VERIFY_WITH_TIMEOUT(keptAbove(dialog), qo::test::kWaitDeadlineMs);
        }

        dialog.open_settings();
        QCOMPARE(asked, QStringList{"voice"});
        QVERIFY(dialog.settings_window().isNull());
        QVERIFY(dialog.isVisible());
        QVERIFY(!(dialog.windowHandle()->flags() & Qt::WindowStaysOnTopHint));
        if (desktop) {
            QTRY_VERIFY_WITH_TIMEOUT(mainWindow.isActiveWindow(), qo::test::kWaitDeadlineMs);
            QTRY_VERIFY_WITH_TIMEOUT(!keptAbove(dialog), qo::test::kWaitDeadlineMs);
            QTRY_VERIFY_WITH_TIMEOUT(stackedAbove(mainWindow, dialog), qo::test::kWaitDeadlineMs);
        }

        if (byCommand) {
            dialog.post_command(QStringLiteral("SHOW"));
        } else if (desktop) {
            // As a click on the taskbar would.
            QVERIFY(QProcess::execute(QStringLiteral("xdotool"),
                                      {"windowactivate", QString::number(dialog.winId())}) == 0);
        } else {
            dialog.activateWindow();
        }
        QTRY_VERIFY_WITH_TIMEOUT(dialog.windowHandle()->flags() & Qt::WindowStaysOnTopHint, qo::test::kWaitDeadlineMs);
        if (desktop) {
            QTRY_VERIFY_WITH_TIMEOUT(keptAbove(dialog), qo::test::kWaitDeadlineMs);
            QTRY_VERIFY_WITH_TIMEOUT(stackedAbove(dialog, mainWindow), qo::test::kWaitDeadlineMs);
        }
        main.stop();
    }

    // The stand-alone window: a stored language outside the three shows and
    // saves as "auto"; success closes it.
    void standaloneSaveCloses()
    {
        ScriptedHost host;
        SpeechDialog dialog(host, setup(Json{{"language", "de"}}));
        QWidget* window = ui::open_speech_settings_window(dialog);
        QPointer<QWidget> guard(window);
        dialog.settings_window() = window;
        auto* language = window->findChild<QComboBox*>(QStringLiteral("language"));
        QCOMPARE(language->currentText(), QStringLiteral("자동 감지 (한국어·영어 혼용)"));
        window->findChild<QPushButton*>(QStringLiteral("save"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), qo::test::kWaitDeadlineMs);
        QVERIFY(dialog.settings_window().isNull());
        QCOMPARE(load_preferences().language, QStringLiteral("auto"));
    }
};

QTEST_MAIN(TestSpeechDialog)
#include "test_speech_dialog.moc"
