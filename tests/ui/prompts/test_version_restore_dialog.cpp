// The version restore window under Xvfb, over a real backup folder (saved,
// unreadable, older and recovery copies), opened as the prompt editor opens it.
#include "core/prompts/auto_composition.h"
#include "core/prompts/prompt_versions.h"
#include "utils/yaml.h"
#include "temp_home.h"
#include "ui/prompts/version_restore_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "wait_deadline.h"

#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>
#include <QtTest>

using qo::Json;
using namespace qo::prompts;
using namespace qo::ui::prompts;

namespace {

// Lines count from 1 and are joined without a trailing newline, so numbered(3, "지금") gives "지금
// 1\n지금 2\n지금 3". Callers add their own separators around it.
QString numbered(int count, const char* word)
{
    QStringList out;
    for (int i = 1; i <= count; ++i)
        out << QStringLiteral("%1 %2").arg(QString::fromUtf8(word)).arg(i);
    return out.join(QLatin1Char('\n'));
}

// The given text becomes the user part of memo_a. Everything else is fixed, so two packs built
// here differ in that one field and memo_b compares equal between them.
Json pack(const QString& user)
{
    Json p = Json::object();
    p["memo_a"] = Json{{"system", "시스템"}, {"user", qo::toStd(user)}};
    p["memo_b"] = Json{{"system", "시스템 B"}, {"user", "둘"}};
    return p;
}

// Builds diff input from the kinds alone. The running number keeps the texts distinct, so {"add",
// "del"} becomes "줄 1" and "줄 2".
QList<DiffLine> lines(const QStringList& kinds)
{
    QList<DiffLine> out;
    int n = 0;
    for (const QString& kind : kinds)
        out.append({kind, QStringLiteral("줄 %1").arg(++n)});
    return out;
}

// Gives the first row of a kind, or -1. A saved row must also carry its changes, which an
// unreadable backup does not have; without that test the search could stop at a row that cannot be
// restored.
int rowOf(const QList<Backup>& rows, const QString& kind)
{
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].kind == kind && (kind != QLatin1String("saved") || rows[i].changes))
            return i;
    return -1;
}

} // namespace

// Each test runs between init() and cleanup(), so it starts from a fresh backup folder and may
// change m_current and m_rows freely. Tests that alter m_current before opening the window must
// also rebuild m_rows, because the history is computed against it.
class TestVersionRestoreDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<qo::test::TempHome> m_home;
    // Backup folder inside the temporary home; it is valid only while m_home is alive.
    QString m_folder;
    // The pack in use, which the history and the window compare the backups with.
    Json m_current;
    QList<Backup> m_rows;

    // Opens the window on memo_a without a parent. Both prompts get the same display name on
    // purpose, so that the catalogue has to tell them apart. Leaving out the callback passes an
    // empty function, which suits tests that never restore.
    VersionRestoreDialog* open(std::function<void(const Backup&)> restore = {})
    {
        VersionRestoreOptions options;
        options.rows = m_rows;
        options.current = m_current;
        options.names = Json{{"memo_a", "메모"}, {"memo_b", "메모"}};
        options.selected_key = QStringLiteral("memo_a");
        options.restore = std::move(restore);
        return open_version_restore(nullptr, std::move(options));
    }

