// The hotkey normaliser and validator, and speech_preferences.json.

#include "core/dictation/speech_preferences.h"
#include "temp_home.h"
#include "utils/hotkey_display.h"
#include "utils/paths.h"
#include "utils/settings.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace qo;
using namespace qo::dictation;

namespace {
// Each row of the two hotkey tables expects either a normalised hotkey or one of these messages.
// They are decoded to QString so that they compare directly with error.message().
const QString kCombine = QString::fromUtf8(HOTKEY_COMBINE_HINT);
const QString kExample = QString::fromUtf8(HOTKEY_EXAMPLE_HINT);
const QString kInUse = QString::fromUtf8(HOTKEY_IN_USE_MESSAGE);

} // namespace

// Qt Test pairs a slot with the slot of the same name plus _data and runs it once per row. The
// hotkey tables work on values in memory. The load and save tests each create their own TempHome
// first, so a file written by one is not there for the next.
class TestSpeechPreferences : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rows fall into three groups: accepted hotkeys, kCombine for too few or repeated parts,
    // and kExample for distinct parts that are not modifiers followed by one valid key.
    void normalize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // the hotkey string, or the failure message
        QTest::newRow("typed with spaces") << "Ctrl + Alt + Shift + C" << "ctrl+alt+shift+c";
        QTest::newRow("reordered") << "shift+ctrl+V" << "ctrl+shift+v";
        // A bare f must not be taken for a function key; it counts as one only with a number after
        // it.
        QTest::newRow("lone f is a letter") << "alt+f" << "alt+f";
        QTest::newRow("f13") << "ctrl+alt+f13" << "ctrl+alt+f13";
        // Modifiers come out in a fixed order whatever order they were typed in: Win, Shift, Ctrl
        // becomes ctrl, shift, win.
        QTest::newRow("every modifier") << "Win+Shift+Ctrl+F12" << "ctrl+shift+win+f12";
        QTest::newRow("digit") << "alt+7" << "alt+7";
        QTest::newRow("f24") << "ctrl+F24" << "ctrl+f24";
        QTest::newRow("single token") << "c" << kCombine;
        QTest::newRow("lone v") << "v" << kCombine;
        QTest::newRow("repeated") << "ctrl+ctrl+c" << kCombine;
        // Repetition is judged before the missing key. "ctrl+ctrl" gets kCombine, while
        // "ctrl+alt", which also lacks a key, gets kExample.
        QTest::newRow("repeated modifier only") << "ctrl+ctrl" << kCombine;
        QTest::newRow("empty") << "" << kCombine;
        QTest::newRow("no key") << "ctrl+alt" << kExample;
        // Function keys stop at f24: that row passes above, while f25 here and f0 below are
        // refused.
        QTest::newRow("f25") << "ctrl+f25" << kExample;
        QTest::newRow("f0") << "ctrl+f0" << kExample;
        QTest::newRow("named key") << "ctrl+enter" << kExample;
        QTest::newRow("two letters") << "ctrl+alt+shift+cc" << kExample;
        QTest::newRow("cmd is not a modifier word") << "cmd+c" << kExample;
        // Position matters too: the same two parts are accepted as ctrl+c but not with the key in
        // front.
        QTest::newRow("key before modifier") << "c+ctrl" << kExample;
        QTest::newRow("empty part") << "ctrl++c" << kExample;
        QTest::newRow("non-ascii letter") << "ctrl+é" << kExample;
    }
    void normalize()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QString result;
        // Success and refusal end up in the same string, so one expected column serves both.
        // InvalidValueError alone is caught; another exception type would escape the slot instead
        // of passing as a message.
        try {
            result = normalize_hotkey(text);
        } catch (const InvalidValueError& error) {
            result = error.message();
        }
        QCOMPARE(result, expected);
        // Hotkeys are told from failure messages by shape: a normalised hotkey has a plus sign and
        // no space. A message of that shape would wrongly enter the round trip.
        if (!result.contains(QLatin1Char(' ')) && result.contains(QLatin1Char('+'))) {
            // The entry-field label of a hotkey string normalises back to it.
            QCOMPARE(normalize_hotkey(hotkey_display::editable_hotkey(result)), result);
        }
    }

    void validate_data()
    {
        QTest::addColumn<QByteArray>("settings"); // JSON
        QTest::addColumn<QString>("hotkey");
        QTest::addColumn<QString>("expected");
        // Empty settings do not mean that no chord is taken: the capture and history defaults
        // still count as in use.
        QTest::newRow("default capture with empty settings") << QByteArray("{}") << "ctrl+alt+shift+c" << kInUse;
        QTest::newRow("default history") << QByteArray("{}") << "Shift+Alt+Ctrl+S" << kInUse;
        QTest::newRow("free chord") << QByteArray("{}") << "ctrl+alt+shift+v" << "ctrl+alt+shift+v";
        // Only the chord in effect is reserved. Once capture sits on ctrl+alt+q, its default
        // ctrl+alt+shift+c may be chosen.
        QTest::newRow("moved capture frees its default")
            << QByteArray(R"({"hotkey": "ctrl+alt+q"})") << "ctrl+alt+shift+c" << "ctrl+alt+shift+c";
        // The chord from the settings is normalised before the comparison, so "Alt+Ctrl+Q" there
        // blocks "ctrl+alt+q" here.
        QTest::newRow("moved capture holds its new chord")
            << QByteArray(R"({"hotkey": "Alt+Ctrl+Q"})") << "ctrl+alt+q" << kInUse;
        // Whole chords are compared, not just the last key, so an alias on f13 alone leaves
        // ctrl+f13 free.
        QTest::newRow("bare f13 alias collides with nothing")
            << QByteArray(R"({"streamdeck_hotkeys": {"capture": "f13"}})") << "ctrl+f13" << "ctrl+f13";
        QTest::newRow("chord alias")
            << QByteArray(R"({"streamdeck_hotkeys": {"multi": "ctrl+alt+m"}})") << "alt+ctrl+m" << kInUse;
        // A settings chord that fails to normalise must not make validation throw; the error would
        // blame the user's valid input for something else.
        QTest::newRow("invalid setting collides with nothing")
            << QByteArray(R"({"hotkey": "ctrl+enter"})") << "ctrl+alt+z" << "ctrl+alt+z";
        QTest::newRow("invalid input") << QByteArray("{}") << "ctrl+enter" << kExample;
        // Settings that are a list count as having no entries, so the default capture chord is
        // still taken.
        QTest::newRow("not a mapping") << QByteArray("[]") << "ctrl+alt+shift+c" << kInUse;
    }
    void validate()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, hotkey);
        QFETCH(QString, expected);
        QString result;
        try {
            // The settings are parsed from the row's bytes rather than read from disk, so this
            // test needs no TempHome. The returned value is the normalised hotkey, as the
            // "alt+ctrl+m" and "Shift+Alt+Ctrl+S" inputs rely on normalising before the collision
            // check.
            result = validate_hotkey(hotkey, qo::settings::parse(json::parse(settings)));
        } catch (const InvalidValueError& error) {
            result = error.message();
        }
        QCOMPARE(result, expected);
    }

    void loadTypedValues()
    {
        test::TempHome home;
        QVERIFY(load_preferences() == SpeechPreferences{}); // no file yet
        // Good and bad members share one object to show that each falls back on its own: the
        // numeric language becomes "auto" while the microphone next to it is kept.
        test::writeFile(preferences_path(),
                        R"({"language": 5, "hotkey": "alt+q", "microphone": "USB 마이크", "realtime_enabled": 1,)"
                        R"( "window_layout_version": true, "geometry": "800x600+10+20", "unknown": "x"})");
        const SpeechPreferences prefs = load_preferences();
        QCOMPARE(prefs.language, QStringLiteral("auto"));   // a number is not text
        QCOMPARE(prefs.hotkey, QStringLiteral("alt+q"));    // stored values are not normalised on load
        QCOMPARE(prefs.microphone, QStringLiteral("USB 마이크"));
        QCOMPARE(prefs.realtime_enabled, true);           // a number is not a boolean
        QCOMPARE(prefs.window_layout_version, qint64(0)); // nor a boolean an integer
        QCOMPARE(prefs.geometry, QStringLiteral("800x600+10+20"));
        QVERIFY(!to_json(prefs).contains("unknown"));

        // Text that does not parse, and valid JSON that is not an object, both give the full
        // defaults rather than an error.
        test::writeFile(preferences_path(), "{broken");
        QVERIFY(load_preferences() == SpeechPreferences{});
        test::writeFile(preferences_path(), "[1, 2]");
        QVERIFY(load_preferences() == SpeechPreferences{});
        // An integer beyond the field's range reads as absent.
        test::writeFile(preferences_path(), R"({"window_layout_version": 18446744073709551615})");
        // The number written is 2^64 - 1, while a qint64 ends at 2^63 - 1. An unchecked conversion
        // would typically give -1 instead of the default 0.
        QCOMPARE(load_preferences().window_layout_version, qint64(0));
    }

    void configOverridesHotkey_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("expected");
        QTest::newRow("override normalised") << QByteArray("speech_hotkey: Shift + Ctrl + V\n") << "ctrl+shift+v";
        QTest::newRow("invalid override ignored") << QByteArray("speech_hotkey: ctrl+enter\n") << "alt+q";
        QTest::newRow("empty override ignored") << QByteArray("speech_hotkey: ''\n") << "alt+q";
        QTest::newRow("invalid yaml") << QByteArray("speech_hotkey: [\n") << "alt+q";
        QTest::newRow("not a mapping") << QByteArray("- ctrl+alt+v\n") << "alt+q";
        // A default-constructed QByteArray is null, which the test reads as "write no
        // config.yaml". This differs from a file with empty content.
        QTest::newRow("no file") << QByteArray() << "alt+q";
    }
    void configOverridesHotkey()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, expected);
        test::TempHome home;
        // The stored hotkey is alt+q, so a row expecting alt+q means that the config had no
        // effect.
        test::writeFile(preferences_path(), R"({"hotkey": "alt+q"})");
        if (!config.isNull())
            test::writeFile(home.baseDir() + "/config.yaml", config);
        // Without a path, loading lays speech_hotkey from config.yaml over the stored value, after
        // normalising it: "Shift + Ctrl + V" gives ctrl+shift+v. An override that cannot be used
        // leaves the stored value in place.
        QCOMPARE(load_preferences().hotkey, expected);
        // An explicit path reads the file alone.
        QCOMPARE(load_preferences(preferences_path()).hotkey, QStringLiteral("alt+q"));
    }

    // A config.yaml broken after a good reading overrides nothing: the
    // settings' last good reading is not the file's.
    void brokenConfigAfterAGoodReadingOverridesNothing()
    {
        test::TempHome home;
        test::writeFile(preferences_path(), R"({"hotkey": "alt+q"})");
        test::writeFile(home.baseDir() + "/config.yaml", "speech_hotkey: ctrl+shift+v\n");
        // These good readings must come before the file is broken; without them there would be no
        // earlier value that could wrongly be reused.
        QCOMPARE(load_preferences().hotkey, QStringLiteral("ctrl+shift+v"));
        QCOMPARE(settings::load_config().speech_hotkey(), QStringLiteral("ctrl+shift+v"));
        test::writeFile(home.baseDir() + "/config.yaml", "speech_hotkey: [ctrl+shift+v\n");
        // The two loaders now differ on purpose: load_config keeps its last good ctrl+shift+v,
        // while the preferences go back to the stored alt+q.
        QCOMPARE(load_preferences().hotkey, QStringLiteral("alt+q"));
        QCOMPARE(settings::load_config().speech_hotkey(), QStringLiteral("ctrl+shift+v"));
    }

    void saveMergesAndWrites()
    {
        test::TempHome home;
        // The folder must be missing at the start, so that the save below has to create it.
        QVERIFY(!QDir(home.userDataDir()).exists());
        // The override differs from the alt+w saved below, which lets the test tell the effective
        // hotkey from the stored one.
        test::writeFile(home.baseDir() + "/config.yaml", "speech_hotkey: ctrl+shift+v\n");

        // What reaches the model from a tree: known members of the right type only.
        QStringList mistyped;
        const SpeechChanges changes = changes_from_json(
            Json{{"microphone", "회의실 마이크"}, {"language", "ko"}, {"realtime_enabled", 1}, {"hotkey", "alt+w"},
                 {"bogus", true}},
            &mistyped);
        // A known member of the wrong type is reported by name. The unknown "bogus" is dropped
        // without being listed.
        QCOMPARE(mistyped, QStringList{"realtime_enabled"});
        const SpeechPreferences saved = save_preferences(changes);
        QCOMPARE(saved.hotkey, QStringLiteral("ctrl+shift+v")); // the effective hotkey is returned
        QCOMPARE(saved.microphone, QStringLiteral("회의실 마이크"));
        QCOMPARE(saved.realtime_enabled, true);

        const QByteArray bytes = test::readFile(preferences_path());
        // Fixes the two-space indent, the member order, and Korean text written as plain UTF-8
        // rather than escapes.
        QVERIFY(bytes.startsWith("{\n  \"hotkey\": \"alt+w\",\n  \"microphone\": \"회의실 마이크\",\n"));
        QVERIFY(!bytes.contains("bogus"));
        const Json onDisk = json::parse(bytes);
        // Saving the effective hotkey instead would make the override permanent, even after its
        // removal from config.yaml.
        QCOMPARE(onDisk["hotkey"], Json("alt+w")); // the file keeps its own value
        QCOMPARE(onDisk["language"], Json("ko"));
        // The file holds the full set of members, including those that were not in the changes.
        QCOMPARE(onDisk.size(), to_json(SpeechPreferences{}).size());
        // Hidden files are listed too, so a temporary file left behind by the write would show up
        // here.
        QCOMPARE(QDir(home.userDataDir()).entryList(QDir::Files | QDir::Hidden), QStringList{"speech_preferences.json"});

        // A later save keeps what the earlier one stored.
        save_preferences(changes_from_json(Json{{"always_on_top", false}}));
        const SpeechPreferences again = load_preferences(preferences_path());
        QCOMPARE(again.language, QStringLiteral("ko"));
        QCOMPARE(again.always_on_top, false);
    }

    // A file of every kind of value is written back unchanged, byte for byte,
    // when nothing changes; values of another type fall back to the default.
    void fileRoundTripsByteForByte()
    {
        test::TempHome home;
        // The sample includes escaped quotes, empty strings, a negative offset and a negative
        // integer, and it ends without a newline. Members with similar names, such as
        // compare_enabled and comparison_enabled, hold opposite values so that a mix-up shows.
        const QByteArray full = "{\n"
                                "  \"hotkey\": \"ctrl+alt+shift+v\",\n"
                                "  \"microphone\": \"USB 마이크 \\\"A\\\" (ALSA)\",\n"
                                "  \"compare_enabled\": false,\n"
                                "  \"comparison_model\": \"openai/whisper-large-v3\",\n"
                                "  \"comparison_enabled\": true,\n"
                                "  \"gemini_enabled\": false,\n"
                                "  \"scribe_enabled\": true,\n"
                                "  \"realtime_enabled\": false,\n"
                                "  \"gemini_project\": \"\",\n"
                                "  \"gemini_credentials\": \"\",\n"
                                "  \"scribe_allow_logging\": false,\n"
                                "  \"language\": \"ko\",\n"
                                "  \"always_on_top\": true,\n"
                                "  \"geometry\": \"900x700+-5+20\",\n"
                                "  \"window_layout_version\": -3\n"
                                "}";
        test::writeFile(preferences_path(), full);
        save_preferences(SpeechChanges{});
        QCOMPARE(test::readFile(preferences_path()), full);
        QCOMPARE(to_json(load_preferences(preferences_path())), json::parse(full));

        QByteArray mistyped = full;
        mistyped.replace("\"language\": \"ko\"", "\"language\": null");
        test::writeFile(preferences_path(), mistyped);
        // Even an empty set of changes rewrites the file from the loaded model. That is why the
        // null language comes back as "auto" while the other bytes stay the same.
        save_preferences(SpeechChanges{});
        QByteArray expected = full;
        expected.replace("\"language\": \"ko\"", "\"language\": \"auto\"");
        QCOMPARE(test::readFile(preferences_path()), expected);
    }

    void saveFailureRaises()
    {
        test::TempHome home;
        // The target is a folder: nothing can be written over it.
        QDir().mkpath(home.path("prefs/speech_preferences.json"));
        // The failure must reach the caller as OsError; a normal return would let it believe that
        // the change was stored.
        QVERIFY_THROWS_EXCEPTION(OsError, save_preferences(changes_from_json(Json{{"language", "ko"}}), home.path("prefs/speech_preferences.json")));
        // The folder cannot be made because a file stands in its place.
        test::writeFile(home.path("blocked"), "x");
        QVERIFY_THROWS_EXCEPTION(OsError, save_preferences(changes_from_json(Json{{"language", "ko"}}), home.path("blocked/speech_preferences.json")));
        // The failed attempt must not replace or remove the file that stands in the folder's
        // place.
        QCOMPARE(test::readFile(home.path("blocked")), QByteArray("x"));
    }
};

// Supplies a main() with a core application, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSpeechPreferences)
#include "test_speech_preferences.moc"
