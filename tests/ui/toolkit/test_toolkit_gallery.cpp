// Every hub surface in one window on a real X server: all button styles and
// states, filters at steps 0, 4 and 8, status filters, panels, chips and
// icons. The window as the X server shows it is saved as a PNG (to
// $QO_GALLERY_DIR, else the test's build folder) and pixel-checked.

#include "settled_frame.h"
#include "temp_home.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_surfaces.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/model_selector.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <QtTest>

using namespace qo;
using namespace qo::ui;
using namespace qo::ui::hub;

namespace {

// Draws the toolkit's widgets in one window and compares single pixels of a grab of that window
// with the colours each should show. While building, the test puts buttons into fixed states and
// queues a widget with its expected corner and face colour for a later loop. Fades run on a clock
// the test moves by hand, so a filter can be caught partway through. The order matters: build,
// show, drive the fades, grab, save, then compare, because the comparisons read the one picture
// and not the live widgets.
QWidget* ground(QWidget* parent, const QColor& color)
{
    auto* w = new QWidget(parent);
    // A plain child widget paints no background by default; without this the palette colour set
    // below would not show and the parent's colour would appear around the buttons.
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, color);
    w->setPalette(p);
    return w;
}

// Delivers a made-up enter event straight to the widget, before the call returns. The real pointer
// stays where it is, so many widgets can look hovered at once, and no matching leave event
// follows.
void hover(QWidget* widget)
{
    QEnterEvent event(QPointF(2, 2), QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(widget, &event);
}

// One queued comparison. The guarded pointer turns null if the widget is destroyed before the
// picture is checked, which the loop tests first.
struct Expect {
    QPointer<QWidget> widget;
    QColor corner; // what the top-left corner pixel shows
    QColor face;   // a pixel near the middle of the top edge
};

} // namespace