private Q_SLOTS:
    void foldLabel_data()
    {
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QString>("label");
        // The official name is read from the table, so the expected label follows it if the name
        // changes.
        const QString official = case_names().value(QStringLiteral("1"));
        QTest::newRow("plain lines") << QStringList{"a", "b"} << "▸ 복원하면 빠지는 2줄 (눌러서 펼치기·접기)";
        // CASE 1 is in the official table, so its own heading text is ignored. CASE 99 falls back
        // to its heading: the part before the colon, the tail after the dash and the bracketed
        // note are dropped, leaving "임의 제목". Leading spaces and a missing space after ### are
        // accepted.
        QTest::newRow("official and own names")
            << QStringList{"### CASE 1: 아무 제목", "본문", "  ###CASE 99 — 부제: 임의 제목 — 꼬리 (설명)"}
            << QStringLiteral("▸ 복원하면 빠지는 3줄 · CASE 1 %1, CASE 99 임의 제목 (눌러서 펼치기·접기)").arg(official);
        // At most three headings are named and the rest are counted: four heads give three names
        // and "외 1개". The letter in 93A stays part of the number.
        QTest::newRow("four heads")
            << QStringList{"### CASE 91: 가", "### CASE 92: 나", "### CASE 93A: 다", "### CASE 94: 라"}
            << "▸ 복원하면 빠지는 4줄 · CASE 91 가, CASE 92 나, CASE 93A 다 외 1개 (눌러서 펼치기·접기)";
        // The title has 26 letters and the label keeps the first 24, with no ellipsis.
        QTest::newRow("long heading cut at 24")
            << QStringList{"### CASE 95: 가나다라마바사아자차카타파하가나다라마바사아자차카타"}
            << "▸ 복원하면 빠지는 1줄 · CASE 95 가나다라마바사아자차카타파하가나다라마바사아자차 (눌러서 펼치기·접기)";
        // Two hashes, or none, do not make a heading, so the label holds just the line count.
        QTest::newRow("not a heading") << QStringList{"## CASE 1: 아님", "CASE 2"} << "▸ 복원하면 빠지는 2줄 (눌러서 펼치기·접기)";
    }
    void foldLabel()
    {
        QFETCH(QStringList, removed);
        QFETCH(QString, label);
        QCOMPARE(fold_label(removed), label);
    }

    void scrollHint_data()
    {
        QTest::addColumn<double>("first");
        QTest::addColumn<double>("last");
        QTest::addColumn<QString>("hint");
        QTest::newRow("all shown") << 0.0 << 1.0 << "";
        QTest::newRow("top") << 0.0 << 0.5 << "↓ 아래에 내용이 더 있습니다";
        QTest::newRow("middle") << 0.2 << 0.6 << "↑ 위로 · ↓ 아래로 스크롤";
        QTest::newRow("end") << 0.5 << 1.0 << "↑ 위로 스크롤 · 마지막";
        // Positions within a small margin of 0 and 1 count as the edges; otherwise 0.0005 and
        // 0.9995 would ask the user to scroll a text that is fully visible.
        QTest::newRow("rounding at the edges") << 0.0005 << 0.9995 << "";
    }
    void scrollHint()
    {
        QFETCH(double, first);
        QFETCH(double, last);
        QFETCH(QString, hint);
        QCOMPARE(scroll_hint(first, last), hint);
    }

    void renderMarked_data()
    {
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<int>("blocks");
        // Together with the next row this pins the threshold: eight removed lines are written out,
        // nine collapse into a single fold piece. Either way the run counts as one changed block.
        QTest::newRow("eight removals shown")
            << QStringList(8, "del") << QStringList(8, "del") << 1;
        QTest::newRow("nine removals folded") << QStringList(9, "del") << QStringList{"fold"} << 1;
        // Adjacent additions and removals form one block and are reordered so that removals come
        // first, whatever the input order. The unchanged line, whose tag is empty, ends that
        // block, so the last removal starts the second.
        QTest::newRow("removed before added, two blocks")
            << QStringList{"title", "add", "del", "same", "del"}
            << QStringList{"title_first", "rule", "del", "add", "", "del"} << 2;
    }
    void renderMarked()
    {
        QFETCH(QStringList, kinds);
        QFETCH(QStringList, tags);
        QFETCH(int, blocks);
        const RenderedText out = render_marked(lines(kinds));
        QStringList got;
        for (const RenderedPiece& piece : out.pieces)
            got << piece.tag;
        QCOMPARE(got, tags);
        QCOMPARE(out.blocks.size(), blocks);
        // The marks are the minus sign U+2212 and the full-width plus U+FF0B, not the ASCII
        // characters, so a search of the rendered text has to use the same ones.
        for (const RenderedPiece& piece : out.pieces) {
            if (piece.tag == QLatin1String("del"))
                QVERIFY(piece.text.startsWith(QStringLiteral("\u2212 ")));
            if (piece.tag == QLatin1String("add"))
                QVERIFY(piece.text.startsWith(QStringLiteral("\uFF0B ")));
        }
    }

    void foldOpensWithItsLines()
    {
        const QList<DiffLine> marked = lines(QStringList(9, "del"));
        // The second argument names the folds that are open, and numbering starts at 1. The label
        // stays as the first piece, and the nine lines follow as one piece carrying the number of
        // their fold.
        const RenderedText open = render_marked(marked, {1});
        QCOMPARE(open.pieces.size(), 2);
        QCOMPARE(open.pieces[0].text, QStringLiteral("▸ 복원하면 빠지는 9줄 (눌러서 펼치기·접기)\n"));
        QCOMPARE(open.pieces[1].text.count(QLatin1Char('\n')), 9);
        QCOMPARE(open.pieces[1].fold, 1);
    }

    // Runs before every test and every data row. The history then holds five rows: the state in
    // use first, then in no order assumed here the saved, unreadable, older and recovery copies.
    void init()
    {
        m_home = std::make_unique<qo::test::TempHome>();
        m_folder = backup_folder(m_home->path("store"));
        const QString tail = QStringLiteral("\n끝");
        // In use: nine lines that the saved version lacks and eight the older copy lacks.
        m_current = pack(QStringLiteral("공통\n") + numbered(9, "지금") + tail);
        // Against the pack in use this drops "지금 1" to "지금 9" and adds "추가" after the shared "끝".
        // That makes two separate changes, the first of them long enough to fold.
        record_version(m_folder, pack(QStringLiteral("공통") + tail + QStringLiteral("\n추가")), QStringLiteral("예전 저장"));
        // Valid YAML, but a list where a pack is a mapping of prompts, so the history keeps the
        // row without any changes to show.
        qo::test::writeFile(QDir(m_folder).filePath("versions/prompts_20200101_010101_000001.yaml"), "- 목록\n");
        // Keeps "지금 1" and lacks "지금 2" to "지금 9": eight removed lines, just under the folding
        // threshold.
        qo::test::writeFile(QDir(m_folder).filePath("prompts_20230505_101010.yaml"),
                            qo::yaml::dump(pack(QStringLiteral("공통\n지금 1") + tail)));
        preserve_current(m_folder, pack(QStringLiteral("복원 전")));
        m_rows = version_history(m_folder, m_current, Json{{"memo_a", "메모"}, {"memo_b", "메모"}});
        QCOMPARE(m_rows.size(), 5);
    }
    // QtTest also calls this after a failed check has left a test early, so a window still open
    // does not leak into the next test. The windows go before the temporary home they were opened
    // over.
    void cleanup()
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            delete widget;
        m_home.reset();
    }

    void opensOnTheStateInUse()
    {
        QPointer<VersionRestoreDialog> dialog = open();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->selected(), 0);
        QCOMPARE(dialog->view(), QStringLiteral("full"));
        QCOMPARE(dialog->title()->text(), QStringLiteral("현재 저장본"));
        QCOMPARE(dialog->restore_button()->text(), QStringLiteral("현재 저장본"));
        QVERIFY(!dialog->restore_button()->isEnabled());
        QCOMPARE(dialog->list_model()->index(0).data().toString(), QStringLiteral("현재 저장본"));
        QVERIFY(dialog->text()->toPlainText().contains(QStringLiteral("지금 9")));
        QVERIFY(dialog->view_note()->text().endsWith(QStringLiteral(" · 현재 저장된 내용")));
        QVERIFY(dialog->legend()->isHidden());
        // Two prompts shown under one name carry their keys.
        QCOMPARE(dialog->catalogue_labels(), (QStringList{"메모 (memo_a)", "메모 (memo_b)"}));
        QVERIFY(dialog->width() <= dialog->screen()->availableGeometry().width());
    }

    // Opened on the pack in use, the full view shows the prompt from its
    // first line, the window shown and its text focused; every section title
    // stands whole above a rule one pixel high.
    void fullViewOpensAtTheTopWithWholeTitles()
    {
        // Eighty lines make the text overflow the view; without a scroll range, a position of 0
        // would prove nothing about opening at the top.
        m_current = pack(QStringLiteral("공통\n") + numbered(80, "지금"));
        m_rows = version_history(m_folder, m_current, Json{{"memo_a", "메모"}, {"memo_b", "메모"}});
        QPointer<VersionRestoreDialog> dialog = open();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->view(), QStringLiteral("full"));
        QTextBrowser* text = dialog->text();
        QVERIFY(text->verticalScrollBar()->maximum() > 0);
        text->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(text->hasFocus(), qo::test::kWaitDeadlineMs);
        // Lets queued layout and scroll events run before the position is read, so a late jump
        // away from the top is caught.
        QCoreApplication::processEvents();
        QCOMPARE(text->verticalScrollBar()->value(), 0);
        QCOMPARE(text->textCursor().position(), 0);

        int titles = 0;
        for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next()) {
            const QTextBlock rule = block.next();
            // A rule is recognised as an empty block filled with the line colour. The block before
            // it is then a section title, and all other blocks are skipped.
            if (!rule.isValid() || !rule.text().isEmpty() || rule.blockFormat().background().color() != qo::ui::hub::qcolor(qo::ui::hub::LINE))
                continue;
            ++titles;
            const QRectF title = text->document()->documentLayout()->blockBoundingRect(block);
            // What the rule paints: its line, where the layout put it.
            const QTextLayout* layout = rule.layout();
            const QRectF painted = layout->boundingRect().translated(layout->position());
            QVERIFY2(painted.height() <= 2, qPrintable(QString::number(painted.height())));
            // Half a pixel of tolerance absorbs fractional layout positions, while a rule drawn
            // through the title still fails.
            QVERIFY2(painted.top() >= title.bottom() - 0.5,
                     qPrintable(QStringLiteral("%1: rule at %2, title ends at %3").arg(block.text()).arg(painted.top()).arg(title.bottom())));
        }
        QCOMPARE(titles, 2); // System and User
    }

    void rowsFoldsAndNextChange()
    {
        QPointer<VersionRestoreDialog> dialog = open();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        const int saved = rowOf(m_rows, QStringLiteral("saved"));
        // A click on the row selects it; the view the user had is kept.
        const QRect rect = dialog->list()->visualRect(dialog->list_model()->index(saved));
        QTest::mouseClick(dialog->list()->viewport(), Qt::LeftButton, {}, rect.center());
        QTRY_COMPARE_WITH_TIMEOUT(dialog->selected(), saved, qo::test::kWaitDeadlineMs);
        QCOMPARE(dialog->view(), QStringLiteral("full"));
        QVERIFY(dialog->restore_button()->isEnabled());
        QCOMPARE(dialog->restore_button()->text(), QStringLiteral("전체 프롬프트 복원"));
        // The saved copy differs from the pack in use only in the user text of memo_a, hence one
        // change here although the diff below has two blocks.
        QCOMPARE(dialog->title()->text(), QStringLiteral("달라지는 것 1가지"));

        QTest::mouseClick(dialog->diff_button(), Qt::LeftButton);
        QCOMPARE(dialog->view(), QStringLiteral("diff"));
        QVERIFY(dialog->legend()->isVisible());
        QCOMPARE(dialog->rendered().folds, 1);
        // The nine removed lines are one block and the added line is the other, parted by the
        // unchanged "끝". A folded run still counts as a block, so the next button stops at it.
        QCOMPARE(dialog->rendered().blocks.size(), 2);
        QVERIFY(dialog->view_note()->text().endsWith(QStringLiteral(" · 현재 → 선택한 버전 · 변경 2곳")));
        QString text = dialog->text()->toPlainText();
        QVERIFY(text.contains(QStringLiteral("▸ 복원하면 빠지는 9줄")));
        QVERIFY(!text.contains(QStringLiteral("지금 5")));
        QVERIFY(text.contains(QStringLiteral("\uFF0B 추가")));
        QCOMPARE(dialog->current_block(), 0);
        QVERIFY(dialog->next_button()->isVisible());
        dialog->next_button()->click();
        QCOMPARE(dialog->current_block(), 1);
        dialog->next_button()->click();
        QCOMPARE(dialog->current_block(), 0); // wraps to the first
        // "다음 변경" scrolls once the layout is done: that scroll lands on the
        // first block before the label is brought into view below.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->text()->textCursor().position(), dialog->rendered().blocks.at(0), qo::test::kWaitDeadlineMs);

        // The fold label is a link in the text: clicking it unfolds, twice folds again.
        // The label is scrolled into view however low the window is on this screen.
        for (bool shown : {true, false}) {
            // The label is searched again on each pass, because folding changes the text. Adding 3
            // puts the cursor inside the label, past the arrow and the space, so the click lands
            // on the link and not at its edge.
            const int at = int(dialog->text()->toPlainText().indexOf(QStringLiteral("▸ 복원하면")));
            QTextCursor cursor(dialog->text()->document());
            cursor.setPosition(at + 3);
            dialog->text()->setTextCursor(cursor);
            dialog->text()->ensureCursorVisible();
            QTRY_VERIFY_WITH_TIMEOUT(dialog->text()->viewport()->rect().contains(dialog->text()->cursorRect(cursor).center()), qo::test::kWaitDeadlineMs);
            QTest::mouseClick(dialog->text()->viewport(), Qt::LeftButton, {}, dialog->text()->cursorRect(cursor).center());
            // The first pass expects the removed lines to appear and the second expects them gone.
            // The minus mark in the search text ties the match to a line of the diff.
            QTRY_COMPARE_WITH_TIMEOUT(dialog->text()->toPlainText().contains(QStringLiteral("\u2212 지금 5")), shown, qo::test::kWaitDeadlineMs);
        }

        // Eight removed lines are shown as they are.
        dialog->select(rowOf(m_rows, QStringLiteral("legacy")));
        QCOMPARE(dialog->view(), QStringLiteral("diff"));
        QCOMPARE(dialog->rendered().folds, 0);
        QCOMPARE(dialog->text()->toPlainText().count(QStringLiteral("\u2212 지금")), 8);

        // The other prompt does not change.
        dialog->picker()->setCurrentIndex(1);
        // QComboBox emits activated only for a choice made by the user, so setting the index in
        // code needs the signal sent by hand.
        Q_EMIT dialog->picker()->activated(1);
        QCOMPARE(dialog->shown_key(), QStringLiteral("memo_b"));
        QVERIFY(dialog->view_note()->text().endsWith(QStringLiteral(" · 글은 지금과 같습니다")));
        QVERIFY(dialog->next_button()->isHidden());
        QCOMPARE(dialog->status_line()->text(), QStringLiteral("현재와 동일"));

        // The recovery copy lacks nothing but differs; the state in use again keeps the view.
        dialog->select(0);
        QCOMPARE(dialog->title()->text(), QStringLiteral("현재 저장본"));
        QCOMPARE(dialog->view(), QStringLiteral("diff"));
        QVERIFY(!dialog->restore_button()->isEnabled());
    }

    void unreadableRow()
    {
        int calls = 0;
        QPointer<VersionRestoreDialog> dialog = open([&](const Backup&) { ++calls; });
        int unreadable = -1;
        for (int i = 0; i < m_rows.size(); ++i)
            if (!m_rows[i].changes)
                unreadable = i;
        // Rules out both a missing row, which would leave -1, and row 0, which is the state in
        // use.
        QVERIFY(unreadable > 0);
        QCOMPARE(dialog->list_model()->index(unreadable).data(VersionListModel::DetailRole).toString(),
                 QStringLiteral("읽을 수 없는 백업"));
        dialog->select(unreadable);
        QCOMPARE(dialog->title()->text(), QStringLiteral("읽을 수 없는 백업"));
        QCOMPARE(dialog->text()->toPlainText().trimmed(), QStringLiteral("이 파일은 열 수 없어 복원할 수 없습니다."));
        QVERIFY(!dialog->restore_button()->isEnabled());
        QVERIFY(!dialog->picker()->isEnabled());
        QVERIFY(!dialog->diff_button()->isEnabled());
        // Calls the action directly, past the disabled button, to show that restore() itself also
        // refuses a row without readable data.
        dialog->restore();
        QCOMPARE(calls, 0);
    }

    void noRows()
    {
        m_rows.clear();
        QPointer<VersionRestoreDialog> dialog = open();
        QCOMPARE(dialog->title()->text(), QStringLiteral("복원할 백업이 없습니다"));
        QCOMPARE(dialog->text()->toPlainText().trimmed(), QStringLiteral("프롬프트를 저장하면 해당 버전이 여기에 보관됩니다."));
        QVERIFY(!dialog->restore_button()->isEnabled());
    }

    void restoreRefusedThenDone()
    {
        int calls = 0;
        bool refuse = true;
        // Declared before it is assigned because the callback captures it by reference and uses it
        // to press restore again; by the time the callback runs, it points to the open window.
        QPointer<VersionRestoreDialog> dialog;
        dialog = open([&](const Backup& row) {
            ++calls;
            // The count of 1 checked below depends on restore() ignoring this nested call. Without
            // that guard the callback would keep entering itself.
            dialog->restore(); // a second press while the first runs does nothing
            // The refusal is thrown before anything is changed, so m_current stays as it was and
            // the same row can be tried again.
            if (refuse)
                throw std::runtime_error("프롬프트 동기화 중입니다.");
            // The pack in use is preserved before it is replaced; in the other order the recovery
            // copy would hold the restored version and the replaced one would be lost.
            preserve_current(m_folder, m_current);
            m_current = row.data;
        });
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        dialog->select(rowOf(m_rows, QStringLiteral("saved")));
        QTest::mouseClick(dialog->restore_button(), Qt::LeftButton);
        QCOMPARE(calls, 1);
        QMessageBox* box = nullptr;
        // The failure box is looked up by object name among the children of the window and waited
        // for, since it need not exist when the click returns. The inner brackets assign the
        // pointer and test it in one step.
        QTRY_VERIFY_WITH_TIMEOUT((box = dialog->findChild<QMessageBox*>(QStringLiteral("restoreFailure"))), qo::test::kWaitDeadlineMs);
        QCOMPARE(box->text(), QStringLiteral("복원 실패:\n프롬프트 동기화 중입니다."));
        QVERIFY(box->windowTitle().endsWith(QStringLiteral("이전 복원")));
        box->close();
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->restore_button()->isEnabled());

        refuse = false;
        QTest::mouseClick(dialog->restore_button(), Qt::LeftButton);
        QCOMPARE(calls, 2);
        // The QPointer turns null when the window is destroyed, so this waits for deletion, not
        // merely for the window to be hidden.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog, qo::test::kWaitDeadlineMs);
        QCOMPARE(m_current, m_rows[rowOf(m_rows, QStringLiteral("saved"))].data);
    }
};

// Provides main() with an application object and runs the private slots. The moc output is
// included below because a Q_OBJECT class defined in a .cpp file needs its generated code in the
// same translation unit.
QTEST_MAIN(TestVersionRestoreDialog)
#include "test_version_restore_dialog.moc"
