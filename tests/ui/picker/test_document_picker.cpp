// The document picker window on a real X server: choosing, closing, reorder
// mode with its buttons, arrows and drag, scrolling a long list, the row and
// badge images, and the looks checked on the painted pixels.

#include "ui/picker/document_picker.h"
#include "ui/picker/picker_surfaces.h"
#include "ui/toolkit/hub_buttons.h"
#include "temp_home.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <memory>

using namespace qo;
using namespace qo::ui::picker;
using documents::DocumentOptions;

namespace {

// Numbers run from 1, so purposes(2) gives the keys document_custom_p1 and document_custom_p2, and
// the last key of purposes(25) is document_custom_p25. A count of 0 gives an empty list.
DocumentOptions purposes(int count)
{
    DocumentOptions out;
    for (int i = 0; i < count; ++i)
        out.append({QStringLiteral("내 문서 %1").arg(i + 1), QStringLiteral("document_custom_p%1").arg(i + 1)});
    return out;
}

// Reduces a list to its keys, so two orders can be compared in one QCOMPARE; labels take no part
// in the comparison.
QStringList keys(const DocumentOptions& options)
{
    QStringList out;
    for (const auto& option : options)
        out << option.key;
    return out;
}

// One temporary home and one shown picker per test. Members are initialised in declaration order,
// so home has to stay first: both paths are built from it. The resident callback captures this, so
// a fixture has to stay where it was built.
struct Fixture {
    test::TempHome home;
    QString orderFile = home.path(QStringLiteral("user/document_order.json"));
    QString resultFile = home.path(QStringLiteral("result.txt"));
    std::unique_ptr<DocumentPicker> picker;
    // The outer optional tells whether the completion callback has run. The inner one holds the
    // chosen key, or is empty when the session ended without a choice.
    std::optional<std::optional<QString>> completed; // resident sessions

    // Shows the picker and waits until it is exposed and active, because Qt gives keyboard focus
    // to widgets of the active window and the scrolling test relies on setFocus.
    explicit Fixture(int purposeCount = 0, bool resident = false)
    {
        DocumentPicker::Setup setup;
        setup.orderFile = orderFile;
        setup.resultPath = resultFile;
        // The count is captured by value, since the picker keeps this function after the
        // constructor has returned.
        setup.purposes = [purposeCount] { return purposes(purposeCount); };
        setup.baseDir = home.baseDir();
        // With a completion callback set, a choice goes to it and the result file stays absent;
        // without one, the choice is written to the result file.
        if (resident)
            setup.complete = [this](const std::optional<QString>& key) { completed = key; };
        picker = std::make_unique<DocumentPicker>(std::move(setup));
        picker->show();
        QVERIFY(QTest::qWaitForWindowExposed(picker.get()));
        picker->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(picker.get()));
        QApplication::processEvents();
    }

    // A point of a row in screen coordinates, `dy` below the row area's top.
    int areaTop() const { return picker->row_area()->mapToGlobal(QPoint(0, 0)).y(); }
    // Finds the drag handle by its glyph, as it has no accessor. Returns nullptr when the row
    // holds no such label; the caller passes the result straight to mousePress, so it asks in
    // reorder mode.
    QWidget* grip(int index) const
    {
        for (QLabel* l : picker->row(index)->findChildren<QLabel*>()) {
            if (l->text() == QStringLiteral("⠿"))
                return l;
        }
        return nullptr;
    }
};

// Drops the alpha byte, so the value holds just red, green and blue.
QRgb pixelAt(const QImage& image, QPoint p) { return image.pixel(p) & 0xffffff; }

// Compares channel by channel. With the default tolerance a red of 0x69 (105) accepts 99 to 111.
// Border pixels are blended with their surroundings, so the painted-looks test passes wider values
// for them.
bool near(QRgb a, const QColor& b, int tolerance = 6)
{
    return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
           std::abs(qBlue(a) - b.blue()) <= tolerance;
}

} // namespace

