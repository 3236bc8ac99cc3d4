// The settings pages mounted in the real main window on an X server, against
// the scripted tray endpoint: pressing the buttons writes config.yaml and
// reloads the tray once, the tray's refusal reaches the note verbatim, and a
// screenshot of the page is pixel-checked.

#include "main_test_server.h"
#include "settled_frame.h"
#include "temp_home.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/settings_pages.h"
#include "ui/toolkit/hub_theme.h"
#include "utils/settings.h"
#include "wait_deadline.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <unistd.h>

using namespace qo;
using namespace qo::ui::main_window;

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

// Builds the scripted answer to the tray's snapshot request. parent_pid is this test process, the
// same pid the tests put into MainWindowOptions, and `page` is the page they then wait for the
// window to show.
Json snapshot(const QString& page)
{
    return Json{{"ok", true},          {"parent_pid", static_cast<qint64>(::getpid())},
                {"page", page.toStdString()}, {"sequence", 1},
                {"version", "1.2.3"},   {"storage_setup_sequence", 0},
                {"jobs", Json::object()}};
}

// Matches the whole button text and skips hidden buttons, so a button inside a folded panel does
// not count as found. Returns null when nothing matches, which is why callers first wait for the
// button with QTRY_VERIFY and click afterwards.
QPushButton* buttonIn(QWidget* root, const QString& text)
{
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text && b->isVisible())
            return b;
    return nullptr;
}

// Unlike buttonIn, this ignores visibility: a label with exactly this text counts even if it is
// hidden or scrolled out of view.
bool labelIn(QWidget* root, const QString& text)
{
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->text() == text)
            return true;
    return false;
}

} // namespace

