// The history window on a real X server: quick copy puts the result on the
// clipboard (read back with xclip) and drops one paste-back request into the
// command inbox; Control-C copies without one; the detail text copies its own
// selection; a failed switch save reverts; the help opens once; and the
// window's look at 1120 × 800 and in the compact layout at 1120 × 720.

#include "settled_frame.h"
#include "ui/history/history_dialog.h"

#include "core/inbox/command_inbox.h"
#include "temp_home.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/long_text_edit.h"
#include "ui/toolkit/native_switch.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QDir>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace qo;
using namespace qo::ui::history;

namespace {

HistoryEntry logEntry(int i, const QString& text)
{
    HistoryEntry e;
    e.timestamp = QDateTime(QDate(2025, 3, 1), QTime(8, 0)).addSecs(600LL * i).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    e.text = text;
    e.source = i % 2 ? QStringLiteral("auto") : QStringLiteral("document");
    e.mode_key = QStringLiteral("default");
    e.mode_name = i % 2 ? QStringLiteral("Auto (자동 감지)") : QStringLiteral("외래 경과기록");
    e.image_count = 2;
    e.model = QStringLiteral("gemini-3.7-flash");
    e.response_seconds = 4.25;
    return e;
}

// What another program reads from the clipboard. The window's process owns
// the selection, so the event loop keeps running while xclip asks for it.
QString clipboardSeenByOthers()
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    if (!xclip.waitForStarted(30000))
        return QStringLiteral("<xclip did not start>");
    if (!QTest::qWaitFor([&] { return xclip.state() == QProcess::NotRunning; }, 60000))
        return QStringLiteral("<xclip did not finish>");
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

QStringList inboxFiles(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
}

struct Fixture : HistoryDialogHost {
    test::TempHome home;
    std::unique_ptr<HistoryDialog> dialog;
    QString inbox = QDir(home.baseDir()).filePath(QString::fromLatin1(inbox::INBOX_FOLDER));
    QString configPath = QDir(home.baseDir()).filePath(QStringLiteral("config.yaml"));

    bool paste_back() override
    {
        queue_history_paste(home.baseDir());
        return true;
    }

    explicit Fixture(bool quickCopy, bool writeConfig = true, int height = WINDOW_HEIGHT)
    {
        if (writeConfig)
            test::writeFile(configPath, QByteArray("hotkey: ctrl+alt+shift+c\nhistory_quick_copy: ")
                                            + (quickCopy ? "true" : "false") + "\n");
        HistoryDialog::Setup setup;
        setup.config = settings::parse(Json{{"history_quick_copy", quickCopy}});
        for (int i = 0; i < 6; ++i)
            setup.entries.push_back(logEntry(i, QStringLiteral("FEV1/FVC 68%\r\n결과 %1 본문").arg(i)));
        setup.host = this;
        setup.configPath = configPath;
        dialog = std::make_unique<HistoryDialog>(std::move(setup));
        dialog->resize(WINDOW_WIDTH, height);
        dialog->show_window();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        // Past the topmost release (on X11 the hint is never set).
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint), 60000);
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    }
};

bool near(QRgb pixel, const QColor& expected, int tolerance = 6)
{
    const QColor c(pixel);
    return std::abs(c.red() - expected.red()) <= tolerance && std::abs(c.green() - expected.green()) <= tolerance
           && std::abs(c.blue() - expected.blue()) <= tolerance;
}

QRgb at(const QImage& image, QPoint logical) { return image.pixel(logical * image.devicePixelRatio()); }

// The window active and its search box holding the keyboard.
bool focusSearch(HistoryDialog* d)
{
    d->activateWindow();
    (void)QTest::qWaitForWindowActive(d, 1000);
    QApplication::setActiveWindow(d);
    if (!QTest::qWaitFor([d] { return d->isActiveWindow(); }, 60000))
        return false;
    d->search_edit()->setFocus();
    return QTest::qWaitFor([d] { return d->search_edit()->hasFocus(); }, 60000);
}

} // namespace