class TestToolkitGallery : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void gallery()
    {
        test::TempHome home;
        double clock = 10.0;
        // The filters take their time from this variable, so a fade advances only when the test
        // adds to it, however slow the machine is.
        FilterButton::set_clock([&clock] { return clock; });

        QWidget window;
        window.setWindowTitle(QStringLiteral("Quillorbit toolkit"));
        initialize_window(&window);
        auto* outer = new QVBoxLayout(&window);
        outer->setContentsMargins(16, 16, 16, 16);
        outer->setSpacing(10);
        QList<Expect> expects;

        // Buttons: each style in four states, on its own corner ground and on BG.
        auto* buttons = new QGridLayout;
        buttons->setHorizontalSpacing(8);
        buttons->setVerticalSpacing(6);
        const QStringList styles = {"Hub.TButton",      "HubPrimary.TButton", "HubNav.TButton",
                                    "HubSelected.TButton", "HubPlain.TButton", "HubSegment.TButton",
                                    "HubSegmentSelected.TButton"};
        const QStringList states = {"보통", "올림", "누름", "꺼짐"};
        int row = 0;
        for (const QString& style : styles) {
            // The result is dereferenced without a test, so a name added to the list must be one
            // that button_spec knows.
            const ButtonSpec spec = *button_spec(style);
            auto* name = new QLabel(style);
            name->setFont(font(9));
            buttons->addWidget(name, row, 0);
            // The second ground shows whether a button's corners let through what lies behind it
            // or carry a fixed colour of their own.
            for (int g = 0; g < 2; ++g) {
                const QColor groundColor = g == 0 ? QColor(spec.ground) : qcolor(BG);
                QWidget* strip = ground(nullptr, groundColor);
                auto* line = new QHBoxLayout(strip);
                line->setContentsMargins(6, 4, 6, 4);
                for (int s = 0; s < states.size(); ++s) {
                    auto* b = new Button(states[s], strip, style);
                    line->addWidget(b);
                    const bool bare = style == "HubNav.TButton" || style == "HubPlain.TButton";
                    // The two bare styles show the ground through at rest. The other states
                    // replace this value below, whatever the style.
                    QColor face = bare ? groundColor : QColor(spec.face);
                    if (s == 1) {
                        hover(b);
                        face = qcolor(SOFT);
                    } else if (s == 2) {
                        // Shows the pressed look without a click, and it stays down until the
                        // picture is taken.
                        b->setDown(true);
                        face = qcolor(PRESSED_FACE);
                    } else if (s == 3) {
                        b->setEnabled(false);
                        face = qcolor(DISABLED_FACE);
                    }
                    // Seven styles on two grounds in four states queue 56 comparisons here.
                    expects.append({b, groundColor, face});
                }
                buttons->addWidget(strip, row, 1 + g);
            }
            ++row;
        }
        // The strips and name labels were made without a parent; adding their grid to the window's
        // layout makes them children of the window, which then shows and deletes them.
        outer->addLayout(buttons);

        // Filters at steps 0, 4 and 8, and status filters, in a white panel.
        auto* filterPanel = new Panel(&window, 12);
        auto* filters = new QGridLayout(filterPanel->body());
        filters->setContentsMargins(0, 0, 0, 0);
        struct Kind {
            bool selected, quiet;
        };
        // Each entry fills one grid row, and the order carries over to stepFour and stepEight:
        // index 0 in both is the filter that is neither selected nor quiet, which the last checks
        // rely on.
        const Kind kinds[] = {{false, false}, {true, false}, {false, true}, {true, true}};
        QList<FilterButton*> stepFour, stepEight;
        for (int k = 0; k < 4; ++k) {
            for (int step : {0, 4, 8}) {
                auto* f = new FilterButton(QStringLiteral("단계 %1").arg(step), filterPanel->body(), kinds[k].selected,
                                           kinds[k].quiet);
                // Steps 0, 4 and 8 land in columns 0, 1 and 2, leaving column 3 for the status
                // filters. The step is only a label and a target here; the fades start after the
                // window is shown.
                filters->addWidget(f, k, step / 4);
                if (step == 4)
                    stepFour << f;
                if (step == 8)
                    stepEight << f;
            }
        }
        auto* attention = new StatusFilterButton(QStringLiteral("확인 필요"), filterPanel->body(), 12345, true);
        auto* quietCount = new StatusFilterButton(QStringLiteral("완료"), filterPanel->body(), 7);
        // Asks for attention like the first one, but with a count of 0 its badge is expected to
        // keep the filter's own face.
        auto* zero = new StatusFilterButton(QStringLiteral("실패"), filterPanel->body(), 0, true);
        filters->addWidget(attention, 0, 3);
        filters->addWidget(quietCount, 1, 3);
        filters->addWidget(zero, 2, 3);
        outer->addWidget(filterPanel);
        expects.append({filterPanel, qcolor(BG), qcolor(LINE)});

        // Chips, icons and check boxes on a BG panel of their own.
        auto* misc = new Panel(&window, 12, qcolor(WHITE), qcolor(LINE));
        auto* miscLayout = new QHBoxLayout(misc->body());
        miscLayout->setContentsMargins(0, 0, 0, 0);
        for (const char* tone : {"ok", "warn", "fail", "muted", "other"}) {
            auto* chip = new Chip(misc->body(), QStringLiteral("상태 %1").arg(tone), tone);
            miscLayout->addWidget(chip);
            // The fill is looked up by the tone the chip reports, not the string passed in, so the
            // check follows whichever tone the chip settled on.
            expects.append({chip, qcolor(WHITE), Chip::tone_colors(chip->tone())->fill});
        }
        for (const char* kind : {"capture", "multi", "history", "review", "document", "speech"})
            miscLayout->addWidget(action_icon(misc->body(), kind));
        for (const char* kind : {"chevron", "chevron_up", "lock", "pill", "globe", "mic"}) {
            auto* label = new QLabel(misc->body());
            label->setPixmap(status_icon(label, kind, 24, qcolor(PURPLE)));
            miscLayout->addWidget(label);
        }
        const double scale = window.devicePixelRatioF();
        // The images are made in device pixels: 16 logical pixels at scale 1.5 need 24. Setting
        // the ratio on the pixmap below brings the label back to 16 logical pixels.
        for (const QImage& check : check_images(round_half_even(16 * scale), qcolor(WHITE))) {
            auto* label = new QLabel(misc->body());
            QPixmap pm = QPixmap::fromImage(check);
            pm.setDevicePixelRatio(scale);
            label->setPixmap(pm);
            miscLayout->addWidget(label);
        }
        for (bool checked : {true, false}) {
            auto* box = new QCheckBox(checked ? QStringLiteral("켜짐") : QStringLiteral("꺼짐"), misc->body());
            box->setChecked(checked);
            ThemeStyle::apply(box, "HubCard.TCheckbutton");
            miscLayout->addWidget(box);
        }
        miscLayout->addStretch();
        outer->addWidget(misc);
        expects.append({misc, qcolor(BG), qcolor(LINE)});

        auto* strip = new ModelStatus(&window, QStringLiteral("gemini-3.7-flash"), {}, true);
        outer->addWidget(strip);

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();

        // Fades: the step-8 filters run to the end first; the step-4 ones then
        // stop a fifth of the way in (eased ≈ 0.5) while the clock stands still.
        for (FilterButton* f : stepEight)
            hover(f);
        // Must come before the step-4 filters are hovered, or this full-length jump would finish
        // their fades too.
        clock += FILTER_TRANSITION_SECONDS;
        // Waiting runs the event loop, which lets the filters take in the new time.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(stepEight.begin(), stepEight.end(), [](FilterButton* f) { return f->step() == 8; }), qo::test::kWaitDeadlineMs);
        for (FilterButton* f : stepFour)
            hover(f);
        clock += FILTER_TRANSITION_SECONDS * 0.2063;
        // The clock does not move during the wait, so a slow run cannot carry these filters past
        // step 4. The step-8 ones have already finished and stay at their end.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(stepFour.begin(), stepFour.end(), [](FilterButton* f) { return f->step() == 4; }), qo::test::kWaitDeadlineMs);

        // What the X server shows, once the pending repaints have reached it.
        QImage image = test::settledPicture([&] { return window.screen()->grabWindow(window.winId()).toImage(); });
        QVERIFY(!image.isNull());
        QVERIFY2(window.screen()->geometry().contains(window.geometry()), "the gallery must fit on the screen");
        // The scale is measured from the picture itself: 1500 pixels for a 1000-wide window gives
        // 1.5. It must agree with the scale the window reports, since the pixel lookups below
        // multiply by it.
        const double px = double(image.width()) / window.width();
        QVERIFY2(std::abs(px - scale) < 0.01, qPrintable(QString::number(px)));

        const QString dir = qEnvironmentVariableIsSet("QO_GALLERY_DIR") ? qEnvironmentVariable("QO_GALLERY_DIR")
                                                                        : QStringLiteral(QO_GALLERY_DEFAULT_DIR);
        QDir().mkpath(dir);
        const QString file = QDir(dir).filePath(QStringLiteral("toolkit_gallery_scale%1.png").arg(scale));
        // Saved ahead of the colour checks, so a failed comparison still leaves the picture to
        // look at.
        QVERIFY(image.save(file));
        qInfo("gallery saved to %s", qPrintable(file));

        // Takes a point in the widget's own logical coordinates and reads the picture there. At
        // scale 1.5 a point at (101, 51) in the window becomes (151.5, 76.5) and is cut to pixel
        // (151, 76).
        auto at = [&](QWidget* w, QPointF p) {
            const QPointF global = w->mapTo(&window, p);
            return image.pixelColor(int(global.x() * px), int(global.y() * px));
        };
        for (const Expect& e : expects) {
            QVERIFY(e.widget);
            const QString what = e.widget->metaObject()->className() + QStringLiteral(" ") +
                                 (qobject_cast<QAbstractButton*>(e.widget) ? qobject_cast<QAbstractButton*>(e.widget)->text()
                                                                           : QString());
            QCOMPARE(at(e.widget, {0, 0}), e.corner);
            // Above the focus ring of the focused button.
            const QPointF faceAt(e.widget->width() / 2.0, qobject_cast<Panel*>(e.widget) ? 0.2 : 1.0);
            // A panel is sampled on its thin border line: at scale 2, 0.2 becomes 0.4 and is cut
            // to the first pixel row. Other widgets are sampled one logical pixel down, on the
            // face.
            QVERIFY2(at(e.widget, faceAt) == e.face,
                     qPrintable(what + " " + at(e.widget, faceAt).name() + " != " + e.face.name()));
        }
        // The fade steps as drawn: faces mixed from rest to hover.
        for (FilterButton* f : stepFour + stepEight)
            QCOMPARE(at(f, {f->width() / 2.0, 3}), f->look().face);
        // The loop above trusts the colour each filter reports for itself; this and the step-8
        // check compare against theme colours instead. Step 4 of 8 must be the even mix of white
        // and the hover colour.
        QCOMPARE(at(stepFour[0], {stepFour[0]->width() / 2.0, 3}).name(), mix_color(WHITE, FILTER_HOVER, 0.5));
        FilterButton* normalEight = stepEight[0];
        QCOMPARE(at(normalEight, {normalEight->width() / 2.0, 3}), qcolor(FILTER_HOVER));
        // The attention badge in the warn tone, the zero count in the filter's face.
        QCOMPARE(at(attention->count_label(), {1, 1}), qcolor(WARN_SOFT));
        QCOMPARE(at(zero->count_label(), {1, 1}), zero->look().face);
        FilterButton::set_clock({});
    }
};

QTEST_MAIN(TestToolkitGallery)
#include "test_toolkit_gallery.moc"