// The tests here share no fixture: each one builds its own temporary home, scripted tray and
// window. The order matters: config.yaml and the tray's replies are in place before the window is
// created and shown, because the snapshot reply decides which page comes up.
class TestSettingsInWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void shortcutsAndNotificationsThroughTheWindow()
    {
        // Declared first so that it is destroyed last, after the window and the tray that work on
        // top of it.
        test::TempHome home;
        // The hotkey line has no quotes and carries a trailing comment, so the comparison after
        // the save shows what happens to both.
        const QByteArray config = "# settings\nhotkey: ctrl+alt+shift+c  # capture\nsave_history: true\n";
        test::writeFile(home.baseDir() + "/config.yaml", config);
        // The tests run in one process, so the settings state is reset between writing this test's
        // file and building the window that reads it.
        settings::reset_last_good_config();
        test::MainTestServer tray;
        tray.reply("snapshot", snapshot("settings"));
        tray.reply("reload", Json{{"ok", true}});
        const QString busy = u("진행 중인 캡처·문서·저장 작업을 마친 뒤 변경하세요.");
        // The refusal is scripted up front but comes into play when the notification switches are
        // saved. The hotkey save before it goes through "reload" instead.
        tray.reply("storage", Json{{"ok", false}, {"error", busy.toStdString()}});
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        MainWindow window(options);
        mount_pages(window);
        window.resize(1100, 800);
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(window.page(), QStringLiteral("settings"), qo::test::kWaitDeadlineMs);
        QWidget* body = window.page_body("settings");
        QVERIFY(body);

        // The page is shown once the window has laid it out.
        QTRY_VERIFY_WITH_TIMEOUT(buttonIn(body, u("단축키 설정 · 5개 단축키  펼치기")), qo::test::kWaitDeadlineMs);
        QTest::mouseClick(buttonIn(body, u("단축키 설정 · 5개 단축키  펼치기")), Qt::LeftButton);
        // The save button sits in the folded panel, so seeing it here also proves that the click
        // opened the panel.
        QTRY_VERIFY_WITH_TIMEOUT(buttonIn(body, u("단축키 저장")), qo::test::kWaitDeadlineMs);
        QLineEdit* capture = nullptr;
        // The entry is found by the display form of the configured hotkey: "ctrl+alt+shift+c" in
        // the file reads "Ctrl + Alt + Shift + C" on the page.
        for (QLineEdit* e : body->findChildren<QLineEdit*>())
            if (e->text() == "Ctrl + Alt + Shift + C")
                capture = e;
        QVERIFY(capture);
        capture->setFocus();
        // Selecting the old text makes the typed keys replace it instead of being added to it.
        capture->selectAll();
        // The modifiers are typed out of order on purpose: "shift+ctrl+alt+j" has to come back as
        // "Ctrl + Alt + Shift + J".
        QTest::keyClicks(capture, "shift+ctrl+alt+j");
        QTest::keyClick(capture, Qt::Key_Tab); // leaving the entry normalises it
        QCOMPARE(capture->text(), "Ctrl + Alt + Shift + J");
        QTest::mouseClick(buttonIn(body, u("단축키 저장")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(labelIn(body, u("단축키를 저장했습니다.")), qo::test::kWaitDeadlineMs);
        // The whole file is compared, so a stray change elsewhere fails too. The rewritten line
        // gains quotes and loses its "# capture" comment, while its neighbours keep their exact
        // bytes.
        QCOMPARE(test::readFile(home.baseDir() + "/config.yaml"),
                 QByteArray("# settings\nhotkey: \"ctrl+alt+shift+j\"\nsave_history: true\n"));
        QCOMPARE(tray.requests("reload").size(), 1);

        // Saving the switches during a multi-capture: the tray's words, verbatim.
        QTest::mouseClick(buttonIn(body, u("알림 설정 저장")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(labelIn(body, busy), qo::test::kWaitDeadlineMs);
        QCOMPARE(tray.requests("storage").size(), 1);

        // The grab is passed as a callable so the helper can take the picture itself, more than
        // once if it needs to.
        const QImage shot = test::settledPicture([&] { return window.grab().toImage(); });
        QDir().mkpath(QStringLiteral(QO_SETTINGS_SHOTS_DIR));
        // Saved before the pixel counts, so a failed count still leaves a picture to look at.
        QVERIFY(shot.save(QStringLiteral(QO_SETTINGS_SHOTS_DIR "/settings_page.png")));
        // White cards on the page ground, and the primary buttons' purple.
        int white = 0, purple = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                // The mask drops the alpha byte, so 0xffffffff and 0x00ffffff both compare as
                // 0xffffff.
                const QRgb p = shot.pixel(x, y) & 0xffffff;
                white += p == (ui::hub::qcolor(ui::hub::WHITE).rgb() & 0xffffff);
                purple += p == (ui::hub::qcolor(ui::hub::PURPLE).rgb() & 0xffffff);
            }
        // At one pixel per unit the 1100 by 800 window has 880,000 pixels, so this asks for a
        // little over a ninth of it in white. The count is printed on failure.
        QVERIFY2(white > 100000, qPrintable(QString::number(white)));
        QVERIFY2(purple > 2000, qPrintable(QString::number(purple)));
    }

    void storageCardSitsAboveTheNotifications()
    {
        test::TempHome home;
        test::writeFile(home.baseDir() + "/config.yaml", "hotkey: ctrl+alt+shift+c\n");
        settings::reset_last_good_config();
        test::MainTestServer tray;
        tray.reply("snapshot", snapshot("settings"));
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        MainWindow window(options);
        mount_pages(window);
        QLabel* storage = nullptr;
        // Registers "settings" again after mount_pages, with a callback that puts an extra label
        // into the page. The callback runs when the page is built, so `storage` has to outlive
        // this statement and is checked for null once the page is up.
        window.register_page("settings", settings_page([&](MainWindow& w, QWidget* parent) {
            storage = w.label(parent, QStringLiteral("보관 폴더"));
            parent->layout()->addWidget(storage);
        }));
        window.resize(1100, 800);
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(window.page(), QStringLiteral("settings"), qo::test::kWaitDeadlineMs);
        QVERIFY(storage);
        QWidget* body = window.page_body("settings");
        QTRY_VERIFY_WITH_TIMEOUT(buttonIn(body, u("단축키 설정 · 5개 단축키  펼치기")), qo::test::kWaitDeadlineMs);
        QLabel* notifications = nullptr;
        for (QLabel* l : body->findChildren<QLabel*>())
            if (l->text() == u("알림"))
                notifications = l;
        QVERIFY(notifications);
        // The widgets may have different parents, so their positions are mapped into the body
        // before comparing. The expected order from top to bottom is shortcut button, storage
        // label, notifications heading.
        const int storageY = storage->mapTo(body, QPoint(0, 0)).y();
        QVERIFY(storageY > buttonIn(body, u("단축키 설정 · 5개 단축키  펼치기"))->mapTo(body, QPoint(0, 0)).y());
        QVERIFY(storageY < notifications->mapTo(body, QPoint(0, 0)).y());
    }

    void modelCardThroughTheWindow()
    {
        test::TempHome home;
        test::writeFile(home.baseDir() + "/config.yaml", "api:\n  model: \"gemini-3.7-flash\"\n");
        settings::reset_last_good_config();
        test::MainTestServer tray;
        tray.reply("snapshot", snapshot("prompts"));
        tray.reply("reload", Json{{"ok", true}});
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        MainWindow window(options);
        mount_pages(window);
        window.resize(1100, 900);
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(window.page(), QStringLiteral("prompts"), qo::test::kWaitDeadlineMs);
        QWidget* body = window.page_body("prompts");
        QTRY_VERIFY_WITH_TIMEOUT(buttonIn(body, u("DeepSeek 4.1 Flash")), qo::test::kWaitDeadlineMs);
        QPushButton* deepseek = buttonIn(body, u("DeepSeek 4.1 Flash"));
        // The card can lie below the visible part of a 900-pixel window, so it is scrolled into
        // view before the click.
        window.page_scroll("prompts")->ensureWidgetVisible(deepseek);
        QTest::mouseClick(deepseek, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(labelIn(body, u("DeepSeek 4.1 Flash로 저장되었습니다. 다음 작업부터 적용됩니다.")), qo::test::kWaitDeadlineMs);
        // The button shows a display name, but the file receives the model's id, written in place
        // under "api:".
        QCOMPARE(test::readFile(home.baseDir() + "/config.yaml"),
                 QByteArray("api:\n  model: \"deepseek/deepseek-v4.1-flash\"\n"));
        QCOMPARE(tray.requests("reload").size(), 1);
        // The applied model's button gains a suffix. As buttonIn compares whole texts, the plain
        // name used above would no longer find it.
        QVERIFY(buttonIn(body, u("DeepSeek 4.1 Flash · 적용 중")));
    }
};

QTEST_MAIN(TestSettingsInWindow)
#include "test_settings_in_window.moc"
