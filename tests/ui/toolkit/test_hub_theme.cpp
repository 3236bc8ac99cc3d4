// The hub look: sizes, colours, the style table, rounded buttons, filters,
// panels, chips and icons. Runs at the plain scale and again with
// QT_SCALE_FACTOR=1.5; pixel samples are read from grab() in device pixels.

#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "simulated_system.h"
#include "temp_home.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_surfaces.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/prompt_assistant_theme.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QCheckBox>
#include <QStyleOptionButton>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <QtTest>

using namespace qo;
using namespace qo::ui;
using namespace qo::ui::hub;

using qo::test::SimulatedSystem;

namespace {

// The pixel of a widget's grab at a logical point, in device pixels.
QColor pixel(QWidget* widget, QPointF logical)
{
    // grab() renders the widget into an image that keeps the screen's scale, so the logical point
    // has to be multiplied by the ratio before reading. The product is cut to a whole pixel: at
    // 1.5 the point (2.5, 8) reads device pixel (3, 12). The point must lie inside the widget.
    const QImage image = widget->grab().toImage();
    const double dpr = image.devicePixelRatio();
    return image.pixelColor(int(logical.x() * dpr), int(logical.y() * dpr));
}

// The device pixel at the very corner of a widget as its parent shows it.
QColor cornerPixel(QWidget* widget)
{
    // The grab is taken from the parent, cut to the widget's geometry, so the pixel shows the two
    // painted together, including whatever the parent shows through a rounded corner. The widget
    // must therefore have a parent.
    QWidget* parent = widget->parentWidget();
    const QImage image = parent->grab(widget->geometry()).toImage();
    return image.pixelColor(0, 0);
}

// Scans row by row and stops at the first match. Each of red, green and blue may differ by up to
// the tolerance on its own; alpha is not compared, and an empty image gives false.
bool imageContains(const QImage& image, const QColor& wanted, int tolerance)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - wanted.red()) <= tolerance && std::abs(c.green() - wanted.green()) <= tolerance &&
                std::abs(c.blue() - wanted.blue()) <= tolerance)
                return true;
        }
    return false;
}

// A plain container painted in one colour.
QWidget* ground(QWidget* parent, const QColor& color)
{
    auto* w = new QWidget(parent);
    // Without this flag Qt leaves a plain child widget unpainted, and the palette colour set below
    // would not show.
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, color);
    w->setPalette(p);
    // The layout installs itself on w, which then owns it. The tests rely on that: they add their
    // widgets through layout()->addWidget on the returned ground.
    new QHBoxLayout(w);
    return w;
}

// Sends the enter or leave event straight to the widget without moving the real cursor. sendEvent
// delivers before it returns, so a caller can check the widget's state on the next line.
void hover(QWidget* widget, bool in)
{
    if (in) {
        QEnterEvent event(QPointF(2, 2), QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)));
        QApplication::sendEvent(widget, &event);
    } else {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(widget, &event);
    }
}

// A clock the fades read, moved by hand.
struct ManualClock {
    // Counted in seconds, since the tests advance it by FILTER_TRANSITION_SECONDS. It moves only
    // when a test adds to it, so a fade stands still however long the event loop runs.
    double now = 100.0;
    ManualClock()
    {
        // The clock is set for the class, not for one button, and the lambda reads this object
        // through its pointer. The object must stay in place and alive while filters run, so the
        // tests declare it before they create the button.
        FilterButton::set_clock([this] { return now; });
    }
    // Hands back an empty function so that no later filter calls into the destroyed object.
    ~ManualClock() { FilterButton::set_clock({}); }
};

} // namespace

// Qt Test runs the private slots in the order they are declared, once per row where a slot has a
// _data partner. They share one shown window with two coloured grounds. A test puts its widgets
// into a ground's layout and deletes them at its end, so the next row starts with the grounds
// empty again.
class TestHubTheme : public QObject {
    Q_OBJECT

