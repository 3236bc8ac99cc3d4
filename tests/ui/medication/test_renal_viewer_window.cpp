// The dose viewer window on the test-only fixture: which drug and site it
// shows, the bundle, drugs it cannot draw, the sources, folding, closing and
// the live reload (one data check at a time, so no timer is waited on).
#include "core/medication/renal_dosing.h"
#include "temp_home.h"
#include "ui/medication/dose_panel.h"
#include "ui/medication/renal_viewer_window.h"
#include "utils/paths.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QtTest>

using namespace qo;
using namespace qo::ui::medication;

namespace {

// The tests build the viewer window in this process over rule files in a temporary home, choose
// entries in its lists, and read back the copy text, the panel's parts and the list contents. The
// files are the only input: a test writes them before start(), or changes them later and calls
// check_data() itself. Each test and each data row gets its own home, and the cached base
// directory is dropped with it. Apart from the load failure test, start() must succeed before
// anything is read.
const QString kFixture = QStringLiteral(QO_RENAL_FIXTURE);

// Tests edit the returned bytes and install the result in the temporary home, so the fixture
// itself stays unchanged.
QByteArray fixtureBytes(const QString& relative) { return test::readFile(QDir(kFixture).filePath(relative)); }

// Gives -1 when no entry carries the key, which liveReload() uses to show that the bundle is
// absent.
int indexOfKey(QComboBox* list, const QString& key) { return list->findData(key); }

} // namespace

class TestRenalViewerWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;

    QString rules(const QString& name) const
    {
        return QDir(m_home->baseDir()).filePath(QStringLiteral("clinical_rules/") + name);
    }
    void install(const QString& name, const QByteArray& bytes) { test::writeFile(rules(name), bytes); }
    // Without the bundle file: a test that wants the bundle installs it, before start() or during
    // the run.
    void installFixture()
    {
        install(QStringLiteral("renal_dosing.yaml"), fixtureBytes(QStringLiteral("clinical_rules/renal_dosing.yaml")));
        install(QStringLiteral("antibiotic_mixing.yaml"),
                fixtureBytes(QStringLiteral("clinical_rules/antibiotic_mixing.yaml")));
    }
    // Selects by the key stored with the entry, not by its label, since two drugs may share a
    // label. A missing key fails the test but returns only from this helper. Choosing the entry
    // that is already current emits no change.
    static void choose(QComboBox* list, const QString& key)
    {
        const int index = list->findData(key);
        QVERIFY2(index >= 0, qPrintable(key));
        list->setCurrentIndex(index);
    }

