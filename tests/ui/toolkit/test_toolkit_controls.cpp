// The toolkit's small controls and glue: wheel units, paste keys, the grab
// hand-off, paint batches, the switch and help button, the slim scrollbar,
// the spinner's frames and Korean being composed in the window font.

#include "simulated_system.h"
#include "temp_home.h"
#include "ui/toolkit/hub_surfaces.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/native_switch.h"
#include "ui/toolkit/paint_batch.h"
#include "ui/toolkit/scrolling.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/smooth_spinner.h"
#include "ui/toolkit/tk_compat.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>
#include <stdexcept>

using namespace qo;
using namespace qo::ui;
using qo::platform::System;
using qo::test::SimulatedSystem;

namespace {

// Records the key presses that reach it.
class KeyWidget : public QWidget {
public:
    // Kept in order of arrival. An empty list after a press means a filter consumed the event
    // before the widget got it.
    QList<int> keys;

protected:
    // The base class is not called, so the event stays accepted and does not travel on to a
    // parent.
    void keyPressEvent(QKeyEvent* event) override { keys << event->key(); }
};

// Delivers the event directly, so a point outside the widget still arrives, as the drag to y = 900
// on a 204-pixel bar needs. `held` is the button state after the event: LeftButton for a press or
// a drag, NoButton for a release or plain hovering.
void sendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButtons held)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, widget->mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Sends ShortcutOverride before KeyPress, the order Qt itself uses, so a filter watching either
// one is exercised. The press follows whether or not the override was accepted. `nativeKey` fills
// the native virtual key, which is how the tests imitate a physical key that produced no Latin
// letter.
void sendKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers, const QString& text, quint32 nativeKey = 0)
{
    QKeyEvent override(QEvent::ShortcutOverride, key, modifiers, 0, nativeKey, 0, text);
    QApplication::sendEvent(widget, &override);
    QKeyEvent press(QEvent::KeyPress, key, modifiers, 0, nativeKey, 0, text);
    QApplication::sendEvent(widget, &press);
}

// The box of ink (pixels clearly darker than the white field) in the
// columns up to `lastColumn`.
QRect inkBox(const QImage& image, int lastColumn)
{
    // Uniting with a null rectangle yields the other one, so the first ink pixel starts the box.
    // If there is no ink the box stays null, with height 0.
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x <= std::min(lastColumn, image.width() - 1); ++x)
            if (qGray(image.pixel(x, y)) < 160)
                box |= QRect(x, y, 1, 1);
    return box;
}

// A scroll area over 500 rows of 4 pixels, 500 pixels of them visible.
struct RowList {
    QScrollArea area;
    // setWidget() passes ownership to the scroll area, so the struct needs no destructor.
    QWidget* content = new QWidget;
    RowList()
    {
        // With 500 of 2000 pixels visible, the span is 0.25 and the scroll range runs from 0 to
        // 1500. The drag test's numbers depend on both.
        content->setFixedSize(150, 2000);
        // A frame would take pixels from the viewport and shift the 0.25 span; so would a
        // horizontal scrollbar.
        area.setFrameShape(QFrame::NoFrame);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setWidget(content);
        area.resize(200, 500);
        area.show();
        // Lets the pending show and layout events run, so the scroll range is settled before a
        // test reads it.
        QApplication::processEvents();
    }
};

} // namespace

// Data-driven slots check the pure calculations, such as metrics and frame numbers. The others
// send events to real widgets and compare the outcome with those same calculations. Slots that
// depend on the operating system put a SimulatedSystem in scope around the calls it should affect.
class TestToolkitControls : public QObject {
    Q_OBJECT

private:
    // A member, so it is in place before initTestCase() runs and stays until every slot is done.
    test::TempHome m_home;

private Q_SLOTS:
    void initTestCase()
    {
        // The probe is destroyed when this slot ends, so only what initialize_window() sets up
        // outside the widget can serve later slots. Those that need a prepared window call it
        // again on their own.
        QWidget probe;
        hub::initialize_window(&probe);
    }

    // ------------------------------------------------------------ glue

