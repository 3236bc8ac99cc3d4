// The tray menu on screen (QMenu built from the model, kept in step with
// its conditions), the icon image with and without the icon file and the
// multi-capture mark, and refreshes from another thread.

#include "core/tray/tray_menu.h"
#include "stub_menu_host.h"
#include "temp_home.h"
#include "ui/tray/tray_icon.h"
#include "ui/tray/tray_icon_image.h"
#include "ui/tray/tray_menu_view.h"
#include "wait_deadline.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QtTest>

#include <thread>

using namespace qo;
using qo::test::StubMenuHost;
using tray::MenuCommand;
using tray::TrayState;
using ui::tray::TrayMenuView;

namespace {

// Separators become "-" so that one comparison covers both the labels and the group boundaries.
// Hidden actions are skipped because an entry whose condition does not hold stays in the menu as
// an invisible action.
QStringList shownTexts(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (action->isVisible())
            texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    return texts;
}

QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

} // namespace

// The tests share no fields: each makes its own hosts, declared before the view or icon that
// refers to them, so the hosts are destroyed last. Keep that order when adding a test.
class TestTrayMenuView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One view goes through a run of condition changes and clicks, and the host's records are
    // compared only at the end. A click added anywhere in between therefore has to be added to the
    // expected lists too, in the same order.
    void menuFollowsModel()
    {
        // The switch flips its state; a model choice is refused, so the
        // setting (and so the check) stays.
        struct Host : StubMenuHost {
            void run(MenuCommand command) override
            {
                StubMenuHost::run(command);
                // A state that was never set reads as false, so the first click turns it to true.
                if (command == MenuCommand::ToggleRemoteSync)
                    states[TrayState::RemoteSync] = !states.value(TrayState::RemoteSync);
            }
        } host;
        host.offered = {MenuCommand::OpenMain, MenuCommand::SendMulti, MenuCommand::ToggleRemoteSync,
                        MenuCommand::SelectModel};
        host.model = QStringLiteral("gemini-3.7-flash");
        TrayMenuView view(tray::build_menu(host), host);
        QMenu* menu = view.menu();

        // SendMulti is offered by the host, yet its entry is absent here because MultiActive has
        // not been set.
        QCOMPARE(shownTexts(menu),
                 (QStringList{"Quillorbit 열기", "작업 기록", "환자별 저장 검토", "업데이트", "-", "빠른 설정", "-", "종료"}));
        QCOMPARE(menu->defaultAction(), view.action(tray::keys::OPEN));
        QMenu* quick = view.action(tray::keys::QUICK_SETTINGS)->menu();
        QVERIFY(quick);
        QCOMPARE(shownTexts(quick).first(), QStringLiteral("AI 모델"));
        QMenu* models = view.action(tray::keys::MODEL_MENU)->menu();
        QVERIFY(models);
        QCOMPARE(models->actions().size(), models::user_models().size());

        // A condition change shows up at the next sync (a refresh, or opening the menu).
        host.states[TrayState::MultiActive] = true;
        // The view does not follow the host by itself: the state is already true here and the
        // entry is still hidden until sync().
        QVERIFY(!view.action(tray::keys::SEND_MULTI)->isVisible());
        view.sync();
        QVERIFY(view.action(tray::keys::SEND_MULTI)->isVisible());
        // The default entry is the open one, so this call accounts for OpenMain at the head of
        // host.ran.
        QVERIFY(view.activateDefault());
        view.action(tray::keys::SEND_MULTI)->trigger();

        // Check entries show the setting after the click, not Qt's own toggle.
        QAction* syncAction = view.action(tray::keys::REMOTE_SYNC);
        QVERIFY(syncAction->isCheckable());
        QVERIFY(!syncAction->isChecked());
        // Qt's toggle and the setting both go from false to true here, so this click alone cannot
        // tell which one is shown. The refused model choice below can.
        syncAction->trigger();
        QVERIFY(host.states.value(TrayState::RemoteSync));
        QVERIFY(syncAction->isChecked());

        const QString prefix = QString::fromLatin1(tray::keys::MODEL_PREFIX);
        QAction* current = view.action(prefix + "gemini-3.7-flash");
        QAction* other = view.action(prefix + "gemini-3.8-flash");
        QVERIFY(current->isChecked());
        QVERIFY(current->actionGroup());
        // Qt checks the clicked action and, in an exclusive group, unchecks the other. The host
        // keeps its old model, so the view has to put both checks back after the click.
        other->trigger();
        QVERIFY(current->isChecked());
        QVERIFY(!other->isChecked());
        host.model = QStringLiteral("gemini-3.8-flash");
        view.sync();
        QVERIFY(other->isChecked());
        QVERIFY(!current->isChecked());

        // Model choices go to chosenModels and not through run(), so SelectModel is missing from
        // this list. The refused choice is still recorded.
        QCOMPARE(host.ran,
                 (QList<MenuCommand>{MenuCommand::OpenMain, MenuCommand::SendMulti, MenuCommand::ToggleRemoteSync}));
        QCOMPARE(host.chosenModels, QStringList{"gemini-3.8-flash"});
    }

    void drawnIconWithoutFile_data()
    {
        QTest::addColumn<bool>("multi");
        QTest::addColumn<QString>("file"); // written as assets/icon.png
        QTest::newRow("no file") << false << "";
        QTest::newRow("no file, multi") << true << "";
        // A file that exists but does not decode must give the same drawn icon as no file at all.
        QTest::newRow("unreadable file") << false << "not a png";
    }
    void drawnIconWithoutFile()
    {
        QFETCH(bool, multi);
        QFETCH(QString, file);
        // The temporary home has to stand before the icon is made, since the icon file is looked
        // up under its base folder.
        test::TempHome home;
        if (!file.isEmpty())
            test::writeFile(QDir(home.baseDir()).filePath("assets/icon.png"), file.toUtf8());
        const QImage image = ui::tray::create_tray_icon(multi);
        QCOMPARE(image.size(), QSize(64, 64));
        QCOMPARE(pixel(image, 2, 60), QColor(255, 255, 255));   // background
        QCOMPARE(pixel(image, 11, 40), QColor(0x00, 0x00, 0x8B)); // body outline
        QCOMPARE(pixel(image, 15, 30), QColor(0x00, 0x00, 0xFF)); // body
        QCOMPARE(pixel(image, 32, 32), QColor(0xAD, 0xD8, 0xE6)); // lens
        if (!multi)
            QCOMPARE(pixel(image, 49, 17), QColor(0x00, 0x00, 0xFF)); // viewfinder, under the dot in multi-capture
        // The red dot: top right, on a white ring.
        QCOMPARE(pixel(image, 52, 12), multi ? QColor(224, 58, 58) : QColor(255, 255, 255));
        // Going up the column x = 52 through the mark: red fill at y = 12, dark rim at y = 4,
        // white ring at y = 1.
        QCOMPARE(pixel(image, 52, 4), multi ? QColor(140, 0, 0) : QColor(255, 255, 255));
        // White in both cases: the ring when the mark is drawn, the background when it is not.
        QCOMPARE(pixel(image, 52, 1), QColor(255, 255, 255));
    }

    void iconFileIsScaled()
    {
        test::TempHome home;
        // The source is twice as wide as high on purpose. Fitted with its proportions kept it
        // would be 64 by 32, and centred it would leave the row y = 60 uncovered; the file's
        // colour at (5, 60) shows that the whole square is filled.
        QImage source(200, 100, QImage::Format_RGB32);
        source.fill(QColor(20, 160, 40));
        const QString path = QDir(home.baseDir()).filePath("assets/icon.png");
        // QImage::save does not create missing folders.
        QDir().mkpath(QFileInfo(path).path());
        QVERIFY(source.save(path));
        const QImage plain = ui::tray::create_tray_icon(false);
        QCOMPARE(plain.size(), QSize(64, 64));
        QCOMPARE(pixel(plain, 5, 60), QColor(20, 160, 40));
        QCOMPARE(pixel(plain, 52, 12), QColor(20, 160, 40));
        const QImage marked = ui::tray::create_tray_icon(true);
        // The mark goes on top of an icon from the file as well, and leaves the far corner as it
        // was.
        QCOMPARE(pixel(marked, 52, 12), QColor(224, 58, 58));
        QCOMPARE(pixel(marked, 5, 60), QColor(20, 160, 40));
    }

    void refreshFromAnotherThread()
    {
        test::TempHome home;
        std::atomic<bool> multi{false};
        StubMenuHost menuHost;
        class IconHost : public ui::tray::TrayIconHost {
        public:
            explicit IconHost(std::atomic<bool>& multi) : m_multi(multi) {}
            bool multi_active() override { return m_multi.load(); }
            QString title() override { return tray::tray_title(m_multi.load(), 2); }

        private:
            std::atomic<bool>& m_multi;
        } host(multi);
        ui::tray::TrayIcon icon(tray::build_menu(menuHost), menuHost, host);
        QCOMPARE(icon.icon()->toolTip(), QStringLiteral("Quillorbit - AI 화면 캡처 도구"));
        QCOMPARE(icon.icon()->contextMenu(), icon.view()->menu());

        multi = true;
        // Both hosts have to change: the title and the mark come from the icon's host, the visible
        // entries from the menu's.
        menuHost.states[TrayState::MultiActive] = true;
        bool queued = false;
        // Joining before the checks makes reading queued free of a race. The true result says only
        // that the update was queued, not that it has run.
        std::thread([&] { queued = icon.refresh(); }).join();
        QVERIFY(queued);
        // The wait runs this thread's event loop, which is what lets the queued update take place.
        QTRY_COMPARE_WITH_TIMEOUT(icon.icon()->toolTip(), QStringLiteral("Quillorbit - 다중 캡처 (2장 누적)"), qo::test::kWaitDeadlineMs);
        QVERIFY(icon.view()->action(tray::keys::SEND_MULTI)->isVisible());
        // The dot's colour shows that the image was renewed along with the tooltip.
        const QImage shown = icon.icon()->icon().pixmap(64, 64).toImage();
        QCOMPARE(shown.pixelColor(52, 12), QColor(224, 58, 58));
        // The menu object stays the one set up.
        QCOMPARE(icon.icon()->contextMenu(), icon.view()->menu());
    }
};

// QMenu is a widget and needs a QApplication, so the guiless main would not do here.
QTEST_MAIN(TestTrayMenuView)
#include "test_tray_menu_view.moc"
