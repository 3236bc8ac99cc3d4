// Global hotkey bindings, their precedence, the ordered worker and live
// reload, on the in-memory hotkey backend with real settings files.

#include "core/hotkeys/config_hotkey_watcher.h"
#include "core/hotkeys/global_hotkeys.h"
#include "core/hotkeys/hotkey_dispatch.h"
#include "core/dictation/speech_preferences.h"
#include "platform/fake/fake_hotkey_backend.h"
#include "hotkey_recorder.h"
#include "temp_home.h"
#include "utils/config_watch.h"
#include "utils/settings.h"
#include "wait_deadline.h"

#include <QThread>
#include <QtTest>

#include <condition_variable>
#include <mutex>

using namespace qo;
using namespace qo::hotkeys;
using qo::test::Recorder;
using qo::test::recordingHost;
using qo::platform::fake::FakeHotkeyBackend;

namespace {

// Renders the live bindings as "chord=action" strings, in the order bindings() returns them. That
// order matters: precedence() compares the list as a whole and then cuts the strings apart again
// at the '='.
QStringList describeBindings(const GlobalHotkeys& hotkeys)
{
    QStringList out;
    for (const auto& [key, action] : hotkeys.bindings())
        out << key + "=" + action_name(action);
    return out;
}

// The text after the '=' is the chord as the settings file has it, for example
// "capture=ctrl+enter", not the bracketed form of the bindings.
QStringList describeLeftOut(const GlobalHotkeys& hotkeys)
{
    QStringList out;
    for (const GlobalHotkeys::LeftOut& bad : hotkeys.left_out_hotkeys())
        out << action_name(bad.action) + "=" + bad.text;
    return out;
}

// A QMap iterates by ascending key, so expected lists are written in key code order whatever the
// order of the entries in the settings.
QStringList describeFunctionKeys(const GlobalHotkeys& hotkeys)
{
    QStringList out;
    // Held in a local so that cbegin() and cend() refer to the same map.
    const QMap<int, HotkeyAction> aliases = hotkeys.function_key_aliases();
    for (auto it = aliases.cbegin(); it != aliases.cend(); ++it)
        out << QString::number(it.key()) + "=" + action_name(it.value());
    return out;
}

// A fresh settings state per test: the files of a temporary home, and no
// reading remembered from an earlier test.
struct Fixture {
    test::TempHome home;
    // A null byte array means "write no such file", which differs from an empty one:
    // QByteArray("") is not null and would create an empty file. The default argument is null, so
    // a test that passes one argument gets no preferences file.
    Fixture(const QByteArray& config, const QByteArray& speechPreferences = {})
    {
        // Comes before the test loads any settings; otherwise a reading kept from an earlier test
        // could stand in for this configuration.
        settings::reset_last_good_config();
        if (!config.isNull())
            test::writeFile(home.baseDir() + "/config.yaml", config);
        if (!speechPreferences.isNull())
            test::writeFile(dictation::preferences_path(), speechPreferences);
    }
    ~Fixture() { settings::reset_last_good_config(); }
    // Replaces the whole text, so a key missing from the new text goes back to its default. The
    // remembered reading is not reset here, so a reload meets the state a running program would
    // have.
    void rewriteConfig(const QByteArray& config) { test::writeFile(home.baseDir() + "/config.yaml", config); }
};

// The default chords in the spelling the backend reports: modifiers in angle brackets, in the
// order ctrl, alt, shift. Texts such as current_hotkey() use the same order without brackets, as
// in "ctrl+alt+shift+c".
const QString kCapture = "<ctrl>+<alt>+<shift>+c";
const QString kMulti = "<ctrl>+<alt>+<shift>+x";
const QString kDocument = "<ctrl>+<alt>+<shift>+d";
const QString kHistory = "<ctrl>+<alt>+<shift>+s";
const QString kSpeech = "<ctrl>+<alt>+<shift>+v";

} // namespace

