// The legacy palette, the base theme of older windows and window presentation.

#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "simulated_system.h"
#include "temp_home.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "ui/toolkit/window_presentation.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QStyle>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest>

using namespace qo;
using namespace qo::ui;

using qo::test::SimulatedSystem;

namespace {

// The order counts: bootstrapStyleKeepsItsTheme compares this list with names() as a whole, while
// baseThemeOnAWindow only asks whether each name is present.
const QStringList kNamedStyles = {"Quillorbit.TFrame",         "QuillorbitSurface.TFrame",
                                  "QuillorbitTitle.TLabel",    "QuillorbitSubtitle.TLabel",
                                  "QuillorbitPrimary.TButton", "QuillorbitSecondary.TButton"};

// Each call renders the widget and its children anew, so a state change shows without waiting for
// a paint event. The coordinates index image pixels, which match widget coordinates when the
// device pixel ratio is 1.
QColor pixelAt(QWidget* widget, int x, int y)
{
    return widget->grab().toImage().pixelColor(x, y);
}

} // namespace

// Each slot builds its own windows, but the application style and the simulated system reach
// beyond a single widget. Checks on them therefore either set the state first or compare with what
// was there before.
class TestQuillorbitTheme : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void palette()
    {
        QCOMPARE(COLORS().size(), size_t(29));
        // The set drops repeats, so a key listed twice would still pass the size check above but
        // fail the count of 29 after the loop.
        QSet<QString> keys;
        for (const auto& [key, value] : COLORS()) {
            keys.insert(key);
            QVERIFY2(QColor(value).isValid(), qPrintable(key));
        }
        QCOMPARE(keys.size(), 29);
        QCOMPARE(color("accent"), QColor("#6C4A63"));
        QCOMPARE(color("primary"), color("accent"));
        QCOMPARE(color("line"), color("border"));
        // An unknown name gives an invalid QColor, not a fallback colour, so callers can detect a
        // misspelt key.
        QVERIFY(!color("no_such_colour").isValid());
        QCOMPARE(CATEGORY_COLORS().size(), size_t(5));
        // Categories are read by position here, so reordering them fails this check even if no
        // value changes.
        QCOMPARE(CATEGORY_COLORS()[2].first, QString("certificate"));
        QCOMPARE(CATEGORY_COLORS()[2].second.accent, QString("#41695E"));
    }

    void fonts_data()
    {
        // The system travels as an int and is cast back to the enum in fonts().
        QTest::addColumn<int>("system");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QList<int>>("sizes"); // small, body, title
        QTest::newRow("linux") << int(platform::System::Linux) << "맑은 고딕" << QList<int>{9, 10, 17};
        QTest::newRow("windows") << int(platform::System::Windows) << "맑은 고딕" << QList<int>{9, 10, 17};
        QTest::newRow("macos") << int(platform::System::MacOS) << ".AppleSystemUIFont" << QList<int>{11, 13, 20};
    }
    void fonts()
    {
        QFETCH(int, system);
        QFETCH(QString, family);
        QFETCH(QList<int>, sizes);
        // Has to exist before the first font call, because family and sizes are looked up for the
        // system it reports.
        SimulatedSystem simulated(static_cast<platform::System>(system));
        QCOMPARE(FONT_FAMILY(), family);
        QCOMPARE(FONT_BODY().family(), family);
        // The extra parentheses keep the preprocessor from splitting the braced list at its commas
        // into more macro arguments.
        QCOMPARE((QList<int>{FONT_SMALL().pointSize(), FONT_BODY().pointSize(), FONT_TITLE().pointSize()}), sizes);
        QVERIFY(FONT_TITLE().bold() && FONT_BODY_BOLD().bold() && FONT_SMALL_BOLD().bold());
        QVERIFY(!FONT_BODY().bold() && !FONT_SMALL().bold());
        QCOMPARE(FONT_SMALL_BOLD().pointSize(), sizes[0]);
    }

    void baseThemeOnAWindow()
    {
        test::TempHome home;
        QWidget root;
        auto* layout = new QVBoxLayout(&root);
        // Created without a parent; addWidget() hands the widgets to root, which deletes them when
        // it goes out of scope.
        auto* primary = new QPushButton(QStringLiteral("저장"));
        auto* title = new QLabel(QStringLiteral("제목"));
        auto* plain = new QPushButton(QStringLiteral("취소"));
        layout->addWidget(title);
        layout->addWidget(primary);
        layout->addWidget(plain);

        // With no style passed in, a new one is made with root as its parent, so it lives exactly
        // as long as the window.
        ThemeStyle* style = configure_base_theme(&root);
        QVERIFY(style);
        QCOMPARE(style->parent(), &root);
        QCOMPARE(style->themeName(), QString("Fusion"));
        // The change reaches the whole application, not just root, so slots that run later see
        // this style as well.
        QCOMPARE(QApplication::style()->name(), QString("fusion"));
        QCOMPARE(root.palette().color(QPalette::Window), color("window"));
        QCOMPARE(root.font().pointSize(), 10);
        for (const QString& name : kNamedStyles)
            QVERIFY2(style->names().contains(name), qPrintable(name));
        QCOMPARE(style->lookup("TButton").value("padding"), QString("13 7"));
        // The second argument names a widget state; without it, lookup() is asked for the plain
        // values, as for the padding above.
        QCOMPARE(style->lookup("TNotebook.Tab", "selected").value("background"), QString("#6C4A63"));
        QCOMPARE(style->lookup("QuillorbitPrimary.TButton", "pressed").value("background"), QString("#493243"));
        QCOMPARE(style->lookup("QuillorbitSecondary.TButton").value("relief"), QString("solid"));

        ThemeStyle::apply(primary, "QuillorbitPrimary.TButton");
        ThemeStyle::apply(title, "QuillorbitTitle.TLabel");
        root.resize(320, 200);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));

        // What the styles draw: the plum primary button, the plain white one,
        // the bold title font, the window colour behind them.
        QCOMPARE(pixelAt(primary, 4, primary->height() / 2), color("accent"));
        // Four pixels in at half height is meant to miss both the border and the centred caption,
        // leaving only the fill.
        QCOMPARE(pixelAt(plain, 4, plain->height() / 2), color("surface"));
        QCOMPARE(title->font().pointSize(), 17);
        QVERIFY(title->font().bold());
        // With root at 320 by 200 this is pixel (1, 198), inside the layout margin where no child
        // covers the window colour.
        QCOMPARE(pixelAt(&root, 1, root.height() - 2), color("window"));
        // A state the named style leaves alone comes from the plain button.
        primary->setEnabled(false);
        QCOMPARE(pixelAt(primary, 4, primary->height() / 2), color("surface_alt"));
    }

    void bootstrapStyleKeepsItsTheme()
    {
        test::TempHome home;
        QWidget root;
        // Compared with a remembered name instead of a fixed one, since an earlier slot may
        // already have changed the application style.
        const QString themeBefore = QApplication::style()->name();
        auto* style = new ThemeStyle(&root, ThemeStyle::Origin::Bootstrap);
        // A style passed in is returned itself, not replaced by a new one.
        QCOMPARE(configure_base_theme(&root, style), style);
        QCOMPARE(style->themeName(), QString());
        QCOMPARE(QApplication::style()->name(), themeBefore);
        QCOMPARE(style->names(), kNamedStyles); // only the named styles, no plain defaults
        QVERIFY(style->lookup("TButton").isEmpty());
    }

    void lightAppearanceAndDockOffMacIsQuiet()
    {
        QWidget root;
        force_light_appearance(&root);
        // A null window is accepted, and so is the repeated tabbing call below.
        force_light_appearance(nullptr);
        disable_window_tabbing();
        disable_window_tabbing();
        QVERIFY(!hide_from_dock());
        bool called = false;
        // The list holds an empty optional beside a real entry, so both kinds of row are passed to
        // the call that refuses them.
        QList<std::optional<DockMenuEntry>> rows = {DockMenuEntry{"열기", [&] { called = true; }}, std::nullopt};
        QVERIFY(!install_dock_menu(&root, rows));
        QVERIFY(!install_reopen_handler(&root, [&] { called = true; }));
        // Refusing to install must not run a callback either; both lambdas write to this one flag.
        QVERIFY(!called);
        {
            // A system reporting macOS without the macOS services: skipped, never failing.
            SimulatedSystem mac(platform::System::MacOS);
            force_light_appearance(&root);
            QVERIFY(!hide_from_dock());
            QVERIFY(!install_dock_menu(&root, rows));
        }
    }

    void presentWindow()
    {
        QWidget first;
        first.setWindowTitle(QStringLiteral("Quillorbit - 추출 기록"));
        auto* edit = new QCheckBox(&first);
        edit->setFocusPolicy(Qt::StrongFocus);
        QWidget second;
        // Deliberately the same title as the first window, for the lookup by title further down.
        second.setWindowTitle(QStringLiteral("Quillorbit - 추출 기록"));

        QCOMPARE(ns_window_for(&first), nullptr); // not shown yet
        present_tk_window(&first);
        present_tk_window(&second, true);
        QVERIFY(first.isVisible() && second.isVisible());
        // Polled with a deadline, because the window system reports activation some time after the
        // request.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &second, qo::test::kWaitDeadlineMs);
        // With two windows of one title, the first native window is the one found.
        QCOMPARE(ns_window_for(&second), first.windowHandle());

        // Presenting has to undo the minimizing as well as activate the window; both are awaited
        // below.
        first.showMinimized();
        present_tk_window(&first);
        QTRY_VERIFY_WITH_TIMEOUT(!first.isMinimized(), qo::test::kWaitDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &first, qo::test::kWaitDeadlineMs);
        // Focus may land on the window itself or on a child such as the check box, so either is
        // accepted.
        QVERIFY(first.hasFocus() || first.isAncestorOf(QApplication::focusWidget()));

        present_tk_window(nullptr);
        QCOMPARE(ns_window_for(nullptr), nullptr);
    }
};

// Supplies a main() with a QApplication. The moc output is included after it because the Q_OBJECT
// class is declared in a .cpp file.
QTEST_MAIN(TestQuillorbitTheme)
#include "test_quillorbit_theme.moc"
