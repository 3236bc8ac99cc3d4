// The toolkit's controls as a real X server shows them: the selector's
// chevron at rest, under the pointer and disabled, the switch off and on, the
// help button, the spinner and the slim scrollbar. The window is saved as a
// PNG (to $QO_GALLERY_DIR, else the test's build folder) and pixel-checked.

#include "settled_frame.h"
#include "temp_home.h"
#include "ui/toolkit/hub_surfaces.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/native_switch.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/smooth_spinner.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtTest>

using namespace qo;
using namespace qo::ui;

namespace {

int distance(const QColor& a, const QColor& b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The part of the screenshot covering `widget`'s logical rectangle `area`.
QImage part(const QImage& shot, QWidget* window, QWidget* widget, const QRectF& area)
{
    const double dpr = shot.devicePixelRatio();
    const QPointF origin = widget->mapTo(window, area.topLeft());
    return shot.copy(QRectF(origin * dpr, area.size() * dpr).toAlignedRect());
}

// The pixel of an image that differs most from `ground`.
QColor strongest(const QImage& image, const QColor& ground)
{
    QColor best = ground;
    int bestDistance = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (distance(c, ground) > bestDistance) {
                bestDistance = distance(c, ground);
                best = c;
            }
        }
    return best;
}

QString galleryDir()
{
    const QString dir = qEnvironmentVariableIsSet("QO_GALLERY_DIR") ? qEnvironmentVariable("QO_GALLERY_DIR")
                                                                    : QStringLiteral(QO_GALLERY_DEFAULT_DIR);
    QDir().mkpath(dir);
    return dir;
}

} // namespace

class TestToolkitControlsScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void controlsOnScreen()
    {
        test::TempHome home;
        QWidget window;
        window.setWindowTitle(QStringLiteral("Quillorbit controls"));
        hub::initialize_window(&window);
        auto* outer = new QHBoxLayout(&window);
        outer->setContentsMargins(16, 16, 16, 16);
        outer->setSpacing(16);
        auto* column = new QVBoxLayout;
        outer->addLayout(column);

        QList<QComboBox*> selectors;
        for (const QString& label : {QStringLiteral("보통"), QStringLiteral("올림"), QStringLiteral("꺼짐")}) {
            auto* selector = new QComboBox(&window);
            ThemeStyle::apply(selector, QStringLiteral("Hub.TCombobox"));
            selector->addItems({QStringLiteral("진료 의뢰서 ") + label, QStringLiteral("소견서")});
            selector->setFixedSize(200, 34);
            column->addWidget(selector);
            selectors << selector;
        }
        selectors[2]->setEnabled(false);

        BoolVariable off(false);
        BoolVariable on(true);
        auto* offSwitch = new Switch(&window, &off, {}, QStringLiteral("바로 복사"));
        auto* onSwitch = new Switch(&window, &on, {}, QStringLiteral("바로 복사"));
        auto* help = new HelpButton(&window, QStringLiteral("클릭 방식"), {}, QStringLiteral("도움말"));
        auto* row = new QHBoxLayout;
        row->addWidget(offSwitch);
        row->addWidget(onSwitch);
        row->addWidget(help);
        row->addStretch();
        column->addLayout(row);

        SpinnerOptions options;
        options.background = hub::qcolor(hub::BG);
        auto* spinner = new SmoothSpinner(&window, options);
        auto* large = new SmoothSpinner(&window, {hub::qcolor(hub::BG), QColor("#eee8fa"), QColor("#7145ce"), 40, 1.0});
        auto* spinners = new QHBoxLayout;
        spinners->addWidget(spinner);
        spinners->addWidget(large);
        spinners->addStretch();
        column->addLayout(spinners);
        column->addStretch();

        auto* list = new QScrollArea(&window);
        auto* content = new QWidget;
        content->setFixedSize(160, 800);
        list->setWidget(content);
        list->setFixedSize(160, 200);
        list->setFrameShape(QFrame::NoFrame);
        auto* bar = new SlimScrollbar(&window);
        bar->setFixedHeight(200);
        drive_scroll_area(bar, list);
        outer->addWidget(list, 0, Qt::AlignTop);
        outer->addWidget(bar, 0, Qt::AlignTop);

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A real pointer over the second selector.
        QCursor::setPos(selectors[1]->mapToGlobal(selectors[1]->rect().center()));
        QTRY_VERIFY_WITH_TIMEOUT(selectors[1]->underMouse(), qo::test::kWaitDeadlineMs);
        // Once the hover paint has reached the X server.
        const QImage shot = test::settledPicture([&] { return window.screen()->grabWindow(window.winId()).toImage(); })
                                .convertToFormat(QImage::Format_RGB32);
        QVERIFY(!shot.isNull());
        QImage tagged = shot;
        tagged.setDevicePixelRatio(window.devicePixelRatioF());
        const QString file = QDir(galleryDir()).filePath(
            QStringLiteral("controls@%1x.png").arg(window.devicePixelRatioF()));
        QVERIFY(shot.save(file));

        // Chevrons: INK at rest, PURPLE under the pointer, MUTED when disabled,
        // each in its 24-pixel box 9 pixels from the selector's right end.
        const char* expected[] = {hub::INK, hub::PURPLE, hub::MUTED};
        for (int i = 0; i < 3; ++i) {
            const QRectF box = hub::chevron_box(selectors[i]->size());
            const QImage chevron = part(tagged, &window, selectors[i], box.adjusted(4, 4, -4, -4));
            const QColor ground = QColor(chevron.pixel(0, 0));
            const QColor mark = strongest(chevron, ground);
            QVERIFY2(distance(mark, hub::qcolor(expected[i])) <= 24,
                     qPrintable(QStringLiteral("chevron %1 is %2").arg(i).arg(mark.name())));
            // Nothing else drawn right of the box: no second arrow.
            const QRectF beyond(box.right() + 1, 8, 6, selectors[i]->height() - 16);
            const QImage rest = part(tagged, &window, selectors[i], beyond);
            QVERIFY(distance(strongest(rest, QColor(rest.pixel(0, 0))), QColor(rest.pixel(0, 0))) <= 8);
        }

        // The switch: its box differs between off and on, the on box shows the check.
        const QImage offBox = part(tagged, &window, offSwitch, QRectF(QPointF(0, 0), offSwitch->size()));
        const QImage onBox = part(tagged, &window, onSwitch, QRectF(QPointF(0, 0), onSwitch->size()));
        QCOMPARE(offBox.size(), onBox.size());
        QVERIFY(offBox != onBox);
        QVERIFY(onSwitch->check()->isChecked());

        // The help button: rounded face with dark text on the window's ground.
        const QImage helpImage = part(tagged, &window, help, QRectF(QPointF(0, 0), help->size()));
        QVERIFY(distance(QColor(helpImage.pixel(0, 0)), hub::qcolor(hub::BG)) <= 3);
        QVERIFY(distance(strongest(helpImage, hub::qcolor(hub::WHITE)), hub::qcolor(hub::INK)) <= 40);

        // Spinners at frame 0: accent just clockwise of 12 o'clock, track below.
        for (SmoothSpinner* s : {spinner, large}) {
            const QImage ring = part(tagged, &window, s, QRectF(QPointF(0, 0), s->size()));
            const double c = ring.width() / 2.0;
            const double r = s->pixel_size() * 0.4; // near the stroke's centre line
            const QColor upperRight = ring.pixelColor(int(c + r * 0.7071), int(c - r * 0.7071));
            const QColor bottom = ring.pixelColor(int(c), int(c + r));
            QVERIFY2(distance(upperRight, QColor("#7145ce")) <= 40, qPrintable(upperRight.name()));
            QVERIFY2(distance(bottom, QColor("#eee8fa")) <= 24, qPrintable(bottom.name()));
        }

        // The scrollbar's resting thumb at the top of its track.
        const QImage barImage = part(tagged, &window, bar, QRectF(QPointF(0, 0), bar->size()));
        const QColor thumb = barImage.pixelColor(barImage.width() / 2, int(20 * tagged.devicePixelRatio()));
        QVERIFY2(distance(thumb, QColor("#bcaad2")) <= 8, qPrintable(thumb.name()));
        const QColor track = barImage.pixelColor(barImage.width() / 2, barImage.height() - int(20 * tagged.devicePixelRatio()));
        QVERIFY2(distance(track, hub::qcolor(hub::SOFT)) <= 8, qPrintable(track.name()));
    }
};

QTEST_MAIN(TestToolkitControlsScreen)
#include "test_toolkit_controls_screen.moc"