    test::TempHome m_home;
    // A widget held by value needs a running QApplication when the fixture is constructed;
    // QTEST_MAIN creates the application first.
    QWidget m_root;
    // Both grounds are children of m_root, which deletes them; the pointers are only for reaching
    // them.
    QWidget* m_bg = nullptr;
    QWidget* m_white = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        // Set up before the children exist. The style table test later expects this window to be
        // the application root and to have the BG window colour.
        initialize_window(&m_root);
        auto* layout = new QVBoxLayout(&m_root);
        m_bg = ground(&m_root, qcolor(BG));
        m_white = ground(&m_root, qcolor(WHITE));
        layout->addWidget(m_bg);
        layout->addWidget(m_white);
        m_root.resize(600, 400);
        m_root.show();
        // The colour tests need a window that is really on screen and laid out. If this check
        // fails, Qt Test runs none of the other slots.
        QVERIFY(QTest::qWaitForWindowExposed(&m_root));
    }

    void rounding_data()
    {
        // Ties go to the even neighbour, which is where this differs from std::round: 10.5 gives
        // 10 and not 11, while 13.5 gives 14. The rule holds below zero too, so -2.5 gives -2.
        // 2.49 is no tie and simply goes to the nearest.
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("rounded");
        QTest::newRow("10.5") << 10.5 << 10;
        QTest::newRow("13.5") << 13.5 << 14;
        QTest::newRow("6.5") << 6.5 << 6;
        QTest::newRow("-2.5") << -2.5 << -2;
        QTest::newRow("2.49") << 2.49 << 2;
    }
    void rounding()
    {
        QFETCH(double, value);
        QFETCH(int, rounded);
        QCOMPARE(round_half_even(value), rounded);
    }

    void pointSizes_data()
    {
        // On the Mac, 10 × 1.3 is 13, 18 × 1.3 is 23.4 and so 23, and 5 × 1.3 is the tie 6.5,
        // which goes to 6. Size 20 gives 22 where 1.3 would give 26, so that factor does not reach
        // the larger sizes. Linux and Windows keep the size as it is.
        QTest::addColumn<int>("system");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("points");
        QTest::newRow("mac 10") << int(platform::System::MacOS) << 10 << 13;
        QTest::newRow("mac 18 (×1.3)") << int(platform::System::MacOS) << 18 << 23;
        QTest::newRow("mac 5 (6.5 to even)") << int(platform::System::MacOS) << 5 << 6;
        QTest::newRow("mac 20") << int(platform::System::MacOS) << 20 << 22;
        QTest::newRow("linux 10") << int(platform::System::Linux) << 10 << 10;
        QTest::newRow("windows 18") << int(platform::System::Windows) << 18 << 18;
    }
    void pointSizes()
    {
        QFETCH(int, system);
        QFETCH(int, size);
        QFETCH(int, points);
        // Must stay alive to the end of the slot, because pt() and both font() calls below have to
        // see the simulated system. The enum travels through the data table as an int.
        SimulatedSystem simulated(static_cast<platform::System>(system));
        QCOMPARE(pt(size), points);
        QCOMPARE(font(size, true).pointSize(), points);
        QVERIFY(font(size, true).bold());
    }

    void koreanFallbackIsInstalledFont()
    {
        // "맑은 고딕" does not exist here; the family resolves to a Nanum font.
        const QFontInfo info(font(10));
        QVERIFY2(info.family().startsWith(QLatin1String("Nanum")), qPrintable(info.family()));
        // QFont keeps the family that was asked for; only QFontInfo above tells which font Qt
        // matched to it.
        QCOMPARE(font(10).family(), QString("맑은 고딕"));
    }

    void metrics_data()
    {
        // At 1.5 the halves do not all go the same way: the border's 9 becomes 13.5 and then 14,
        // while the vertical padding's 9 becomes 13 and the horizontal padding's 13 becomes 19
        // from 19.5. The radius goes from 10.5 to 10. At 2.0 each value is exactly double.
        QTest::addColumn<double>("scale");
        QTest::addColumn<QList<int>>("values"); // image, radius, border, pad h, pad v, thin arrow
        QTest::newRow("1.0") << 1.0 << QList<int>{32, 7, 9, 13, 9, 10};
        QTest::newRow("1.5") << 1.5 << QList<int>{48, 10, 14, 19, 13, 15};
        QTest::newRow("2.0") << 2.0 << QList<int>{64, 14, 18, 26, 18, 20};
    }
    void metrics()
    {
        QFETCH(double, scale);
        QFETCH(QList<int>, values);
        const HubMetrics m = hub_metrics(scale);
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        QCOMPARE((QList<int>{m.buttonImage, m.buttonRadius, m.elementBorder, m.buttonPadding.width(),
                             m.buttonPadding.height(), m.thinArrow}),
                 values);
    }

    void scaleIsDevicePixelRatio()
    {
        // Checked before the Mac is simulated. From the next line on the scale has to be 1.0 even
        // when the window's own ratio is 1.5.
        QCOMPARE(ui_scale(&m_root), m_root.devicePixelRatioF());
        SimulatedSystem mac(platform::System::MacOS);
        QCOMPARE(ui_scale(&m_root), 1.0);
    }

    void mixColor_data()
    {
        // Each channel is mixed alone and rounded half to even. Halfway from ff to f0 is 247.5,
        // giving 248 or f8, but halfway from ff to ea is 244.5, giving 244 or f4. At 0.375, e7 to
        // c2 is 231 − 13.875 = 217.125, giving d9. The result is in lower case even where an end
        // colour is returned unchanged.
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("mixed");
        QTest::newRow("halves to even") << "#ffffff" << "#f0eaf7" << 0.5 << "#f8f4fb";
        QTest::newRow("start") << "#FFFFFF" << "#f0eaf7" << 0.0 << "#ffffff";
        QTest::newRow("end") << "#ffffff" << "#F0EAF7" << 1.0 << "#f0eaf7";
        QTest::newRow("step 3 of 8") << "#e7e0ec" << "#c2a7df" << 0.375 << "#d9cbe7";
    }
    void mixColor()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(double, amount);
        QFETCH(QString, mixed);
        QCOMPARE(mix_color(left, right, amount), mixed);
    }

    void styleTableInstalledOncePerWindow()
    {
        // The pointer is kept so that the checks further down can show that a second window is
        // handed the same table object and not an equal copy.
        ThemeStyle* style = configure(&m_root);
        QVERIFY(is_configured(&m_root));
        QCOMPARE(application_root(), &m_root);
        const QStringList names = style->names();
        for (const char* name : {"Hub.TButton", "HubPrimary.TButton", "HubNav.TButton", "HubSelected.TButton",
                                 "HubPlain.TButton", "HubSegment.TButton", "HubSegmentSelected.TButton", "Hub.TEntry",
                                 "Hub.TCombobox", "Hub.TCheckbutton", "HubCard.TCheckbutton", "Hub.Vertical.TScrollbar",
                                 "HubThin.Vertical.TScrollbar",
                                 "Hub.Horizontal.TProgressbar"})
            QVERIFY2(names.contains(QString::fromLatin1(name)), name);
        // With a state name the lookup gives the value for that state; without one, as in the two
        // lines that follow, it gives the base value.
        QCOMPARE(style->lookup("HubPrimary.TButton", "active").value("foreground"), QString(PURPLE));
        QCOMPARE(style->lookup("HubNav.TButton").value("anchor"), QString("w"));
        QCOMPARE(style->lookup("Hub.TEntry").value("font"), QString("11"));
        QCOMPARE(style->lookup("HubThin.Vertical.TScrollbar", "pressed").value("background"), QString(PURPLE));
        QCOMPARE(m_root.palette().color(QPalette::Window), qcolor(BG));

        // A second window shares the table: nothing new is installed.
        QWidget dialog;
        // The first call is for a window the table has not seen, the second repeats it for the
        // same window. Both must return the shared table, leave the list of names equal in content
        // and order, and leave the first window as the application root.
        QCOMPARE(configure(&dialog), style);
        QCOMPARE(configure(&dialog), style);
        QCOMPARE(style->names(), names);
        QVERIFY(is_configured(&dialog));
        QCOMPARE(dialog.styleSheet(), m_root.styleSheet());
        QCOMPARE(application_root(), &m_root);

        // A field given a hub style draws with it.
        auto* field = new QLineEdit(m_bg);
        // The style is applied while the field is not yet in a layout or shown. The field stays
        // empty, so its centre is fill and not text, and it stands on the BG ground, so WHITE
        // cannot come from behind it.
        ThemeStyle::apply(field, "Hub.TEntry");
        m_bg->layout()->addWidget(field);
        field->show();
        QTRY_COMPARE_WITH_TIMEOUT(pixel(field, {field->width() / 2.0, field->height() / 2.0}), qcolor(WHITE), qo::test::kWaitDeadlineMs);
        delete field;
    }

    void cardCheckBoxes()
    {
        auto* on = new QCheckBox(QStringLiteral("저장"), m_white);
        auto* off = new QCheckBox(QStringLiteral("보관"), m_white);
        auto* disabled = new QCheckBox(QStringLiteral("잠김"), m_white);
        on->setChecked(true);
        disabled->setEnabled(false);
        // The three boxes differ only in state: checked, unchecked, and unchecked but disabled.
        // All have the same style on the same white ground, so differing pixels come from the
        // state.
        for (QCheckBox* box : {on, off, disabled}) {
            ThemeStyle::apply(box, "HubCard.TCheckbutton");
            m_white->layout()->addWidget(box);
            box->show();
        }
        QTRY_VERIFY_WITH_TIMEOUT(on->width() > 0, qo::test::kWaitDeadlineMs);
        // The middle of the 16-pixel box, found from the label's left edge.
        auto boxMiddle = [](QCheckBox* box) {
            // initFrom copies the box's rectangle and state into the option, and the style then
            // answers where it puts the indicator. The sample lies 2.5 logical pixels in from the
            // indicator's left side at its middle height, so it reads the fill close to the edge.
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect r = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            return QPointF(r.left() + 2.5, r.center().y() + 0.5);
        };
        QCOMPARE(on->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, on), 16);
        QCOMPARE(pixel(on, boxMiddle(on)), qcolor(PURPLE));
        QCOMPARE(pixel(off, boxMiddle(off)), qcolor(WHITE));
        QCOMPARE(pixel(disabled, boxMiddle(disabled)), QColor("#f3f0f6"));
        // Deleting a widget also takes it out of its layout, so the white ground is empty for the
        // next test.
        delete on;
        delete off;
        delete disabled;
    }

    void cornersShowTheParentColour_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<bool>("onBg");
        // Three styles on two grounds make six rows. addRow is used because the row's name is
        // formatted from the style's name.
        for (const char* style : {"Hub.TButton", "HubPrimary.TButton", "HubSegmentSelected.TButton"}) {
            QTest::addRow("%s on BG", style) << style << true;
            QTest::addRow("%s on WHITE", style) << style << false;
        }
    }
    void cornersShowTheParentColour()
    {
        QFETCH(QString, style);
        QFETCH(bool, onBg);
        QWidget* parent = onBg ? m_bg : m_white;
        auto* button = new Button(QStringLiteral("저장"), parent, style);
        parent->layout()->addWidget(button);
        button->show();
        QTRY_VERIFY_WITH_TIMEOUT(button->isVisible() && button->width() > 0, qo::test::kWaitDeadlineMs);
        // Only the ground's colour is right here: if the button filled its whole rectangle, the
        // corner would show the face instead.
        QCOMPARE(cornerPixel(button), qcolor(onBg ? BG : WHITE));
        // The expected face is read from the registered spec, so the style must be registered for
        // the dereference to be valid. Three logical pixels below the top, the sample is past the
        // outline and above the label.
        const ButtonSpec spec = *button_spec(style);
        QCOMPARE(pixel(button, {button->width() / 2.0, 3}), QColor(spec.face));
        delete button;
    }

    void buttonStates_data()
    {
        // All rows use the primary style. The face and text columns hold what look() must report
        // and also what must be found in the painted image.
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("face");
        QTest::addColumn<QString>("text");
        QTest::newRow("hovered primary") << "hover" << SOFT << PURPLE;
        QTest::newRow("disabled primary") << "disabled" << DISABLED_FACE << MUTED;
        QTest::newRow("pressed primary") << "pressed" << PRESSED_FACE << PURPLE;
        QTest::newRow("primary at rest") << "rest" << PURPLE << WHITE;
    }
    void buttonStates()
    {
        QFETCH(QString, state);
        QFETCH(QString, face);
        QFETCH(QString, text);
        auto* button = new Button(QStringLiteral("보내기보내기"), m_white, QStringLiteral("HubPrimary.TButton"));
        m_white->layout()->addWidget(button);
        button->show();
        QTRY_VERIFY_WITH_TIMEOUT(button->width() > 0, qo::test::kWaitDeadlineMs);
        // The rest row matches no branch and leaves the button untouched. setDown(true) gives the
        // pressed state without a mouse event, so no click is involved.
        if (state == QLatin1String("hover"))
            hover(button, true);
        else if (state == QLatin1String("disabled"))
            button->setEnabled(false);
        else if (state == QLatin1String("pressed"))
            button->setDown(true);
        // look() gives the colours the button has chosen; the image checks below then prove that
        // the painting uses them.
        const ButtonLook look = button->look();
        QCOMPARE(look.face, QColor(face));
        QCOMPARE(look.text, QColor(text));
        const QImage image = button->grab().toImage();
        QCOMPARE(image.pixelColor(image.width() / 2, int(3 * image.devicePixelRatio())), QColor(face));
        // The label is drawn in the text colour (the strokes' cores carry it exactly).
        const QRect textArea(image.width() / 4, image.height() / 4, image.width() / 2, image.height() / 2);
        QVERIFY2(imageContains(image.copy(textArea), QColor(text), 24), qPrintable(state));
        delete button;
    }

    void bareButtonsShowTheirGround()
    {
        // A second ground inside the white one, so that a plain button showing its direct parent
        // can be told apart from one showing the window behind.
        QWidget* segment = ground(m_white, qcolor(SEGMENT_BG));
        m_white->layout()->addWidget(segment);
        auto* plain = new Button(QStringLiteral("보기"), segment, QStringLiteral("HubPlain.TButton"));
        segment->layout()->addWidget(plain);
        segment->show();
        QTRY_VERIFY_WITH_TIMEOUT(plain->width() > 0, qo::test::kWaitDeadlineMs);
        const QPointF middleTop(plain->width() / 2.0, 2);
        QCOMPARE(pixel(plain, middleTop), qcolor(SEGMENT_BG));
        hover(plain, true);
        QCOMPARE(pixel(plain, middleTop), qcolor(SOFT));
        // Back to rest before the recolouring, because the last check on this button expects the
        // ground's colour and not the hover's SOFT.
        hover(plain, false);

        // Recolouring the container: the corners follow the new colour.
        QPalette p = segment->palette();
        p.setColor(QPalette::Window, qcolor(NAV_BG));
        segment->setPalette(p);
        auto* normal = new Button(QStringLiteral("확인"), segment);
        segment->layout()->addWidget(normal);
        normal->show();
        QTRY_VERIFY_WITH_TIMEOUT(normal->width() > 0, qo::test::kWaitDeadlineMs);
        // The second button asks for its surroundings to be read again before its corner is
        // checked. The plain one gets no such call and must still show the new ground.
        normal->refresh_surface();
        QCOMPARE(cornerPixel(normal), qcolor(NAV_BG));
        QCOMPARE(pixel(plain, {plain->width() / 2.0, 2}), qcolor(NAV_BG));
        // Takes both buttons with it, since they are its children.
        delete segment;
    }

    void unregisteredStyleIsKept()
    {
        ThemeStyle* style = configure(&m_root);
        // Adds the style to the shared table only; no button spec is registered under this name.
        // The button must then keep the name and draw with the table's colours.
        style->configure("MyOwn.TButton",
                         {{"background", "#123456"}, {"foreground", "#ffffff"}, {"bordercolor", "#123456"}});
        auto* button = new Button(QStringLiteral("기타"), m_white, QStringLiteral("MyOwn.TButton"));
        m_white->layout()->addWidget(button);
        button->show();
        QTRY_VERIFY_WITH_TIMEOUT(button->width() > 0, qo::test::kWaitDeadlineMs);
        QCOMPARE(button->base_style(), QString("MyOwn.TButton"));
        QCOMPARE(button->property("qoStyle").toString(), QString("MyOwn.TButton"));
        // Compared by name, which leaves alpha out. The wait gives the style time to reach the
        // painted button.
        QTRY_COMPARE_WITH_TIMEOUT(pixel(button, {button->width() / 2.0, button->height() / 2.0 + 1}).name(), QString("#123456"), qo::test::kWaitDeadlineMs);

        // A name registered by another window is drawn as the style it copies.
        register_button_style("PickerRow.TButton", *button_spec("HubNav.TButton"));
        button->set_style("PickerRow.TButton");
        QCOMPARE(button->look().face, qcolor(NAV_BG));
        QCOMPARE(cornerPixel(button), qcolor(WHITE));
        delete button;
    }

    void filterFadesOnTheClock()
    {
        // Declared before the filter, so the filter is deleted while the clock it reads still
        // exists.
        ManualClock clock;
        auto* filter = new FilterButton(QStringLiteral("전체"), m_white);
        m_white->layout()->addWidget(filter);
        filter->show();
        QTRY_VERIFY_WITH_TIMEOUT(filter->width() > 0, qo::test::kWaitDeadlineMs);
        QCOMPARE(filter->step(), 0);
        QCOMPARE(filter->look().text, qcolor(INK));

        hover(filter, true);
        // Time has not moved yet, so this shows that the fade starts with the event itself and not
        // with the first tick.
        QVERIFY(filter->transition_running());
        clock.now += FILTER_TRANSITION_SECONDS / 2; // p = 0.5: eased 0.875 → step 7
        // The position is brought up to date from the event loop, hence the wait. It is a
        // floating-point result, so it is compared within a tiny margin.
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(filter->position() - 0.875) < 1e-9, qo::test::kWaitDeadlineMs);
        QCOMPARE(filter->step(), 7);
        QCOMPARE(filter->look().face.name(), mix_color(WHITE, FILTER_HOVER, 7.0 / 8));
        QCOMPARE(filter->look().text, qcolor(PURPLE));

        // Leaving mid-fade starts a whole new fade back from where it stands.
        hover(filter, false);
        // The new fade runs from 0.875 to 0 over a full duration. Half of that time eases to 0.875
        // of the way, which leaves 0.875 − 0.765625 = 0.109375.
        clock.now += FILTER_TRANSITION_SECONDS / 2;
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(filter->position() - (0.875 - 0.875 * 0.875)) < 1e-9, qo::test::kWaitDeadlineMs);
        // Now one and a half durations after leaving. The position must stop at exactly 0 and not
        // run past it, and the fade must then report that it has ended.
        clock.now += FILTER_TRANSITION_SECONDS;
        QTRY_COMPARE_WITH_TIMEOUT(filter->position(), 0.0, qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(!filter->transition_running(), qo::test::kWaitDeadlineMs);

        // Disabled while hovered drops to rest; hovering a disabled one does nothing.
        hover(filter, true);
        clock.now += 1;
        QTRY_COMPARE_WITH_TIMEOUT(filter->position(), 1.0, qo::test::kWaitDeadlineMs);
        // The next two checks do not wait, so disabling has to reset the position inside this call
        // and not through a fade.
        filter->setEnabled(false);
        QCOMPARE(filter->position(), 0.0);
        QCOMPARE(filter->look().face, qcolor(DISABLED_FACE));
        // sendEvent still hands the enter event to a disabled widget, so it is the button that has
        // to ignore it.
        hover(filter, true);
        QVERIFY(!filter->transition_running());
        QCOMPARE(filter->position(), 0.0);
        delete filter;
    }

    void filterSteps_data()
    {
        // A normal filter fades face and edge and has PURPLE text once the step is above 0. A
        // selected one starts with the FILTER_EDGE edge and fades only its face. A quiet one at
        // rest has an edge in the white of its ground, so no outline is seen, and its text stays
        // INK even at step 8.
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("quiet");
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("face");
        QTest::addColumn<QString>("edge");
        QTest::addColumn<QString>("text");
        QTest::newRow("normal rest") << false << false << 0 << WHITE << LINE << INK;
        QTest::newRow("normal step 4") << false << false << 4 << mix_color(WHITE, FILTER_HOVER, 0.5)
                                       << mix_color(LINE, FILTER_EDGE, 0.5) << PURPLE;
        QTest::newRow("selected rest") << true << false << 0 << FILTER_SELECTED << FILTER_EDGE << PURPLE;
        QTest::newRow("selected step 8") << true << false << 8 << FILTER_SELECTED_HOVER << FILTER_EDGE << PURPLE;
        QTest::newRow("quiet rest on white") << false << true << 0 << WHITE << WHITE << INK;
        QTest::newRow("quiet step 8") << false << true << 8 << FILTER_HOVER << FILTER_EDGE << INK;
    }
    void filterSteps()
    {
        QFETCH(bool, selected);
        QFETCH(bool, quiet);
        QFETCH(int, step);
        QFETCH(QString, face);
        QFETCH(QString, edge);
        QFETCH(QString, text);
        ManualClock clock;
        auto* filter = new FilterButton(QStringLiteral("진행 중"), m_white, selected, quiet);
        m_white->layout()->addWidget(filter);
        filter->show();
        QTRY_VERIFY_WITH_TIMEOUT(filter->width() > 0, qo::test::kWaitDeadlineMs);
        if (step > 0) {
            hover(filter, true);
            // 1 − (1 − p)³ = 0.5 at p ≈ 0.2063.
            clock.now += FILTER_TRANSITION_SECONDS * (step == 8 ? 1 : 0.2063);
            QTRY_COMPARE_WITH_TIMEOUT(filter->step(), step, qo::test::kWaitDeadlineMs);
        }
        QCOMPARE(filter->look().face, QColor(face));
        // The edge is optional in a look; the dereference relies on these filters having one in
        // each row.
        QCOMPARE(*filter->look().edge, QColor(edge));
        QCOMPARE(filter->look().text, QColor(text));
        QCOMPARE(pixel(filter, {filter->width() / 2.0, 3}), QColor(face));
        QCOMPARE(cornerPixel(filter), qcolor(WHITE));
        delete filter;
    }

    void statusCounts_data()
    {
        // Zero is shown as "0" and does not warn; a count above zero does, but only on the button
        // made for attention. Thousands are set apart with commas, and the column is 64 bits wide.
        QTest::addColumn<qlonglong>("count");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("warn");
        QTest::newRow("zero") << 0LL << "0" << false;
        QTest::newRow("seven") << 7LL << "7" << true;
        QTest::newRow("thousands") << 12345LL << "12,345" << true;
        QTest::newRow("millions") << 1234567LL << "1,234,567" << true;
    }
    void statusCounts()
    {
        QFETCH(qlonglong, count);
        QFETCH(QString, shown);
        QFETCH(bool, warn);
        // Both start with a count of 1, so set_count below has to replace a shown value. Only the
        // last argument, which asks for attention, matters to the differences checked.
        auto* plain = new StatusFilterButton(QStringLiteral("실패"), m_white, 1, false);
        auto* attention = new StatusFilterButton(QStringLiteral("확인 필요"), m_white, 1, true);
        for (auto* b : {plain, attention}) {
            m_white->layout()->addWidget(b);
            b->set_count(count);
            b->show();
        }
        QTRY_VERIFY_WITH_TIMEOUT(attention->width() > 0, qo::test::kWaitDeadlineMs);
        QCOMPARE(attention->count_label()->text(), shown);
        QCOMPARE(plain->count_label()->text(), shown);
        // With nothing to warn about, the badge takes the button's own face as its background and
        // so does not stand out.
        QTRY_COMPARE_WITH_TIMEOUT(attention->badge_background(), warn ? qcolor(WARN_SOFT) : attention->look().face, qo::test::kWaitDeadlineMs);
        QCOMPARE(attention->badge_text(), warn ? QColor("#8a5a10") : qcolor(MUTED));
        QCOMPARE(plain->badge_text(), qcolor(MUTED));
        QCOMPARE(pixel(attention->count_label(), {1, 1}), attention->badge_background());
        // The badge sits 9 px inside the right edge; the padding leaves room for it.
        QLabel* label = attention->count_label();
        // QRect::right() is the last column inside the rectangle, so 1 is added to get the outer
        // edge. In a button 120 wide the badge ends at 111.
        QCOMPARE(label->geometry().right() + 1, attention->width() - 9);
        // The hint must hold at least the badge, its 9 pixels to the right edge and 16 more. For a
        // badge 20 wide that is 45.
        QVERIFY(attention->sizeHint().width() >= label->width() + 16 + 9);
        // Disabling mutes the badge text even where the count would warn.
        attention->setEnabled(false);
        QTRY_COMPARE_WITH_TIMEOUT(attention->badge_text(), qcolor(MUTED), qo::test::kWaitDeadlineMs);
        delete plain;
        delete attention;
    }

    void badgePressOnlyClicksInside()
    {
        auto* button = new StatusFilterButton(QStringLiteral("완료"), m_white, 3);
        m_white->layout()->addWidget(button);
        button->show();
        QTRY_VERIFY_WITH_TIMEOUT(button->width() > 0, qo::test::kWaitDeadlineMs);
        QSignalSpy clicked(button, &QAbstractButton::clicked);
        QLabel* badge = button->count_label();
        // The events go to the badge, a label of its own on top of the button. The button must go
        // down as if it had been pressed itself.
        QTest::mousePress(badge, Qt::LeftButton, {}, QPoint(2, 2));
        QVERIFY(button->isDown());
        // The point is 40 pixels beyond the badge's right side. As the badge ends 9 pixels before
        // the button does, this is about 31 pixels outside the button, so letting go there must
        // lift the button without a click.
        QTest::mouseRelease(badge, Qt::LeftButton, {}, QPoint(badge->width() + 40, 2));
        QVERIFY(!button->isDown());
        QCOMPARE(clicked.count(), 0);
        QTest::mouseClick(badge, Qt::LeftButton, {}, QPoint(2, 2));
        QCOMPARE(clicked.count(), 1);
        button->setEnabled(false);
        QTest::mouseClick(badge, Qt::LeftButton, {}, QPoint(2, 2));
        QCOMPARE(clicked.count(), 1);

        // Without a count there is no badge; set_count keeps the value.
        StatusFilterButton bare(QStringLiteral("전체"));
        // The label pointer is null for a button made without a count, and stays the caller's to
        // check. The number itself can still be set and read back.
        QVERIFY(!bare.count_label());
        bare.set_count(5);
        QCOMPARE(*bare.count(), 5);
        delete button;
    }

    void panels()
    {
        auto* panel = new Panel(m_bg);
        m_bg->layout()->addWidget(panel);
        // Narrower than the surface may become: the drawn width is held at 24 while the height
        // follows the widget. The body keeps its 18 pixel inset even though that lies beyond the
        // panel's width.
        panel->setFixedSize(10, 300);
        panel->show();
        QTRY_COMPARE_WITH_TIMEOUT(panel->size(), QSize(10, 300), qo::test::kWaitDeadlineMs);
        QCOMPARE(panel->surface_size(), QSize(24, 300));
        QCOMPARE(panel->body()->geometry().topLeft(), QPoint(18, 18));

        panel->setFixedSize(200, 120);
        QTRY_COMPARE_WITH_TIMEOUT(panel->surface_size(), QSize(200, 120), qo::test::kWaitDeadlineMs);
        QCOMPARE(cornerPixel(panel), qcolor(BG));
        // A height of 0.2 falls in device row 0 at both scales, as 0.2 × 1.5 is 0.3 and is cut to
        // 0. That makes it the topmost row, where the outline runs.
        QCOMPARE(pixel(panel, {100, 0.2}), qcolor(LINE));      // the outline, one device pixel
        QCOMPARE(pixel(panel, {100, 8}), qcolor(WHITE));       // the face
        QCOMPARE(pixel(panel->body(), {4, 4}), qcolor(WHITE)); // the body in the fill
        delete panel;

        // Without an edge there is no outline.
        auto* bar = new Panel(m_bg, 4, qcolor(SEGMENT_BG), std::nullopt);
        m_bg->layout()->addWidget(bar);
        bar->setFixedSize(200, 60);
        bar->show();
        QTRY_COMPARE_WITH_TIMEOUT(bar->size(), QSize(200, 60), qo::test::kWaitDeadlineMs);
        QCOMPARE(pixel(bar, {100, 0.2}), qcolor(SEGMENT_BG));
        QCOMPARE(cornerPixel(bar), qcolor(BG));
        delete bar;
    }

    void chips_data()
    {
        // The tone column is what the caller passes and the shown column what the chip reports. A
        // name that is not a known tone, or an empty one, becomes muted and is not refused.
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("fill");
        QTest::newRow("ok") << "ok" << "ok" << OK_SOFT;
        QTest::newRow("warn") << "warn" << "warn" << WARN_SOFT;
        QTest::newRow("fail") << "fail" << "fail" << DANGER_SOFT;
        QTest::newRow("unknown is muted") << "purple" << "muted" << "#eeeaf2";
        QTest::newRow("empty is muted") << "" << "muted" << "#eeeaf2";
    }
    void chips()
    {
        QFETCH(QString, tone);
        QFETCH(QString, shown);
        QFETCH(QString, fill);
        int clicks = 0;
        // The callback counts in a local variable by reference, so the chip must be deleted before
        // the slot returns.
        auto* chip = new Chip(m_white, QStringLiteral("연결됨"), tone, [&clicks] { ++clicks; });
        m_white->layout()->addWidget(chip);
        chip->show();
        QTRY_VERIFY_WITH_TIMEOUT(chip->width() > 0, qo::test::kWaitDeadlineMs);
        QCOMPARE(chip->tone(), shown);
        QCOMPARE(pixel(chip, {chip->width() / 2.0, 3}), QColor(fill));
        QCOMPARE(cornerPixel(chip), qcolor(WHITE));
        QCOMPARE(pixel(chip, {16, chip->height() / 2.0}), Chip::tone_colors(shown)->dot); // the dot
        QTest::mouseClick(chip, Qt::LeftButton);
        QCOMPARE(clicks, 1);

        chip->setFixedHeight(25);
        // Half of the height, in whole pixels: 25 gives 12.5 and so 12.
        QCOMPARE(chip->pill_radius(), 12);
        delete chip;
    }

    void actionIcons()
    {
        QLabel* capture = action_icon(m_white, QStringLiteral("capture"));
        QLabel* speech = action_icon(m_white, QStringLiteral("speech"));
        QLabel* mic = action_icon(m_white, QStringLiteral("mic"));
        const double scale = m_white->devicePixelRatioF();
        const QPixmap pm = capture->pixmap();
        // Drawn in device pixels: 28 at the plain scale and 42 at 1.5. The pixmap also carries the
        // scale, so 42 pixels are still laid out as 28.
        QCOMPARE(pm.width(), std::max(24, round_half_even(28 * scale)));
        QCOMPARE(pm.deviceIndependentSize(), QSizeF(pm.width() / scale, pm.width() / scale));
        // Two names for one drawing. The images are compared, so this says nothing about whether
        // the pixmap itself is shared.
        QCOMPARE(speech->pixmap().toImage(), mic->pixmap().toImage());
        QVERIFY(speech->pixmap().toImage() != pm.toImage());
        QCOMPARE(capture->contentsMargins(), QMargins(6, 6, 6, 6));
        QCOMPARE(pm.toImage().pixelColor(0, 0), qcolor(SOFT));
        QVERIFY(imageContains(pm.toImage(), qcolor(PURPLE), 30));
        // Below the design size the icon keeps 24 pixels.
        QCOMPARE(action_icon_image("capture", std::max(24, round_half_even(28 * 0.75))).width(), 24);
        delete capture;
        delete speech;
        delete mic;
    }

    void statusIconsAreCachedPerOwner()
    {
        QWidget owner(&m_root);
        QWidget other(&m_root);
        const QPixmap a = status_icon(&owner, "chevron", 16, qcolor(PURPLE));
        const QPixmap b = status_icon(&owner, "chevron", 16, qcolor(PURPLE));
        const QPixmap c = status_icon(&owner, "chevron", 16, qcolor(INK));
        const QPixmap d = status_icon(&other, "chevron", 16, qcolor(PURPLE));
        // Equal cache keys mean that both pixmaps share the same data, so the second call drew
        // nothing. Another colour or another owner gives a different key, though the picture for
        // the other owner is equal pixel by pixel.
        QCOMPARE(a.cacheKey(), b.cacheKey());
        QVERIFY(a.cacheKey() != c.cacheKey());
        QVERIFY(a.cacheKey() != d.cacheKey());
        QCOMPARE(a.toImage(), d.toImage());
        const double scale = owner.devicePixelRatioF();
        // At 1.5 a size of 16 gives 24 pixels. A size of 8 would give 8 at the plain scale and is
        // lifted to 12.
        QCOMPARE(a.width(), std::max(12, round_half_even(16 * scale)));
        QCOMPARE(status_icon(&owner, "lock", 8).width(), std::max(12, round_half_even(8 * scale)));
        // Without an owner there is no widget to take the ratio from, so the scale comes from
        // ui_scale(nullptr).
        QCOMPARE(status_icon(nullptr, "lock", 8).width(), std::max(12, round_half_even(8 * ui_scale(nullptr))));
        const QImage lock = status_icon(&owner, "lock", 28, qcolor(PURPLE), qcolor(SOFT)).toImage();
        QCOMPARE(lock.pixelColor(0, 0), qcolor(SOFT));
        QVERIFY(imageContains(lock, qcolor(PURPLE), 20));
    }

    void promptTheme()
    {
        using namespace qo::ui::prompt_theme;
        // Equal sizes show that the prompt theme replaces values under existing names and adds no
        // names of its own.
        QCOMPARE(prompt_theme::COLORS().size(), ui::COLORS().size());
        QCOMPARE(prompt_theme::color("accent"), QColor("#7145CE"));
        QCOMPARE(prompt_theme::color("danger"), ui::color("danger")); // not replaced
        QCOMPARE(prompt_theme::FONT_BODY().pointSize(), 11);

        QWidget first;
        ThemeStyle* style = configure_theme(&first);
        const QStringList names = style->names();
        QVERIFY(names.contains("PromptPrimary.TButton") && names.contains("Prompt.TNotebook.Tab"));
        QCOMPARE(style->lookup("PromptNotice.TButton").value("foreground"), QString("#8C7039"));
        QCOMPARE(style->lookup("PromptPlain.TButton", "disabled").value("foreground"), QString("#A69DB2"));
        QWidget second;
        // As with the hub table, a second window gets the same object and no new names, but its
        // own palette still has to be set.
        QCOMPARE(configure_theme(&second), style);
        QCOMPARE(style->names(), names);
        QCOMPARE(second.palette().color(QPalette::Window), QColor("#F5F3FA"));

        RoundedCard card(nullptr, 6);
        card.resize(200, 30);
        card.show();
        // The corner depends on the card's size: a card 30 high is held to 10, and one of 300 by
        // 200 reaches 16.
        QTRY_COMPARE_WITH_TIMEOUT(card.corner(), 10.0, qo::test::kWaitDeadlineMs);
        card.resize(300, 200);
        QTRY_COMPARE_WITH_TIMEOUT(card.corner(), 16.0, qo::test::kWaitDeadlineMs);
        // The 6 given to the constructor is the inset on all four sides: 300 − 12 is 288 and 200 −
        // 12 is 188.
        QTRY_COMPARE_WITH_TIMEOUT(card.body()->geometry(), QRect(6, 6, 288, 188), qo::test::kWaitDeadlineMs);
        const QImage image = card.grab().toImage();
        QCOMPARE(image.pixelColor(0, 0), QColor("#F5F3FA"));
        QCOMPARE(image.pixelColor(image.width() / 2, 2), QColor("#FFFFFF"));
    }
};

// Creates the QApplication and then the fixture. The .moc file has to be included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestHubTheme)
#include "test_hub_theme.moc"