// Qt Test runs the private slots as tests and calls a slot with the _data suffix first to supply
// rows for its namesake. Test slots build their own backend, dispatcher and recorder, so bindings
// and recorded actions do not carry over.
class TestGlobalHotkeys : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void precedence_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QByteArray>("speechPreferences");
        QTest::addColumn<QStringList>("bindings");
        QTest::addColumn<QStringList>("functionKeys");

        // Key codes of F13 to F16. The code is 111 plus the number of the function key: 111 + 13 =
        // 124 for capture, 111 + 16 = 127 for history.
        const QStringList defaultKeys = {"124=capture", "125=multi", "126=document", "127=history"};
        QTest::newRow("defaults") << QByteArray("show_notification: true\n") << QByteArray()
                                  << QStringList{kCapture + "=capture", kMulti + "=multi", kDocument + "=document",
                                                 kHistory + "=history", kSpeech + "=speech"}
                                  << defaultKeys;
        // The capture text equals the default of multi, so the chord appears once, for multi, and
        // capture has no chord left. Its function key still works, because aliases are settled
        // apart from the main chords.
        QTest::newRow("capture and multi share a chord: multi wins")
            << QByteArray("hotkey: ctrl+alt+shift+x\n") << QByteArray()
            << QStringList{kMulti + "=multi", kDocument + "=document", kHistory + "=history", kSpeech + "=speech"}
            << defaultKeys;
        // Case, spaces and modifier order are normalised before chords are compared. Both texts
        // become <ctrl>+<alt>+<shift>+q, so this is a collision like the one above, and multi wins
        // again.
        QTest::newRow("two spellings of one chord share one binding")
            << QByteArray("hotkey: Shift + Ctrl + Alt + Q\nmulti_toggle: ctrl+alt+shift+q\n") << QByteArray()
            << QStringList{"<ctrl>+<alt>+<shift>+q=multi", kDocument + "=document", kHistory + "=history",
                           kSpeech + "=speech"}
            << defaultKeys;
        // An absent key gives the default chord, whereas an empty one gives none. F13 still runs
        // capture.
        QTest::newRow("present but empty leaves the action unbound")
            << QByteArray("hotkey: ''\n") << QByteArray()
            << QStringList{kMulti + "=multi", kDocument + "=document", kHistory + "=history", kSpeech + "=speech"}
            << defaultKeys;
        // Capture ends up with two chords, its own and the alias, while multi loses its chord but
        // keeps F14. Code 124 is gone because a configured alias replaces the default function key
        // of its action.
        QTest::newRow("a Stream Deck chord alias takes a main hotkey over")
            << QByteArray("streamdeck_hotkeys:\n  capture: ctrl+alt+shift+x\n") << QByteArray()
            << QStringList{kCapture + "=capture", kMulti + "=capture", kDocument + "=document",
                           kHistory + "=history", kSpeech + "=speech"}
            << QStringList{"125=multi", "126=document", "127=history"};
        // History is moved onto the default dictation chord. Dictation yields and gets no
        // replacement, so four bindings remain.
        QTest::newRow("dictation equal to a hotkey is off")
            << QByteArray("history_hotkey: alt+shift+ctrl+v\n") << QByteArray()
            << QStringList{kCapture + "=capture", kMulti + "=multi", kDocument + "=document", kSpeech + "=history"}
            << defaultKeys;
        // The alias adds a second chord to document and replaces its F15, hence no 126. Dictation
        // yields to an alias just as it does to a main hotkey.
        QTest::newRow("dictation equal to a chord alias is off")
            << QByteArray("streamdeck_hotkeys:\n  document: ctrl+alt+shift+v\n") << QByteArray()
            << QStringList{kCapture + "=capture", kMulti + "=multi", kDocument + "=document",
                           kHistory + "=history", kSpeech + "=document"}
            << QStringList{"124=capture", "125=multi", "127=history"};
        // Both sources name a dictation chord. The one in config.yaml is used and alt+q is not
        // bound at all.
        QTest::newRow("dictation from its preferences, setting wins")
            << QByteArray("speech_hotkey: alt+ctrl+9\n") << QByteArray(R"({"hotkey": "alt+q"})")
            << QStringList{kCapture + "=capture", kMulti + "=multi", kDocument + "=document",
                           kHistory + "=history", "<ctrl>+<alt>+9=speech"}
            << defaultKeys;
        // With no speech_hotkey in config.yaml, the hotkey from the preferences file replaces the
        // default dictation chord.
        QTest::newRow("dictation from its preferences file")
            << QByteArray("hotkey: ctrl+alt+shift+c\n") << QByteArray(R"({"hotkey": "alt+q"})")
            << QStringList{kCapture + "=capture", kMulti + "=multi", kDocument + "=document",
                           kHistory + "=history", "<alt>+q=speech"}
            << defaultKeys;
        // Capture and multi both ask for F20, code 111 + 20 = 131, and multi gets it; capture does
        // not fall back to F13. An empty alias keeps the default, so document stays on 126, unlike
        // an empty main hotkey. The unknown action "other" is ignored, so F21 (132) is missing.
        QTest::newRow("the later action wins a shared function key")
            << QByteArray("streamdeck_hotkeys:\n  capture: F20\n  multi: f20\n  document: ''\n  other: f21\n")
            << QByteArray()
            << QStringList{kCapture + "=capture", kMulti + "=multi", kDocument + "=document",
                           kHistory + "=history", kSpeech + "=speech"}
            << QStringList{"126=document", "127=history", "131=multi"};
    }
    void precedence()
    {
        QFETCH(QByteArray, config);
        QFETCH(QByteArray, speechPreferences);
        QFETCH(QStringList, bindings);
        QFETCH(QStringList, functionKeys);
        Fixture fixture(config, speechPreferences);
        // The hotkeys object is declared after the backend, dispatcher and recorder it works with,
        // so it is destroyed before them.
        FakeHotkeyBackend backend;
        HotkeyDispatch dispatch;
        Recorder recorder;
        GlobalHotkeys hotkeys(backend, dispatch, recordingHost(recorder));
        hotkeys.configure_from_settings(settings::load_config());

        QCOMPARE(describeBindings(hotkeys), bindings);
        QCOMPARE(describeFunctionKeys(hotkeys), functionKeys);
        QStringList bound;
        for (const QString& entry : bindings)
            bound << entry.section('=', 0, 0);
        // The backend must hold the same chords in the same order as bindings(), so what is
        // reported is also what is registered.
        QCOMPARE(backend.boundChords(), bound);

        // Every bound chord runs its action, in press order.
        QStringList expected;
        for (const QString& entry : bindings) {
            QVERIFY(backend.press(entry.section('=', 0, 0)));
            expected << entry.section('=', 1);
        }
        // The actions run on the worker thread, so the record is polled until it matches or the
        // deadline passes. Comparing the whole list also catches an action that ran twice or out
        // of turn.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.snapshot(), expected, qo::test::kWaitDeadlineMs);
    }

    void pressRunsOnTheOrderedWorker()
    {
        Fixture fixture("hotkey: ctrl+alt+shift+c\n");
        FakeHotkeyBackend backend;
        HotkeyDispatch dispatch;
        Recorder recorder;
        GlobalHotkeys hotkeys(backend, dispatch, recordingHost(recorder));
        hotkeys.configure_from_settings(settings::load_config());

        QVERIFY(backend.press("Shift+Alt+Ctrl+C")); // any spelling of the chord
        QVERIFY(!backend.press("ctrl+alt+c"));       // a subset of the modifiers is another chord
        QTRY_COMPARE_WITH_TIMEOUT(recorder.snapshot(), QStringList{"capture"}, qo::test::kWaitDeadlineMs);
        QCOMPARE(recorder.threadNames(), QStringList{WORKER_THREAD_NAME});
    }

    // Drives the dispatcher without any hotkeys. The first action blocks on a gate that the test
    // opens, which makes it possible to look at the queue while an action is running.
    void workerRunsInPressOrder()
    {
        HotkeyDispatch dispatch;
        std::mutex gate;
        std::condition_variable opened;
        bool open = false;
        Recorder recorder;

        dispatch.dispatch([&] {
            recorder.record("first started");
            std::unique_lock lock(gate);
            // The predicate copes with spurious wakeups and with a gate that was opened before the
            // worker got here.
            opened.wait(lock, [&] { return open; });
            recorder.record("first done");
        });
        // An exception must not end the worker or drop the queue: this action records nothing, and
        // "second" still has to run after it.
        dispatch.dispatch([&] { throw std::runtime_error("broken action"); });
        dispatch.dispatch([&] { recorder.record("second"); });
        dispatch.dispatch([&] { recorder.record("third"); });

        QTRY_COMPARE_WITH_TIMEOUT(recorder.snapshot(), QStringList{"first started"}, qo::test::kWaitDeadlineMs);
        // Later presses wait while the earlier action runs.
        QTest::qWait(100); // a press that jumped the queue would have run by now
        QCOMPARE(recorder.snapshot(), QStringList{"first started"});
        // The three waiting actions are the throwing one, "second" and "third". The action already
        // running is not counted.
        QCOMPARE(dispatch.pending(), 3);
        {
            // The flag changes under the mutex, so the change cannot slip in between the worker's
            // check and its sleep. The block ends before notify_all(), so the woken worker can
            // take the mutex at once.
            std::lock_guard lock(gate);
            open = true;
        }
        opened.notify_all();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.snapshot(), (QStringList{"first started", "first done", "second", "third"}), qo::test::kWaitDeadlineMs);
        // Four records from four actions: the first records twice, the throwing one not at all.
        // They all carry the same thread name, so the exception did not move later work elsewhere.
        QCOMPARE(recorder.threadNames(), QStringList(4, WORKER_THREAD_NAME));

        QVERIFY(dispatch.stop());
        dispatch.dispatch([&] { recorder.record("after stop"); });
        QTest::qWait(50); // an action after stop would have run by now
        QCOMPARE(recorder.snapshot().size(), 4);
    }

    // A held key repeats its press event, but the action runs once until the key is released. Five
    // presses of F13 and F16 here give three actions.
    void functionKeyOncePerPress()
    {
        Fixture fixture("hotkey: ctrl+alt+shift+c\n");
        FakeHotkeyBackend backend;
        HotkeyDispatch dispatch;
        Recorder recorder;
        GlobalHotkeys hotkeys(backend, dispatch, recordingHost(recorder));
        hotkeys.configure_from_settings(settings::load_config());
        QCOMPARE(backend.boundKeys(), (QList<int>{124, 125, 126, 127}));

        QVERIFY(backend.pressKey(124));
        // The result is still true for a repeat: it says that the key is bound, not that an action
        // was started.
        QVERIFY(backend.pressKey(124)); // auto-repeat while held
        QVERIFY(backend.pressKey(124));
        QVERIFY(backend.releaseKey(124));
        QVERIFY(backend.pressKey(124));
        QVERIFY(backend.releaseKey(124));
        QVERIFY(backend.pressKey(127));
        QVERIFY(!backend.pressKey(128)); // F17 is no alias
        QTRY_COMPARE_WITH_TIMEOUT(recorder.snapshot(), (QStringList{"capture", "capture", "history"}), qo::test::kWaitDeadlineMs);
    }

    void configureWithCurrentTextsRegistersOnce()
    {
        Fixture fixture("show_notification: true\n");
        FakeHotkeyBackend backend;
        HotkeyDispatch dispatch;
        Recorder recorder;
        GlobalHotkeys hotkeys(backend, dispatch, recordingHost(recorder));
        hotkeys.configure_from_settings(settings::load_config());
        const QStringList before = backend.boundChords();
        // The configuration above has already started the listener, so later checks count from
        // this value.
        const int starts = backend.chordListenerStarts();

        // The full configure call registers again even when the texts are unchanged, but with one
        // listener start for the four chords together. The dictation chord is not an argument and
        // must survive, which the comparison with the earlier list checks.
        hotkeys.configure_hotkeys("ctrl+alt+shift+c", "ctrl+alt+shift+x", "ctrl+alt+shift+d", "ctrl+alt+shift+s");
        QCOMPARE(backend.chordListenerStarts(), starts + 1);
        QCOMPARE(backend.boundChords(), before);

        hotkeys.set_hotkey("ctrl+alt+shift+c"); // unchanged: nothing happens
        // Unlike an empty value in the settings file, an empty text here does not unbind capture.
        hotkeys.set_hotkey("");                 // empty: nothing happens
        QCOMPARE(backend.chordListenerStarts(), starts + 1);
        hotkeys.set_hotkey("ctrl+alt+k");
        QCOMPARE(backend.chordListenerStarts(), starts + 2);
        QCOMPARE(hotkeys.current_hotkey(), QString("ctrl+alt+k"));
        QVERIFY(backend.press("ctrl+alt+k"));
        // Setting a new chord releases the old one.
        QVERIFY(!backend.press("ctrl+alt+shift+c"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.snapshot(), QStringList{"capture"}, qo::test::kWaitDeadlineMs);
    }

    void listenerFailures()
    {
        // A chord no listener knows is left out alone; the other chords and
        // the function keys still work.
        Fixture fixture("hotkey: ctrl+alt+shift+cc\n");
        FakeHotkeyBackend backend;
        HotkeyDispatch dispatch;
        Recorder recorder;
        GlobalHotkeys hotkeys(backend, dispatch, recordingHost(recorder));
        hotkeys.configure_from_settings(settings::load_config());
        QCOMPARE(backend.boundChords(), (QStringList{kMulti, kDocument, kHistory, kSpeech}));
        QVERIFY(backend.pressKey(125));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.snapshot(), QStringList{"multi"}, qo::test::kWaitDeadlineMs);

        // A listener that cannot start leaves its hotkeys off until the next registration.
        backend.failChordStart = true;
        // The new text is stored although the listener fails to start, which is why the later
        // update needs no text.
        hotkeys.set_hotkey("ctrl+alt+shift+c");
        QVERIFY(!backend.press("ctrl+alt+shift+c"));
        QCOMPARE(hotkeys.registered_hotkey(HotkeyAction::Capture), std::nullopt); // nothing to announce
        backend.failChordStart = false;
        // Registers the stored texts again. Repeating set_hotkey() with the same text would do
        // nothing, since an unchanged text is skipped.
        hotkeys.update_hotkey_listener();
        QVERIFY(backend.press("ctrl+alt+shift+c"));
        QCOMPARE(hotkeys.registered_hotkey(HotkeyAction::Capture), std::optional<QString>("ctrl+alt+shift+c"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.snapshot(), (QStringList{"multi", "capture"}), qo::test::kWaitDeadlineMs);

        // After stop nothing fires, and no later registration brings it back.
        hotkeys.stop();
        hotkeys.update_hotkey_listener();
        QVERIFY(!backend.press("ctrl+alt+shift+c"));
        QVERIFY(!backend.pressKey(124));
    }

    // One chord that cannot be read costs only itself: every other hotkey is
    // registered and the bad one is named.
    void unreadableChordIsLeftOutAlone_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QStringList>("bound");
        QTest::addColumn<QStringList>("leftOut");
        QTest::newRow("capture") << QByteArray("hotkey: ctrl+alt+shift+cc\n")
                                 << QStringList{kMulti, kDocument, kHistory, kSpeech}
                                 << QStringList{"capture=ctrl+alt+shift+cc"};
        // Modifiers without a key do not make a chord.
        QTest::newRow("history, no key") << QByteArray("history_hotkey: ctrl+alt\n")
                                         << QStringList{kCapture, kMulti, kDocument, kSpeech}
                                         << QStringList{"history=ctrl+alt"};
        // Only the alias is lost. Document keeps its main chord, so five chords stay bound while
        // the action is still named as left out.
        QTest::newRow("a chord alias") << QByteArray("streamdeck_hotkeys:\n  document: ctrl+alt+zz\n")
                                       << QStringList{kCapture, kMulti, kDocument, kHistory, kSpeech}
                                       << QStringList{"document=ctrl+alt+zz"};
    }
    void unreadableChordIsLeftOutAlone()
    {
        QFETCH(QByteArray, config);
        QFETCH(QStringList, bound);
        QFETCH(QStringList, leftOut);
        Fixture fixture(config);
        FakeHotkeyBackend backend;
        HotkeyDispatch dispatch;
        Recorder recorder;
        GlobalHotkeys hotkeys(backend, dispatch, recordingHost(recorder));
        hotkeys.configure_from_settings(settings::load_config());

        QCOMPARE(backend.boundChords(), bound);
        QCOMPARE(describeLeftOut(hotkeys), leftOut);
        QVERIFY(backend.press("ctrl+alt+shift+x"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.snapshot(), QStringList{"multi"}, qo::test::kWaitDeadlineMs);
        // Recovers the action from the expected "action=text" entry, so the rows need no extra
        // column.
        const HotkeyAction bad = leftOut.first().startsWith("capture") ? HotkeyAction::Capture
                                 : leftOut.first().startsWith("history") ? HotkeyAction::History
                                                                         : HotkeyAction::Document;
        // Document is skipped because its row breaks an alias and its main chord remains
        // registered.
        if (bad != HotkeyAction::Document)
            QCOMPARE(hotkeys.registered_hotkey(bad), std::nullopt);
        QCOMPARE(hotkeys.registered_hotkey(HotkeyAction::Multi), std::optional<QString>("ctrl+alt+shift+x"));
    }

    // A feature that is not built has no action: its chord and its Stream
    // Deck key stay free for other programs and nothing is announced for it.
    void unbuiltFeatureTakesNoKeys()
    {
        Fixture fixture("streamdeck_hotkeys:\n  history: ctrl+alt+h\n");
        FakeHotkeyBackend backend;
        HotkeyDispatch dispatch;
        Recorder recorder;
        // The second argument of recordingHost lists the actions that are not built. History also
        // has a chord alias in the settings, and that must stay unbound as well.
        GlobalHotkeys hotkeys(backend, dispatch,
                              recordingHost(recorder, {HotkeyAction::Multi, HotkeyAction::History, HotkeyAction::Speech}));
        hotkeys.configure_from_settings(settings::load_config());

        QCOMPARE(backend.boundChords(), (QStringList{kCapture, kDocument}));
        QCOMPARE(backend.boundKeys(), (QList<int>{124, 126}));
        QCOMPARE(hotkeys.registered_hotkey(HotkeyAction::Capture), std::optional<QString>("ctrl+alt+shift+c"));
        QCOMPARE(hotkeys.registered_hotkey(HotkeyAction::Multi), std::nullopt);
        QCOMPARE(hotkeys.registered_hotkey(HotkeyAction::History), std::nullopt);
        // The list of left-out hotkeys is for unreadable texts; an action that is not built does
        // not appear there.
        QCOMPARE(describeLeftOut(hotkeys), QStringList());
    }

    void liveReload()
    {
        Fixture fixture("# hotkeys\nhotkey: ctrl+alt+shift+c\n");
        FakeHotkeyBackend backend;
        HotkeyDispatch dispatch;
        Recorder recorder;
        int hintRefreshes = 0;
        // Counts the hint refreshes in a variable of the test. The pointer is followed without a
        // check, so it has to be set before the host is handed to GlobalHotkeys.
        struct HintCounting : test::RecordingHost {
            using RecordingHost::RecordingHost;
            int* refreshes = nullptr;
            void refresh_speech_hint() override { ++*refreshes; }
        };
        auto host = std::make_shared<HintCounting>(recorder);
        host->refreshes = &hintRefreshes;
        GlobalHotkeys hotkeys(backend, dispatch, host);
        hotkeys.configure_from_settings(settings::load_config());
        // Taken after the first configuration, so that refreshes made at start do not count as
        // reloads.
        const int refreshesAtStart = hintRefreshes;

        // Nothing changed: the stored texts are the normalised defaults already.
        QVERIFY(!hotkeys.apply_config_hotkey_changes());

        // Document equal to history: refused, the old bindings stay.
        const QStringList before = backend.boundChords();
        fixture.rewriteConfig("hotkey: ctrl+alt+shift+c\ndocument_hotkey: ctrl+alt+shift+s\n");
        // A reload is stricter than a start: a collision is not settled by precedence but refuses
        // the new set, and the result is false.
        QVERIFY(!hotkeys.apply_config_hotkey_changes());
        QCOMPARE(backend.boundChords(), before);
        QCOMPARE(hotkeys.current_document_hotkey(), QString("ctrl+alt+shift+d"));

        // An unreadable text is left out alone; every other hotkey stays.
        fixture.rewriteConfig("hotkey: ctrl+enter\n");
        // True means that the bindings changed, even though the change is the loss of capture.
        // Capture was first in the list, so before.mid(1) is the rest.
        QVERIFY(hotkeys.apply_config_hotkey_changes());
        QCOMPARE(backend.boundChords(), before.mid(1));
        QCOMPARE(describeLeftOut(hotkeys), QStringList{"capture=ctrl+enter"});
        QCOMPARE(hotkeys.registered_hotkey(HotkeyAction::Capture), std::nullopt);
        QCOMPARE(hotkeys.registered_hotkey(HotkeyAction::Multi), std::optional<QString>("ctrl+alt+shift+x"));
        QVERIFY(!backend.press("ctrl+alt+shift+c"));

        // A valid change is applied at once, spelled canonically.
        fixture.rewriteConfig("hotkey: Shift+Ctrl+K\nstreamdeck_hotkeys:\n  history: ctrl+alt+h\n");
        QVERIFY(hotkeys.apply_config_hotkey_changes());
        QCOMPARE(hotkeys.current_hotkey(), QString("ctrl+shift+k"));
        // One refresh for each of the two applied reloads. The unchanged and the refused one add
        // none.
        QCOMPARE(hintRefreshes, refreshesAtStart + 2); // the unreadable capture hotkey was a change too
        QVERIFY(backend.press("ctrl+shift+k"));
        QVERIFY(!backend.press("ctrl+alt+shift+c"));
        QVERIFY(backend.press("alt+ctrl+h"));
        QVERIFY(!backend.pressKey(127)); // history moved from F16 to a chord
        QTRY_COMPARE_WITH_TIMEOUT(recorder.snapshot(), (QStringList{"capture", "history"}), qo::test::kWaitDeadlineMs);
        // The file still says "Shift+Ctrl+K", yet this is no change, because the normalised texts
        // are compared.
        QVERIFY(!hotkeys.apply_config_hotkey_changes());

        // A dictation hotkey that collides makes the whole reload keep the old set.
        fixture.rewriteConfig("hotkey: ctrl+shift+k\nstreamdeck_hotkeys:\n  history: ctrl+alt+h\nspeech_hotkey: ctrl+alt+shift+x\n");
        // At start a colliding dictation hotkey would just be off. Here it equals the default
        // chord of multi, so the reload is refused and dictation keeps its old chord.
        QVERIFY(!hotkeys.apply_config_hotkey_changes());
        QCOMPARE(hotkeys.speech_hotkey(), std::optional<QString>("ctrl+alt+shift+v"));
    }

    // Covers the whole path from a write to the file, through the watch and the watcher, to the
    // new bindings, with no direct call to apply_config_hotkey_changes().
    void watcherReloadsOnFileChange()
    {
        Fixture fixture("hotkey: ctrl+alt+shift+c\n");
        FakeHotkeyBackend backend;
        HotkeyDispatch dispatch;
        Recorder recorder;
        GlobalHotkeys hotkeys(backend, dispatch, recordingHost(recorder));
        hotkeys.configure_from_settings(settings::load_config());

        // Guards the list that the callback appends to and reloadCount reads, so the count is
        // sound whichever thread delivers the callback.
        std::mutex mutex;
        QList<bool> reloads;
        settings::ConfigWatch watch(settings::config_file_path());
        ConfigHotkeyWatcher watcher(hotkeys, watch, [&](bool changed) {
            std::lock_guard lock(mutex);
            reloads << changed;
        });
        watcher.start();
        auto reloadCount = [&] {
            std::lock_guard lock(mutex);
            return reloads.size();
        };

        fixture.rewriteConfig("hotkey: ctrl+alt+shift+c\nmulti_toggle: ctrl+alt+m\n");
        // The reload happens some time after the write, so the press has to wait until the new
        // chord is bound.
        QTRY_VERIFY_WITH_TIMEOUT(backend.boundChords().contains("<ctrl>+<alt>+m"), qo::test::kWaitDeadlineMs);
        QVERIFY(backend.press("ctrl+alt+m"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.snapshot(), QStringList{"multi"}, qo::test::kWaitDeadlineMs);
        // Waited for separately, as the callback may come after the new bindings are visible. More
        // than one reload for a single write is accepted.
        QTRY_VERIFY_WITH_TIMEOUT(reloadCount() >= 1, qo::test::kWaitDeadlineMs);

        // A broken edit leaves that one hotkey out and keeps the others; fixing it applies the new value.
        fixture.rewriteConfig("hotkey: ctrl+alt+shift+c\nmulti_toggle: ctrl+alt+m\ndocument_hotkey: alt+enter\n");
        QTRY_COMPARE_WITH_TIMEOUT(describeLeftOut(hotkeys), QStringList{"document=alt+enter"}, qo::test::kWaitDeadlineMs);
        QCOMPARE(backend.boundChords(), (QStringList{kCapture, "<ctrl>+<alt>+m", kHistory, kSpeech}));
        fixture.rewriteConfig("hotkey: ctrl+alt+shift+c\nmulti_toggle: ctrl+alt+m\ndocument_hotkey: alt+shift+1\n");
        QTRY_COMPARE_WITH_TIMEOUT(hotkeys.current_document_hotkey(), QString("alt+shift+1"), qo::test::kWaitDeadlineMs);
        // Stopped while the hotkeys, the list and the mutex its callback uses still exist.
        watcher.stop();
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestGlobalHotkeys)
#include "test_global_hotkeys.moc"