    void wheelUnits_data()
    {
        QTest::addColumn<int>("system");
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("units");
        // Both systems share one rule: a unit for each started 30 of delta, with the sign
        // reversed. So 120 gives -4, 31 rounds up to -2, and even 1 gives -1, so a tiny movement
        // still scrolls.
        for (System system : {System::Linux, System::Windows}) {
            const int s = int(system);
            QTest::addRow("%d: one notch down", s) << s << 120 << -4;
            QTest::addRow("%d: one notch up", s) << s << -120 << 4;
            QTest::addRow("%d: 1", s) << s << 1 << -1;
            QTest::addRow("%d: 30", s) << s << 30 << -1;
            QTest::addRow("%d: 31", s) << s << 31 << -2;
            QTest::addRow("%d: -1", s) << s << -1 << 1;
            QTest::addRow("%d: -30", s) << s << -30 << 1;
            QTest::addRow("%d: -31", s) << s << -31 << 2;
            QTest::addRow("%d: 0", s) << s << 0 << 0;
        }
        // Here the delta already counts lines, so only the sign changes: 3 becomes -3, where the
        // other systems would give -1.
        QTest::newRow("mac: 3 lines") << int(System::MacOS) << 3 << -3;
        QTest::newRow("mac: -1 line") << int(System::MacOS) << -1 << 1;
        QTest::newRow("mac: 0") << int(System::MacOS) << 0 << 0;
    }
    void wheelUnits()
    {
        QFETCH(int, system);
        QFETCH(int, delta);
        QFETCH(int, units);
        // Has to be alive when wheel_units() is called, since the same delta gives different units
        // on another system.
        SimulatedSystem simulated(static_cast<System>(system));
        QCOMPARE(wheel_units(delta), units);
    }

