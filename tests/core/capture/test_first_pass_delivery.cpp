// The first-pass delivery on the fake desktop, with real settings, history
// logs, work records and job store files in a temporary home.
#include "core/capture/first_pass_delivery.h"
#include "core/jobs/history_log.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/task_store.h"
#include "platform/fake/fake_desktop.h"
#include "temp_home.h"
#include "utils/background_tasks.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

using namespace qo;
using namespace qo::capture;

namespace {

// A single flat colour, so one sampled pixel tells which picture came through, even after scaling.
// The thumbnail size expected in deliversInOrder follows from the 800x600 default.
QImage shot(Qt::GlobalColor color, int w = 800, int h = 600)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// Builds the answer through from_json, as parsed JSON, rather than by setting fields. The model
// and the 4.25 seconds are the values deliversInOrder later looks for in the history entry and the
// stored job.
ai::WorkerAnswer workerResult(const QString& requestId = QStringLiteral("1a2b3c4d-5e6f-4711-8000-000000000001"),
                              bool delayed = false, bool truncated = false)
{
    Json r = Json::object();
    r["status"] = "ok";
    r["request_id"] = toStd(requestId);
    r["response_delayed"] = delayed;
    r["diagnostics"] = {{"model", "gemini-3.7-flash"}, {"response_seconds", 4.25}};
    // The key is added only when asked for, so the ordinary answers also cover JSON without it.
    if (truncated)
        r["truncated"] = true;
    return ai::WorkerAnswer::from_json(r);
}

} // namespace

// Each test gets its own home and fake desktop from init. The usual path is: useSettings writes
// and loads a config, a job is created in the store and made current with JobContextScope,
// delivery fills a request, and deliver_first_pass returns the list of failed steps. The checks
// then read the clipboard, files and job directly, but wait for notices, which may arrive after
// the call has returned.
class TestFirstPassDelivery : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<platform::fake::FakeDesktop> m_desktop;
    // The folder that useSettings names as specimen_dir. init creates it even for tests without
    // storage, so those can check that it stays empty.
    QString m_records;

    platform::fake::FakeNotifications& notices() { return *m_desktop->notifications; }

    // With storage set, specimen_dir is appended straight after extra, so extra must consist of
    // whole YAML lines, each ending in a newline. Returns the tree as loaded from the file, not
    // the text written here.
    Json useSettings(bool storage, const QByteArray& extra = {})
    {
        QByteArray yaml = extra;
        if (storage)
            yaml += "specimen_dir: \"" + m_records.toUtf8() + "\"\n";
        // With nothing to set, the file holds an empty mapping rather than no content.
        test::writeFile(m_home->baseDir() + QStringLiteral("/config.yaml"), yaml.isEmpty() ? QByteArray("{}\n") : yaml);
        // Both resets come before the load, so that the tree comes from the file just written and
        // not from what an earlier test left in the process.
        storage::clear_config_cache();
        settings::reset_last_good_config();
        return settings::load_config_tree();
    }

    // A complete request with one green picture and no sources. The event, the candidate flag and
    // the window to restore keep their defaults; tests that need them change the returned object
    // before delivering it.
    FirstPassDelivery delivery(const Json& settings, const QString& text = QStringLiteral("CBC: WBC 12.3\nCRP 5.1"))
    {
        FirstPassDelivery d;
        d.images = {shot(Qt::darkGreen)};
        d.text = text;
        d.title = QStringLiteral("Auto (자동 감지)");
        d.entry = {{"system", "시스템 지시"}, {"user", "사용자 지시"}};
        d.modeKey = QStringLiteral("default");
        d.modeName = QStringLiteral("Auto (자동 감지)");
        d.captureSource = QStringLiteral("auto");
        d.workerResult = workerResult();
        d.groundingSources = Json::array();
        // The parameter has the same name as the namespace. This still compiles because a name
        // before :: is looked up among namespaces and types, not variables.
        d.settings = settings::parse(settings);
        return d;
    }

    // Lets every background task finish, cutting the thumbnail clean-up wait short.
    static bool drain()
    {
        // The result is saved first because the reset has to run whether or not the tasks ended
        // within the 15 seconds. Without the reset a later delivery would meet a runner that is
        // already shut down.
        const bool done = background::shutdown(15000);
        background::reset_for_tests();
        return done;
    }

    // This and inputPath dereference the optional unchecked, so call them only with settings that
    // give a log path. The tests here do so with storage switched on.
    QString historyPath(const Json& settings) { return *jobs::history_log_path(settings::parse(settings), jobs::HISTORY_FILE_KEY); }
    QString inputPath(const Json& settings) { return *jobs::history_log_path(settings::parse(settings), jobs::INPUT_HISTORY_FILE_KEY); }

