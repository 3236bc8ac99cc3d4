// The capture badge's content, cell geometry, anchor parsing and placement
// on one and two monitors.
#include "ui/badge/capture_badge.h"

#include <QtTest>

using namespace qo::ui::badge;

// Qt Test runs a slot once for each row of its _data twin. QFETCH looks a column up by name and
// type, so a column and its QFETCH have to change together.
class TestCaptureBadge : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void statusTexts_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<double>("atLeast");
        QTest::newRow("add") << "add" << 3 << "" << "다중 캡처" << "3장 누적" << "#c2415a" << 0.0;
        QTest::newRow("send") << "send" << 2 << "" << "다중 캡처" << "2장 전송 중..." << "#159a6d" << 0.0;
        QTest::newRow("end") << "end" << 0 << "" << "다중 캡처" << "종료" << "#746b72" << 0.0;
        QTest::newRow("cancel") << "cancel" << 4 << "" << "다중 캡처" << "취소됨" << "#746b72" << 0.0;
        // The spaces around the name are trimmed before it becomes the label. The blank name in
        // the next row counts as no name and gives way to the default label.
        QTest::newRow("document add named") << "document_add" << 1 << " 소견서 " << "소견서"
                                            << "1장 저장됨 · 추가 C / 작성·저장 D" << "#6c4a63" << 3.0;
        QTest::newRow("document retry unnamed") << "document_retry" << 2 << "  " << "입원 진단서"
                                                << "2장 보관 · 자료 추가 C / 다시 D" << "#6c4a63" << 3.5;
        QTest::newRow("document done") << "document_done" << 0 << "" << "입원 진단서" << "작성 완료" << "#159a6d" << 0.0;
    }
    void statusTexts()
    {
        QFETCH(QString, state);
        QFETCH(int, count);
        QFETCH(QString, document);
        QFETCH(QString, label);
        QFETCH(QString, value);
        QFETCH(QString, colour);
        QFETCH(double, atLeast);
        const std::optional<BadgeContent> content = status_badge(state, count, document);
        // QVERIFY returns from the slot on failure, so the optional is dereferenced below only
        // when it holds a badge.
        QVERIFY(content);
        QCOMPARE(content->label, label);
        QCOMPARE(content->value, value);
        QCOMPARE(content->colour.name(), colour);
        QCOMPARE(content->min_duration, atLeast);
    }

    void unknownStateHasNoBadge() { QVERIFY(!status_badge(QStringLiteral("sparkle"), 1, {})); }

    void anchor_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("region"); // null: no anchor
        // The text gives left, top, right and bottom, the last two exclusive: 110 - 10 = 100 wide,
        // 80 - 20 = 60 high.
        QTest::newRow("plain") << "10,20,110,80" << QRect(10, 20, 100, 60);
        QTest::newRow("negative left (monitor left of primary)") << "-10,0,300,200" << QRect(-10, 0, 310, 200);
        // Each edge is truncated before the subtraction: 80 - 20 = 60. Subtracting first would
        // give 59.8, and a height of 59.
        QTest::newRow("decimals truncate") << "10.7,20.2,110.9,80" << QRect(10, 20, 100, 60);
        QTest::newRow("empty") << "" << QRect();
        QTest::newRow("three values") << "1,2,3" << QRect();
        QTest::newRow("five values") << "1,2,3,4,5" << QRect();
        QTest::newRow("not numbers") << "a,b,c,d" << QRect();
        QTest::newRow("zero width") << "5,5,5,9" << QRect();
        QTest::newRow("upside down") << "5,9,10,2" << QRect();
        QTest::newRow("not finite") << "0,0,inf,10" << QRect();
    }
    void anchor()
    {
        QFETCH(QString, text);
        QFETCH(QRect, region);
        const std::optional<QRect> parsed = parse_anchor(text);
        // A missing anchor turns into a null QRect here, so rejected texts share one column with
        // accepted ones.
        QCOMPARE(parsed.value_or(QRect()), region);
    }

    void cellGeometry()
    {
        const BadgeLayout layout = badge_layout(QSize(50, 15), QSize(60, 15));
        // The label's 50×15 text grows by 16 and 8 to 66×23, the value's 60×15 by 24 and 10 to
        // 84×25. The value is the taller cell, so the label is centred against it at y = 8 + (25 -
        // 23) / 2 = 9. The value starts at x = 10 + 66 + 8 = 84.
        QCOMPARE(layout.label_cell, QRect(10, 9, 66, 23));
        QCOMPARE(layout.value_cell, QRect(84, 8, 84, 25));
        QCOMPARE(layout.size, QSize(178, 41));
        // Without slack, a taller label sets the inner height.
        const BadgeLayout tall = badge_layout(QSize(10, 30), QSize(10, 12), 0);
        // With a slack of 0 each cell is 4 pixels narrower than the default would make it: 10
        // becomes 22 and 30, not 26 and 34.
        QCOMPARE(tall.size, QSize(10 + 22 + 8 + 30 + 10, 8 + 38 + 8));
        QCOMPARE(tall.value_cell.y(), 8 + (38 - 22) / 2);
    }

    // Primary 1920×1080 with a 40-pixel task bar, a second monitor to its right.
    void placement_data()
    {
        QTest::addColumn<QRect>("region"); // null: no region
        QTest::addColumn<QPoint>("cursor");
        QTest::addColumn<QPoint>("position");
        const QPoint nowhere(0, 0);
        // The 200×40 badge is centred under the region with a gap of 12: x = 500 + 200 - 100 =
        // 600, y = 500 + 12 = 512.
        QTest::newRow("under the region") << QRect(QPoint(500, 300), QSize(400, 200)) << nowhere << QPoint(600, 512);
        // Below, the badge would end at 1000 + 12 + 40 = 1052, past the work area's 1040, so it
        // goes above: 900 - 12 - 40 = 848.
        QTest::newRow("above when too low") << QRect(QPoint(500, 900), QSize(400, 100)) << nowhere << QPoint(600, 848);
        QTest::newRow("kept off the left edge") << QRect(QPoint(0, 100), QSize(50, 50)) << nowhere << QPoint(8, 162);
        // Centring would give x = 1800. The badge stays 8 pixels inside the edge instead, at 1920
        // - 200 - 8 = 1712.
        QTest::newRow("kept off the right edge") << QRect(QPoint(1880, 100), QSize(40, 50)) << nowhere
                                                 << QPoint(1712, 162);
        QTest::newRow("on the second monitor") << QRect(QPoint(2000, 200), QSize(400, 200)) << nowhere
                                               << QPoint(2100, 412);
        QTest::newRow("whole screen: top margin") << QRect(QPoint(0, 0), QSize(1920, 1040)) << nowhere << QPoint(860, 8);
        QTest::newRow("no region: monitor under the cursor") << QRect() << QPoint(2500, 500) << QPoint(2460, 737);
        // With neither a region nor a monitor under the cursor, the first work area in the list is
        // used.
        QTest::newRow("no region: cursor off every monitor") << QRect() << QPoint(-500, -500) << QPoint(860, 749);
    }
    void placement()
    {
        QFETCH(QRect, region);
        QFETCH(QPoint, cursor);
        QFETCH(QPoint, position);
        const QList<QRect> workAreas{QRect(0, 0, 1920, 1040), QRect(1920, 0, 1280, 1024)};
        const std::optional<QRect> anchor = region.isNull() ? std::nullopt : std::optional<QRect>(region);
        QCOMPARE(badge_position(QSize(200, 40), anchor, workAreas, cursor), position);
    }
};

QTEST_MAIN(TestCaptureBadge)
#include "test_capture_badge.moc"
