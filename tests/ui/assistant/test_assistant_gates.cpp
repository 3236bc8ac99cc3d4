// The assistant's action gates as a table: each row starts from a trial that
// passed under the inputs on screen and changes one fact.
#include "ui/assistant/assistant_gates.h"
#include "ui/assistant/assistant_material.h"

#include <QtTest>
#include <functional>

using namespace qo::ui::assistant;

// Table cells travel through Qt's metatype system, so the std::function column needs this
// declaration, made at global scope ahead of its use in addColumn and QFETCH.
Q_DECLARE_METATYPE(std::function<void(GateInput&)>)

namespace {

// Baseline for applyAndRetest: a trial that may be applied and retested. Facts not set here, such
// as busy, stopped, rejected, feedback and modular, keep GateInput's defaults, so a row has to
// switch them on itself.
GateInput passing()
{
    GateInput in;
    in.has_revision = in.has_input = in.request = in.history = in.launched = true;
    in.same_input = in.same_model = in.scope_valid = in.evaluation_passed = in.has_output = true;
    // Already true so that the modular rows differ from the baseline only in what they change.
    in.input_tested = in.trial_passed = true;
    in.result_page = true;
    return in;
}

} // namespace

// Qt Test runs each slot once per row of its matching _data slot. Columns are looked up by name at
// run time, so an addColumn string and the QFETCH variable must be spelled alike.
class TestAssistantGates : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void applyAndRetest_data()
    {
        using Change = std::function<void(GateInput&)>;
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("apply");
        QTest::addColumn<bool>("retest");
        QTest::addColumn<bool>("feedback");
        QTest::newRow("passed") << Change([](GateInput&) {}) << true << true << false;
        QTest::newRow("rejected by feedback") << Change([](GateInput& in) { in.rejected = in.feedback = true; })
                                              << false << true << true;
        QTest::newRow("rejected, feedback erased") << Change([](GateInput& in) { in.rejected = true; }) << false
                                                   << true << false;
        // Two facts change together here. The "failed grading" row clears evaluation_passed alone
        // and keeps retest open, so it is same_input that closes retest.
        QTest::newRow("input changed") << Change([](GateInput& in) { in.same_input = false; in.evaluation_passed = false; })
                                       << false << false << false;
        QTest::newRow("other capture model") << Change([](GateInput& in) { in.same_input = false; in.same_model = false; in.feedback = true; })
                                             << false << false << false;
        QTest::newRow("out of scope") << Change([](GateInput& in) { in.scope_valid = false; }) << false << false << false;
        QTest::newRow("failed grading") << Change([](GateInput& in) { in.evaluation_passed = false; }) << false << true << false;
        QTest::newRow("no criteria") << Change([](GateInput& in) { in.request = false; }) << false << false << false;
        // With request cleared, the example together with its approval has to stand in as the
        // criterion; compare "no criteria", where all three gates close.
        QTest::newRow("approved example is a criterion")
            << Change([](GateInput& in) { in.request = false; in.has_example = in.approved = true; }) << true << true << false;
        QTest::newRow("modular, not run on real input")
            << Change([](GateInput& in) { in.modular = true; in.input_tested = false; }) << false << true << false;
        QTest::newRow("modular, both phases passed") << Change([](GateInput& in) { in.modular = true; }) << true << true << false;
        QTest::newRow("busy") << Change([](GateInput& in) { in.busy = true; }) << false << false << false;
        QTest::newRow("resumable stop") << Change([](GateInput& in) { in.stopped = true; in.feedback = true; })
                                        << false << false << false;
    }
    void applyAndRetest()
    {
        QFETCH(std::function<void(GateInput&)>, change);
        QFETCH(bool, apply);
        QFETCH(bool, retest);
        QFETCH(bool, feedback);
        // A fresh baseline for each row keeps one row's change from leaking into the next.
        GateInput in = passing();
        change(in);
        const GateState s = compute_gates(in);
        QCOMPARE(s.apply, apply);
        QCOMPARE(s.retest, retest);
        QCOMPARE(s.feedback, feedback);
        // Only the "resumable stop" row sets this, so the visibility check runs for that row
        // alone.
        if (in.stopped) {
            // A resumable stop hides start and apply and offers only the stop and the retry.
            QVERIFY(!s.apply_visible && !s.start_visible && s.stop_visible && s.retry_visible);
        }
    }

    void stageRetry_data()
    {
        QTest::addColumn<bool>("sameInput");
        QTest::addColumn<bool>("request");
        QTest::addColumn<bool>("current");
        QTest::addColumn<bool>("retry");
        QTest::newRow("same input") << true << true << false << true;
        QTest::newRow("input changed") << false << true << false << false;
        QTest::newRow("no criteria") << true << false << false << false;
        QTest::newRow("current output needs no criteria") << true << false << true << true;
    }
    void stageRetry()
    {
        QFETCH(bool, sameInput);
        QFETCH(bool, request);
        QFETCH(bool, current);
        QFETCH(bool, retry);
        // Built from the defaults rather than passing(), so a retry must be possible without any
        // passed trial. The retry has its own retry_same_input, separate from same_input.
        GateInput in;
        in.stopped = in.stage_state = in.has_input = true;
        in.retry_same_input = sameInput;
        in.request = request;
        in.current_operation = current;
        QCOMPARE(compute_gates(in).retry, retry);
    }

    void previewSize_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QSize>("shown");
        // Height is the tighter limit: 842 high at 4:3 gives 842 * 4000 / 3000 = 1122.7, rounded
        // to 1123, well under the 1689 width reached in the last row.
        QTest::newRow("large photo") << QSize(4000, 3000) << QSize(1920, 1080) << QSize(1123, 842);
        QTest::newRow("small photo") << QSize(200, 100) << QSize(1920, 1080) << QSize(200, 100);
        // The expected 240 exceeds the 200 pixel screen: the limit has a lower bound.
        QTest::newRow("tiny screen") << QSize(1000, 1000) << QSize(200, 200) << QSize(240, 240);
        // Scaling 100000 down to 1689 would leave a height of about 0.02, so the result must be
        // held at 1 pixel.
        QTest::newRow("a line") << QSize(100000, 1) << QSize(1920, 1080) << QSize(1689, 1);
    }
    void previewSize()
    {
        QFETCH(QSize, image);
        QFETCH(QSize, screen);
        QFETCH(QSize, shown);
        QCOMPARE(preview_size(image, screen), shown);
    }

    void texts()
    {
        GateInput in;
        QCOMPARE(compute_gates(in).start_text, QStringLiteral("수정안 만들기  ↑"));
        QVERIFY(!compute_gates(in).reset);
        in.has_input = true;
        in.has_example = true;
        const GateState s = compute_gates(in);
        QCOMPARE(s.start_text, QStringLiteral("수정·시험 시작  ↑"));
        QCOMPARE(s.current_output_text, QStringLiteral("현재 프롬프트로 다시 생성"));
        // An example that is not yet approved offers approval and reset but does not open start.
        QVERIFY(s.approval_visible && s.reset && !s.start);
    }
};

// No GUI application is created, so these tests run without a display; QSize comes from QtCore.
QTEST_GUILESS_MAIN(TestAssistantGates)
#include "test_assistant_gates.moc"