private Q_SLOTS:
    // Qt Test runs this before each test function and again before each data row, so rows do not
    // share files, notices or clipboard copies.
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_desktop = std::make_unique<platform::fake::FakeDesktop>();
        m_records = m_home->path(QStringLiteral("records"));
        QDir().mkpath(m_records);
        jobs::reset_history_migration_for_tests();
    }

    void cleanup()
    {
        // The drain comes first because tasks still running may use the fake desktop or write into
        // the home, which the next lines destroy.
        QVERIFY(drain());
        m_desktop.reset();
        m_home.reset();
        // Whatever is cached now describes a home that no longer exists.
        storage::clear_config_cache();
    }

    void deliversInOrder()
    {
        // The whole path with storage on and a current job: two pictures go in, and each place
        // that should hold the result is compared with it.
        const Json settings = useSettings(true);
        // The job is created with one picture while the request below carries two, so the image
        // count of 2 in the history entry can only come from the request.
        const QString id = jobs::store().create({shot(Qt::darkGreen)}, settings::parse(settings), Json::object());
        // deliver_first_pass takes no job id. The scope makes this job the current one, and the
        // record id checks below show that the delivery found it.
        jobs::JobContextScope job(jobs::JobContext{id});

        // When the notice goes out, the clipboard, the last result and the history are already there.
        bool historyFirst = false;
        // The hook is asked about each notice and returns whether showing it should fail; false
        // lets it out. It runs at the moment of showing, which makes it the place to check what
        // was finished before. It holds references to locals of this test, so it is cleared at the
        // end.
        notices().showFailure = [&](const platform::NotificationRequest&) {
            historyFirst = !m_desktop->clipboard->copies().isEmpty()
                           && QFileInfo::exists(m_home->baseDir() + QStringLiteral("/last_clipboard.txt"))
                           && QFileInfo::exists(historyPath(settings));
            return false;
        };
        // Pictures of earlier builds were left in the temporary folder under this name.
        const auto thumbnailFiles = [] {
            return QDir(QDir::tempPath()).entryList({QStringLiteral("quillorbit_thumb_*")}, QDir::Files);
        };
        // Comparing with a listing taken beforehand, instead of expecting an empty one, keeps
        // files left by other runs from failing the test.
        const QStringList tempBefore = thumbnailFiles();
        FirstPassDelivery d = delivery(settings);
        d.images = {shot(Qt::darkGreen), shot(Qt::darkBlue)};
        QCOMPARE(deliver_first_pass(d), QStringList());

        // The clipboard text ends with an added newline, while last_clipboard.txt and the history
        // entry hold the text exactly as given.
        QCOMPARE(m_desktop->clipboard->text(), QStringLiteral("CBC: WBC 12.3\nCRP 5.1\n"));
        QCOMPARE(test::readFile(m_home->baseDir() + QStringLiteral("/last_clipboard.txt")), QByteArray("CBC: WBC 12.3\nCRP 5.1"));

        const auto entries = jobs::read_history_entries(historyPath(settings));
        QCOMPARE(int(entries.size()), 1);
        QCOMPARE(entries[0].text, QStringLiteral("CBC: WBC 12.3\nCRP 5.1"));
        QCOMPARE(entries[0].record, id);
        QCOMPARE(entries[0].image_count, 2);
        QCOMPARE(entries[0].model, QStringLiteral("gemini-3.7-flash"));
        const QByteArray input = test::readFile(inputPath(settings));
        // The input log opens with the picture count, followed by the two prompts from the
        // request's entry.
        QVERIFY(input.contains("[Submission] 2 images\n[System Instruction]\n시스템 지시\n\n[User Prompt]\n사용자 지시\n\n"));

        const Json stored = *jobs::store().get(id);
        QCOMPARE(toQ(stored["text"]), d.text);
        QCOMPARE(stored["response_seconds"].get<double>(), 4.25);
        QCOMPARE(stored["history_written"], Json(true));
        QCOMPARE(toQ(stored["record"]), id);
        // Sizes are compared in UTF-8 bytes. The default text is 21 bytes, so an added newline or
        // byte order mark in result.txt would show up as 22 or 24.
        QCOMPARE(QFile(m_records + QStringLiteral("/_history/work_records/") + id + QStringLiteral("/result.txt")).size(),
                 qint64(d.text.toUtf8().size()));

        QVERIFY(notices().waitForShown(1));
        const auto n = notices().shown()[0];
        // Read only after waitForShown, since the hook that sets it runs when the notice is shown.
        QVERIFY(historyFirst);
        QCOMPARE(n.title, QStringLiteral("Auto (자동 감지)"));
        QCOMPARE(n.message, d.text);
        QCOMPARE(n.duration, QStringLiteral("long"));
        QCOMPARE(n.actionLabel, QStringLiteral("클립보드에 복사됨"));
        QCOMPARE(n.actionUrl, QStringLiteral("quillorbit://copy"));
        QVERIFY(n.playSound);
        QCOMPARE(n.requestId, QStringLiteral("1a2b3c4d-5e6f-4711-8000-000000000001"));
        // The picture goes inline, scaled to fit 364x180; no file is written for it.
        QCOMPARE(n.thumbnail.size(), QSize(240, 180));
        QCOMPARE(n.thumbnail.pixelColor(120, 90), QColor(Qt::darkGreen));
        QVERIFY(n.thumbnailPath.isEmpty());
        // Waits for remaining tasks before listing the folder again, so a file written late would
        // still be noticed.
        QVERIFY(background::wait_idle(15000));
        QCOMPARE(thumbnailFiles(), tempBefore);
        // Drops the references to this test's locals before they go out of scope; cleanup still
        // lets background work run after that.
        notices().showFailure = {};
    }

    void withoutStorageOnlyTheClipboard()
    {
        // Whether the no-folder explanation was already given is remembered for the whole process.
        // Clearing it makes the first delivery below explain, whichever tests ran earlier.
        forget_no_folder_told();
        const Json settings = useSettings(false, "notification_sound: false\n");
        const QString id = jobs::store().create({shot(Qt::red)}, settings::parse(settings), Json::object());
        jobs::JobContextScope job(jobs::JobContext{id});
        QCOMPARE(deliver_first_pass(delivery(settings)), QStringList());

        QCOMPARE(m_desktop->clipboard->copies().size(), 1);
        // The copy is marked to stay out of the clipboard history, so the text is not kept there
        // either.
        QVERIFY(m_desktop->clipboard->copies()[0].excludedFromHistory);
        QVERIFY(!QFileInfo::exists(m_home->baseDir() + QStringLiteral("/last_clipboard.txt")));
        QVERIFY(QDir(m_records).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        // The job still holds the answer, even though nothing was written to the records folder.
        QCOMPARE(toQ((*jobs::store().get(id))["text"]), QStringLiteral("CBC: WBC 12.3\nCRP 5.1"));

        QVERIFY(notices().waitForShown(1));
        const auto n = notices().shown()[0];
        // The title is the program's name, not the mode name used when storage is on.
        QCOMPARE(n.title, QStringLiteral("Quillorbit"));
        // Never the answer itself; the first capture of the run says why nothing was kept.
        QCOMPARE(n.message, QStringLiteral("결과를 클립보드에 복사했습니다.\n저장 폴더를 고르지 않아 이 결과를 작업 기록에 "
                                           "남기지 않았습니다. 설정 → 단축키·저장에서 저장 폴더를 고르면 다음 작업부터 "
                                           "남깁니다. (이 안내는 실행마다 한 번만 합니다.)"));
        // The explanation makes this notice long; the second one, without it, is expected to be
        // short.
        QCOMPARE(n.duration, QStringLiteral("long"));
        // The sound is off because of notification_sound in this test's settings; deliversInOrder
        // leaves the setting out and expects a sound.
        QVERIFY(!n.playSound);
        QVERIFY(n.thumbnailPath.isEmpty());
        QVERIFY(n.thumbnail.isNull());

        // Declined once, said once: the next capture of the run is not told again.
        QCOMPARE(deliver_first_pass(delivery(settings)), QStringList());
        QVERIFY(notices().waitForShown(2));
        QCOMPARE(notices().shown()[1].message, QStringLiteral("결과를 클립보드에 복사했습니다."));
        QCOMPARE(notices().shown()[1].duration, QStringLiteral("short"));
    }

    void retryRewritesTheRecordButNotTheHistory()
    {
        // Two deliveries under one job stand for a retry. The logs keep one entry each, while
        // result.txt and the clipboard follow the second text. groundingSourcesOnce delivers twice
        // with no job set, and there two entries are expected.
        const Json settings = useSettings(true);
        const QString id = jobs::store().create({shot(Qt::darkGreen)}, settings::parse(settings), Json::object());
        jobs::JobContextScope job(jobs::JobContext{id});
        QCOMPARE(deliver_first_pass(delivery(settings, QStringLiteral("첫 결과"))), QStringList());
        QCOMPARE(deliver_first_pass(delivery(settings, QStringLiteral("다시 보낸 결과"))), QStringList());
        QCOMPARE(int(jobs::read_history_entries(historyPath(settings)).size()), 1);
        QCOMPARE(int(jobs::read_history_entries(inputPath(settings)).size()), 1);
        QCOMPARE(test::readFile(m_records + QStringLiteral("/_history/work_records/") + id + QStringLiteral("/result.txt")),
                 QString(QStringLiteral("다시 보낸 결과")).toUtf8());
        QCOMPARE(m_desktop->clipboard->text(), QStringLiteral("다시 보낸 결과\n"));
    }

    void clipboardFailure()
    {
        const Json settings = useSettings(true);
        const QString id = jobs::store().create({shot(Qt::darkGreen)}, settings::parse(settings), Json::object());
        jobs::JobContextScope job(jobs::JobContext{id});
        m_desktop->clipboard->fail = true;
        // The list is compared whole, so it also shows that no other step reported a failure.
        QCOMPARE(deliver_first_pass(delivery(settings)), QStringList{QStringLiteral("클립보드 복사 실패")});

        // The later steps still ran, and the job is left for a retry.
        QCOMPARE(int(jobs::read_history_entries(historyPath(settings)).size()), 1);
        const Json stored = *jobs::store().get(id);
        QCOMPARE(toQ(stored["status"]), QStringLiteral("failed"));
        QCOMPARE(toQ(stored["error_code"]), QStringLiteral("delivery_failed"));

        QVERIFY(notices().waitForShown(1));
        // The failed step leads the title and the mode name follows the dash.
        QCOMPARE(notices().shown()[0].title, QStringLiteral("⚠️ 클립보드 복사 실패 — Auto (자동 감지)"));
    }

    void clipboardFailureWithoutStorage()
    {
        const Json settings = useSettings(false);
        m_desktop->clipboard->fail = true;
        QCOMPARE(deliver_first_pass(delivery(settings)), QStringList{QStringLiteral("클립보드 복사 실패")});
        QVERIFY(notices().waitForShown(1));
        // Only the first line is compared. The no-folder explanation may follow it, depending on
        // whether an earlier test in this process has already used it up.
        QCOMPARE(notices().shown()[0].message.section(u'\n', 0, 0), QStringLiteral("클립보드 복사에 실패했습니다."));
    }

    // A history log that cannot be written: the notice names the file or
    // folder in the way and says truly whether the work record was kept.
    void historyFailureKeepsTheClipboard_data()
    {
        // Names the obstacle that the test function builds; the other two columns say what must
        // follow from it.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("told"); // <path>: the file or folder in the way
        QTest::addColumn<bool>("recordKept");
        const QString kept = QStringLiteral(
            " 이 결과를 작업 기록 로그(history.log)에 적지 못했습니다. 결과와 원본은 작업 기록 폴더에 보관했습니다. <path>을(를) "
            "다른 곳으로 옮기거나 이름을 바꾼 뒤 작업 기록에서 다시 시도하세요.\n\n");
        QTest::newRow("history.log a folder")
            << "log folder" << QStringLiteral("<path>을(를) 쓸 수 없어(파일이 아니라 폴더입니다)") + kept << true;
        QTest::newRow("a file where the log's folder goes")
            << "blocker" << QStringLiteral("<path>을(를) 쓸 수 없어(폴더가 아니라 파일입니다)") + kept << true;
        // With a file in place of _history there is nowhere to put the work record either, so this
        // row expects it lost and names the path twice.
        QTest::newRow("_history a file")
            << "_history file"
            << QStringLiteral("<path>을(를) 쓸 수 없어(폴더가 아니라 파일입니다) 이 결과를 작업 기록에 남기지 않았습니다. "
                              "<path>을(를) 다른 곳으로 옮기거나 이름을 바꾼 뒤 작업 기록에서 다시 시도하세요.\n\n")
            << false;
    }

    void historyFailureKeepsTheClipboard()
    {
        QFETCH(QString, fault);
        QFETCH(QString, told);
        QFETCH(bool, recordKept);
        const QString blocker = m_home->path(QStringLiteral("a-file"));
        Json settings;
        QString inTheWay;
        if (fault == QLatin1String("blocker")) {
            test::writeFile(blocker, "x");
            // The log's parent is an ordinary file, so the folder for the log cannot be made. The
            // records folder is untouched, which is why the work record survives.
            settings = useSettings(true, "history_file: \"" + blocker.toUtf8() + "/history.log\"\n");
            inTheWay = blocker;
        } else {
            settings = useSettings(true);
            inTheWay = fault == QLatin1String("log folder") ? historyPath(settings) : m_records + QStringLiteral("/_history");
        }
        // The job is created before the next two obstacles are put up, because creating it writes
        // below _history.
        const QString id = jobs::store().create({shot(Qt::darkGreen)}, settings::parse(settings), Json::object());
        if (fault == QLatin1String("log folder")) {
            // Making a subfolder turns history.log itself into a folder, and one that is not
            // empty.
            QVERIFY(QDir().mkpath(inTheWay + QStringLiteral("/x")));
        } else if (fault == QLatin1String("_history file")) {
            QVERIFY(QDir(inTheWay).removeRecursively());
            test::writeFile(inTheWay, "x");
        }
        jobs::JobContextScope job(jobs::JobContext{id});
        const QStringList errors = deliver_first_pass(delivery(settings));
        // Checked with contains because more than one step may fail: in the last row the work
        // record is lost along with the log.
        QVERIFY(errors.contains(QStringLiteral("history 기록 실패")));
        QVERIFY(!errors.contains(QStringLiteral("클립보드 복사 실패")));
        QCOMPARE(m_desktop->clipboard->text(), QStringLiteral("CBC: WBC 12.3\nCRP 5.1\n"));
        QVERIFY(notices().waitForShown(1));
        QVERIFY(notices().shown()[0].title.startsWith(QStringLiteral("⚠️ ")));
        QVERIFY(notices().shown()[0].title.contains(QStringLiteral("history 기록 실패")));
        QVERIFY(notices().shown()[0].title.endsWith(QStringLiteral(" — Auto (자동 감지)")));
        // The notice leads with the path in the way, what was kept, and what to do.
        const QString message = notices().shown()[0].message;
        // replace changes each <path> in the text, as the last row needs. Only the start is
        // compared, since the answer itself follows.
        QVERIFY2(message.startsWith(told.replace(QStringLiteral("<path>"), inTheWay)), qPrintable(message));
        const QString result = m_records + QStringLiteral("/_history/work_records/") + id + QStringLiteral("/result.txt");
        QCOMPARE(QFileInfo(result).isFile(), recordKept);
        // In the remaining row the job's files were removed together with _history, so the stored
        // error is checked only where the record was kept.
        if (recordKept) {
            QCOMPARE(toQ((*jobs::store().get(id))["error_code"]), QStringLiteral("delivery_failed"));
        }
    }

    // A job whose state file cannot be stored is reported like a lost work
    // record; the clipboard still has the answer.
    void unstoredJobIsReported()
    {
        const Json settings = useSettings(true);
        const QString id = jobs::store().create({shot(Qt::darkGreen)}, settings::parse(settings), Json::object());
        jobs::JobContextScope job(jobs::JobContext{id});
        // The job file becomes unwritable: a folder stands where task.json goes.
        const QString folder = m_records + QStringLiteral("/_history/work_records/") + id;
        // The check on remove also proves that task.json existed at this path, so the folder made
        // next really stands in the job file's way.
        QVERIFY(QFile::remove(folder + QStringLiteral("/task.json")));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/task.json/x")));
        const QStringList errors = deliver_first_pass(delivery(settings));
        // value(0) yields an empty string for an empty list, so a missing error fails the
        // comparison instead of reading out of range. Further errors may follow the first.
        QCOMPARE(errors.value(0), QStringLiteral("원본 보관 실패"));
        QCOMPARE(m_desktop->clipboard->text(), QStringLiteral("CBC: WBC 12.3\nCRP 5.1\n"));
        QVERIFY(notices().waitForShown(1));
        QVERIFY(notices().shown()[0].title.contains(QStringLiteral("원본 보관 실패")));
    }

    // An answer cut short at the output limit is delivered with a word on it,
    // in the notice (with or without storage) and in the job.
    void cutShortAnswerSaysSo_data()
    {
        QTest::addColumn<bool>("storage");
        QTest::newRow("storage") << true;
        QTest::newRow("no storage") << false;
    }
    void cutShortAnswerSaysSo()
    {
        QFETCH(bool, storage);
        const Json settings = useSettings(storage);
        const QString id = jobs::store().create({shot(Qt::darkGreen)}, settings::parse(settings), Json::object());
        jobs::JobContextScope job(jobs::JobContext{id});
        FirstPassDelivery d = delivery(settings);
        d.workerResult = workerResult(QStringLiteral("1a2b3c4d-5e6f-4711-8000-000000000001"), false, true);
        QCOMPARE(deliver_first_pass(d), QStringList());
        QCOMPARE(m_desktop->clipboard->text(), QStringLiteral("CBC: WBC 12.3\nCRP 5.1\n"));
        QVERIFY(notices().waitForShown(1));
        // Without storage the notice withholds the answer, yet the word about the cut must still
        // be in it, so both rows share this check.
        QVERIFY2(notices().shown()[0].message.contains(QString::fromUtf8(TRUNCATED_NOTICE)),
                 qPrintable(notices().shown()[0].message));
        QCOMPARE(toQ((*jobs::store().public_view(id))["notice"]), QString::fromUtf8(TRUNCATED_NOTICE));
    }

    void groundingSourcesOnce()
    {
        const Json settings = useSettings(true);
        Json sources = Json::array();
        sources.push_back({{"title", "질병관리청"}, {"url", "https://kdca.go.kr/a"}});
        // The same address under another title. The expected block has one line for the pair, with
        // the title that came first.
        sources.push_back({{"title", "중복"}, {"url", "https://kdca.go.kr/a"}});
        const QString block = QStringLiteral("[검색 근거 URL]\n- 질병관리청: https://kdca.go.kr/a");

        FirstPassDelivery d = delivery(settings, QStringLiteral("소견 본문"));
        d.groundingSources = sources;
        deliver_first_pass(d);
        // Already part of the answer: not appended a second time.
        d.text = QStringLiteral("소견 본문\n\n") + block;
        // No job is current in this test, so the second delivery adds its own history entry
        // instead of being taken for a retry.
        deliver_first_pass(d);
        const auto entries = jobs::read_history_entries(historyPath(settings));
        QCOMPARE(int(entries.size()), 2);
        QCOMPARE(entries[0].text, QStringLiteral("소견 본문\n\n") + block);
        QCOMPARE(entries[1].text, QStringLiteral("소견 본문\n\n") + block);
        // The clipboard holds the answer alone.
        QCOMPARE(m_desktop->clipboard->copies()[0].text, QStringLiteral("소견 본문\n"));
    }

    void noticeText_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("shown");
        QTest::addColumn<bool>("ellipsis");
        QTest::newRow("200 shown whole") << 200 << 200 << false;
        QTest::newRow("201 cut at 200") << 201 << 200 << true;
    }
    void noticeText()
    {
        QFETCH(int, length);
        QFETCH(int, shown);
        QFETCH(bool, ellipsis);
        const Json settings = useSettings(true);
        // Characters beyond the BMP count once each.
        QString text;
        // Even positions get an emoji, which takes two UTF-16 units, and odd ones a Hangul
        // syllable, which takes one. 200 characters are thus 300 units, and a limit counted in
        // units would already cut after 133 characters.
        for (int i = 0; i < length; ++i)
            text += (i % 2) ? QStringLiteral("가") : QString::fromUcs4(U"\U0001F600", 1);
        deliver_first_pass(delivery(settings, text));
        QVERIFY(notices().waitForShown(1));
        const QString message = notices().shown()[0].message;
        QCOMPARE(message.endsWith(QStringLiteral("...")), ellipsis);
        // The three dots are taken off before counting, and toUcs4 counts a surrogate pair as one
        // character.
        QCOMPARE(int(message.chopped(ellipsis ? 3 : 0).toUcs4().size()), shown);
    }

    void delayedAndEventBodies()
    {
        const Json settings = useSettings(true);
        FirstPassDelivery d = delivery(settings, QStringLiteral("결과"));
        // The notice shows the first eight characters of the request id, here abcdef12.
        d.workerResult = workerResult(QStringLiteral("abcdef1234567890"), true);
        d.specimenEvent = {{"type", "save_error"}, {"name", "prepare_specimen_result"}, {"error", "disk full"}};
        deliver_first_pass(d);
        QVERIFY(notices().waitForShown(1));
        QCOMPARE(notices().shown()[0].message,
                 QStringLiteral("30초를 넘겨 결과가 도착했습니다. 클립보드에 복사했습니다. (요청 abcdef12)\n저장 실패: disk full\n\n결과"));
        // Called directly with an event but no delay: the event line comes first, then a blank
        // line, then the answer.
        QCOMPARE(first_pass_notification_body(QStringLiteral("결과"), Json{{"type", "validation_error"}}),
                 QStringLiteral("검체 저장 보류: 구조화 데이터 검증 실패\n\n결과"));
    }

    void suppressedOrSwitchedOff_data()
    {
        QTest::addColumn<bool>("requireCandidate");
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("delayed");
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<bool>("shown");
        // This row meets the three conditions for silence: a candidate is required, the event is
        // missing_registration and the answer is not late. The next three rows change one
        // condition each, and the notice returns. The last row tests the setting alone.
        QTest::newRow("session asks instead") << true << "missing_registration" << false << true << false;
        QTest::newRow("late answer is still told") << true << "missing_registration" << true << true << true;
        QTest::newRow("other event") << true << "save_pending" << false << true << true;
        QTest::newRow("no session") << false << "missing_registration" << false << true << true;
        QTest::newRow("notifications off") << false << "" << false << false << false;
    }
    void suppressedOrSwitchedOff()
    {
        QFETCH(bool, requireCandidate);
        QFETCH(QString, event);
        QFETCH(bool, delayed);
        QFETCH(bool, switchOn);
        QFETCH(bool, shown);
        const Json settings = useSettings(true, switchOn ? QByteArray() : QByteArray("show_notification: false\n"));
        FirstPassDelivery d = delivery(settings);
        d.requireStorageCandidate = requireCandidate;
        // An empty name stands for no event at all, passed as a null value.
        d.specimenEvent = event.isEmpty() ? Json() : Json{{"type", toStd(event)}};
        d.workerResult = workerResult(QStringLiteral("r-1"), delayed);
        deliver_first_pass(d);
        // A notice that must not appear cannot be waited for. Draining the tasks first means a
        // late one would already be counted.
        QVERIFY(drain());
        QCOMPARE(notices().shown().size(), shown ? 1 : 0);
        // The copy is made in each row; only the notice depends on the conditions.
        QCOMPARE(m_desktop->clipboard->copies().size(), 1);
    }

    void failedNoticeFallsBackToAPlainOne()
    {
        const Json settings = useSettings(true);
        // The rich notice (thumbnail and button) fails; the plain one goes out.
        notices().showFailure = [](const platform::NotificationRequest& r) { return !r.actionLabel.isEmpty(); };
        QCOMPARE(deliver_first_pass(delivery(settings)), QStringList());
        QVERIFY(notices().waitForShown(1));
        const auto n = notices().shown()[0];
        QCOMPARE(n.title, QStringLiteral("Auto (자동 감지)"));
        QCOMPARE(n.duration, QStringLiteral("long"));
        QVERIFY(n.actionLabel.isEmpty());
        QVERIFY(n.thumbnail.isNull());
        QVERIFY(!n.playSound);
        QCOMPARE(n.requestId, QStringLiteral("1a2b3c4d-5e6f-4711-8000-000000000001"));

        // No notification service at all: the delivery itself is unaffected.
        notices().showFailure = {};
        notices().failAlways = true;
        QCOMPARE(deliver_first_pass(delivery(settings)), QStringList());
        // Each delivery makes two attempts, the rich notice and then the plain one: 2 from the
        // first delivery, where the plain one was shown, and 2 from this one, where both fail.
        QVERIFY(notices().waitForAttempts(4));
        QVERIFY(drain());
        QCOMPARE(notices().shown().size(), 1);
    }

    void remoteSyncPulseAfterTheCopy()
    {
        // Remote sync is switched on with a pulse length of 0 ms, so the test does not have to sit
        // through a pause.
        const Json settings = useSettings(true, "remote_clipboard_sync: true\nremote_clipboard_sync_focus_pulse_ms: 0\n");
        platform::WindowState editor;
        editor.visible = true;
        editor.pid = 9;
        editor.className = QStringLiteral("EMR");
        m_desktop->focus->addWindow(42, editor);
        FirstPassDelivery d = delivery(settings);
        platform::WindowSnapshot restore;
        // Handle, pid and class name repeat those of the fake window above, so the snapshot
        // describes a window that still exists.
        restore.handle = 42;
        restore.pid = 9;
        restore.className = QStringLiteral("EMR");
        d.restoreWindow = restore;
        deliver_first_pass(d);
        // The focus change may come after the delivery has returned, hence the wait for the event.
        QVERIFY(m_desktop->focus->waitForEvent(QStringLiteral("foreground:42:restore=0")));
    }
};

// Runs on a QCoreApplication, without a GUI session; QImage does not need one. The include below
// is needed because a Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestFirstPassDelivery)
#include "test_first_pass_delivery.moc"