    void pasteKeypress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("key");
        QTest::addColumn<quint32>("native");
        QTest::addColumn<bool>("paste");
        QTest::newRow("v") << "v" << int(Qt::Key_V) << quint32(0) << true;
        QTest::newRow("V") << "V" << int(Qt::Key_V) << quint32(0) << true;
        // The text is a control character, not a letter, so the Qt key code has to identify the
        // press.
        QTest::newRow("ctrl+v on X11 (control character)") << "\x16" << int(Qt::Key_V) << quint32(0x76) << true;
        // Neither the text nor the Qt key says V here; only the native code 9 does. The next row
        // has the same code shifted into the top byte, and both forms must be recognized.
        QTest::newRow("korean source, mac key code") << QString::fromUtf8("ㅍ") << 0 << quint32(9) << true;
        QTest::newRow("korean source, code in top byte") << QString::fromUtf8("ㅍ") << 0 << (quint32(9) << 24) << true;
        QTest::newRow("c") << "c" << int(Qt::Key_C) << quint32(8) << false;
        // Has the same shape as the accepted Korean rows, differing in the letter and the code 8,
        // so a Korean letter with a native code is not enough by itself.
        QTest::newRow("korean letter on another key") << QString::fromUtf8("ㅊ") << 0 << (quint32(8) << 24) << false;
        // Empty text and a zero native code must not pass for a match.
        QTest::newRow("modifier alone") << "" << int(Qt::Key_Control) << quint32(0) << false;
    }
    void pasteKeypress()
    {
        QFETCH(QString, text);
        QFETCH(int, key);
        QFETCH(quint32, native);
        QFETCH(bool, paste);
        QCOMPARE(is_paste_keypress(text, key, native), paste);
    }

    void bindPasteRunsHandlerInsteadOfInserting()
    {
        // If a paste slipped past the handler, this text would turn up in the field and fail the
        // empty-text check below.
        QApplication::clipboard()->setText(QStringLiteral("클립보드"));
        QLineEdit edit;
        int calls = 0;
        // The returned list names what was bound, and its order is part of the check. Three
        // entries are expected here, against five on macOS.
        const QStringList bound = bind_paste(&edit, [&calls] { ++calls; });
        QCOMPARE(bound, QStringList({"Ctrl+V", "Ctrl+Shift+V", "Paste"}));

        QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(calls, 1);
        QTest::keyClick(&edit, Qt::Key_Insert, Qt::ShiftModifier); // Qt's own paste key
        QCOMPARE(calls, 2);
        QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(calls, 3);
        QCOMPARE(edit.text(), QString());
        // Typing a plain v must still insert the letter and leave the call count alone.
        QTest::keyClicks(&edit, QStringLiteral("v"));
        QCOMPARE(edit.text(), QStringLiteral("v"));
        QCOMPARE(calls, 3);

        int second = 0;
        // Binding again replaces the handler instead of adding one: the next paste leaves `calls`
        // at 3 and raises only `second`.
        bind_paste(&edit, [&second] { ++second; });
        QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(calls, 3);
        QCOMPARE(second, 1);
    }

    void bindPasteOnAquaTakesCommandVUnderAnyInputSource()
    {
        // Set before bind_paste(), because the set of bindings is chosen for the current system.
        // On macOS Qt reports the Command key as ControlModifier, which is why the presses below
        // use it.
        SimulatedSystem mac(System::MacOS);
        KeyWidget widget;
        int calls = 0;
        QCOMPARE(bind_paste(&widget, [&calls] { ++calls; }).size(), 5);
        // Command+V with a Korean source: no letter, but the physical V key.
        sendKey(&widget, 0, Qt::ControlModifier, QString::fromUtf8("ㅍ"), 9);
        QCOMPARE(calls, 1);
        // The handler ran and the press was consumed, so the widget never saw it. The count of 1
        // also shows that the override and the press together trigger a single call.
        QVERIFY(widget.keys.isEmpty());
        // Another Command press goes on to the widget.
        sendKey(&widget, 0, Qt::ControlModifier, QString::fromUtf8("ㅊ"), 8);
        QCOMPARE(calls, 1);
        QCOMPARE(widget.keys.size(), 1);
    }

    void grabHandOff()
    {
        QWidget parent;
        parent.resize(200, 200);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        // Taken only once the window is exposed, since a widget has to be visible to grab the
        // mouse.
        parent.grabMouse();
        {
            QWidget dialog;
            QCOMPARE(hand_off_grab(&dialog), nullptr); // not Aqua: child windows get clicks anyway
            QCOMPARE(QWidget::mouseGrabber(), &parent);
        }
        {
            SimulatedSystem mac(System::MacOS);
            // On the heap, so the test can choose the moment of destruction; that is what returns
            // the grab.
            auto* dialog = new QWidget;
            // The return value is the widget that lost the grab. Nobody holds it until the dialog
            // is deleted, and then it goes back to the parent.
            QCOMPARE(hand_off_grab(dialog), &parent);
            QCOMPARE(QWidget::mouseGrabber(), nullptr);
            delete dialog;
            QCOMPARE(QWidget::mouseGrabber(), &parent);

            // A modal window opened from the dialog keeps its grab.
            dialog = new QWidget;
            QCOMPARE(hand_off_grab(dialog), &parent);
            QWidget modal;
            modal.resize(50, 50);
            modal.show();
            QVERIFY(QTest::qWaitForWindowExposed(&modal));
            modal.grabMouse();
            delete dialog;
            // Deleting the dialog would normally return the grab to the parent. Since the modal
            // window has taken it meanwhile, it must stay there.
            QCOMPARE(QWidget::mouseGrabber(), &modal);
            modal.releaseMouse();
            QCOMPARE(hand_off_grab(&modal), nullptr); // nobody holds a grab
        }
        // The grab is application-wide, so none may be left for the slots that follow.
        parent.releaseMouse();
    }

    void paintBatchesNestAndSurviveThrows()
    {
        QWidget root;
        root.resize(100, 100);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        {
            // The first batch on a window becomes its owner: it switches updates off and switches
            // them on again when it is destroyed. A batch opened inside finds updates already off
            // and does nothing at either end.
            PaintBatch outer(&root);
            QVERIFY(outer.owner());
            QVERIFY(!root.updatesEnabled());
            {
                PaintBatch inner(&root);
                QVERIFY(!inner.owner());
            }
            QVERIFY(!root.updatesEnabled()); // the inner one changed nothing
            QVERIFY(paint_batch_open(&root));
        }
        QVERIFY(root.updatesEnabled());
        QVERIFY(!paint_batch_open(&root));

        bool caught = false;
        // The exception leaves both nested batches. Unwinding has to close the outer one, or the
        // window would stay frozen, and the flag shows that the exception was passed on, not
        // swallowed.
        try {
            window_paint_batch(&root, [&root] {
                window_paint_batch(&root, [] { throw std::runtime_error("rebuild failed"); });
            });
        } catch (const std::runtime_error&) {
            caught = true;
        }
        QVERIFY(caught);
        QVERIFY(root.updatesEnabled());
        QVERIFY(!paint_batch_open(&root));
        // The callback's result is handed back to the caller.
        QCOMPARE(window_paint_batch(&root, [] { return 7; }), 7);

        // Painting switched off by someone else stays off.
        root.setUpdatesEnabled(false);
        { PaintBatch batch(&root); QVERIFY(!batch.owner()); }
        // The batch was no owner because updates were already off when it opened, so its end must
        // not switch them on.
        QVERIFY(!root.updatesEnabled());
    }

    // ------------------------------------------------------------ switch, help button

    void switchFollowsItsVariable()
    {
        QWidget window;
        hub::initialize_window(&window);
        auto* layout = new QVBoxLayout(&window);
        BoolVariable value(false);
        QList<bool> commands; // the value each command saw
        // The command reads the variable instead of receiving a value, so the list also records
        // whether the variable was written first.
        auto* toggle = new Switch(&window, &value, [&] { commands << value.get(); }, QStringLiteral("바로 복사"));
        layout->addWidget(toggle);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(toggle->check()->property("qoStyle").toString(), QStringLiteral("Hub.TCheckbutton"));
        QCOMPARE(toggle->check()->focusPolicy(), Qt::StrongFocus);

        QTest::mouseClick(toggle->check(), Qt::LeftButton, {}, toggle->check()->rect().center());
        QVERIFY(value.get());
        QVERIFY(toggle->check()->isChecked());
        QCOMPARE(commands, QList<bool>{true}); // the variable is set before the command runs

        // The link works the other way too: writing the variable moves the check box. If that
        // counted as a user action, the command would run for the program's own writes.
        value.set(false);
        QVERIFY(!toggle->check()->isChecked());
        value.set(true);
        QVERIFY(toggle->check()->isChecked());
        QCOMPARE(commands.size(), 1); // writes from code never reach the owner

        // The keyboard takes the same path as the mouse. The variable was true, so Space turns it
        // false and the command runs a second time.
        QTest::keyClick(toggle->check(), Qt::Key_Space);
        QVERIFY(!value.get());
        QCOMPARE(commands, QList<bool>({true, false}));
    }

    void helpButtonReadsHelp()
    {
        QWidget window;
        hub::initialize_window(&window);
        int commands = 0;
        auto* help = new HelpButton(&window, QStringLiteral("클릭 방식 설명"), [&] { ++commands; },
                                    QStringLiteral("작업 기록 클릭 방식 도움말"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The caption is fixed; neither text passed to the constructor replaces it, and no tooltip
        // shows them either.
        QCOMPARE(help->button()->text(), QStringLiteral("도움말"));
        QCOMPARE(help->button()->toolTip(), QString());
        QCOMPARE(help->button()->cursor().shape(), Qt::ArrowCursor);
        QTest::mouseClick(help->button(), Qt::LeftButton);
        QCOMPARE(commands, 1);
    }

    // ------------------------------------------------------------ slim scrollbar

    void slimMetrics_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("bar");
        QTest::addColumn<int>("minThumb");
        QTest::addColumn<int>("track");
        QTest::addColumn<int>("rest");
        QTest::addColumn<int>("active");
        QTest::newRow("1") << 1.0 << 16 << 28 << 3 << 6 << 10;
        // Base sizes are multiplied by the scale and rounded, with halves going to the even
        // number: 6 * 1.25 = 7.5 becomes 8, but 10 * 1.25 = 12.5 becomes 12. In the next row 3 *
        // 1.5 = 4.5 likewise becomes 4. Rounding halves up would break both rows.
        QTest::newRow("1.25") << 1.25 << 20 << 35 << 4 << 8 << 12;
        QTest::newRow("1.5") << 1.5 << 24 << 42 << 4 << 9 << 15;
    }
    void slimMetrics()
    {
        QFETCH(double, scale);
        const SlimMetrics m = slim_metrics(scale);
        QTEST(m.barWidth, "bar");
        QTEST(m.minThumb, "minThumb");
        QTEST(m.trackWidth, "track");
        QTEST(m.restThumb, "rest");
        QTEST(m.activeThumb, "active");
    }

    void slimThumb_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("first");
        QTest::addColumn<double>("last");
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("size");
        QTest::addColumn<double>("top");
        // The track is the height less 2 pixels at each end, here 200. The size is 0.25 * 200 =
        // 50, which leaves 150 of travel. The top is 2 + 0.5 / (1 - 0.25) * 150 = 102.
        QTest::newRow("half way") << 204 << 0.5 << 0.75 << 1.0 << 50 << 102.0;
        QTest::newRow("short span keeps the minimum") << 204 << 0.0 << 0.05 << 1.0 << 28 << 2.0;
        // The track is only 20 pixels long here, so the 28-pixel minimum is cut down to 20.
        QTest::newRow("minimum never beyond the track") << 24 << 0.0 << 0.05 << 1.0 << 20 << 2.0;
        // Because the minimum enlarges the thumb, the position is scaled to the remaining travel:
        // 0.95 / 0.95 * 172 + 2 = 174. The thumb then ends at 202, just inside the lower margin.
        QTest::newRow("at the end") << 204 << 0.95 << 1.0 << 1.0 << 28 << 174.0;
        QTest::newRow("scale 1.5 minimum") << 304 << 0.0 << 0.05 << 1.5 << 42 << 2.0;
    }
    void slimThumb()
    {
        QFETCH(int, height);
        QFETCH(double, first);
        QFETCH(double, last);
        QFETCH(double, scale);
        const SlimThumb t = slim_thumb(height, first, last, scale);
        QTEST(t.size, "size");
        QFETCH(double, top);
        QVERIFY2(std::abs(t.top - top) < 1e-6, qPrintable(QString::number(t.top)));
    }

    void slimSetClampsAndWholeRangeDrawsNothing()
    {
        QCOMPARE(hub::mix_color(QString::fromLatin1(hub::WHITE), QString::fromLatin1(hub::PURPLE), 0.45),
                 QStringLiteral("#bcaad2"));
        // Declared before the bar, whose callback refers to it, so it outlives the bar.
        QList<ScrollCommand> commands;
        SlimScrollbar bar(nullptr, [&commands](const ScrollCommand& c) { commands << c; });
        bar.resize(16, 204);
        // An end before the start is raised to the start, giving an empty span instead of a
        // negative one. The next call shows both ends being limited to the range 0 to 1.
        bar.set(0.25, 0.2);
        QCOMPARE(bar.get(), std::make_pair(0.25, 0.25));
        bar.set(-1, 3);
        QCOMPARE(bar.get(), std::make_pair(0.0, 1.0));
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        // Paints immediately, so the box read next belongs to the range just set.
        bar.repaint();
        QCOMPARE(bar.thumb_box(), std::make_tuple(0.0, 0.0, 0.0, 0.0));
        sendMouse(&bar, QEvent::MouseButtonPress, QPointF(8, 150), Qt::LeftButton);
        sendMouse(&bar, QEvent::MouseButtonRelease, QPointF(8, 150), Qt::NoButton);
        // With everything visible there is no thumb and nowhere to scroll, so a press that would
        // otherwise jump neither sends a command nor starts a drag.
        QVERIFY(commands.isEmpty());
        QVERIFY(!bar.dragging());
    }

    void slimPressJumpsAndDragsAScrollArea()
    {
        RowList list;
        SlimScrollbar bar;
        drive_scroll_area(&bar, &list.area);
        bar.resize(16, 204);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        // The area's own bar is hidden, since the slim bar takes its place.
        QCOMPARE(list.area.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(bar.get(), std::make_pair(0.0, 0.25));

        // Thumb at the top (50 long on a 200 track): a press at 150 centres it there.
        sendMouse(&bar, QEvent::MouseButtonPress, QPointF(8, 150), Qt::LeftButton);
        QVERIFY(bar.dragging());
        // Centring the 50-pixel thumb on 150 puts its top at 125, which is 123 pixels into 150 of
        // travel. 123 / 150 * 0.75 = 0.615, and 0.615 * 2000 gives the scroll value of 1230 below.
        QVERIFY(std::abs(bar.get().first - 0.615) < 1e-9);
        QCOMPARE(list.area.verticalScrollBar()->value(), 1230);

        // 30 pixels with 150 pixels of travel and a span of 0.25: 0.15 of the content.
        sendMouse(&bar, QEvent::MouseMove, QPointF(8, 120), Qt::LeftButton);
        // The difference is allowed for because fractions such as 0.465 have no exact binary form.
        QVERIFY2(std::abs(bar.get().first - 0.465) < 1e-9, qPrintable(QString::number(bar.get().first)));
        // Beyond the bar the drag still follows the pointer, and stops at the end.
        sendMouse(&bar, QEvent::MouseMove, QPointF(8, 900), Qt::LeftButton);
        // The start stops at 0.75, so the visible span keeps its 0.25 instead of shrinking against
        // the end.
        QCOMPARE(bar.get(), std::make_pair(0.75, 1.0));
        sendMouse(&bar, QEvent::MouseButtonRelease, QPointF(8, 900), Qt::NoButton);
        QVERIFY(!bar.dragging());

        // A press on the thumb itself does not jump; dragging it down 30 pixels moves first by 0.15.
        list.area.verticalScrollBar()->setValue(0);
        // Resetting the area's own bar must have moved the slim one too. Its thumb now covers y
        // from 2 to 52, so 20 lies on it.
        sendMouse(&bar, QEvent::MouseButtonPress, QPointF(3, 20), Qt::LeftButton);
        QCOMPARE(bar.get().first, 0.0);
        // The x of 30 is outside the 16-pixel bar; only the vertical distance of 30 pixels counts.
        sendMouse(&bar, QEvent::MouseMove, QPointF(30, 50), Qt::LeftButton);
        QVERIFY2(std::abs(bar.get().first - 0.15) < 1e-9, qPrintable(QString::number(bar.get().first)));
        QCOMPARE(list.area.verticalScrollBar()->value(), 300);
        sendMouse(&bar, QEvent::MouseButtonRelease, QPointF(30, 50), Qt::NoButton);
        QVERIFY(!bar.dragging());
    }

    void slimWheelAndKeys()
    {
        QList<ScrollCommand> commands;
        SlimScrollbar bar(nullptr, [&commands](const ScrollCommand& c) { commands << c; });
        bar.resize(16, 204);
        bar.set(0.25, 0.5);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        // Five deltas give four commands, because 0 sends none, yet all five events must be
        // accepted. Each command is a single step against the sign of the delta.
        for (int delta : {120, 1, -120, -1, 0}) {
            QWheelEvent wheel(QPointF(8, 50), bar.mapToGlobal(QPointF(8, 50)), QPoint(), QPoint(0, delta),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(&bar, &wheel);
            QVERIFY(wheel.isAccepted()); // the window's own wheel handling does not act again
        }
        QCOMPARE(commands.size(), 4);
        QCOMPARE(commands[0].count, -1);
        QCOMPARE(commands[1].count, -1); // the size of the delta does not matter
        QCOMPARE(commands[2].count, 1);
        QCOMPARE(commands[3].count, 1);
        // Emptied so that the indices below follow the order of the key loop.
        commands.clear();
        bar.setFocus();
        for (int key : {Qt::Key_Up, Qt::Key_Down, Qt::Key_PageUp, Qt::Key_PageDown, Qt::Key_Home, Qt::Key_End})
            QTest::keyClick(&bar, Qt::Key(key));
        QCOMPARE(commands.size(), 6);
        QCOMPARE(commands[0].count, -1);
        QCOMPARE(commands[1].count, 1);
        QVERIFY(commands[2].count == -1 && commands[2].unit == ScrollCommand::Unit::Pages);
        QVERIFY(commands[3].count == 1 && commands[3].unit == ScrollCommand::Unit::Pages);
        QVERIFY(commands[4].verb == ScrollCommand::Verb::MoveTo && commands[4].fraction == 0.0);
        // End asks for 1.0, although a span of 0.25 can start no later than 0.75, so whoever
        // receives the command has to limit it.
        QVERIFY(commands[5].verb == ScrollCommand::Verb::MoveTo && commands[5].fraction == 1.0);
    }

    void slimHoverWidensTheThumb()
    {
        SlimScrollbar bar;
        bar.resize(16, 204);
        bar.set(0.0, 0.25);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        bar.repaint();
        // The box is ordered left, top, right, bottom, so the width is the third value minus the
        // first.
        const double restWidth = std::get<2>(bar.thumb_box()) - std::get<0>(bar.thumb_box());
        // At x = 1 the pointer is at the very edge of the bar. The y alone decides: 20 is within
        // the thumb's span, while 150 further down is not.
        sendMouse(&bar, QEvent::MouseMove, QPointF(1, 20), Qt::NoButton); // anywhere across the thumb's span
        QVERIFY(bar.hovered());
        bar.repaint();
        const double hoverWidth = std::get<2>(bar.thumb_box()) - std::get<0>(bar.thumb_box());
        // Expected widths come from the bar's own scale, so the check also holds on a scaled
        // screen.
        QCOMPARE(restWidth, double(slim_metrics(bar.scale()).restThumb));
        QCOMPARE(hoverWidth, double(slim_metrics(bar.scale()).activeThumb));
        sendMouse(&bar, QEvent::MouseMove, QPointF(8, 150), Qt::NoButton);
        QVERIFY(!bar.hovered());
    }

    void slimBitmapCacheKeepsTwelve()
    {
        const QColor colour(hub::PURPLE);
        // Twelve different heights, 100 to 111, fill the cache and push out images left by earlier
        // slots.
        for (int i = 0; i < 12; ++i)
            SlimScrollbar::shape_image(6, 100 + i, colour);
        QCOMPARE(SlimScrollbar::cached_images(), 12);
        // Height 100 was the oldest entry. Reading it has to make it the newest, otherwise the
        // next request would evict it instead of 101.
        const QImage first = SlimScrollbar::shape_image(6, 100, colour); // now the most recent
        SlimScrollbar::shape_image(6, 200, colour);                      // the 13th evicts 101
        QCOMPARE(SlimScrollbar::cached_images(), 12);
        // Equal cache keys mean the same image data was returned, not an equal picture drawn
        // again.
        QCOMPARE(SlimScrollbar::shape_image(6, 100, colour).cacheKey(), first.cacheKey());
        const QImage again = SlimScrollbar::shape_image(6, 101, colour);
        QVERIFY(!again.isNull());
        QCOMPARE(first.size(), QSize(6, 100));
        // Round ends: the corner pixel is nearly transparent, the middle is the colour.
        QVERIFY(qAlpha(first.pixel(0, 0)) < 64);
        // name() leaves out alpha, so this compares red, green and blue only.
        QCOMPARE(QColor(first.pixel(3, 50)).name(), colour.name());
    }

    // ------------------------------------------------------------ spinner

    void spinnerFrames_data()
    {
        QTest::addColumn<double>("period");
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("frame");
        // There are 60 frames per second of period, so 1.4 seconds gives 84. A full revolution
        // wraps round to frame 0.
        QTest::newRow("start") << 1.4 << 0.0 << 84 << 0;
        QTest::newRow("one revolution") << 1.4 << 1.4 << 84 << 0;
        QTest::newRow("half way") << 1.4 << 0.7 << 84 << 42;
        // Negative time wraps backwards: -0.7 is the same point as 0.7 in a period of 1.4, hence
        // frame 42.
        QTest::newRow("negative time") << 1.4 << -0.7 << 84 << 42;
        // Wraps to 1.399, and 1.399 / 1.4 * 84 is about 83.94. Rounding down keeps it at 83;
        // rounding to nearest would give 84, one past the last frame.
        QTest::newRow("just before the end") << 1.4 << -0.001 << 84 << 83;
        QTest::newRow("busy overlay") << 1.0 << 0.25 << 60 << 15;
        // 0.1 * 60 would be only 6 frames, so the minimum of 12 applies, and half the period is
        // frame 6.
        QTest::newRow("short period keeps 12 frames") << 0.1 << 0.05 << 12 << 6;
    }
    void spinnerFrames()
    {
        QFETCH(double, period);
        QFETCH(double, elapsed);
        QFETCH(int, frames);
        QCOMPARE(spinner_frames(period), frames);
        QTEST(spinner_frame(elapsed, period, frames), "frame");
    }

    void spinnerGeometry()
    {
        const VectorGeometry small = vector_geometry(24);
        QCOMPARE(std::make_tuple(small.box, small.radius, small.stroke), std::make_tuple(30, 10, 2));
        const VectorGeometry large = vector_geometry(40);
        QCOMPARE(std::make_tuple(large.box, large.radius, large.stroke), std::make_tuple(50, 16, 4));
        const VectorFrame f = vector_frame(24, 0, 84);
        // Angles are in degrees, with 90 at 12 o'clock and negative extents running clockwise. The
        // arc covers 111.6 of 360 degrees, or 31 percent of the ring.
        QCOMPARE(f.start, 90.0);
        QCOMPARE(f.extent, -111.6);
        QCOMPARE(f.caps[0], QPointF(15, 5));
        // The arc ends at 90 - 111.6 = -21.6 degrees. From the centre (15, 15) with radius 10 that
        // is about (24.3, 18.7), rounded to whole pixels. The first cap is straight above the
        // centre, at 15 - 10 = 5.
        QCOMPARE(f.caps[1], QPointF(24, 19));

        QCOMPARE(bitmap_geometry(24, 1.0).pixels, 24);
        QCOMPARE(bitmap_geometry(24, 1.0).box, 30);
        QCOMPARE(bitmap_geometry(24, 1.25).pixels, 30);
        // The 30-unit box times 1.25 is 37.5, which becomes 38.
        QCOMPARE(bitmap_geometry(24, 1.25).box, 38);
        QCOMPARE(bitmap_geometry(24, 0.75).pixels, 24); // a scale below 1 counts as 1
    }

    void spinnerRingAndSharedFrames()
    {
        const QColor track("#eee8fa");
        const QColor accent("#7145ce");
        const QImage ring = render_ring(40, 0, track, accent, 60);
        QCOMPARE(ring.size(), QSize(40, 40));
        // Frame 0 starts at 12 o'clock and runs clockwise: accent on the upper
        // right, track at the bottom, nothing in the middle.
        auto near = [](QRgb pixel, const QColor& wanted) {
            // fromRgba() keeps the alpha, which the QColor constructor taking a QRgb would
            // discard. The check needs it to reject half-transparent edge pixels; the tolerance of
            // 24 per channel allows for smoothing.
            const QColor c = QColor::fromRgba(pixel);
            return std::abs(c.red() - wanted.red()) < 24 && std::abs(c.green() - wanted.green()) < 24
                   && std::abs(c.blue() - wanted.blue()) < 24 && c.alpha() > 200;
        };
        // 11 pixels right of and 11 above the centre (20, 20), so 45 degrees clockwise from the
        // top and well inside the 111.6 degrees of the arc.
        QVERIFY(near(ring.pixel(31, 9), accent));  // about 1:30
        QVERIFY(near(ring.pixel(20, 36), track));  // 6 o'clock
        QVERIFY(near(ring.pixel(4, 20), track));   // 9 o'clock
        QCOMPARE(qAlpha(ring.pixel(20, 20)), 0);

        SpinnerOptions options;
        SmoothSpinner one(nullptr, options);
        SmoothSpinner two(nullptr, options);
        QCOMPARE(one.frame(), std::optional<int>(0));
        QCOMPARE(one.frames(), 84);
        QCOMPARE(one.size(), QSize(30, 30)); // logical: 24-pixel ring in a 30 square
        // Taken as a starting point because the cache is shared and already holds frames; only the
        // growth from here on is checked.
        const int cached = cached_ring_frames();
        one.set_phase(0.7);
        QCOMPARE(one.frame(), std::optional<int>(42));
        two.set_phase(0.7);
        QCOMPARE(cached_ring_frames(), cached + 1); // the second spinner reuses the frame
        // The negative phase lands on the same frame as 0.7, as in the table of
        // spinnerFrames_data().
        two.set_phase(-0.7);
        QCOMPARE(two.frame(), std::optional<int>(42));
    }

    // ------------------------------------------------------------ composing text

    void preeditHasTheCommittedGlyphsHeight()
    {
        QWidget window;
        hub::initialize_window(&window);
        auto* layout = new QVBoxLayout(&window);
        auto* composing = new QTextEdit(&window);
        auto* committed = new QTextEdit(&window);
        for (QTextEdit* box : {composing, committed}) {
            // Same font and same fixed size for both boxes, so a difference in the ink can only
            // come from composing.
            box->setFont(hub::font(16));
            box->setFixedSize(160, 60);
            layout->addWidget(box);
        }
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // The empty attribute list means the input method asks for no formatting of its own.
        QInputMethodEvent preedit(QStringLiteral("한"), {});
        QApplication::sendEvent(composing, &preedit);
        QInputMethodEvent commit;
        commit.setCommitString(QStringLiteral("한"));
        QApplication::sendEvent(committed, &commit);
        QCOMPARE(committed->toPlainText(), QStringLiteral("한"));
        // Preedit text is not part of the document, so the box counts as empty although the
        // syllable is drawn.
        QCOMPARE(composing->toPlainText(), QString()); // still being composed

        // The composing box also shows the text cursor right of the syllable:
        // compare the syllable's columns only.
        const QRect glyph = inkBox(committed->viewport()->grab().toImage(), 1000);
        const QRect syllable = inkBox(composing->viewport()->grab().toImage(), glyph.right());
        // Guards the comparisons below: two boxes without any ink would have equal heights of 0
        // and pass.
        QVERIFY(glyph.height() > 8);
        QCOMPARE(syllable.height(), glyph.height());
        // Equal height alone would miss a syllable that shifts vertically when it is committed.
        QCOMPARE(syllable.top(), glyph.top());
    }
};

QTEST_MAIN(TestToolkitControls)
#include "test_toolkit_controls.moc"
