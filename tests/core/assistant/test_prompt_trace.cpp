// Run traces written to real folders: the record layout, nested stages, the
// content rule, failures recorded once, pruning and unwritable roots.

#include "assistant_test_support.h"
#include "core/assistant/prompt_assistant.h"
#include "core/assistant/prompt_trace.h"
#include "temp_home.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

using namespace qo;
using namespace qo::assistant;

// Runs small bodies under trace::trace_run against a root named through an environment variable,
// then reads the JSON lines back from disk and compares them. init gives each test row a root of
// its own, so a row can count run folders without seeing those of its neighbours. The content test
// installed at the start reads m_keep when it is called, so a row decides about kept texts by
// setting that flag before it opens a run. The trace's root, content test and active run live
// outside this object, so they are set up before the runs and taken back at the end.
class TestPromptTrace : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QString m_root;
    bool m_keep = true;

    // Gives the records of the run folder under m_root, or an empty list when there are no folders
    // or more than one. A stray second run therefore shows up as missing records in the caller's
    // comparison.
    QList<Json> onlyRun()
    {
        const QStringList runs = test::runFolders(m_root);
        return runs.size() == 1 ? test::traceRecords(QDir(m_root).filePath(runs.first())) : QList<Json>();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        // The lambda looks at m_keep on every call, so a test changes the answer by setting the
        // flag and need not install the test again.
        trace::set_content_test([this] { return m_keep; });
    }
    void cleanupTestCase()
    {
        // The installed lambda holds this object's pointer, so it is replaced by an empty one
        // before the object goes away.
        trace::set_content_test({});
        qunsetenv(trace::TRACE_DIR_ENV);
        m_home.reset();
    }
    void init()
    {
        m_keep = true;
        // The path joins the function and the row, as in "t-contentRule-not_allowed". It is only
        // named here, not created: one test below needs a plain file in its place.
        m_root = m_home->path(QStringLiteral("t-") + QString::fromLatin1(QTest::currentTestFunction()) + "-"
                              + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        qputenv(trace::TRACE_DIR_ENV, m_root.toUtf8());
    }

    void rootAndRunIds()
    {
        QCOMPARE(trace::trace_root(), m_root);
        // A variable that is set but empty counts as no choice, and the root falls back to the log
        // folder under the home.
        qputenv(trace::TRACE_DIR_ENV, "");
        QCOMPARE(trace::trace_root(), QDir(m_home->baseDir()).filePath("logs/prompt-assistant"));
        const QString id = trace::new_run_id();
        QVERIFY2(QRegularExpression("^\\d{8}-\\d{6}-\\d{3}-[0-9a-f]{6}$").match(id).hasMatch(), qPrintable(id));
        QVERIFY(trace::is_run_id(id));
        // The random part must be lower-case hex; the same shape with upper-case letters is
        // refused.
        QVERIFY(!trace::is_run_id("20260101-101010-001-ABCDEF"));
    }

    void sizes_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<int>("size");
        QTest::newRow("null") << Json() << 0;
        // Four code points, although the same text is five UTF-16 units in a QString and thirteen
        // bytes in UTF-8.
        QTest::newRow("text, code points") << Json("가나다😀") << 4;
        QTest::newRow("list is its JSON length") << Json::array({"가", "b"}) << 9; // ["가","b"]
        QTest::newRow("number") << Json(1234) << 4;
    }
    void sizes()
    {
        QFETCH(Json, value);
        QFETCH(int, size);
        QCOMPARE(trace::chars(value), qint64(size));
    }

    // One run, a nested stage, the layout of each line and the end record.
    void nestedStageAddsARecordNotAFile()
    {
        trace::trace_run(
            QStringLiteral("improvement"),
            [&](trace::PromptTrace& run) {
                // The call counter belongs to the run, not to the stage: 1 is taken here, the
                // nested stage gets 2, and run_end reports 2 calls.
                QCOMPARE(run.next_call(), 1);
                trace::trace_run(QStringLiteral("revision"), [&](trace::PromptTrace& inner) {
                    // Addresses are compared because a nested trace_run must hand over the very
                    // object of the outer run, not a copy with its own counters.
                    QCOMPARE(&inner, &run);
                    // note() finds the run through the thread's active trace, without a reference
                    // to it. The first object holds content, which gets a size field beside it;
                    // the second holds plain fields.
                    trace::note("guidance", Json{{"message", "안내 😀"}}, Json{{"index", 2}});
                    QCOMPARE(inner.next_call(), 2);
                }, Json{{"mode_id", "lab"}});
            },
            Json{{"mode_id", "lab"}, {"images", 0}}, Json{{"user_request", "짧게"}});
        QVERIFY(!trace::current());
        const QList<Json> records = onlyRun();
        QCOMPARE(test::kinds(records), (QStringList{"run_start", "run_stage", "guidance", "run_end"}));
        const Json& start = records[0];
        QStringList keys;
        // The order of the keys is part of the layout, so they are collected as they stand in the
        // line. The size of a text comes just before the text itself.
        for (auto it = start.begin(); it != start.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys, (QStringList{"seq", "elapsed", "at", "kind", "run_kind", "full_content", "pid", "mode_id", "images",
                                    "user_request_chars", "user_request"}));
        QCOMPARE(start["run_kind"], Json("improvement"));
        QVERIFY(QRegularExpression("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}$")
                    .match(QString::fromStdString(start["at"].get<std::string>()))
                    .hasMatch());
        QCOMPARE(records[1]["stage"], Json("revision"));
        QCOMPARE(records[2]["message"], Json("안내 😀"));
        QCOMPARE(records[2]["message_chars"], Json(4));
        QCOMPARE(records[3]["calls"], Json(2));
        QCOMPARE(records[3]["outcome"], Json("completed"));
        // Non-ASCII is written as it is.
        const QByteArray raw = test::readFile(QDir(m_root).filePath(test::runFolders(m_root).first() + "/trace.jsonl"));
        QVERIFY(raw.contains("안내 😀"));

        // The same stage alone opens a run of its own.
        const QString first = test::runFolders(m_root).first();
        trace::trace_run(QStringLiteral("revision"), [](trace::PromptTrace&) {});
        QStringList runs = test::runFolders(m_root);
        QCOMPARE(runs.size(), 2);
        runs.removeAll(first); // two runs in one millisecond sort by their random part
        QCOMPARE(test::traceRecords(QDir(m_root).filePath(runs.first())).first()["run_kind"], Json("revision"));
    }

    // The kept column is the content test and the opener's wish combined: a wish of false turns
    // content off, while a wish of true cannot turn it on against the content test.
    void contentRule_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QVariant>("opener"); // invalid: none asked
        QTest::addColumn<bool>("kept");
        QTest::newRow("allowed") << true << QVariant() << true;
        QTest::newRow("not allowed") << false << QVariant() << false;
        QTest::newRow("window asks for content, not allowed") << false << QVariant(true) << false;
        QTest::newRow("opener narrows") << true << QVariant(false) << false;
    }
    void contentRule()
    {
        QFETCH(bool, allowed);
        QFETCH(QVariant, opener);
        QFETCH(bool, kept);
        m_keep = allowed;
        // No wish and a wish of false are different cases, so an invalid QVariant becomes nullopt
        // rather than false.
        const std::optional<bool> full = opener.isValid() ? std::optional(opener.toBool()) : std::nullopt;
        trace::trace_run(
            QStringLiteral("assist"),
            [](trace::PromptTrace&) { trace::note("filtered_notice", Json{{"dropped", Json::array({"가", "b"})}}, Json{{"field", "warnings"}}); },
            Json::object(), Json::object(), full);
        const Json notice = test::ofKind(onlyRun(), "filtered_notice").first();
        // The size is written whether or not the list is kept: ["가","b"] is 9 characters, as in
        // the sizes rows.
        QCOMPARE(notice["dropped_chars"], Json(9));
        QCOMPARE(notice["dropped"].is_null(), !kept);
        QCOMPARE(onlyRun().first()["full_content"], Json(kept));
    }

    void failingContentTestKeepsNothing()
    {
        // An exception from the content test must neither reach the caller nor let texts through;
        // the run goes on with full_content false.
        trace::set_content_test([]() -> bool { throw std::runtime_error("keyring gone"); });
        trace::trace_run(QStringLiteral("assist"), [](trace::PromptTrace&) {});
        // init resets the flag but not the installed test, so the usual one is put back here;
        // otherwise later rows would still meet the throwing one.
        trace::set_content_test([this] { return m_keep; });
        QCOMPARE(onlyRun().first()["full_content"], Json(false));
    }

    // A failure leaving the run is recorded once, however deep it was noted.
    void failuresRecordedOnce_data()
    {
        QTest::addColumn<bool>("recordedInside");
        QTest::addColumn<bool>("wrapped");
        QTest::newRow("unrecorded") << false << false;
        QTest::newRow("recorded by the stage") << true << false;
        QTest::newRow("recorded, then raised as a grading error") << true << true;
    }
    void failuresRecordedOnce()
    {
        QFETCH(bool, recordedInside);
        QFETCH(bool, wrapped);
        // Catching the base type takes both errors, the service error itself and the grading error
        // that wraps it.
        try {
            trace::trace_run(QStringLiteral("improvement"), [&](trace::PromptTrace&) {
                trace::trace_run(QStringLiteral("evaluation"), [&](trace::PromptTrace& run) {
                    PromptAssistantError service(QStringLiteral("채점 호출 실패"), QStringLiteral("provider_busy"),
                                                 QStringLiteral("r-9"));
                    // Noting the error here must keep the outer run from noting it again on the
                    // way out, even when another exception object carries it there.
                    if (recordedInside)
                        run.error("evaluation", service, Json{{"phase", "service"}, {"attempt", 1}, {"retrying", false}});
                    if (!wrapped)
                        throw service;
                    PromptEvaluationError grading(QStringLiteral("채점하지 못했습니다."), QStringLiteral("출력"));
                    // The link to the cause is what ties the grading error to the service error
                    // already recorded.
                    grading.caused_by(service);
                    throw grading;
                });
            });
            QFAIL("no error");
        } catch (const PromptAssistantError&) {
        }
        const QList<Json> records = onlyRun();
        const auto errors = test::ofKind(records, "error");
        QCOMPARE(errors.size(), 1);
        // The phase tells who wrote the record: "service" comes from the stage's own note, "run"
        // from the run as the exception left it.
        QCOMPARE(errors.first()["phase"], Json(recordedInside ? "service" : "run"));
        QCOMPARE(errors.first()["error_code"], Json("provider_busy"));
        QCOMPARE(errors.first()["request_id"], Json("r-9"));
        QCOMPARE(records.last()["kind"], Json("run_end"));
        QCOMPARE(records.last()["outcome"], Json("error"));
        // run_end names the exception that actually left the run. In the wrapped row that is the
        // grading error, while the error record still carries the service error's code and request
        // id.
        QCOMPARE(records.last()["error_type"], Json(wrapped ? "PromptEvaluationError" : "PromptAssistantError"));
    }

    // 45 old runs: the five oldest go, the new run makes 41. Links are not followed.
    void pruneKeepsTheNewest()
    {
        QDir().mkpath(m_root);
        QTemporaryDir outside;
        test::writeFile(outside.filePath("keep.txt"), "outside");
        QStringList names;
        // The names rise from second 00 to 44 and the folders are written in the same order, so
        // names[0] is the oldest.
        for (int i = 0; i < 45; ++i)
            names << QStringLiteral("20260101-0000%1-000-abcdef").arg(i, 2, 10, QLatin1Char('0'));
        for (const QString& name : names) {
            test::writeFile(QDir(m_root).filePath(name + "/trace.jsonl"), "{}\n");
        }
        // The oldest holds a link to a folder outside; a link named like a run is no run.
        QVERIFY(QFile::link(outside.path(), QDir(m_root).filePath(names[0] + "/link")));
        // Its name is a valid run id older than all the others, so pruning by name alone would
        // take it first.
        QVERIFY(QFile::link(outside.path(), QDir(m_root).filePath("20250101-000000-000-abcdef")));
        test::writeFile(QDir(m_root).filePath("notes/keep.txt"), "not a run");

        trace::trace_run(QStringLiteral("assist"), [](trace::PromptTrace&) {});
        const QStringList runs = test::runFolders(m_root);
        // Index 4 is the fifth oldest and the last to go; index 5 is the first to stay. The pair
        // pins the limit from both sides.
        QVERIFY(!runs.contains(names[4]));
        QVERIFY(runs.contains(names[5]));
        QVERIFY(runs.contains("notes"));
        QCOMPARE(runs.size(), 41 + 2); // 40 kept, the new run, "notes" and the link
        QVERIFY(QFileInfo::exists(outside.filePath("keep.txt")));
        QVERIFY(QFileInfo(QDir(m_root).filePath("20250101-000000-000-abcdef")).isSymLink());
    }

    void unwritableRootStopsOnlyTheTrace()
    {
        // With a plain file in the root's place, no run folder can be made below it.
        test::writeFile(m_root, "a file");
        int ran = 0;
        // trace_run passes on the body's return value, so a lost trace must still give the 7 and
        // run the body exactly once.
        const int value = trace::trace_run(QStringLiteral("assist"), [&](trace::PromptTrace& run) {
            run.event("note");
            ++ran;
            return 7;
        });
        QCOMPARE(value, 7);
        QCOMPARE(ran, 1);
        QVERIFY(QFileInfo(m_root).isFile());
    }

    // The active run is per thread: another thread opens its own.
    void threadsKeepTheirOwnRuns()
    {
        trace::trace_run(QStringLiteral("first"), [&](trace::PromptTrace&) {
            // The thread is joined inside the outer body, so the second run opens while the first
            // is still active. If the active run were shared, "second" would become a stage of
            // "first" and leave one folder instead of two.
            std::thread other([] {
                QVERIFY(!trace::current());
                trace::trace_run(QStringLiteral("second"), [](trace::PromptTrace&) {});
            });
            other.join();
        });
        QCOMPARE(test::runFolders(m_root).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestPromptTrace)
#include "test_prompt_trace.moc"