class TestDocumentPicker : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void clickOnRowChoosesIt()
    {
        Fixture f(2);
        // 11 built-in options plus the 2 added purposes.
        QCOMPARE(f.picker->options().size(), 13);
        QCOMPARE(f.picker->size(), QSize(880, 750));
        QTest::mouseClick(f.picker->row(7), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!f.picker->isVisible(), qo::test::kWaitDeadlineMs);
        // The file holds the key and one newline, with no label.
        QCOMPARE(test::readFile(f.resultFile), QByteArray("document_discharge\n"));
    }

    // Escape works in two steps: in reorder mode it drops the unsaved order and leaves the window
    // open, and the second press closes the window.
    void escapeCancelsReorderThenCloses()
    {
        Fixture f;
        const QStringList before = keys(f.picker->options());
        f.picker->start_edit();
        QCOMPARE(f.picker->title_text(), QStringLiteral("표시 순서 변경"));
        f.picker->move_row(0, +1);
        QTest::keyClick(f.picker.get(), Qt::Key_Escape);
        QVERIFY(!f.picker->editing());
        QVERIFY(f.picker->isVisible());
        QCOMPARE(keys(f.picker->options()), before);
        QCOMPARE(f.picker->title_text(), QStringLiteral("문서 작성"));
        QTest::keyClick(f.picker.get(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!f.picker->isVisible(), qo::test::kWaitDeadlineMs);
        QVERIFY(!QFile::exists(f.resultFile)); // closed without a choice writes nothing
        // Starting reorder mode and moving a row change just the list in memory, so cancelling
        // leaves no order file behind.
        QVERIFY(!QFile::exists(f.orderFile));
    }

    // Cancel has to return to the order shown when reorder mode was entered, which here is the
    // saved one and not the built-in default, even though the default was on screen just before.
    void resetThenCancelRestoresShownOrder()
    {
        Fixture f;
        f.picker->start_edit();
        // Moves the last of the 11 rows up by one, from index 10 to 9.
        f.picker->move_row(10, -1);
        QTest::mouseClick(f.picker->button(QStringLiteral("저장")), Qt::LeftButton);
        QVERIFY(!f.picker->editing());
        QCOMPARE(f.picker->subtitle_text(), QStringLiteral("순서를 저장했습니다. 항목을 한 번 클릭하면 바로 시작합니다."));
        const QStringList saved = keys(f.picker->options());
        QCOMPARE(saved.at(9), QStringLiteral("renal_dose_reference"));
        // Matches the raw JSON text, line break and indentation included, which proves that the
        // two keys are direct neighbours in the file.
        QVERIFY(test::readFile(f.orderFile).contains("\"renal_dose_reference\",\n    \"document_antibiotic\""));

        QTest::mouseClick(f.picker->button(QStringLiteral("순서 변경")), Qt::LeftButton);
        QTest::mouseClick(f.picker->button(QStringLiteral("기본 순서")), Qt::LeftButton);
        // This fixture has no user purposes, so the default order is exactly the built-in list.
        QCOMPARE(keys(f.picker->options()), keys(documents::DOCUMENT_OPTIONS()));
        QCOMPARE(f.picker->selected_index(), std::optional<int>(0));
        QCOMPARE(f.picker->subtitle_text(), QStringLiteral("기본 순서로 되돌렸습니다. 저장을 눌러 적용하세요."));
        QTest::mouseClick(f.picker->button(QStringLiteral("취소")), Qt::LeftButton);
        QCOMPARE(keys(f.picker->options()), saved);
        // The reset was not saved, so the file still has the moved row.
        QVERIFY(test::readFile(f.orderFile).contains("\"renal_dose_reference\",\n    \"document_antibiotic\""));
    }

    void arrowsMoveAndStopAtTheEnds()
    {
        Fixture f;
        f.picker->start_edit();
        // Nothing lies above row 0 or below row 10, so those two arrows are disabled while the
        // other arrow of row 0 works.
        QVERIFY(!f.picker->row_arrow(0, true)->isEnabled());
        QVERIFY(f.picker->row_arrow(0, false)->isEnabled());
        QVERIFY(!f.picker->row_arrow(10, false)->isEnabled());
        // An arrow that took focus on a click would pull the keyboard away from the rows.
        QCOMPARE(f.picker->row_arrow(0, true)->focusPolicy(), Qt::NoFocus);
        QTest::mouseClick(f.picker->row_arrow(0, false), Qt::LeftButton);
        // Lets events posted by the click run before the new order is read.
        QApplication::processEvents();
        QCOMPARE(f.picker->options().at(1).key, QStringLiteral("document_referral_upper"));
        // The selection travels with the moved row, from index 0 to 1.
        QCOMPARE(f.picker->selected_index(), std::optional<int>(1));
        // A click on a row in reorder mode only selects it.
        QTest::mouseClick(f.picker->row(4), Qt::LeftButton);
        QCOMPARE(f.picker->selected_index(), std::optional<int>(4));
        QVERIFY(f.picker->isVisible());
        QVERIFY(!QFile::exists(f.resultFile));
    }

    // dy is counted from the top of the row area. The landing index changes from 0 to 1 between 22
    // and 23 px, and a pointer outside the list lands on the nearest end, 0 or 10.
    void landingIndexAndGhostClamp_data()
    {
        QTest::addColumn<int>("dy");
        QTest::addColumn<int>("index");
        QTest::newRow("top") << 0 << 0;
        QTest::newRow("22 px") << 22 << 0;
        QTest::newRow("23 px") << 23 << 1;
        QTest::newRow("above the list") << -200 << 0;
        QTest::newRow("far below") << 5000 << 10;
    }

    void landingIndexAndGhostClamp()
    {
        QFETCH(int, dy);
        QFETCH(int, index);
        Fixture f;
        f.picker->start_edit();
        // The picker takes screen coordinates here, hence the added areaTop().
        QCOMPARE(f.picker->drag_target_index(f.areaTop() + dy), std::optional<int>(index));
        f.picker->begin_drag(0, QPoint(0, f.areaTop() + 5));
        // The answer is relative to the row area. It stays between 0 and the area's height less
        // the ghost's height, so the ghost is not drawn past either end: dy -200 gives 0 and dy
        // 5000 gives the upper limit.
        const int ghostY = f.picker->clamp_drag_ghost_y(f.areaTop() + dy);
        QVERIFY(ghostY >= 0);
        QVERIFY(ghostY <= f.picker->row_area()->height() - DRAG_GHOST_HEIGHT);
        if (dy < 0)
            QCOMPARE(ghostY, 0);
        if (dy > 1000)
            QCOMPARE(ghostY, f.picker->row_area()->height() - DRAG_GHOST_HEIGHT);
        // Ends the drag before the fixture is destroyed.
        f.picker->drag_release();
    }

    void dragMovesTheRow()
    {
        Fixture f;
        f.picker->start_edit();
        // A real press on the grip starts the drag; the ghost follows the pointer.
        QTest::mousePress(f.grip(0), Qt::LeftButton);
        QVERIFY(f.picker->dragging());
        QVERIFY(f.picker->drag_ghost() && f.picker->drag_ghost()->isVisible());
        // The dragged row is hidden while its ghost stands in for it.
        QVERIFY(!f.picker->row(0)->isVisible());
        // 5000 px below the area's top is past the list, so the landing index is held at the last
        // row, 10. The selection shows it before the button is released.
        f.picker->drag_motion(QPoint(0, f.areaTop() + 5000));
        QCOMPARE(f.picker->selected_index(), std::optional<int>(10));
        f.picker->drag_release();
        QVERIFY(!f.picker->dragging());
        QCOMPARE(f.picker->options().at(10).key, QStringLiteral("document_referral_upper"));
        QCOMPARE(f.picker->selected_index(), std::optional<int>(10));
        QVERIFY(!QFile::exists(f.orderFile)); // nothing saved until "저장"

        // Released where it started: nothing changes.
        const QStringList before = keys(f.picker->options());
        // Lets the rows settle after the first drag, because the next line reads the screen
        // position of row 3.
        QApplication::processEvents();
        f.picker->begin_drag(3, f.picker->row(3)->mapToGlobal(QPoint(5, 5)));
        f.picker->drag_release();
        QCOMPARE(keys(f.picker->options()), before);
    }

    // 11 built-in options and 25 purposes give 36 rows, more than fit in the window, so the last
    // index is 35.
    void longListScrollsToTheLastRow()
    {
        Fixture f(25);
        QCOMPARE(f.picker->options().size(), 36);
        QScrollBar* bar = f.picker->scroll_area()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), 0);
        // Keyboard focus scrolls the row into view; Return chooses it.
        f.picker->row(35)->setFocus();
        // Waited for rather than read at once, as the scrolling may follow the focus change
        // through the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 0, qo::test::kWaitDeadlineMs);
        // A visible region as tall as the row means that the row is shown whole and not cut by the
        // viewport's edge.
        QVERIFY(f.picker->row(35)->visibleRegion().boundingRect().height() == ORDER_ROW_HEIGHT);

        // In reorder mode the last row can be dragged to the top.
        f.picker->start_edit();
        QApplication::processEvents();
        f.picker->row(35)->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 0, qo::test::kWaitDeadlineMs);
        f.picker->begin_drag(35, f.picker->row(35)->mapToGlobal(QPoint(5, 5)));
        // areaTop() is read after the scrolling, so the pointer lies 1 px below the present top of
        // the row area and the row lands at index 0.
        f.picker->drag_motion(QPoint(0, f.areaTop() + 1));
        f.picker->drag_release();
        QCOMPARE(f.picker->options().first().key, QStringLiteral("document_custom_p25"));
        // Puts the last purpose back at index 35, where the final part of the test chooses it with
        // Return.
        f.picker->cancel_edit();

        f.picker->row(35)->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 0, qo::test::kWaitDeadlineMs);
        QTest::keyClick(f.picker->row(35), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!f.picker->isVisible(), qo::test::kWaitDeadlineMs);
        QCOMPARE(test::readFile(f.resultFile), QByteArray("document_custom_p25\n"));
    }

    // With a plain file named "user" in the way, user/document_order.json cannot be created. The
    // picker has to stay in reorder mode, so the new order is not lost and saving can be tried
    // again.
    void failedSaveStaysInReorderMode()
    {
        Fixture f;
        // A file where the order file's folder should be.
        test::writeFile(f.home.path(QStringLiteral("user")), QByteArray("x"));
        f.picker->start_edit();
        f.picker->move_row(2, -1);
        f.picker->save_order();
        QVERIFY(f.picker->editing());
        QCOMPARE(f.picker->subtitle_text(), QStringLiteral("순서를 저장하지 못했습니다. 잠시 후 다시 시도하세요."));
    }

    void residentSessions()
    {
        Fixture f(1, true);
        QTest::mouseClick(f.picker->row(2), Qt::LeftButton);
        // Checked without a wait: a resident picker is hidden by the time the click returns.
        QVERIFY(!f.picker->isVisible());
        QCOMPARE(f.completed, std::optional<std::optional<QString>>(QStringLiteral("document_opinion")));
        QVERIFY(!QFile::exists(f.resultFile));

        // Closed in reorder mode: the unsaved order is gone at the next show,
        // and an order saved elsewhere meanwhile is listed.
        f.picker->prepare();
        f.picker->show();
        f.picker->start_edit();
        f.picker->move_row(0, +1);
        f.picker->close_picker();
        QVERIFY(!f.picker->isVisible());
        // The first session left a key in completed, so an empty inner value proves that the
        // callback ran a second time.
        QVERIFY(f.completed.has_value() && !f.completed->has_value()); // ended without a key
        // The file names a single key. That one comes first, and the options it does not name
        // follow in their default order, so document_referral_upper is second.
        test::writeFile(f.orderFile, QByteArray(R"(["document_custom_p1"])"));
        f.picker->prepare();
        f.picker->show();
        QVERIFY(!f.picker->editing());
        QCOMPARE(f.picker->options().first().key, QStringLiteral("document_custom_p1"));
        QCOMPARE(f.picker->options().at(1).key, QStringLiteral("document_referral_upper"));
        QCOMPARE(f.picker->subtitle_text(), QStringLiteral("원하는 항목을 한 번 클릭하면 바로 시작합니다."));
    }

    void rowAndBadgeImagesAreReused()
    {
        QWidget host;
        host.resize(300, 100);
        // Owned by host, which deletes it at the end of the test.
        auto* row = new RoundedRow(&host);
        row->resize(10, 10);
        row->configure(QStringLiteral("#ffffff"), QStringLiteral("#e7e0ec"));
        // The image is 20 x 20 logical pixels although the row is 10 x 10; the device pixel ratio
        // turns that into image pixels.
        QCOMPARE(row->image().size(), QSize(20, 20) * row->devicePixelRatioF());
        const int made = row->images_made();
        // The same pair of colours again makes no new image; a different pair makes exactly one.
        row->configure(QStringLiteral("#ffffff"), QStringLiteral("#e7e0ec"));
        QCOMPARE(row->images_made(), made);
        row->configure(QStringLiteral("#f5f0fa"), QStringLiteral("#69419a"));
        QCOMPARE(row->images_made(), made + 1);

        Badge* b = badge(&host, QStringLiteral("차트"), QStringLiteral("#ffffff"), {"#496976", "#E7EFF2"});
        const double scale = b->devicePixelRatioF();
        QCOMPARE(b->image_for(QStringLiteral("#ffffff")).size(),
                 QSize(qRound(86 * scale), qRound(24 * scale)));
        // Six changes between two backgrounds. The image for #ffffff was made above, so just the
        // one for #f5f0fa is added and the count ends at 2.
        for (int i = 0; i < 3; ++i) {
            set_badge_background(b, QStringLiteral("#f5f0fa"));
            set_badge_background(b, QStringLiteral("#ffffff"));
        }
        QCOMPARE(b->images_made(), 2);
    }

    // A row's corners follow the colour behind it when only that colour changes.
    void rowCornersFollowTheGround_data()
    {
        QTest::addColumn<bool>("byPalette");
        QTest::newRow("ground property") << false;
        QTest::newRow("window palette") << true;
    }
    void rowCornersFollowTheGround()
    {
        QFETCH(bool, byPalette);
        QWidget host;
        host.resize(300, 100);
        // The colour behind a row can come from the parent's window palette or from its qoGround
        // property. Both ways have to repaint the corners without another call of configure.
        const auto setGround = [&](const QColor& colour) {
            if (byPalette) {
                QPalette palette = host.palette();
                palette.setColor(host.backgroundRole(), colour);
                host.setPalette(palette);
            } else {
                host.setProperty("qoGround", colour);
            }
        };
        setGround(QColor("#ffffff"));
        auto* row = new RoundedRow(&host);
        row->resize(120, 40);
        row->configure(QStringLiteral("#f5f0fa"), QStringLiteral("#69419a"));
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // Pixel (0, 0) lies outside the rounded corner, so it shows the ground and not the row's
        // fill.
        QVERIFY(near(pixelAt(row->grab().toImage(), QPoint(0, 0)), QColor("#ffffff")));

        setGround(QColor("#203040"));
        const QImage shot = row->grab().toImage();
        QVERIFY2(near(pixelAt(shot, QPoint(0, 0)), QColor("#203040")),
                 qPrintable(QColor(pixelAt(shot, QPoint(0, 0))).name()));
        // The inside keeps the row's own fill.
        QVERIFY(near(pixelAt(shot, QPoint(shot.width() / 2, shot.height() / 2)), QColor("#f5f0fa")));
    }

    void paintedLooks()
    {
        Fixture f(1);
        // QImage::save does not create missing folders.
        QDir().mkpath(QStringLiteral(QO_PICKER_SHOTS_DIR));
        // Hover the discharge row (chart: accent #496976, soft #E7EFF2).
        RoundedRow* row = f.picker->row(7);
        // Sent by hand, so the hover look does not depend on where the real pointer is.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(row, &enter);
        QApplication::processEvents();
        const QImage shot = f.picker->grab().toImage();
        shot.save(QStringLiteral(QO_PICKER_SHOTS_DIR "/picker_normal.png"));
        // Widget positions are in logical pixels and the grabbed image is in device pixels, so
        // points are multiplied by the image's ratio before a pixel is read.
        const QPoint rowTop = row->mapTo(f.picker.get(), QPoint(row->width() / 2, 0));
        QVERIFY2(near(pixelAt(shot, rowTop * shot.devicePixelRatio()), QColor("#496976"), 40),
                 qPrintable(QColor(pixelAt(shot, rowTop)).name()));
        const QPoint rowInside = row->mapTo(f.picker.get(), QPoint(row->width() / 2, row->height() / 2));
        QVERIFY(near(pixelAt(shot, rowInside * shot.devicePixelRatio()), QColor("#f5f0fa")));
        Badge* chart = f.picker->row_badge(7);
        // 4 px from the left edge and halfway down, a point meant to hit the badge's fill beside
        // its text.
        const QPoint badgeEdge = chart->mapTo(f.picker.get(), QPoint(4, chart->height() / 2));
        QVERIFY(near(pixelAt(shot, badgeEdge * shot.devicePixelRatio()), QColor("#E7EFF2")));
        // The user purpose's badge in the picker's own pair, on a plain row.
        Badge* own = f.picker->row_badge(11);
        QCOMPARE(own->text(), QStringLiteral("문서"));
        QCOMPARE(own->category_palette().accent, QStringLiteral("#69419a"));
        const QPoint ownEdge = own->mapTo(f.picker.get(), QPoint(4, own->height() / 2));
        QVERIFY(near(pixelAt(shot, ownEdge * shot.devicePixelRatio()), QColor("#eee6f6")));
        const QPoint plainTop = f.picker->row(0)->mapTo(f.picker.get(), QPoint(f.picker->row(0)->width() / 2, 0));
        QVERIFY(near(pixelAt(shot, plainTop * shot.devicePixelRatio()), QColor("#e7e0ec"), 12));

        // Reorder mode: the selected row's look.
        f.picker->start_edit();
        // Moving row 1 up selects it at its new index 0, which is the row examined below.
        f.picker->move_row(1, -1);
        QApplication::processEvents();
        const QImage edit = f.picker->grab().toImage();
        edit.save(QStringLiteral(QO_PICKER_SHOTS_DIR "/picker_reorder.png"));
        RoundedRow* selected = f.picker->row(0);
        const QPoint selTop = selected->mapTo(f.picker.get(), QPoint(selected->width() / 2, 0));
        // 3 px below the top edge is already past the border, so the fill is read here.
        const QPoint selInside = selected->mapTo(f.picker.get(), QPoint(selected->width() / 2, 3));
        QVERIFY(near(pixelAt(edit, selTop * edit.devicePixelRatio()), QColor("#69419a"), 40));
        QVERIFY(near(pixelAt(edit, selInside * edit.devicePixelRatio()), QColor("#eee6f6")));
    }
};

// Supplies a main function with a QApplication. The .moc include after it is needed because a
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestDocumentPicker)
#include "test_document_picker.moc"