class TestHistoryDesktop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void quick_copy_pastes_back()
    {
        Fixture f(true);
        HistoryDialog* d = f.dialog.get();
        QVERIFY(d->quick_copy());
        const QRect third = d->list_view()->visualRect(d->list_model()->index(2));
        QTest::mouseClick(d->list_view()->viewport(), Qt::LeftButton, {}, third.topLeft() + QPoint(40, 20));
        const HistoryEntry chosen = *d->selected_entry();
        QCOMPARE(chosen.text, d->filtered_entries()[2].text);
        QCOMPARE(d->status_text(), QStringLiteral("복사하고 이전 창으로 돌아갑니다."));
        // Seen before the clipboard is read: that read runs the event loop for
        // as long as xclip takes, and the button's look is only held a moment.
        QCOMPARE(d->copy_button()->text(), QStringLiteral("복사됨"));
        // LF line ends and a final line break.
        QString expected = chosen.text;
        expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QCOMPARE(clipboardSeenByOthers(), expected + QLatin1Char('\n'));
        const QStringList files = inboxFiles(f.inbox);
        QCOMPARE(files.size(), 1);
        QVERIFY(json::parse(test::readFile(QDir(f.inbox).filePath(files[0]))) == (Json{{"action", "history-paste"}}));
        QTRY_COMPARE_WITH_TIMEOUT(d->copy_button()->text(), QStringLiteral("복사"), 60000);
    }

    void control_c_copies_without_a_request()
    {
        Fixture f(true);
        HistoryDialog* d = f.dialog.get();
        // Without a window manager the server may not hand focus over; Qt's own notion is what shortcuts read.
        d->activateWindow();
        (void)QTest::qWaitForWindowActive(d, 1000);
        QApplication::setActiveWindow(d);
        QTRY_VERIFY_WITH_TIMEOUT(d->isActiveWindow(), qo::test::kWaitDeadlineMs);
        d->setFocus();
        QTest::keyClick(d, Qt::Key_Down);
        const HistoryEntry chosen = *d->selected_entry();
        QTest::keyClick(d, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(d->status_text(), QStringLiteral("복사했습니다."));
        QString expected = chosen.text;
        expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QCOMPARE(clipboardSeenByOthers(), expected + QLatin1Char('\n'));
        QVERIFY(inboxFiles(f.inbox).isEmpty());

        // In the detail text Control-C copies its own selection.
        QPlainTextEdit* text = d->detail_text();
        text->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(text->hasFocus(), qo::test::kWaitDeadlineMs);
        QTextCursor cursor = text->textCursor();
        cursor.setPosition(0);
        cursor.setPosition(4, QTextCursor::KeepAnchor);
        text->setTextCursor(cursor);
        QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(clipboardSeenByOthers(), QStringLiteral("FEV1"));
        QVERIFY(inboxFiles(f.inbox).isEmpty());
    }

    // Focus left in the search box: Control-C copies the chosen record, or
    // the search text where some of it is selected; with no record chosen
    // the footer says what to do.
    void control_c_in_the_search_box()
    {
        Fixture f(false);
        HistoryDialog* d = f.dialog.get();
        QLineEdit* search = d->search_edit();
        QVERIFY(focusSearch(d));
        QTest::keyClicks(search, QStringLiteral("FEV1"));
        QTRY_VERIFY_WITH_TIMEOUT(!d->filtered_entries().empty(), qo::test::kWaitDeadlineMs);
        d->select_entry(d->filtered_entries()[1], false);
        const HistoryEntry chosen = *d->selected_entry();
        QTest::keyClick(search, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(d->status_text(), QStringLiteral("복사했습니다."));
        QString expected = chosen.text;
        expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QCOMPARE(clipboardSeenByOthers(), expected + QLatin1Char('\n'));

        search->selectAll();
        QTest::keyClick(search, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(clipboardSeenByOthers(), QStringLiteral("FEV1"));
        QVERIFY(inboxFiles(f.inbox).isEmpty());
    }

    void control_c_without_a_record_says_so()
    {
        Fixture f(false);
        HistoryDialog* d = f.dialog.get();
        QLineEdit* search = d->search_edit();
        QVERIFY(focusSearch(d));
        QTest::keyClicks(search, QStringLiteral("zzzz"));
        QTRY_VERIFY_WITH_TIMEOUT(d->filtered_entries().empty(), qo::test::kWaitDeadlineMs);
        QVERIFY(!d->selected_entry());
        QTest::keyClick(search, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(d->status_text(), QStringLiteral("복사할 기록을 목록에서 먼저 골라 주세요."));
    }

    void switch_saves_or_reverts()
    {
        {
            Fixture f(false);
            HistoryDialog* d = f.dialog.get();
            QTest::mouseClick(d->quick_switch()->check(), Qt::LeftButton);
            QVERIFY(d->quick_copy());
            QCOMPARE(d->status_text(), QStringLiteral("바로 복사를 켰습니다."));
            QCOMPARE(d->quick_note()->text(), quick_copy_note(true));
            QVERIFY(test::readFile(f.configPath).contains("history_quick_copy: true"));
            QVERIFY(test::readFile(f.configPath).contains("hotkey: ctrl+alt+shift+c"));
        }
        {
            Fixture f(false, false); // no config.yaml to write into
            HistoryDialog* d = f.dialog.get();
            QTest::mouseClick(d->quick_switch()->check(), Qt::LeftButton);
            QVERIFY(!d->quick_copy());
            QVERIFY(!d->quick_switch()->check()->isChecked());
            QCOMPARE(d->status_text(), QStringLiteral("클릭 방식 설정을 저장하지 못했습니다. 다시 시도하세요."));
            QCOMPARE(d->quick_note()->text(), quick_copy_note(false));
            QVERIFY(!QFile::exists(f.configPath));
        }
    }

    void help_opens_once()
    {
        Fixture f(false);
        HistoryDialog* d = f.dialog.get();
        d->show_help();
        QTRY_VERIFY_WITH_TIMEOUT(d->help_sheet() && d->help_sheet()->isVisible(), qo::test::kWaitDeadlineMs);
        QWidget* first = d->help_sheet();
        d->show_help();
        QCOMPARE(d->help_sheet(), first);
        QCOMPARE(d->findChildren<QDialog*>(QStringLiteral("historyClickModeHelp")).size(), 1);
        QCOMPARE(first->windowTitle(), QStringLiteral("바로 복사 사용 방법"));
        first->close();
        QTRY_VERIFY_WITH_TIMEOUT(!d->help_sheet(), qo::test::kWaitDeadlineMs);
    }

    // Tab with the real keyboard (XTEST) walks the window's controls and
    // comes round; each one shows that it holds the focus at its edge (a
    // ring or a coloured border), not only by a text cursor inside.
    void tab_moves_a_visible_focus()
    {
        Fixture f(false);
        HistoryDialog* d = f.dialog.get();
        const auto xdotool = [](const QStringList& arguments) {
            QProcess tool;
            tool.start(QStringLiteral("xdotool"), arguments);
            QVERIFY(tool.waitForFinished(10000));
        };
        // The pointer away from the window: no hover look.
        xdotool({"mousemove", "1900", "1060"});
        xdotool({"windowactivate", "--sync", QString::number(d->winId())});
        QTRY_VERIFY_WITH_TIMEOUT(d->isActiveWindow(), qo::test::kWaitDeadlineMs);
        // The control's edge and 4 px around it (a field shows its focus on its frame).
        const auto edges = [d](QWidget* w) {
            const QRect around = QRect(w->mapTo(d, QPoint(0, 0)), w->size()).adjusted(-4, -4, 4, 4);
            QImage band = d->grab(around).toImage();
            const qreal ratio = band.devicePixelRatio();
            QPainter painter(&band);
            painter.fillRect(QRectF(QPointF(10, 10) * ratio, QSizeF(band.size()) - QSizeF(20, 20) * ratio), Qt::black);
            return band;
        };
        QList<QPointer<QWidget>> visited;
        QList<QImage> focusedLooks;
        QWidget* previous = QApplication::focusWidget();
        for (int i = 0; i < 60; ++i) {
            xdotool({"key", "Tab"});
            QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget() && QApplication::focusWidget() != previous, qo::test::kWaitDeadlineMs);
            QWidget* now = QApplication::focusWidget();
            QVERIFY2(now->window() == d, qPrintable(now->metaObject()->className()));
            if (previous && visited.contains(previous)) {
                // The one just left, seen without the focus.
                const qsizetype at = visited.indexOf(previous);
                QVERIFY2(edges(previous) != focusedLooks[at],
                         qPrintable(QStringLiteral("no visible focus on %1 %2")
                                        .arg(QLatin1String(previous->metaObject()->className()),
                                             previous->property("text").toString())));
            }
            if (visited.contains(now))
                break;
            // The focus frame's repaint, the picture under test: two looks in a row alike.
            QImage look;
            QImage before;
            QVERIFY(QTest::qWaitFor([&] {
                before = std::exchange(look, edges(now));
                return !before.isNull() && look == before;
            }, 60000));
            visited << now;
            focusedLooks << look;
            previous = now;
        }
        // The search, the filters, the copy button and the detail text at least.
        QVERIFY2(visited.size() >= 6, qPrintable(QString::number(visited.size())));
        for (QWidget* control : QList<QWidget*>{d->search_edit(), d->copy_button(), d->detail_text()})
            QVERIFY2(visited.contains(control), qPrintable(control->metaObject()->className()));
    }

    void looks_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("compact");
        QTest::newRow("1120x800") << 800 << false;
        QTest::newRow("1120x720") << 720 << true;
    }
    void looks()
    {
        QFETCH(int, height);
        QFETCH(bool, compact);
        Fixture f(false, true, height);
        HistoryDialog* d = f.dialog.get();
        QTRY_COMPARE_WITH_TIMEOUT(d->height(), height, qo::test::kWaitDeadlineMs);
        QCOMPARE(d->compact(), compact);
        const QImage shot = test::settledPicture([&] { return d->grab().toImage(); });
        QDir().mkpath(QStringLiteral(QO_HISTORY_SHOTS_DIR));
        QVERIFY(shot.save(QStringLiteral(QO_HISTORY_SHOTS_DIR "/history_%1x%2.png").arg(WINDOW_WIDTH).arg(height)));
        using namespace ui::hub;
        // The white header band: 96 px high, 56 in the low layout.
        QVERIFY(near(at(shot, {6, 6}), qcolor(WHITE)));
        QVERIFY(near(at(shot, {6, compact ? 50 : 90}), qcolor(WHITE)));
        QVERIFY(near(at(shot, {6, compact ? 62 : 102}), qcolor(BG)));
        // The selected first card is painted selected, with its edge.
        QCOMPARE(d->list_model()->selected_row(), 0);
        QWidget* viewport = d->list_view()->viewport();
        const auto cardOf = [&](int row) {
            return d->list_view()->visualRect(d->list_model()->index(row)).adjusted(HistoryCardDelegate::MARGIN,
                                                                                    HistoryCardDelegate::GAP,
                                                                                    -HistoryCardDelegate::MARGIN, 0);
        };
        const QRect card = cardOf(0);
        const QPoint cardTop = viewport->mapTo(d, QPoint(card.center().x(), card.top()));
        QVERIFY2(near(at(shot, cardTop + QPoint(0, 1)), qcolor(FILTER_EDGE)), qPrintable(QColor(at(shot, cardTop)).name()));
        QVERIFY(near(at(shot, viewport->mapTo(d, card.bottomLeft() + QPoint(4, -5))), qcolor(FILTER_SELECTED)));
        // The second card rests white with a LINE edge.
        const QRect second = cardOf(1);
        QVERIFY(near(at(shot, viewport->mapTo(d, QPoint(second.center().x(), second.top()))), qcolor(LINE)));
        QVERIFY(near(at(shot, viewport->mapTo(d, second.bottomLeft() + QPoint(4, -5))), qcolor(WHITE)));
        // The copy button is the purple primary button.
        ui::hub::Button* copy = d->copy_button();
        QVERIFY(copy->isEnabled());
        QVERIFY(near(at(shot, copy->mapTo(d, QPoint(6, copy->height() / 2))), qcolor(PURPLE), 20));
        // The detail text is INK on WHITE.
        QVERIFY(near(at(shot, d->detail_text()->mapTo(d, QPoint(d->detail_text()->width() - 30, 4))), qcolor(WHITE)));
        QCOMPARE(d->detail_badge()->isVisible(), !d->detail_compact());
    }
};

QTEST_MAIN(TestHistoryDesktop)
#include "test_history_desktop.moc"
