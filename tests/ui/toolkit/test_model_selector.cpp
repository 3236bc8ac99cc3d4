// The model strip: its wording, when it re-reads config.yaml, pausing, and
// the hint moving under the note when the strip is narrow.

#include "temp_home.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/model_selector.h"
#include "ui/toolkit/prompt_assistant_theme.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QtTest>

using namespace qo;
using namespace qo::ui;

namespace {

// Replaces the whole file each time. The model sits under api between other settings, so the strip
// has to find the right key. The name goes between the quotes unescaped, so it must not contain a
// quote or a backslash.
void writeModel(const test::TempHome& home, const QString& model)
{
    test::writeFile(home.path("base/config.yaml"),
                    ("hotkey: \"ctrl+shift+q\"\napi:\n  model: \"" + model + "\"\n  timeout: 60\n").toUtf8());
}

} // namespace

// Tests of the strip against a settings file in a temporary home that each slot makes for itself.
// Where the order matters, the home comes first, then the file, then the strip, because the strip
// reads its model while it is being constructed.
class TestModelSelector : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void texts_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("assistant");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("hint");
        // Shared by the rows that expect the usual hint. Only the assistant with the default model
        // has another one, as the setting then changes just the model for trial runs.
        const QString hint = QStringLiteral("모델 변경: 설정 → AI·프롬프트");
        QTest::newRow("plain default") << "gemini-3.7-flash" << false << "사용 모델 · Gemini 3.7 Flash" << hint;
        QTest::newRow("unknown id as is") << "acme/new-model" << false << "사용 모델 · acme/new-model" << hint;
        // The assistant names two models here, a fixed one for editing and rating and the chosen
        // one for trial runs. In the two rows below, the hospital or domestic model is used for
        // both, so a single name is shown with the reason after it.
        QTest::newRow("assistant, default model")
            << "gemini-3.7-flash" << true
            << "수정·평가 · Gemini 3.8 Flash (고정)   ·   시험 실행 · Gemini 3.7 Flash (캡처 모델)"
            << "시험 모델 변경: 설정 → AI·프롬프트";
        QTest::newRow("assistant, domestic model kept")
            << "bizrouter/qwen-3.8-27b" << true
            << "사용 모델 · Qwen 3.8 27B (국내 리전) · 병원보안·국내 리전 모델이라 수정·평가도 이 모델로 합니다" << hint;
        QTest::newRow("assistant, hospital model kept")
            << "hospital/gemini-2.5-flash-seoul" << true
            << "사용 모델 · Gemini 2.5 Flash (서울 리전) · 병원보안·국내 리전 모델이라 수정·평가도 이 모델로 합니다"
            << hint;
    }
    void texts()
    {
        QFETCH(QString, model);
        QFETCH(bool, assistant);
        QFETCH(QString, note);
        QFETCH(QString, hint);
        test::TempHome home;
        writeModel(home, model);
        // No model is passed, so the strip takes it from the file written above. The checks follow
        // directly, without refresh() or the event loop.
        ModelStatus strip(nullptr, std::nullopt, {}, assistant);
        QCOMPARE(strip.active(), model);
        QCOMPARE(strip.note(), note);
        QCOMPARE(strip.hint(), hint);
    }

    void badSettingsKeepTheShownModel_data()
    {
        // Four ways for the file to offer no model: it is gone, the block is absent, the key is
        // absent, or it cannot be parsed. Each must leave the strip as it was.
        QTest::addColumn<QByteArray>("config"); // empty: no file at all
        QTest::newRow("missing file") << QByteArray();
        QTest::newRow("no api block") << QByteArray("hotkey: \"ctrl+q\"\n");
        QTest::newRow("api without model") << QByteArray("api:\n  timeout: 30\n");
        QTest::newRow("not yaml") << QByteArray("api: [unclosed\n  model: \"x\n");
    }
    void badSettingsKeepTheShownModel()
    {
        QFETCH(QByteArray, config);
        test::TempHome home;
        // Deliberately not the default model: a strip that fell back to the default on a bad file
        // would then show a different name and be noticed.
        writeModel(home, "deepseek/deepseek-v4.1-flash");
        int changes = 0;
        ModelStatus strip(nullptr, std::nullopt, [&changes](const QString&) { ++changes; });
        QCOMPARE(strip.active(), QString("deepseek/deepseek-v4.1-flash"));
        if (config.isEmpty())
            QVERIFY(QFile::remove(home.path("base/config.yaml")));
        else
            test::writeFile(home.path("base/config.yaml"), config);
        // refresh() reports whether the model changed. With nothing usable to read it returns
        // false and does not call the callback either.
        QVERIFY(!strip.refresh());
        QCOMPARE(strip.active(), QString("deepseek/deepseek-v4.1-flash"));
        QCOMPARE(changes, 0);
    }

    void firstReadWithoutSettingsIsDefault()
    {
        test::TempHome home;
        ModelStatus strip;
        QCOMPARE(strip.active(), QString("gemini-3.7-flash"));
        // A model passed in is shown even though there is no settings file; only the strip above,
        // which was given none, falls back to the default.
        ModelStatus given(nullptr, QStringLiteral("gemini-3.8-flash"));
        QCOMPARE(given.active(), QString("gemini-3.8-flash"));
    }

    void activationReadsFocusMovesDoNot()
    {
        test::TempHome home;
        writeModel(home, "gemini-3.7-flash");
        QWidget window;
        hub::initialize_window(&window);
        auto* layout = new QVBoxLayout(&window);
        QStringList seen;
        auto* strip = new ModelStatus(&window, std::nullopt, [&seen](const QString& m) { seen << m; }, false, true);
        auto* first = new QLineEdit(&window);
        auto* second = new QLineEdit(&window);
        layout->addWidget(strip);
        layout->addWidget(first);
        layout->addWidget(second);
        window.show();
        window.activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &window, qo::test::kWaitDeadlineMs);
        // The window has been activated once already, but the file still names the shown model, so
        // the callback has stayed silent.
        QVERIFY(seen.isEmpty());

        // Changed in the settings while the window is in front: moving between
        // its fields re-reads nothing.
        writeModel(home, "hospital/qwen3.8-27b");
        first->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(first->hasFocus(), qo::test::kWaitDeadlineMs);
        second->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(second->hasFocus(), qo::test::kWaitDeadlineMs);
        QTest::qWait(50); // a re-read would have come within this time
        QCOMPARE(strip->active(), QString("gemini-3.7-flash"));

        // Another window comes to the front, then this one again: one read, one change.
        QWidget other;
        other.show();
        other.activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &other, qo::test::kWaitDeadlineMs);
        // Losing the front must not cause a read: the file already names another model, so a read
        // here would have filled the list.
        QVERIFY(seen.isEmpty());
        window.activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &window, qo::test::kWaitDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(seen, QStringList{"hospital/qwen3.8-27b"}, qo::test::kWaitDeadlineMs);
        QCOMPARE(strip->note(), QString("사용 모델 · Qwen 3.8"));
        QCOMPARE(strip->palette().color(QPalette::Window), hub::qcolor(hub::WHITE));

        // The strip gone, the window's own handling stays and nothing touches it.
        delete strip;
        // The window goes to the back and to the front again with the strip already deleted. Any
        // handler still holding the strip would be run by this.
        other.activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &other, qo::test::kWaitDeadlineMs);
        window.activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &window, qo::test::kWaitDeadlineMs);
    }

    void pausedChangedResumed()
    {
        test::TempHome home;
        writeModel(home, "gemini-3.7-flash");
        QStringList seen;
        ModelStatus strip(nullptr, std::nullopt, [&seen](const QString& m) { seen << m; });
        strip.set_enabled(false);
        writeModel(home, "gemini-3.8-flash");
        QVERIFY(!strip.refresh()); // paused: the job's model stays
        QCOMPARE(strip.active(), QString("gemini-3.7-flash"));
        // Allowing it again only schedules a read for the event loop, so the check two lines down
        // still sees the old model.
        strip.set_enabled(true);
        strip.set_enabled(true); // already allowed: no second read scheduled
        QCOMPARE(strip.active(), QString("gemini-3.7-flash")); // only once the loop is idle
        QTRY_COMPARE_WITH_TIMEOUT(seen, QStringList{"gemini-3.8-flash"}, qo::test::kWaitDeadlineMs);
        QTest::qWait(30); // a second change would have come within this time
        QCOMPARE(seen.size(), 1);
        QCOMPARE(strip.note(), QString("사용 모델 · Gemini 3.8 Flash"));

        // Paused again and destroyed before the loop runs: nothing happens.
        auto* gone = new ModelStatus(nullptr, QStringLiteral("gemini-3.7-flash"), [&seen](const QString& m) { seen << m; });
        gone->set_enabled(false);
        gone->set_enabled(true);
        delete gone;
        QTest::qWait(30); // a change from the deleted strip would have come within this time
        QCOMPARE(seen.size(), 1);
    }

    // The windows that hold the strip give every label their own ground (the
    // picker's theme: the window colour); the strip's labels stand on the strip.
    void labelsStandOnTheStrip_data()
    {
        QTest::addColumn<bool>("hubLook");
        QTest::addColumn<QColor>("ground");
        QTest::newRow("lavender strip") << false << prompt_theme::color(QStringLiteral("accent_soft"));
        QTest::newRow("hub look") << true << hub::qcolor(hub::WHITE);
    }
    void labelsStandOnTheStrip()
    {
        QFETCH(bool, hubLook);
        QFETCH(QColor, ground);
        test::TempHome home;
        QWidget window;
        // Applied before the strip exists, so its labels are created in a window whose theme
        // already styles labels.
        configure_base_theme(&window);
        auto* layout = new QVBoxLayout(&window);
        auto* strip = new ModelStatus(&window, QStringLiteral("gemini-3.7-flash"), {}, false, hubLook);
        layout->addWidget(strip);
        window.resize(900, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage shot = window.grab().toImage();
        const QList<QLabel*> labels = strip->findChildren<QLabel*>();
        // The note and the hint. A different number would mean that the loop below no longer
        // covers what it is meant to.
        QCOMPARE(labels.size(), 2);
        for (QLabel* label : labels) {
            // The label's top row and its left edge hold no glyph: only its ground.
            const QRect box(label->mapTo(&window, QPoint(0, 0)), label->size());
            // QRect counts its last column as inside, so topRight() is still a pixel of the label
            // and not the one beside it.
            const QList<QPoint> spots{box.topLeft(), box.topRight(), {box.center().x(), box.top()}, {box.left(), box.center().y()}};
            for (const QPoint& spot : spots) {
                // The label's place is in logical units and the image in device pixels. QPoint
                // rounds the product, so (7, 5) at 1.5 becomes (11, 8).
                const QPoint at = spot * shot.devicePixelRatio();
                QVERIFY2(QColor(shot.pixel(at)) == ground,
                         qPrintable(label->text() + QStringLiteral(": ") + QColor(shot.pixel(at)).name()));
            }
        }
    }

    void narrowStripWrapsTheHint()
    {
        test::TempHome home;
        ModelStatus strip(nullptr, QStringLiteral("gemini-3.7-flash"));
        strip.resize(900, 40);
        strip.show();
        QTRY_COMPARE_WITH_TIMEOUT(strip.width(), 900, qo::test::kWaitDeadlineMs);
        QVERIFY(!strip.wrapped());
        // Wrapping is decided when the new size arrives, so the state is waited for. Going back to
        // 900 must undo it, which shows that the choice is made afresh and does not stick.
        strip.resize(120, 60);
        QTRY_VERIFY_WITH_TIMEOUT(strip.wrapped(), qo::test::kWaitDeadlineMs);
        strip.resize(900, 40);
        QTRY_VERIFY_WITH_TIMEOUT(!strip.wrapped(), qo::test::kWaitDeadlineMs);
    }
};

QTEST_MAIN(TestModelSelector)
#include "test_model_selector.moc"