private Q_SLOTS:
    // Runs before every data row too. The cache is reset after the new home exists and before a
    // window is built, so that the window looks for its files in this home and not in the previous
    // test's.
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        paths::reset_base_dir_cache();
        installFixture();
    }
    void cleanup()
    {
        // The home goes first, then the cache, so no later lookup is answered with the directory
        // of a deleted home.
        m_home.reset();
        paths::reset_base_dir_cache();
    }

    void initialDrug_data()
    {
        QTest::addColumn<bool>("withPreferred");
        QTest::addColumn<QString>("drug");
        QTest::newRow("first in the sorted list") << false << "alpha_test";
        QTest::newRow("the preferred drug when present") << true << "ampicillin_sulbactam";
    }
    void initialDrug()
    {
        QFETCH(bool, withPreferred);
        QFETCH(QString, drug);
        if (withPreferred) {
            QByteArray text = fixtureBytes(QStringLiteral("clinical_rules/renal_dosing.yaml"));
            // The two-space indent makes the new drug a sibling of the fixture's last one. Its
            // label sorts after "alpha TEST", so opening on it shows the preference and not the
            // sort order.
            text.append("  ampicillin_sulbactam:\n    display_name: \"Yankee TEST\"\n"
                        "    profiles: {urinary_tract: {base_regimen: \"y (fake)\"}}\n");
            install(QStringLiteral("renal_dosing.yaml"), text);
        }
        RenalViewerWindow window(RenalViewerWindow::Mode::OneShot);
        QVERIFY(window.start());
        QCOMPARE(window.drug_key(), drug);
        // Compares the first two words only, because a list label can carry a suffix that this
        // check leaves out: "Omega TEST [도입 예정]" gives "Omega TEST".
        QVERIFY(window.copy_text().startsWith(window.drug_list()->currentText().section(u' ', 0, 1)));
    }

    void sitesFollowTheDrug()
    {
        // Installed before start(), so the bundle is in the list from the first load.
        install(QStringLiteral("crab_treatment.yaml"), fixtureBytes(QStringLiteral("crab_treatment.yaml")));
        RenalViewerWindow window(RenalViewerWindow::Mode::OneShot);
        QVERIFY(window.start());
        choose(window.drug_list(), QStringLiteral("zeta_test"));
        QCOMPARE(window.site_list()->count(), 2);
        QCOMPARE(window.profile_key(), QStringLiteral("hap_vap"));
        // Moves off the first site, so that the first site read after the bundle is a new
        // selection and not a leftover.
        choose(window.site_list(), QStringLiteral("urinary_tract"));
        // The bundle: its own site, the list disabled.
        choose(window.drug_list(), QString::fromLatin1(medication::CRAB_KEY));
        QVERIFY(!window.site_list()->isEnabled());
        QCOMPARE(window.site_list()->currentText(), QStringLiteral("CRAB 폐렴 · 특수 병합"));
        QVERIFY(window.copy_text().startsWith(QStringLiteral("CRAB TEST 번들\n")));
        QCOMPARE(window.reference_list()->count(), 2);
        // A drug again: the list is back, on that drug's first site.
        choose(window.drug_list(), QStringLiteral("twin_two"));
        QVERIFY(window.site_list()->isEnabled());
        QCOMPARE(window.profile_key(), QStringLiteral("hap_vap"));
        // The same label twice: each entry opens its own drug.
        QVERIFY(window.copy_text().contains(QStringLiteral("twin two dose")));
        choose(window.drug_list(), QStringLiteral("twin_one"));
        QVERIFY(window.copy_text().contains(QStringLiteral("twin one dose")));
    }

    // A second click on the copy button that arrives while a copy runs is
    // served after it, never inside it: it finds the first copy told.
    void secondCopyClickWaitsForTheFirst()
    {
        RenalViewerWindow window(RenalViewerWindow::Mode::OneShot);
        QVERIFY(window.start());
        QVERIFY(!window.copy_text().isEmpty());
        // A marker that tells "the queued call has not run" apart from an empty status.
        const QString notRun = QStringLiteral("(not run)");
        QString statusAtSecondClick = notRun;
        // Queued before the first copy starts, like a click already waiting. It can run only when
        // events are processed, so it would run inside copy_table() if that processed events. It
        // notes the status before its own copy, so what it sees was left by the first one.
        QMetaObject::invokeMethod(
            &window,
            [&] {
                statusAtSecondClick = window.copy_status();
                window.copy_table();
            },
            Qt::QueuedConnection);
        window.copy_table();
        // Still the marker: the first copy returned without letting the queued call in.
        QCOMPARE(statusAtSecondClick, notRun);
        // Waiting here processes events, which delivers the queued call.
        QTRY_COMPARE_WITH_TIMEOUT(statusAtSecondClick, QStringLiteral("용량표와 주의사항을 복사했습니다."), qo::test::kWaitDeadlineMs);
        QCOMPARE(QGuiApplication::clipboard()->text(), window.copy_text());
    }

    void drugWithoutProfiles()
    {
        RenalViewerWindow window(RenalViewerWindow::Mode::OneShot);
        QVERIFY(window.start());
        // A drug with a page comes first, so that there is something that could wrongly remain
        // after the switch.
        choose(window.drug_list(), QStringLiteral("zeta_test"));
        QVERIFY(!window.copy_text().isEmpty());
        choose(window.drug_list(), QStringLiteral("no_profile_test"));
        // Said on the page; nothing of the previous drug stays as current.
        QCOMPARE(window.panel()->alert_text(), QStringLiteral("선택한 항균제의 용량표가 없습니다."));
        QVERIFY(window.copy_text().isEmpty());
        QCOMPARE(window.site_list()->count(), 0);
        QVERIFY(window.panel()->table_texts().isEmpty());
        QCOMPARE(window.reference_list()->currentText(), QStringLiteral("등록된 온라인 근거 없음"));
        QCOMPARE(window.kind_text(), QStringLiteral("근거 없음"));
        // Finds the buttons by their text; with no dose table there is nothing to copy and no
        // source to open.
        for (QPushButton* button : window.findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("내용 복사") || button->text() == QStringLiteral("원문 열기"))
                QVERIFY(!button->isEnabled());
        }
    }

    void pageParts()
    {
        RenalViewerWindow window(RenalViewerWindow::Mode::OneShot);
        QVERIFY(window.start());
        window.show();
        choose(window.drug_list(), QStringLiteral("zeta_test"));
        DosePanel* panel = window.panel();
        // This alert belongs to zeta_test; the check after the switch to alpha_test expects it
        // gone.
        QCOMPARE(panel->alert_text(), QStringLiteral("CRAB 주의: 가짜 CRAB 경고"));
        QCOMPARE(panel->table_texts().size(), 3);
        QCOMPARE(window.kind_text(), QStringLiteral("전문학회 지침"));
        QCOMPARE(window.reference_list()->count(), 2);
        // Folded stays folded on the next drug; the alert goes with its drug.
        panel->toggle_mix();
        choose(window.drug_list(), QStringLiteral("alpha_test"));
        QVERIFY(!panel->mix_open());
        QVERIFY(panel->alert_text().isEmpty());
        QVERIFY(panel->note_texts().isEmpty());
    }

    void wheelOverTheTable()
    {
        // A table taller than its frame scrolls first, then the page.
        QByteArray text = fixtureBytes(QStringLiteral("clinical_rules/renal_dosing.yaml"));
        // Builds 40 list items, from "CrCl 0: 0 unit (fake)" to "CrCl 39: 39 unit (fake)". They
        // keep the indent of the line they replace, so they stay in the same YAML list.
        QByteArray rows;
        for (int i = 0; i < 40; ++i)
            rows += "          - \"CrCl " + QByteArray::number(i) + ": " + QByteArray::number(i) + " unit (fake)\"\n";
        text.replace("          - \"CrCl >50: 1 unit q8h (fake)\"\n", rows);
        install(QStringLiteral("renal_dosing.yaml"), text);
        RenalViewerWindow window(RenalViewerWindow::Mode::OneShot);
        QVERIFY(window.start());
        // Small enough that both the table and the page overflow, which the waits on the two
        // maximums confirm.
        window.resize(900, 700);
        window.show();
        choose(window.drug_list(), QStringLiteral("zeta_test"));
        QScrollBar* table = window.panel()->table_area()->verticalScrollBar();
        QScrollBar* page = window.panel()->page_area()->verticalScrollBar();
        // The scroll ranges are known only after the layout has run, so they are waited for. A
        // wheel event sent earlier would find nothing to scroll.
        QTRY_VERIFY_WITH_TIMEOUT(table->maximum() > 0, qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(page->maximum() > 0, qo::test::kWaitDeadlineMs);
        QCOMPARE(window.panel()->table_hint(), QStringLiteral("용량표 · ↓ 아래에 내용이 더 있습니다"));
        QWidget* viewport = window.panel()->table_area()->viewport();
        // One notch down, an angle of -120, sent straight to the table's viewport. It does not
        // depend on the real pointer, and sendEvent() returns after handling, so the scroll values
        // can be read at once.
        auto wheel = [&] {
            QWheelEvent event(QPointF(10, 10), viewport->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport, &event);
        };
        wheel();
        // One notch moves the table by 24, and the page stays still while the table can scroll.
        QCOMPARE(table->value(), 24);
        QCOMPARE(page->value(), 0);
        // The last step may be shorter, as the bar stops at its maximum: with 100 it goes 24, 48,
        // 72, 96, 100.
        while (table->value() < table->maximum())
            wheel();
        wheel();
        // Exactly one notch, so neither the earlier steps nor a shortened last one moved the page
        // as well.
        QCOMPARE(page->value(), 24);
    }

    void liveReload()
    {
        RenalViewerWindow window(RenalViewerWindow::Mode::OneShot);
        QVERIFY(window.start());
        choose(window.drug_list(), QStringLiteral("zeta_test"));
        // The second site is chosen because a reload that fell back to the first one would then
        // show.
        choose(window.site_list(), QStringLiteral("urinary_tract"));

        // A new label and dose: the same drug and site, redrawn.
        QByteArray text = fixtureBytes(QStringLiteral("clinical_rules/renal_dosing.yaml"));
        // With the label changed, the selection can only be kept by the drug's key. The new label
        // may also move the drug within the sorted list.
        text.replace("display_name: \"Zeta TEST\"", "display_name: \"Omega TEST\"");
        text.replace("0.5 unit q12h (fake)", "0.75 unit q12h (fake, edited)");
        install(QStringLiteral("renal_dosing.yaml"), text);
        // The check runs to its end within this call, so the results are read directly after it.
        window.check_data();
        QCOMPARE(window.drug_key(), QStringLiteral("zeta_test"));
        QCOMPARE(window.drug_list()->currentText(), QStringLiteral("Omega TEST [도입 예정]"));
        QCOMPARE(window.profile_key(), QStringLiteral("urinary_tract"));
        QVERIFY(window.copy_text().contains(QStringLiteral("0.75 unit q12h (fake, edited)")));
        // The reference for the rest of the test: neither a bad file nor an added bundle may
        // change this text.
        const QString good = window.copy_text();

        // Half-written, then invalid bundle: the last good page stays.
        install(QStringLiteral("renal_dosing.yaml"), text.left(text.size() / 2) + "\n  - [\n");
        window.check_data();
        QCOMPARE(window.copy_text(), good);
        // The dosing file is valid again, which leaves the bundle as the only bad file in the next
        // check.
        install(QStringLiteral("renal_dosing.yaml"), text);
        install(QStringLiteral("crab_treatment.yaml"), QByteArray("schema_version: 2\n"));
        window.check_data();
        QCOMPARE(window.copy_text(), good);
        // A rejected bundle must not appear in the list either.
        QVERIFY(indexOfKey(window.drug_list(), QString::fromLatin1(medication::CRAB_KEY)) < 0);

        // A valid bundle: appended at the end of the list.
        install(QStringLiteral("crab_treatment.yaml"), fixtureBytes(QStringLiteral("crab_treatment.yaml")));
        window.check_data();
        QCOMPARE(indexOfKey(window.drug_list(), QString::fromLatin1(medication::CRAB_KEY)),
                 window.drug_list()->count() - 1);
        // The bundle joins the list without taking over the selection.
        QCOMPARE(window.copy_text(), good);

        // A file missing for a moment: nothing changes.
        QVERIFY(QFile::remove(rules(QStringLiteral("antibiotic_mixing.yaml"))));
        window.check_data();
        QCOMPARE(window.copy_text(), good);
    }

    void closing_data()
    {
        QTest::addColumn<bool>("resident");
        QTest::newRow("resident hides") << true;
        QTest::newRow("one-shot ends") << false;
    }
    void closing()
    {
        QFETCH(bool, resident);
        RenalViewerWindow window(resident ? RenalViewerWindow::Mode::Resident : RenalViewerWindow::Mode::OneShot);
        QVERIFY(window.start());
        window.show_window();
        QVERIFY(window.isVisible());
        choose(window.drug_list(), QStringLiteral("zeta_test"));
        // Leaves the default drug and the default fold state, so that a window rebuilt from
        // scratch would differ from one that was only hidden.
        window.panel()->toggle_mix();
        QTest::keyClick(&window, Qt::Key_Escape);
        QVERIFY(!window.isVisible());
        // Only a resident window is shown again; for the one-shot row the test ends with the
        // window hidden.
        if (resident) {
            // Shown again: the same page, selection and fold state.
            window.show_window();
            QVERIFY(window.isVisible());
            QCOMPARE(window.drug_key(), QStringLiteral("zeta_test"));
            QVERIFY(!window.panel()->mix_open());
        }
    }

    void loadFailureIsReported()
    {
        QVERIFY(QFile::remove(rules(QStringLiteral("renal_dosing.yaml"))));
        RenalViewerWindow window(RenalViewerWindow::Mode::OneShot);
        QString title;
        QString shown;
        // Set up before start(), because start() does not return while the error box is open. The
        // timer fires in the box's own event loop, where this code reads the box and closes it.
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget(), qo::test::kWaitDeadlineMs);
            title = QApplication::activeModalWidget()->windowTitle();
            // "qt_msgbox_label" is the object name Qt gives to the text label inside a message
            // box.
            shown = QApplication::activeModalWidget()->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->text();
            // Closing the box is what lets start() go on and return false; the strings are copied
            // first, while the box still exists.
            QApplication::activeModalWidget()->close();
        });
        QVERIFY(!window.start());
        QCOMPARE(title, QStringLiteral("용량표 로드 오류"));
        // Only the fixed opening is compared; what follows the blank line may differ with the
        // cause.
        QVERIFY2(shown.startsWith(QStringLiteral("신기능별 용량표를 불러오지 못했습니다.\n\n")), qPrintable(shown));
    }
};

QTEST_MAIN(TestRenalViewerWindow)
#include "test_renal_viewer_window.moc"
