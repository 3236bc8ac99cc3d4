// Hotkey labels and the listener form.

#include "utils/hotkey_display.h"

#include <QtTest>

using namespace qo::hotkey_display;

// Checks two directions: turning the text of a hotkey into the form the listener takes, and
// turning either form into labels. The macOS and the other style are both tested on one system by
// passing the platform flag explicitly.
class TestHotkeyDisplay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listenerForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // "<null>" for no form
        QTest::newRow("default capture") << "ctrl+alt+shift+c" << "<ctrl>+<alt>+<shift>+c";
        QTest::newRow("mixed case and win") << "Ctrl+Win+C" << "<ctrl>+<cmd>+c";
        QTest::newRow("windows word") << "windows + v" << "<cmd>+v";
        QTest::newRow("order kept") << "shift+ctrl+v" << "<shift>+<ctrl>+v";
        QTest::newRow("f24") << "ctrl+f24" << "<ctrl>+<f24>";
        // f24 is the last function key given brackets; f25 is handed on as plain text and not
        // rejected.
        QTest::newRow("f25 passes through") << "ctrl+f25" << "<ctrl>+f25";
        QTest::newRow("named keys") << "alt+Enter+esc+space" << "<alt>+<enter>+<esc>+<space>";
        QTest::newRow("bare f13") << "f13" << "<f13>";
        QTest::newRow("empty") << "" << "<null>";
        QTest::newRow("null") << QString() << "<null>";
    }
    void listenerForm()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // A missing form is mapped to the text "<null>", so it can share a QString column with
        // real results and differs from an empty string.
        const std::optional<QString> form = parse_hotkey_string(text);
        QCOMPARE(form.value_or(QStringLiteral("<null>")), expected);
    }

    void labels_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("editable");
        QTest::addColumn<QString>("compactMac");
        QTest::addColumn<QString>("compactOther");
        QTest::newRow("default capture") << "ctrl+alt+shift+c" << "Ctrl + Alt + Shift + C" << "⌃⌥⇧C"
                                         << "Ctrl+Alt+Shift+C";
        QTest::newRow("listener form") << "<ctrl>+<alt>+c" << "Ctrl + Alt + C" << "⌃⌥C" << "Ctrl+Alt+C";
        // The editable and macOS labels put modifiers in a fixed order, while the other compact
        // label keeps the order as written.
        QTest::newRow("reordered modifiers") << "shift+ctrl+f5" << "Ctrl + Shift + F5" << "⌃⇧F5" << "Shift+Ctrl+F5";
        // Repeats are dropped in the same two labels and kept in the third.
        QTest::newRow("repeated modifier") << "ctrl+ctrl+c" << "Ctrl + C" << "⌃C" << "Ctrl+Ctrl+C";
        QTest::newRow("win") << "ctrl+win+c" << "Ctrl + Win + C" << "⌃⌘C" << "Ctrl+Win+C";
        QTest::newRow("cmd enter") << "cmd+enter" << "Win + Enter" << "⌘↩" << "Win+Enter";
        // The editable label treats option as an ordinary word, but both compact labels map it to
        // the Alt key.
        QTest::newRow("option is no modifier word") << "option+c" << "Option + C" << "⌥C" << "Alt+C";
        // With the underscore the key is not recognised, so each label only changes its case in
        // its own way. Compare pageup in the next row, which gets a proper name or symbol.
        QTest::newRow("super") << "super+page_up" << "Win + Page_Up" << "⌘PAGE_UP" << "Super+Page_up";
        QTest::newRow("named keys") << "ctrl+pageup" << "Ctrl + Page Up" << "⌃⇞" << "Ctrl+PageUp";
        QTest::newRow("unknown word") << "alt+numlock" << "Alt + Numlock" << "⌥NUMLOCK" << "Alt+Numlock";
        QTest::newRow("bare f13") << "f13" << "F13" << "F13" << "F13";
        QTest::newRow("space and insert") << "space+insert" << "Space + Insert" << "SpaceINSERT" << "Space+Insert";
        // The editable label trims this to nothing; the compact ones return the blanks unchanged.
        QTest::newRow("three blanks") << "   " << "" << "   " << "   ";
        QTest::newRow("empty") << "" << "" << "" << "";
        QTest::newRow("null") << QString() << "" << "" << "";
    }
    void labels()
    {
        QFETCH(QString, value);
        QFETCH(QString, editable);
        QFETCH(QString, compactMac);
        QFETCH(QString, compactOther);
        QCOMPARE(editable_hotkey(value), editable);
        QCOMPARE(format_hotkey(value, true), compactMac);
        QCOMPARE(format_hotkey(value, false), compactOther);
        // The read-only label is the compact one on macOS, the editable one elsewhere.
        QCOMPARE(display_hotkey(value, true), compactMac);
        QCOMPARE(display_hotkey(value, false), editable);
        // QCOMPARE treats a null and an empty QString as equal, so the null row needs this
        // separate check that the label is empty but not null.
        QVERIFY(!format_hotkey(value).isNull());
    }

    void legend()
    {
        QCOMPARE(modifier_legend(false), QString());
        QCOMPARE(modifier_legend(true),
                 QStringLiteral("입력은 ctrl / alt / shift / cmd 로 적습니다 · ⌃ Control  ⌥ Option(alt)  ⇧ Shift  ⌘ Command(cmd)"));
        // This build runs on Linux: the default is the non-macOS form.
        QCOMPARE(display_hotkey(QStringLiteral("ctrl+alt+shift+c")), QStringLiteral("Ctrl + Alt + Shift + C"));
    }
};

QTEST_GUILESS_MAIN(TestHotkeyDisplay)
#include "test_hotkey_display.moc"
