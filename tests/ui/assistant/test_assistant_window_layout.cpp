// The assistant window's layout on a real X server, over the same test
// parent and loopback relay: photo cards and their columns, the window and
// its side windows on the screen, the status line's wrapped lines, long
// texts shown in pieces, the height rules, and the opener's window in front
// once the assistant closed.
#include "assistant_window_fixture.h"
#include "message_box_answer.h"
#include "overlay_driver.h"
#include "window_manager.h"
#include "ui/assistant/assistant_material.h"
#include "ui/assistant/assistant_workspace.h"
#include "wait_deadline.h"

#include <QClipboard>
#include <QMimeData>
#include <QFile>
#include <QComboBox>
#include <QLabel>
#include <QTextBlock>
#include <QListView>
#include <QScreen>
#include <QMessageBox>
#include <QPointer>

using namespace qo;
using namespace qo::ui::assistant;
using qo::test::BoxAnswer;
using namespace qo::test::assistant_window;

// Opens real assistant windows and text boxes, works them through widget calls, Qt key events and
// real mouse clicks, then measures what the screen shows. Qt Test pairs a slot with the one of the
// same name ending in _data and runs it once for each row. Window tests build their options from a
// local Recorder, open through open_prompt_assistant() and leave through close_window(); the text
// tests drive WorkspaceText alone. Layout, clipboard and window manager answer late, so those
// results are polled with a deadline before the exact checks that rest on them. The tests share
// the fixture's parent, relay and home folder as well as one clipboard, so a test that pastes
// fills the clipboard itself first.
class TestAssistantWindowLayout : public AssistantWindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { startCase(); }
    void cleanupTestCase() { endCase(); }
    // Qt Test runs this before each test and again before each data row, so no row starts with
    // relay state left by the one before.
    void init() { m_server->reset(); }

    // The "×" of a card removes that photo: a pasted one's file goes with
    // it, a chosen file stays on disk; reset empties the rest.
    void photoCards()
    {
        Recorder rec;
        // options() receives a pointer to this list, and the same list is compared with the
        // attachments further down, so it has to stay alive and unchanged for the whole test.
        QStringList files{writePng(m_home->path("cards/a.png"), Qt::red), writePng(m_home->path("cards/b.png"), Qt::green)};
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec, &files));
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        w->add_images();
        const QString clip = writePng(m_home->path("clip/card.png"), Qt::yellow);
        // xclip stays in the background to serve the selection, so its output goes to /dev/null;
        // otherwise it would keep the pipes it inherited open. As it is another process, the
        // window has to fetch the image through the X server.
        QVERIFY(test::runTool("sh", {"-c", "xclip -selection clipboard -t image/png -i " + clip + " >/dev/null 2>&1"}));
        // Qt learns of the new clipboard owner through an event, so pasting without this wait
        // could still meet the old content.
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->mimeData()->hasImage(), qo::test::kWaitDeadlineMs);
        QVERIFY(w->paste_clipboard());
        QCOMPARE(w->attachments()->count(), 3);
        // The pasted photo comes after the two chosen ones, so its path is the last. It is read
        // now because the removal below takes it out of the list.
        const QString pasted = w->attachments()->paths().last();
        auto* view = w->findChild<QListView*>(QStringLiteral("photos"));
        QVERIFY(view);
        // The list view lays its items out later than the model changes; until then the third card
        // has no valid rectangle to click in.
        QTRY_VERIFY_WITH_TIMEOUT(view->visualRect(view->model()->index(2, 0)).isValid(), qo::test::kWaitDeadlineMs);
        const QRect card = view->visualRect(view->model()->index(2, 0));
        // The box is computed from a card of 98 × 132 at the item's corner, not from the item's
        // whole rectangle, which may be larger. visualRect() speaks in viewport coordinates, so
        // the viewport, not the view, maps the point to the screen.
        const QPoint at = view->viewport()->mapToGlobal(PhotoCardDelegate::remove_box(QRect(card.topLeft(), QSize(98, 132))).center());
        const qreal dpr = w->devicePixelRatio();
        // Qt gives the point in logical pixels while xdotool moves in physical ones: at a ratio of
        // 2, (300, 200) becomes (600, 400). Without the factor the click would miss the card on a
        // scaled screen.
        QVERIFY(test::xdotool({"mousemove", QString::number(int(at.x() * dpr)), QString::number(int(at.y() * dpr)), "click", "1"}));
        QTRY_COMPARE_WITH_TIMEOUT(w->attachments()->count(), 2, qo::test::kWaitDeadlineMs);
        QVERIFY(!QFile::exists(pasted));
        QCOMPARE(w->attachments()->paths(), files);
        {
            // The answer has to be in place before reset() is called, since a modal question would
            // hold that call up. The block ends its life right after, so it can't answer a later
            // box.
            BoxAnswer yes(QMessageBox::Yes);
            w->reset();
        }
        QCOMPARE(w->attachments()->count(), 0);
        QVERIFY(QFile::exists(files[0]) && QFile::exists(files[1]));
        QCOMPARE(w->status_text(), QStringLiteral("초기화했습니다. 사진과 원하는 결과를 입력하세요."));
        w->close_window();
    }

    // Cards of 98 × 132 fill rows of the photo area's width / 104 columns
    // (the slim bar scrolls it from beside the list, taking none of its room).
    void cardColumns_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        // 300 / 104 gives 2 in whole numbers; a third column would need 312 pixels.
        QTest::newRow("300") << 300 << 2;
    }
    void cardColumns()
    {
        QFETCH(int, width);
        QFETCH(int, columns);
        Recorder rec;
        QStringList files;
        // Eight photos give more than one row at the tested width. The green value climbs from 0
        // to 210, so it stays a valid colour and each picture differs.
        for (int i = 0; i < 8; ++i)
            files << writePng(m_home->path(QStringLiteral("columns/%1.png").arg(i)), QColor(10, i * 30, 10));
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec, &files));
        w->add_images();
        auto* view = w->findChild<QListView*>(QStringLiteral("photos"));
        // A fixed size keeps the window's own layout from giving the view another width, on which
        // the column count depends.
        view->setFixedSize(width, 600);
        QTRY_VERIFY_WITH_TIMEOUT(view->width() >= width, qo::test::kWaitDeadlineMs);
        // Indexes count from 0, so with 2 columns the first row ends at index 1 and index 2 has to
        // open the second row.
        const QModelIndex last = view->model()->index(columns - 1, 0);
        const QModelIndex next = view->model()->index(columns, 0);
        // Polled because the view arranges its cards again some time after the resize; once the
        // first row is in place the checks below can read it directly.
        QTRY_COMPARE_WITH_TIMEOUT(view->visualRect(last).top(), view->visualRect(view->model()->index(0, 0)).top(), qo::test::kWaitDeadlineMs);
        QVERIFY(view->visualRect(next).top() > view->visualRect(last).top());
        // The step from one card to the next is 104, which leaves 6 pixels beside a card 98 wide.
        // This needs at least two columns: with one, both cards would share the same left edge.
        QCOMPARE(view->visualRect(view->model()->index(1, 0)).left() - view->visualRect(view->model()->index(0, 0)).left(), 104);
        w->close_window();
    }

    // The window opens inside the screen's free area and never below its minimum.
    void fitsTheScreen()
    {
        Recorder rec;
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec));
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        const QRect area = w->screen()->availableGeometry();
        QVERIFY2(area.contains(w->geometry()), qPrintable(QStringLiteral("%1x%2 in %3x%4").arg(w->width()).arg(w->height()).arg(area.width()).arg(area.height())));
        QVERIFY(w->minimumSizeHint().height() <= w->height() && w->minimumSizeHint().width() <= w->width());
        // The free area's size is part of the file name, so runs on screens of different sizes
        // keep separate pictures.
        w->grab().save(QDir(m_shots).filePath(QStringLiteral("fit_%1x%2.png").arg(area.width()).arg(area.height())));
        w->close_window();
    }

    // The status line shows its whole lines, however many it wraps to.
    void statusLineShowsWholeLines_data()
    {
        QTest::addColumn<int>("repeat");
        // The number is how often a phrase of five characters is repeated with spaces between: 12
        // gives 71 characters, 30 gives 179. The test tells one line from several but doesn't
        // check the exact count in the row's name.
        QTest::newRow("one line") << 1;
        QTest::newRow("two lines") << 12;
        QTest::newRow("four lines") << 30;
    }
    void statusLineShowsWholeLines()
    {
        QFETCH(int, repeat);
        Recorder rec;
        AssistantOptions o = options(rec);
        const QString name = QStringList(repeat, QStringLiteral("퇴원 요약")).join(u' ');
        // "memo" carries the long name and comes second, both as written and in key order. That
        // matters because the picker is activated by position below.
        o.mode_options = Json{{"lab", {{"name", "검사 결과"}}},
                              {"memo", {{"name", name.toStdString()}, {"system", "s"}, {"user", "u"}, {"context", Json::object()}}}};
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), o);
        // The minimum is lowered first, since a larger one would override the size asked for next
        // and change where the text wraps.
        w->setMinimumSize(100, 100);
        w->resize(1000, 700);
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        // setCurrentIndex() doesn't send activated(), the signal for a user's choice, so it is
        // emitted by hand. This runs the connected slots but leaves the picker's shown entry as it
        // was.
        Q_EMIT w->findChild<QComboBox*>(QStringLiteral("modePicker"))->activated(1);
        QLabel* status = nullptr;
        // The label is found by its text, so this search has to come after the choice above has
        // set the status. If several labels carry the same text, the last one is taken.
        for (QLabel* l : w->findChildren<QLabel*>())
            if (l->text() == w->status_text())
                status = l;
        QVERIFY(status);
        const QFontMetrics metrics(status->font());
        // Idle, the line has its card's whole width and every wrapped line's height.
        QWidget* card = status->parentWidget();
        // A short text needs only its own width, a long one the card's width less one pixel. In a
        // card 900 wide, a text of 300 asks for 300 and one of 2000 asks for 899. The height is
        // compared with what wrapping at the current width needs.
        QTRY_VERIFY2(status->height() >= status->heightForWidth(status->width())
                         && status->width() >= std::min(metrics.horizontalAdvance(status->text()), card->width() - 1),
                     qPrintable(QStringLiteral("%1x%2").arg(status->width()).arg(status->height())));
        // Not clipped by its card.
        QVERIFY(card->rect().contains(QRect(status->mapTo(card, QPoint(0, 0)), status->size())));
        // Both sides are yes or no and have to agree: two lines or more exactly when the text is
        // wider than the label. This catches a long text kept on one line as well as a short one
        // given too much height.
        QCOMPARE(status->height() >= 2 * metrics.lineSpacing(), metrics.horizontalAdvance(status->text()) > status->width());
        w->close_window();
    }

    // Long answers: pieces on screen, the whole text back from text() and a copy.
    void longLinesShowInPiecesAndCopyWhole()
    {
        // The emoji takes two UTF-16 units, placed at offsets 3 × PIECE_CHARS - 1 and 3 ×
        // PIECE_CHARS. A cut at every full piece would fall between them and break the character.
        const QString line = QString(WorkspaceText::PIECE_CHARS * 3 - 1, u'가') + QStringLiteral("😀") + QString(9000, u'x');
        const QString text = QStringLiteral("첫 줄\n") + line + QStringLiteral("\n\n끝");
        WorkspaceText view(nullptr, 7);
        view.setReadOnly(true);
        view.set_text(text);
        // The text has four real lines, counting the empty one, so more than four blocks proves
        // that the long line was cut.
        QVERIFY(view.document()->blockCount() > 4);
        // length() of a block counts its paragraph separator too, hence the one above PIECE_CHARS.
        for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next())
            QVERIFY(b.length() <= WorkspaceText::PIECE_CHARS + 1);
        QCOMPARE(view.text(), text);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.selectAll();
        view.copy();
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), text, qo::test::kWaitDeadlineMs);
        // Part of it: across a cut and a real line break.
        QTextCursor part(view.document());
        // The first line and its break take 4 positions, so the first cut lies at 4 + PIECE_CHARS.
        // The selection spans PIECE_CHARS + 8 positions, one of them the cut, which must not be
        // copied: PIECE_CHARS + 7 characters remain.
        part.setPosition(2);
        part.setPosition(WorkspaceText::PIECE_CHARS + 10, QTextCursor::KeepAnchor);
        view.setTextCursor(part);
        view.copy();
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), text.mid(2, WorkspaceText::PIECE_CHARS + 7), qo::test::kWaitDeadlineMs);

        // Pasted into an editable box, then a line break typed inside a piece.
        WorkspaceText edit(nullptr, 7);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        QGuiApplication::clipboard()->setText(line);
        edit.paste();
        QCOMPARE(edit.text(), line);
        QVERIFY(edit.document()->blockCount() > 4);
        QTextCursor at(edit.document());
        // Here the long line starts at position 0 and one cut lies before the cursor, so position
        // PIECE_CHARS + 5 is offset PIECE_CHARS + 4 of the line. That is where the expected text
        // is split.
        at.setPosition(WorkspaceText::PIECE_CHARS + 5);
        edit.setTextCursor(at);
        QTest::keyClick(&edit, Qt::Key_Return);
        QCOMPARE(edit.text(), line.left(WorkspaceText::PIECE_CHARS + 4) + u'\n' + line.mid(WorkspaceText::PIECE_CHARS + 4));
    }

    // An editable box holding a line cut into pieces: each edit, its undo and
    // its redo give back exactly the text the clinician sees as one line,
    // never a line break at a cut.
    void longLineEditsUndoAndRedo_data()
    {
        constexpr int piece = WorkspaceText::PIECE_CHARS;
        QTest::addColumn<int>("from"); // offsets in the long line
        QTest::addColumn<int>("to");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("insert");
        // From 5 before the first cut to 5 after the second, so PIECE_CHARS + 10 characters go and
        // two cuts with them. In rows where "from" equals "to" nothing is selected and the text is
        // only inserted.
        QTest::newRow("cut across two cuts") << piece - 5 << 2 * piece + 5 << "cut" << QString();
        // Two and a half pieces long, so the pasted text itself has to be cut again inside the
        // line.
        QTest::newRow("long line pasted in a piece") << piece + 7 << piece + 7 << "paste" << QString(piece * 5 / 2, u'Q');
        QTest::newRow("lines pasted in a piece") << piece + 7 << piece + 7 << "paste" << QStringLiteral("1\n2\n3");
        QTest::newRow("Enter in a piece") << piece + 7 << piece + 7 << "type" << QStringLiteral("\n");
        // An offset right on a cut counts that cut as passed, so the cursor stands at the start of
        // the second piece, not at the end of the first.
        QTest::newRow("Enter at a piece's start") << piece << piece << "type" << QStringLiteral("\n");
        QTest::newRow("typed over a cut") << piece - 3 << piece + 3 << "type" << QStringLiteral("Z");
    }
    void longLineEditsUndoAndRedo()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QString, how);
        QFETCH(QString, insert);
        constexpr int piece = WorkspaceText::PIECE_CHARS;
        QString line;
        // At least 3 × PIECE_CHARS + 500 characters give three cuts or more. Neighbouring
        // characters differ, so one lost or doubled near a cut shows up in the comparison.
        while (line.size() < 3 * piece + 500)
            line += QStringLiteral("abcdefghij");
        const QString head = QStringLiteral("첫 줄\n");
        const QString text = head + line + QStringLiteral("\n끝");
        // Where an offset of the line lies in the box: each cut is a paragraph break there.
        const auto at = [&](int offset) { return int(head.size()) + offset + offset / piece; };
        // Empty when alike, else where they part.
        const auto same = [](const char* step, const QString& now, const QString& expected) {
            // Stops at the first difference; if one text is the start of the other, i ends as the
            // length of the shorter one.
            qsizetype i = 0;
            while (i < now.size() && i < expected.size() && now[i] == expected[i])
                ++i;
            return now == expected ? QByteArray()
                                   : QStringLiteral("%1: differs at %2 of %3/%4")
                                         .arg(QString::fromLatin1(step))
                                         .arg(i)
                                         .arg(now.size())
                                         .arg(expected.size())
                                         .toUtf8();
        };
        WorkspaceText edit(nullptr, 7);
        edit.set_text(text);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        // The first line, at least four pieces of the long one and the last line make six blocks.
        QVERIFY(edit.document()->blockCount() >= 6);
        QTextCursor cursor(edit.document());
        // at() adds the head's 4 characters and one position for each cut passed: offset
        // PIECE_CHARS + 7 becomes PIECE_CHARS + 12, while PIECE_CHARS - 5 has no cut before it and
        // becomes PIECE_CHARS - 1.
        cursor.setPosition(at(from));
        cursor.setPosition(at(to), QTextCursor::KeepAnchor);
        edit.setTextCursor(cursor);
        if (how == QLatin1String("cut")) {
            QTest::keyClick(&edit, Qt::Key_X, Qt::ControlModifier);
        } else if (how == QLatin1String("paste")) {
            QGuiApplication::clipboard()->setText(insert);
            QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
        } else {
            // A line break goes in as the Return key, other characters as typed text. The first
            // key replaces the selection.
            for (const QChar c : insert)
                c == u'\n' ? QTest::keyClick(&edit, Qt::Key_Return) : QTest::keyClicks(&edit, QString(c));
        }
        // The expected text is built on the plain string, using offsets that know nothing of cuts,
        // so a break left at a cut shows as a difference.
        const QString edited = head + QString(line).replace(from, to - from, insert) + QStringLiteral("\n끝");
        // Kept outside the checks so that the bytes behind constData() still exist when a failure
        // message is printed.
        QByteArray differs;
        QVERIFY2((differs = same("edit", edit.text(), edited)).isEmpty(), differs.constData());
        // A single undo has to bring back the whole text, including any pieces that were cut anew
        // by the edit.
        QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY2((differs = same("undo", edit.text(), text)).isEmpty(), differs.constData());
        QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY2((differs = same("redo", edit.text(), edited)).isEmpty(), differs.constData());
        // A second undo shows that the redo left the history usable.
        QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY2((differs = same("undo again", edit.text(), text)).isEmpty(), differs.constData());
    }

    // Side windows at 1366×768 and at 200 % with the window manager's frame:
    // inside the screen, their close buttons on it, Escape closes them.
    void sideWindowsFitTheScreen()
    {
        if (!test::WindowManager::available())
            QSKIP("openbox is not installed");
        test::WindowManager wm;
        QVERIFY(wm.managing());
        Recorder rec;
        QStringList files;
        QPointer<AssistantWindow> w = passingWindow(rec, files);
        const QRect area = w->screen()->availableGeometry();
        const auto check = [&](const QString& title, QPushButton* opener, const QString& closeText) {
            // The title finds the side window and also names the failing case in the messages, as
            // both windows go through this same check.
            QVERIFY2(opener && opener->isEnabled(), qPrintable(title));
            opener->click();
            QWidget* side = nullptr;
            QTRY_VERIFY2((side = shownWindow(title)) != nullptr, qPrintable(title));
            // Exposure may come before the frame is known, when frameGeometry() still equals the
            // bare window. The next check therefore also asks for a frame taller than its content,
            // or it could pass without counting the title bar.
            QVERIFY(QTest::qWaitForWindowExposed(side));
            // Once the frame is known the window sits inside the free area with it.
            QTRY_VERIFY2(side->frameGeometry().height() > side->height() && area.contains(side->frameGeometry()),
                         qPrintable(QStringLiteral("%1: %2,%3 %4x%5 in %6x%7")
                                        .arg(title)
                                        .arg(side->frameGeometry().x())
                                        .arg(side->frameGeometry().y())
                                        .arg(side->frameGeometry().width())
                                        .arg(side->frameGeometry().height())
                                        .arg(area.width())
                                        .arg(area.height())));
            QPushButton* close = button(side, closeText);
            QVERIFY(close && close->isVisible());
            QVERIFY(area.contains(QRect(close->mapToGlobal(QPoint(0, 0)), close->size())));
            side->grab().save(QDir(m_shots).filePath(QStringLiteral("side_%1_%2x%3.png").arg(closeText).arg(area.width()).arg(area.height())));
            // Qt shortcuts work only in the active window, so Escape waits until the window
            // manager has handed over the focus.
            side->activateWindow();
            QTRY_VERIFY_WITH_TIMEOUT(side->isActiveWindow(), qo::test::kWaitDeadlineMs);
            // Closing may delete the side window or only hide it; the guarded pointer lets the
            // check accept either without touching a deleted widget.
            QPointer<QWidget> guard(side);
            QTest::keyClick(side, Qt::Key_Escape);
            QTRY_VERIFY2(guard.isNull() || !guard->isVisible(), qPrintable(title));
            QVERIFY(!w->closed()); // Escape closed only the side window
        };
        w->show_page(1);
        check(QStringLiteral("프롬프트 변경 내용"), button(w, QStringLiteral("변경 내용")), QStringLiteral("닫기"));
        w->show_page(0);
        check(QStringLiteral("출력 예시 · 평가 기준 — 크게 편집"), button(w, QStringLiteral("크게 보기")), QStringLiteral("취소"));
        w->close_window();
    }

    // After it closes, the window its opener hid for it and shows again
    // (without asking for the focus) comes up in front of the main window.
    void closingBringsTheOpenersWindowToTheFront()
    {
        if (!test::WindowManager::available())
            QSKIP("openbox is not installed");
        test::WindowManager wm;
        QVERIFY(wm.managing());
        QWidget main;
        main.setWindowTitle("main window");
        main.resize(700, 500);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // Qt::Window makes the editor a window of its own, yet it stays a child of main, which
        // deletes it when the test ends.
        auto* editor = new QWidget(&main, Qt::Window);
        editor->setWindowTitle("composition editor");
        editor->resize(500, 400);
        editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(editor));
        editor->hide();
        // The opener shows its window again once the assistant closed.
        class ShowsEditor : public AssistantHost {
        public:
            explicit ShowsEditor(QWidget* editor) : m_editor(editor) {}
            void apply(const QString&, const assistant::PromptRevision&) override {}
            void closed() override
            {
                // show() puts the window back on the screen and raise() asks for the top place;
                // neither call requests activation.
                m_editor->show();
                m_editor->raise();
            }

        private:
            // Borrowed: main owns the editor and was created before the host, so it outlives it
            // here.
            QWidget* m_editor;
        };
        Recorder rec;
        AssistantOptions o = options(rec);
        o.host = std::make_shared<ShowsEditor>(editor);
        QPointer<AssistantWindow> w = open_prompt_assistant(&main, o);
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        w->close_window();
        QVERIFY(QTest::qWaitForWindowExposed(editor));
        const qulonglong mainId = main.winId();
        const qulonglong editorId = editor->winId();
        // The window manager updates its list after the window is mapped, so the order is read
        // only once the editor is in it.
        QTRY_VERIFY_WITH_TIMEOUT(test::stackingOrder().contains(editorId), qo::test::kWaitDeadlineMs);
        const QList<qulonglong> order = test::stackingOrder();
        // A higher index means further to the front.
        QVERIFY2(order.indexOf(editorId) > order.indexOf(mainId), "the composition editor is behind the main window");
    }

    // The header gives way below 800 pixels, the request card shrinks below 850.
    void geometry_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("header");
        QTest::addColumn<int>("requestCard");
        QTest::newRow("790") << 790 << false << 112;
        // 849 and 850 pin the card's limit to the pixel, from 112 to 140. The header is tested on
        // both sides of its own limit, gone at 790 and back at 849, where the card is still small.
        QTest::newRow("849") << 849 << true << 112;
        QTest::newRow("850") << 850 << true << 140;
    }
    void geometry()
    {
        QFETCH(int, height);
        QFETCH(bool, header);
        QFETCH(int, requestCard);
        Recorder rec;
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec));
        // Without this the window's own minimum could keep it from becoming as low as the 790 row
        // asks.
        w->setMinimumSize(100, 100);
        w->resize(1200, height);
        QTRY_COMPARE_WITH_TIMEOUT(w->height(), height, qo::test::kWaitDeadlineMs);
        QCOMPARE(w->header_visible(), header);
        // The card's height follows in a later layout pass, so it is polled, while the header is
        // read as soon as the window has its height.
        QTRY_COMPARE_WITH_TIMEOUT(w->request_card_height(), requestCard, qo::test::kWaitDeadlineMs);
        w->close_window();
    }
};

// Supplies main() with a QApplication. The moc file is included below because the Q_OBJECT class
// is declared in this source file and not in a header.
QTEST_MAIN(TestAssistantWindowLayout)
#include "test_assistant_window_layout.moc"
