/*
 * Runs the job store and the history functions against real files in a temporary home: creating,
 * changing, delivering, listing, expiring, deleting and reloading jobs, and the files each step
 * leaves. Before each test init() sets up a new home, settings and clock value. Stores from
 * makeStore() share that clock and, given the same settings, the same folder, so a second store
 * plays a restarted program once load() is called. Memory and disk are checked separately, through
 * get() or public_view() and through task.json, because they differ while a change is held or a
 * write has failed.
 */
#include "core/jobs/history_append.h"
#include "core/jobs/history_log.h"
#include "core/jobs/job_errors.h"
#include "core/jobs/task_store.h"
#include "core/jobs/work_records.h"
#include "full_disk.h"
#include "temp_home.h"
#include "base/errors.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qo;
using namespace qo::jobs;

// Must stand at global scope and before the first addColumn with this type: the rows of
// changesWriteTheSameFile carry such functions through QVariant. JobChanges below is another name
// for the same type.
Q_DECLARE_METATYPE(std::function<void(qo::jobs::TaskStore&, const QString&)>)

namespace {

// The shade is the red channel, so pages with different shades compare as different pictures. It
// has to stay within 0 to 255. The pixel format matters as well: encodedPagesAreStoredAsGiven
// converts stored pages to it before comparing.
QImage page(int shade)
{
    QImage image(40, 30, QImage::Format_ARGB32);
    image.fill(QColor::fromRgb(shade, 100, 200));
    return image;
}

// Reads the file anew on each call, so the result is what the last write left on disk and not what
// a store holds in memory.
Json readJson(const QString& path)
{
    return json::parse(test::readFile(path));
}

// Members are added in the order given; a key named twice keeps its last value.
Json changes(std::initializer_list<std::pair<const char*, Json>> fields)
{
    Json out = Json::object();
    for (const auto& [k, v] : fields)
        out[k] = v;
    return out;
}

// Changes made to a fresh job, as the program's callers make them.
using JobChanges = std::function<void(TaskStore&, const QString&)>;

// Hidden names are included so that a forgotten staging folder shows up, and sorting by name
// allows comparison with an exact list. A missing folder gives an empty list, just like an empty
// one.
QStringList folderEntries(const QString& path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// Qt Test calls init() and cleanup() around each test, and around each row of a test that has a
// _data slot. One object serves the whole run, so whatever init() does not reset carries over to
// the next test.
class TestTaskStore : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Kept as plain JSON so that a test can copy and alter it; settings::parse turns it into the
    // typed form at each call.
    Json m_settings;
    // Parent of the job and work record folders. init() sets the path without creating the folder,
    // and jobsWithoutStorageLiveInMemory relies on it being absent.
    QString m_records;
    // The time in seconds as the stores see it. Tests move it by assignment instead of sleeping.
    double m_now = 1'700'000'000.0;

    // The clock reads m_now at each call, so a later assignment reaches stores that already exist.
    // The folder is not loaded here; tests that play a restart call load() themselves.
    std::unique_ptr<TaskStore> makeStore()
    {
        auto store = std::make_unique<TaskStore>();
        store->set_clock([this] { return m_now; });
        return store;
    }

    // The job's first failure gets the value m_now has at this call, and the retention and restart
    // tests count from there.
    QString failedJob(TaskStore& store, const Json& settings)
    {
        const QString id = store.create({page(1)}, settings::parse(settings), changes({{"prompt_mode_key", "default"}}));
        // Only the named fields change; whatever an update leaves out keeps its value in the job.
        store.update(id, {.status = "failed", .error_code = "worker_error"});
        return id;
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        // Only the storage folder itself is made; the _history tree below it is left to the code
        // under test.
        QDir().mkpath(m_home->path("storage"));
        m_settings = Json::object();
        m_settings["specimen_dir"] = toStd(m_home->path("storage"));
        // The key is there to be missed: the life cycle test checks that "secret" does not appear
        // in task.json and that the stored config keeps only the model and the storage folder.
        m_settings["api"] = {{"model", "gemini-3.8-pro"}, {"api_key", "secret"}};
        m_settings["hotkey"] = "ctrl+alt+c";
        m_records = m_home->path("storage/_history/work_records");
        // The expected files in changesWriteTheSameFile_data spell this number out as
        // 1700000000.0, so the two have to change together.
        m_now = 1'700'000'000.0;
    }
    // Drops the home at the end of each test. Left to the assignment in init(), the old home would
    // still exist while the new one was being built.
    void cleanup() { m_home.reset(); }

    // Takes one job through creation, failure, retry, delivery, completion, deletion and a
    // restart. Each part builds on the state the previous one left, so the parts cannot be
    // reordered.
    void jobLifeCycleEndsAsTombstone()
    {
        auto store = makeStore();
        const QString id = store->create({page(1), page(2)}, settings::parse(m_settings),
                                         changes({{"prompt_mode_key", "default"}, {"capture_source", "auto"}}));
        QVERIFY(is_job_id(id));
        const QString folder = m_records + "/" + id;
        // An exact list, so a stray temporary file next to the pages and task.json would fail as
        // well.
        QCOMPARE(folderEntries(folder), (QStringList{"capture_p1.png", "capture_p2.png", "task.json"}));
        QVERIFY(!folderEntries(m_records).join(',').contains(".pending"));
        Json task = readJson(folder + "/task.json");
        QCOMPARE(task["schema"], Json(1));
        QCOMPARE(task["id"], Json(toStd(id)));
        QCOMPARE(task["status"], Json("running"));
        QCOMPARE(task["durable"], Json(true));
        QCOMPARE(task["model"], Json("gemini-3.8-pro"));
        // Compared as text, so the order of the members counts along with their values.
        QCOMPARE(task["config"].dump(), Json({{"api", {{"model", "gemini-3.8-pro"}}}, {"specimen_dir", toStd(m_home->path("storage"))}}).dump());
        // Holds only if the parsed object keeps the order of the file: sorted by name, "attempts"
        // would come first.
        QCOMPARE(QString::fromStdString(task.begin().key()), QStringLiteral("schema"));
        QVERIFY(!test::readFile(folder + "/task.json").contains("secret"));
        QVERIFY(!test::readFile(folder + "/task.json").contains('\n'));

        // A failing request, then a retry that delivers.
        store->begin(id, "prepare", "req-1", Json({{"system", "S"}}), settings::parse(m_settings), Json());
        // The error of the request becomes the error of the job too, and the first failure is
        // stamped with the current clock.
        store->finish(id, "prepare", Json({{"request_id", "req-1"}, {"status", "error"}, {"error_code", "too_many_requests"}}));
        task = readJson(folder + "/task.json");
        QCOMPARE(task["status"], Json("failed"));
        QCOMPARE(task["error_code"], Json("too_many_requests"));
        QCOMPARE(task["first_failed_at"], Json(m_now));
        QCOMPARE(task["attempts"][0]["status"], Json("error"));
        // The result named no transport, and the attempt then carries an empty object instead of
        // null or no member.
        QCOMPARE(task["attempts"][0]["transport"], Json::object());
        QVERIFY(task["snapshots"].contains("prepare"));
        // Moves time on so that the first failure can be told apart from the time of later
        // changes.
        m_now += 100;
        // A nullptr sets the error code to null; leaving the field out would have kept
        // "too_many_requests".
        store->update(id, {.status = "retrying", .error_code = nullptr});
        store->begin(id, "prepare", "req-2", Json({{"system", "other"}}), settings::parse(m_settings), Json());
        // The second attempt came with the system prompt "other", yet the snapshot still says "S":
        // the first prompt recorded for a stage stays through retries.
        QCOMPARE(readJson(folder + "/task.json")["snapshots"]["prepare"]["prompt"]["system"], Json("S"));

        // Delivery: the work record lands in the job's folder and the logs get one entry.
        Json unrelated = m_settings;
        // A record that belongs to no job. It gives the deletion further down a neighbour that has
        // to survive, both in the log and as a folder.
        const QString otherRecord = save_work_record({page(9)}, "다른 결과", "2024-05-01 08:00:00", HistoryMetadata(), settings::parse(unrelated));
        append_history_block(m_home->path("storage/_history/history.log"),
                             history_block("2024-05-01 08:00:00", [&] { HistoryMetadata m; m.record = otherRecord; return m; }(), "다른 결과"));
        HistoryDelivery delivery;
        delivery.settings = settings::parse(m_settings);
        delivery.images = {page(1), page(2)};
        delivery.text = "결과 본문";
        delivery.system_prompt = "S";
        delivery.user_prompt = "U";
        delivery.metadata.images = 2;
        // Ties the delivery to the existing job, so the result lands in that job's folder and the
        // record takes the job's id.
        delivery.job_id = id;
        QCOMPARE(append_history_entry(delivery, store.get()), QStringList());
        QCOMPARE(test::readFile(folder + "/result.txt"), QByteArray("결과 본문"));
        const Json record = readJson(folder + "/record.json");
        QCOMPARE(record["id"], Json(toStd(id)));
        QCOMPARE(record["images"], Json({"capture_p1.png", "capture_p2.png"}));
        // The record of a job is one line, while a record saved on its own is indented, as
        // workRecordsOpenOnlyKnownFolders checks.
        QVERIFY(!test::readFile(folder + "/record.json").contains('\n'));
        QCOMPARE(store->get(id)->value("history_written", false), true);
        QCOMPARE(store->get(id)->value("record", ""), toStd(id));
        // A second delivery of the same job writes no second entry.
        delivery.text = "결과 본문 (재전달)";
        QCOMPARE(append_history_entry(delivery, store.get()), QStringList());
        const QString historyPath = m_home->path("storage/_history/history.log");
        const QString inputPath = m_home->path("storage/_history/input_history.log");
        // Two entries are the unrelated one and this job's first delivery. The input log has one,
        // because the unrelated block was added to history.log alone.
        QCOMPARE(int(read_history_entries(historyPath).size()), 2);
        QCOMPARE(int(read_history_entries(inputPath).size()), 1);

        store->update(id, {.status = "completed", .text = "결과 본문"});
        task = readJson(folder + "/task.json");
        // Completion empties the snapshots, while the time of the first failure, 100 seconds back,
        // is kept.
        QCOMPARE(task["snapshots"], Json::object());
        QCOMPARE(task["first_failed_at"], Json(m_now - 100));
        // The fallback of 1 makes a missing member fail here: expires_at has to be present and
        // null.
        QCOMPARE(store->public_view(id)->value("expires_at", Json(1)), Json());

        // Deleting: logs lose exactly this job's blocks, the folder keeps only task.json.
        const Json reply = store->delete_job(id);
        QCOMPARE(reply["ok"], Json(true));
        // Pages, result.txt and record.json are gone; the remaining task.json is what a later load
        // finds.
        QCOMPARE(folderEntries(folder), QStringList{"task.json"});
        const auto left = read_history_entries(historyPath);
        QCOMPARE(int(left.size()), 1);
        // The surviving block is the unrelated one, so the removal goes by record id.
        QCOMPARE(left[0].record, otherRecord);
        QCOMPARE(int(read_history_entries(inputPath).size()), 0);
        task = readJson(folder + "/task.json");
        QCOMPARE(task["status"], Json("deleted"));
        QCOMPARE(task["text"], Json(""));
        QCOMPARE(task["image_count"], Json(0));
        QCOMPARE(task["attempts"], Json::array());
        QCOMPARE(task["options"], Json::object());
        // Of the config only the storage folder is left; the model goes with the rest.
        QCOMPARE(task["config"].dump(), Json({{"specimen_dir", toStd(m_home->path("storage"))}}).dump());

        // The tombstone stays across a restart.
        auto fresh = makeStore();
        fresh->load(settings::parse(m_settings));
        QCOMPARE(fresh->get(id)->value("status", ""), "deleted");
        // The neighbour's folder still opens after the deletion.
        QVERIFY(resolve_record(settings::parse(m_settings), otherRecord).has_value());
    }

    // Plants folders that are wrong in one respect each and checks that loading takes the good job
    // alone. The faulty files are made from the bytes of a valid one where possible, so that
    // nothing but the intended fault can be the reason for skipping.
    void loadSkipsForeignAndBrokenFolders()
    {
        auto store = makeStore();
        const QString good = store->create({page(1)}, settings::parse(m_settings), Json::object());
        store->update(good, {.status = "failed"});
        const QByteArray goodTask = test::readFile(m_records + "/" + good + "/task.json");
        auto plant = [&](const QString& name, const QByteArray& task) {
            test::writeFile(m_records + "/" + name + "/task.json", task);
        };
        const QString upper = good.toUpper();
        // Folder name and id agree here, so only the upper case is left as a reason to skip it.
        plant(upper, QByteArray(goodTask).replace(good.toLatin1(), upper.toLatin1()));
        const QString other = QStringLiteral("1").repeated(32);
        plant(other, goodTask); // id differs from its folder
        const QString schema2 = QStringLiteral("2").repeated(32);
        // Relies on the exact spelling of the schema member, with one space after the colon. Were
        // the file written differently, the replacement would do nothing and the folder would
        // count as a valid job.
        plant(schema2, QByteArray(goodTask).replace(good.toLatin1(), schema2.toLatin1()).replace("\"schema\": 1", "\"schema\": 2"));
        const QString truncated = QStringLiteral("3").repeated(32);
        // The folder name and the id at the front are right, but the file stops half-way.
        plant(truncated, QByteArray(goodTask).replace(good.toLatin1(), truncated.toLatin1()).left(goodTask.size() / 2));
        const QString garbage = QStringLiteral("4").repeated(32);
        plant(garbage, "\xff\xfe not json");
        // The content is valid apart from the id; the staging name has to keep it out of the
        // store.
        plant(".pending-" + QStringLiteral("5").repeated(32), goodTask);
        // Nested 100,000 deep: parsing it whole would overflow the stack.
        const QString nested = QStringLiteral("7").repeated(32);
        // Schema and id match the folder, so the depth of the nesting is the one thing wrong.
        plant(nested, "{\"schema\": 1, \"id\": \"" + nested.toLatin1() + "\", \"x\": " + QByteArray(100000, '[')
                          + QByteArray(100000, ']') + "}");
        // A link to a job folder outside the store.
        const QString linked = QStringLiteral("6").repeated(32);
        test::writeFile(m_home->path("outside/" + linked + "/task.json"),
                        QByteArray(goodTask).replace(good.toLatin1(), linked.toLatin1()));
        // The target holds a task.json with matching id and schema, so the folder being a link is
        // the reason to refuse it.
        QVERIFY(QFile::link(m_home->path("outside/" + linked), m_records + "/" + linked));

        auto fresh = makeStore();
        fresh->load(settings::parse(m_settings));
        QVERIFY(fresh->contains(good));
        for (const QString& id : {other, schema2, truncated, garbage, linked, nested})
            QVERIFY2(!fresh->contains(id), qPrintable(id));
        // A total of one also covers the staging folder, which the loop above does not name.
        QCOMPARE(fresh->list(0)["jobs"].size(), size_t(1));
        // A link folder is never written through or deleted.
        QVERIFY(!fresh->contains(upper));
    }

    // A job whose task.json cannot be read is named in the listing, so that
    // the history window can say why its pictures and retry are missing.
    void damagedTaskFilesAreNamedInTheListing()
    {
        auto store = makeStore();
        const QString good = store->create({page(1)}, settings::parse(m_settings), Json::object());
        store->update(good, {.status = "failed"});
        const QString damaged = QStringLiteral("3").repeated(32);
        const QString damagedPath = m_records + "/" + damaged + "/task.json";
        // Starts like a real task file and breaks off after a comma, so it cannot be parsed.
        test::writeFile(damagedPath, "{\"schema\": 1, \"id\": \"" + damaged.toLatin1() + "\", ");

        auto fresh = makeStore();
        fresh->load(settings::parse(m_settings));
        const Json listed = fresh->list(0);
        // The damaged folder does not count as a job; it shows up in the two damaged members
        // instead.
        QCOMPARE(listed["jobs"].size(), size_t(1));
        QCOMPARE(listed["damaged_count"], Json(1));
        QCOMPARE(listed["damaged_files"].size(), size_t(1));
        // Canonical paths make two spellings of one place equal. The file must still exist at this
        // point, since canonicalFilePath() is empty for a missing one.
        QCOMPARE(QFileInfo(toQ(listed["damaged_files"][0].get<std::string>())).canonicalFilePath(),
                 QFileInfo(damagedPath).canonicalFilePath());
        // Removed since: no longer named.
        QVERIFY(QFile::remove(damagedPath));
        // The same store notices the removal without a second load, so the listing looks at the
        // files again.
        QCOMPARE(fresh->list(0)["damaged_count"], Json(0));
    }

    // A job's file read back and written again keeps its bytes: through the
    // record's own pair, and through a restart that loads it.
    void taskFileReadsBackByteForByte()
    {
        auto store = makeStore();
        // Korean text and parentheses in the options, and quotation marks in the answer below, put
        // the escaping to the test as well.
        const QString id = store->create({page(1)}, settings::parse(m_settings),
                                         changes({{"prompt_mode_name", "Auto (자동 감지)"}, {"capture_source", "auto"}}));
        store->begin(id, "prepare", "req-1", Json({{"system", "검사 결과"}}), settings::parse(m_settings), Json());
        // Gives the times a fractional part; 1.25 is exact in binary, so no rounding gets in the
        // way of comparing bytes.
        m_now += 1.25;
        // An attempt that ends with outcome_unknown puts the job in the state "unknown" rather
        // than "failed", as the check on the parsed record shows.
        store->finish(id, "prepare", Json({{"status", "error"}, {"request_id", "req-1"}, {"error_code", "outcome_unknown"},
                                           {"transport", {{"elapsed_ms", 12}}}}));
        store->update(id, {.text = "본문 \"인용\"", .review = task_review(Json{{"reason_code", "other"}, {"saved", false}})});
        const QString path = m_records + "/" + id + "/task.json";
        const QByteArray written = test::readFile(path);

        const std::optional<TaskRecord> record = TaskRecord::parse(json::parse(written));
        QVERIFY(record);
        // First half of the round trip, without a store: the parsed file is serialised again and
        // has to give the same bytes.
        QCOMPARE(record->serialise(), written);
        QCOMPARE(record->status(), QStringLiteral("unknown"));

        auto fresh = makeStore();
        fresh->load(settings::parse(m_settings));
        QVERIFY(fresh->contains(id));
        // Second half: loading the folder must leave the file's bytes alone, since an "unknown"
        // job has nothing to settle.
        QCOMPARE(test::readFile(path), written);
    }

    // A job's record may be far larger than a small state file (its answer
    // twice, its prompt): whatever the store writes it reads back at the next
    // start, and a record too large for that is refused when written, the
    // last one that was written staying in place.
    void largeRecordsReadBackOrAreNotWritten_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("written");
        // Plain letters take one byte each, so the file is only a little larger than the text.
        QTest::newRow("70 MB answer") << QByteArray(70 * 1024 * 1024, 'x') << true;
        // Each control character is written as six.
        QTest::newRow("beyond what is read back") << QByteArray(45 * 1024 * 1024, '\x01') << false;
    }
    // Runs once per row. The first store is gone before the second one loads, so the last checks
    // see only what reached the disk.
    void largeRecordsReadBackOrAreNotWritten()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, written);
        QString id;
        QByteArray before;
        {
            auto store = makeStore();
            id = store->create({page(1)}, settings::parse(m_settings), changes({{"prompt_mode_key", "default"}}));
            store->update(id, {.status = "completed", .text = "짧은 답"});
            // The bytes with the short answer, which must still be there after a refused write.
            before = test::readFile(m_records + "/" + id + "/task.json");
            store->update(id, {.text = text});
            // update() does not throw when the record is too large; the job carries the error in
            // its public view instead.
            QCOMPARE(store->public_view(id)->value("storage_error", ""), written ? "" : "storage_write_failed");
        }
        const QString path = m_records + "/" + id + "/task.json";
        // The file is larger than the text exactly when the text was written; after a refusal it
        // is still the small earlier file.
        QCOMPARE(QFileInfo(path).size() > text.size(), written);
        if (!written)
            QCOMPARE(test::readFile(path), before);
        auto fresh = makeStore();
        fresh->load(settings::parse(m_settings));
        QVERIFY(fresh->contains(id));
        const std::optional<TaskRecord> record = fresh->record(id);
        QVERIFY(record);
        // Sizes are bytes of UTF-8. The reference avoids copying a string of 70 MB just to measure
        // it.
        QCOMPARE(record->json()["text"].get_ref<const std::string&>().size(),
                 written ? size_t(text.size()) : std::string("짧은 답").size());
    }

    // Prepares one job in each of three states, moves the clock and loads the folder into a second
    // store, to see which jobs are settled, with what times, and which files are written again.
    void restartSettlesInterruptedJobs()
    {
        auto store = makeStore();
        const QString running = store->create({page(1)}, settings::parse(m_settings), Json::object());
        const QString checking = failedJob(*store, m_settings);
        const double failedAt = m_now;
        // check_previous_status names the state the job returns to when the check is cut short.
        store->update(checking, {.status = "checking", .check_previous_status = "failed"});
        const QString settled = failedJob(*store, m_settings);
        // The file number serves as a sign of rewriting: it changes when task.json is replaced by
        // a new file, and would not show a write in place.
        const auto inode = [this](const QString& id) {
            struct stat info{};
            ::stat(QFile::encodeName(m_records + "/" + id + "/task.json").constData(), &info);
            return info.st_ino;
        };
        const ino_t settledFile = inode(settled);
        // The 500 seconds separate a first failure stamped at the restart from one that was there
        // before.
        m_now += 500;

        // A capture of the new run before the folder was read: its running job
        // is this run's, not an interrupted one.
        auto fresh = makeStore();
        const QString current = fresh->create({page(1)}, settings::parse(m_settings), Json::object());
        fresh->load(settings::parse(m_settings));
        // The job made before load() keeps running, although jobs read from the folder in that
        // same state are settled as interrupted.
        QCOMPARE(fresh->get(current)->value("status", ""), "running");
        // Only what loading changed is written back.
        QCOMPARE(inode(settled), settledFile);
        QCOMPARE(fresh->get(settled)->value("status", ""), "failed");
        QCOMPARE(fresh->get(running)->value("status", ""), "unknown");
        QCOMPARE(fresh->get(running)->value("error_code", ""), "interrupted");
        // An interrupted job had not failed before, so its first failure is the time of the
        // restart.
        QCOMPARE(fresh->get(running)->value("first_failed_at", 0.0), m_now);
        QCOMPARE(fresh->get(checking)->value("status", ""), "failed");
        // The interrupted check goes back to "failed" with the original time, so a restart does
        // not lengthen its retention.
        QCOMPARE(fresh->get(checking)->value("first_failed_at", 0.0), failedAt);
        QCOMPARE(readJson(m_records + "/" + running + "/task.json")["status"], Json("unknown"));
        // Loaded once per folder: a second load changes nothing.
        const quint64 revision = fresh->revision();
        fresh->load(settings::parse(m_settings));
        // An unchanged revision means that the second load did not touch a single job.
        QCOMPARE(fresh->revision(), revision);
    }

    // A change held for the next write is seen at once in this process, is
    // not on disk until that write (a restart finds the run interrupted, as
    // before the change), and the next write of any kind carries it.
    void heldChangesGoWithTheNextWrite()
    {
        auto store = makeStore();
        const QString id = store->create({page(1)}, settings::parse(m_settings), Json::object());
        const QString file = m_records + "/" + id + "/task.json";
        // The snapshot goes into the job in memory, while Write::WithNext holds back the file.
        store->update(id, {.setup_snapshot = SetupSnapshot{settings::parse(Json::object()), Json{{"default", "P"}}}},
                      Write::WithNext);
        QCOMPARE((*store->get(id))["snapshots"]["setup"]["prompts"]["default"], Json("P"));
        QVERIFY(!readJson(file).value("snapshots", Json::object()).contains("setup"));
        // A second store on the same folder while the first one lives on. It knows the disk alone,
        // so it settles the job as interrupted and does not see the snapshot.
        auto restarted = makeStore();
        restarted->load(settings::parse(m_settings));
        QCOMPARE(restarted->get(id)->value("error_code", ""), "interrupted");
        QVERIFY(!restarted->get(id)->value("snapshots", Json::object()).contains("setup"));

        // An ordinary change writes the file from the first store's own copy of the job, which
        // puts the held snapshot on disk together with the new attempt.
        store->begin(id, "prepare", "req-1", Json({{"system", "S"}}), settings::parse(m_settings), Json());
        Json task = readJson(file);
        QCOMPARE(task["snapshots"]["setup"]["prompts"]["default"], Json("P"));
        QCOMPARE(task["attempts"][0]["request_id"], Json("req-1"));


        // write_held writes only what is held.
        const auto inode = [&] {
            struct stat info{};
            ::stat(QFile::encodeName(file).constData(), &info);
            return info.st_ino;
        };
        // The begin() above already took the held change along, so write_held() has nothing to do
        // and the file must stay the same one.
        const ino_t written = inode();
        store->write_held(id);
        QCOMPARE(inode(), written);
        // Now something is held again, and write_held() has to bring it to disk without any other
        // change.
        store->update(id, {.notice = "N"}, Write::WithNext);
        store->write_held(id);
        QCOMPARE(readJson(file)["notice"], Json("N"));
    }

    // The first read of a large folder is slow. A capture meanwhile makes its
    // job at once; a listing or a look-up of a job not yet read waits for the
    // read and then sees every job, never a part of the store. The read is
    // held half-way where it asks the time for the first job it found, until
    // the test lets it go on.
    void captureDuringTheFirstReadGoesOnAndListingWaits()
    {
        // Six jobs left by an earlier run. Their store is gone before the new one starts, so they
        // have to come from the folder.
        QStringList earlier;
        {
            auto store = makeStore();
            for (int i = 0; i < 6; ++i)
                earlier << failedJob(*store, m_settings);
        }

        auto fresh = makeStore();
        // Each thread has its own copy, and only the loader sets it. The clock can therefore stop
        // the loader without stopping create() on the test's thread, which asks for the time as
        // well.
        static thread_local bool loading = false;
        // held tells the test that the loader has reached the clock; goOn lets it continue. Both
        // are atomic because several threads read and write them.
        std::atomic<bool> held{false};
        std::atomic<bool> goOn{false};
        // Replaces the clock from makeStore(). Once goOn is set, later calls from the loader pass
        // straight through.
        fresh->set_clock([&] {
            if (loading) {
                held = true;
                while (!goOn)
                    std::this_thread::yield();
            }
            return m_now;
        });
        std::thread loader([&] {
            loading = true;
            fresh->load(settings::parse(m_settings));
        });
        // Limits the wait to a minute in case the loader does not ask for the time at all.
        QDeadlineTimer patience(60000);
        while (!held && !patience.hasExpired())
            std::this_thread::yield();
        QVERIFY(held);

        // Made while the loader stands still, so neither create() nor the look-up of this job may
        // wait for the read to end.
        const QString current = fresh->create({page(1)}, settings::parse(m_settings), Json::object());
        QCOMPARE(fresh->get(current)->value("status", ""), "running");
        // The read goes on once this thread sleeps: in the listing's wait
        // (or, were the listing partial, in the join after it).
        const pid_t self = ::gettid();
        std::thread release([&] {
            // Linux gives the state of a single thread here; self is the id of the test's thread,
            // taken before the second thread starts.
            const QString stat = QStringLiteral("/proc/self/task/%1/stat").arg(self);
            // The state letter follows the command name, which stands in parentheses and may hold
            // spaces or parentheses itself, so the text after the last ")" is used. S is the state
            // of a sleeping thread.
            while (!QString::fromLatin1(test::readFile(stat)).section(u')', -1).trimmed().startsWith(u'S'))
                std::this_thread::yield();
            goOn = true;
        });
        // Offset 0 and limit 50 leave room for all seven jobs, so a short list can only come from
        // a partial read.
        const Json listing = fresh->list(TaskStore::ListQuery{0, 50, std::nullopt, false});
        const std::optional<Json> early = fresh->get(earlier.first());
        // Both threads are joined before the results are checked: a failed check leaves the
        // function at once, and destroying a std::thread that was not joined ends the program.
        release.join();
        loader.join();
        // The six earlier jobs and the one made during the read.
        QCOMPARE(listing["count"], Json(earlier.size() + 1));
        QCOMPARE(listing["jobs"].size(), size_t(earlier.size() + 1));
        QVERIFY(early);
        QCOMPARE(early->value("status", ""), "failed");
        QCOMPARE(fresh->get(current)->value("status", ""), "running");
    }

    // Two jobs fail at the same moment. One fails again later, the other completes, and the clock
    // is then set just before and exactly on the limit.
    void retentionCountsFromTheFirstFailure()
    {
        auto store = makeStore();
        const QString keeps = failedJob(*store, m_settings);
        const QString completes = failedJob(*store, m_settings);
        const double first = m_now;
        m_now += 1000;
        store->update(keeps, {.status = "retrying"});
        // No begin() came before with this request id, yet the job takes over the outcome.
        store->finish(keeps, "prepare", Json({{"request_id", "x"}, {"status", "error"}, {"error_code", "outcome_unknown"}}));
        QCOMPARE(store->get(keeps)->value("status", ""), "unknown");
        QCOMPARE(store->get(keeps)->value("first_failed_at", 0.0), first);
        // Counted from the first failure, although the second one came 1000 seconds later.
        QCOMPARE(store->public_view(keeps)->value("expires_at", 0.0), first + RETENTION);
        store->update(completes, {.status = "completed"});

        // One second short of the limit nothing expires; at exactly first + RETENTION it does, so
        // the limit itself already counts as expired.
        m_now = first + RETENTION - 1;
        store->cleanup();
        QCOMPARE(store->get(keeps)->value("status", ""), "unknown");
        m_now = first + RETENTION;
        store->cleanup();
        QCOMPARE(store->get(keeps)->value("status", ""), "expired");
        QCOMPARE(readJson(m_records + "/" + keeps + "/task.json")["status"], Json("expired"));
        // Expiry leaves the same single file as a deletion.
        QCOMPARE(folderEntries(m_records + "/" + keeps), QStringList{"task.json"});
        // This job failed just as long ago, but a completed job does not expire.
        QCOMPARE(store->get(completes)->value("status", ""), "completed");
        try {
            store->images(keeps);
            // Reached only if images() did not throw; the message checked below is the text for an
            // expired job.
            QFAIL("expired images");
        } catch (const JobError& e) {
            QCOMPARE(e.message(), QStringLiteral("보관 기간이 만료되었습니다."));
        }
    }

    void jobsWithoutStorageLiveInMemory()
    {
        // Without specimen_dir there is no folder to write to, and the job is marked as not
        // durable.
        Json noStorage = Json::object();
        auto store = makeStore();
        const QString deleted = failedJob(*store, noStorage);
        const QString expires = failedJob(*store, noStorage);
        QCOMPARE(store->get(deleted)->value("durable", true), false);
        QCOMPARE(store->images(deleted).size(), 1);
        QVERIFY(store->images(deleted).at(0) == page(1));
        QCOMPARE(store->delete_job(deleted)["ok"], Json(true));
        // A job in memory vanishes when deleted, while a stored one stays behind as a tombstone.
        QVERIFY(!store->contains(deleted));
        // The second job failed at the old value of m_now, so this lands exactly on its limit.
        m_now += RETENTION;
        store->cleanup();
        QCOMPARE(store->get(expires)->value("status", ""), "expired");
        // Not even the parent folder may appear for jobs that live in memory.
        QVERIFY(!QFileInfo::exists(m_records));
    }

    // Pages that come already encoded are stored byte for byte; the others are encoded here.
    void encodedPagesAreStoredAsGiven()
    {
        QByteArray given;
        QBuffer buffer(&given);
        buffer.open(QIODevice::WriteOnly);
        // The page is encoded by the test itself, so the exact bytes to look for on disk are
        // known.
        QVERIFY(page(1).save(&buffer, "PNG", 90));
        auto store = makeStore();
        // One encoded page and one plain picture in the same call, to check that both kinds go
        // together in one job.
        const QString id = store->create({capture::CapturedImage::from_png_base64(given.toBase64()), page(2)}, settings::parse(m_settings),
                                         changes({{"prompt_mode_key", "default"}}));
        const QString folder = m_records + "/" + id;
        QCOMPARE(folderEntries(folder), (QStringList{"capture_p1.png", "capture_p2.png", "task.json"}));
        QCOMPARE(test::readFile(folder + "/capture_p1.png"), given);
        QCOMPARE(readJson(folder + "/task.json")["durable"], Json(true));
        const QList<QImage> stored = store->images(id);
        QCOMPARE(stored.size(), 2);
        // A decoded PNG may arrive in another pixel format, and pictures of different formats do
        // not compare equal, hence the conversion.
        QVERIFY(stored.at(0).convertToFormat(QImage::Format_ARGB32) == page(1));
        QVERIFY(stored.at(1).convertToFormat(QImage::Format_ARGB32) == page(2));

        // A fresh store reads the job back with its pages.
        auto reread = makeStore();
        reread->load(settings::parse(m_settings));
        QVERIFY(reread->contains(id));
        QCOMPARE(reread->images(id).size(), 2);
    }

    // New pages are accepted only as a longer list that begins with the pages already stored. The
    // refused calls come first, so that the file can be compared with its earlier bytes.
    void supplementAppendsPagesOrChangesNothing()
    {
        auto store = makeStore();
        const QString id = store->create({page(1), page(2)}, settings::parse(m_settings), Json::object());
        store->update(id, {.status = "needs_input", .history_written = true});
        const QByteArray before = test::readFile(m_records + "/" + id + "/task.json");
        // A single page is fewer than the two stored. In the next call the length is right, but
        // the first page is a different picture.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, store->supplement(id, {page(1)}));
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, store->supplement(id, {page(7), page(2), page(3)}));
        QCOMPARE(test::readFile(m_records + "/" + id + "/task.json"), before);

        append_history_block(m_home->path("storage/_history/history.log"),
                             history_block("T", [&] { HistoryMetadata m; m.record = id; return m; }(), "old"));
        // The two known pages plus one new one: the job runs again, with a third page on disk.
        store->supplement(id, {page(1), page(2), page(3)});
        const Json task = readJson(m_records + "/" + id + "/task.json");
        QCOMPARE(task["status"], Json("running"));
        QCOMPARE(task["image_count"], Json(3));
        // The flag is cleared and the old log entry removed, so the next delivery can write its
        // entry. With the flag left set, the job would count as already delivered.
        QCOMPARE(task["history_written"], Json(false));
        QVERIFY(QFileInfo(m_records + "/" + id + "/capture_p3.png").isFile());
        QCOMPARE(store->images(id).size(), 3);
        QCOMPARE(int(read_history_entries(m_home->path("storage/_history/history.log")).size()), 0);
    }

    void listPagesNewestFirst()
    {
        auto store = makeStore();
        QStringList ids;
        for (int i = 0; i < 7; ++i) {
            // A second between jobs gives each its own creation time, which makes the expected
            // order certain.
            m_now += 1;
            ids << store->create({page(i)}, settings::parse(m_settings), Json::object());
        }
        // The number is the offset. Seven jobs give a first page of five and a second of two.
        Json first = store->list(0);
        QCOMPARE(first["jobs"].size(), size_t(5));
        QCOMPARE(first["jobs"][0]["id"], Json(toStd(ids.last())));
        QCOMPARE(first["more"], Json(true));
        Json second = store->list(5);
        QCOMPARE(second["jobs"].size(), size_t(2));
        QCOMPARE(second["jobs"][1]["id"], Json(toStd(ids.first())));
        QCOMPARE(second["more"], Json(false));
        QCOMPARE(second["jobs"][0]["label"], Json("처리 중"));
        // The listing leaves out the stored config, which task.json does contain.
        QVERIFY(!second["jobs"][0].contains("config"));
    }

    // Large pages stay under the message limit; a later pass asks only for
    // the jobs changed since; the jobs waiting for the user can come first.
    void listPagesBySizeChangesAndAttention()
    {
        auto store = makeStore();
        QStringList ids;
        for (int i = 0; i < 60; ++i) {
            m_now += 1;
            ids << store->create({page(i)}, settings::parse(m_settings), Json::object());
            // 3000 characters of three bytes each make 9,000 bytes per answer and 540,000 for all
            // sixty, so the size and not the limit of 500 has to end the page.
            store->update(ids.last(), {.status = "completed", .text = QString(3000, QChar(u'폐'))});
        }
        store->update(ids[3], {.status = "failed", .error_code = "worker_error"});
        store->update(ids[40], {.status = "needs_input"});

        TaskStore::ListQuery all;
        all.limit = 500;
        const Json first = store->list(all);
        QVERIFY(first["jobs"].size() > 5 && first["jobs"].size() < 60);
        // The 1024 bytes leave room for the members around the list of jobs.
        QVERIFY(first.dump().size() < size_t(LIST_PAGE_BYTES) + 1024);
        QCOMPARE(first["more"], Json(true));
        // Both numbers cover all the jobs, not just those on this page.
        QCOMPARE(first["total"], Json(60));
        QCOMPARE(first["count"], Json(60));
        size_t seen = first["jobs"].size();
        // Each page starts where the jobs seen so far end, until a page says there is no more.
        // Pages that overlapped or left a gap would not add up to 60.
        for (all.offset = int(seen); ; all.offset = int(seen)) {
            const Json next = store->list(all);
            seen += next["jobs"].size();
            if (next["more"] == Json(false))
                break;
        }
        QCOMPARE(seen, size_t(60));

        TaskStore::ListQuery attention;
        attention.limit = 500;
        attention.attention = true;
        const Json waiting = store->list(attention);
        // Of the sixty only the failed job and the one that needs input wait for the user; the
        // total counts just these, newest first.
        QCOMPARE(waiting["total"], Json(2));
        QCOMPARE(waiting["jobs"][0]["id"], Json(toStd(ids[40])));
        QCOMPARE(waiting["jobs"][1]["id"], Json(toStd(ids[3])));

        TaskStore::ListQuery since;
        // The revision of the first listing marks the point from which changes are asked for.
        // Nothing has changed since, so the next listing is empty.
        since.since = first["revision"].get<quint64>();
        QCOMPARE(store->list(since)["jobs"].size(), size_t(0));
        QCOMPARE(store->list(since)["more"], Json(false));
        // One update after that revision, and the same query now returns exactly this job.
        store->update(ids[10], {.status = "failed"});
        const Json changed = store->list(since);
        QCOMPARE(changed["jobs"].size(), size_t(1));
        QCOMPARE(changed["jobs"][0]["id"], Json(toStd(ids[10])));
        QCOMPARE(changed["store"], Json(toStd(store->token())));
        // Each store has a token of its own, sent along as "store", so a caller can tell that a
        // revision it remembers came from another store.
        QVERIFY(makeStore()->token() != store->token());
    }

    void idsAndLinksAreRefused()
    {
        auto store = makeStore();
        const QString id = store->create({page(1)}, settings::parse(m_settings), Json::object());
        // The job is still running, and a running job is not deleted.
        QCOMPARE(store->delete_job(id)["error"], Json("처리 중인 작업은 삭제할 수 없습니다."));
        // Upper case, a trailing line break, one character too few, a leading space and a path.
        // The path is 3 + 29 = 32 characters long, so a check of the length alone would let it
        // through.
        for (const QString& bad : QStringList{id.toUpper(), id + "\n", id.left(31), " " + id, "../" + id.left(29)})
            QCOMPARE(store->delete_job(bad)["error"], Json("작업을 찾을 수 없습니다."));
        QVERIFY(!store->public_view(id.toUpper()));

        // Source images that became links are never read.
        store->update(id, {.status = "failed"});
        const QString folder = m_records + "/" + id;
        // The target outside holds the very bytes of the page, so the link itself is the only
        // reason to refuse it.
        test::writeFile(m_home->path("outside/p.png"), test::readFile(folder + "/capture_p1.png"));
        QFile::remove(folder + "/capture_p1.png");
        QVERIFY(QFile::link(m_home->path("outside/p.png"), folder + "/capture_p1.png"));
        try {
            store->images(id);
            QFAIL("linked image");
        } catch (const JobError& e) {
            QCOMPARE(e.message(), QStringLiteral("원본 경로가 올바르지 않습니다."));
        }

        // A job folder swapped for a link is neither emptied nor written through.
        QVERIFY(QDir().rename(folder, m_home->path("outside/moved")));
        QVERIFY(QFile::link(m_home->path("outside/moved"), folder));
        // The folder's name now leads to a link. The deletion has to fail and leave the target
        // alone.
        const Json reply = store->delete_job(id);
        QCOMPARE(reply["error"], Json("원본 삭제 실패. 폴더 접근 권한을 확인하세요."));
        QCOMPARE(store->get(id)->value("status", ""), "cleanup_failed");
        // The job stays in the store, with the wish to delete it noted.
        QCOMPARE(store->get(id)->value("delete_pending", false), true);
        QVERIFY(QFileInfo(m_home->path("outside/moved/capture_p1.png")).exists());
        // The file outside still says "failed" while memory says "cleanup_failed": the new state
        // was not written through the link.
        QCOMPARE(readJson(m_home->path("outside/moved/task.json"))["status"], Json("failed"));
    }

    // On a disk filled to the brim every writer of the store raises and
    // leaves the previous file byte for byte; the job goes on in memory
    // with its storage error.
    void fullDiskLeavesEveryFileAsItWas()
    {
        test::FullDisk disk;
        // Where the small disk cannot be set up, the test is skipped with its reason and does not
        // count as failed.
        if (!disk.ok())
            QSKIP(qPrintable(disk.reason()));
        Json settings = m_settings;
        settings["specimen_dir"] = toStd(disk.path());
        const QString records = disk.path(QStringLiteral("_history/work_records"));
        auto store = makeStore();
        const QString id = store->create({page(1)}, settings::parse(settings), Json::object());
        // With the job's id as last argument the record goes into the job's folder, and the same
        // id comes back.
        const QString recordId = save_work_record({page(1)}, "첫 결과", "2024-05-01 08:00:00", HistoryMetadata(), settings::parse(settings), id);
        QCOMPARE(recordId, id);
        const QString history = disk.path(QStringLiteral("_history/history.log"));
        // Two blocks, one of a stranger and one of this job, so the removal tried later has
        // something to take out and something to keep.
        append_history_block(history, "--- 2024-04-30 | record=" + QByteArray(32, 'a') + " ---\n남는 결과\n\n", disk.path());
        append_history_block(history, "--- 2024-05-01 | record=" + id.toLatin1() + " ---\n첫 결과\n\n", disk.path());
        const QString folder = records + u'/' + id;
        QMap<QString, QByteArray> before;
        for (const QString& name : {QStringLiteral("task.json"), QStringLiteral("result.txt"), QStringLiteral("record.json")})
            before.insert(name, test::readFile(folder + u'/' + name));
        // The contents are remembered before the disk is filled; from then on no write may alter
        // them.
        const QByteArray historyBefore = test::readFile(history);
        QVERIFY(disk.fill());

        // 20,000 characters of three bytes are 60,000 bytes, text that needs new room on the disk.
        const QString longText = QString(20000, QChar(u'가'));
        QVERIFY_THROWS_EXCEPTION(std::exception, save_work_record({page(1)}, longText, "2024-05-01 09:00:00",
                                                                  HistoryMetadata(), settings::parse(settings), id));
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 append_history_block(history, "--- x ---\n" + longText.toUtf8() + "\n", disk.path()));
        // Unlike the functions around it, update() does not throw; the new state stays in memory
        // and the error shows in the public view.
        store->update(id, {.status = "failed", .text = longText});
        QCOMPARE(store->public_view(id)->value("storage_error", ""), "storage_write_failed");
        // Removing a block would make the log shorter, and still the call has to raise and leave
        // both blocks in place.
        QVERIFY_THROWS_EXCEPTION(std::exception, remove_history_record(history, id, disk.path()));
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QCOMPARE(test::readFile(folder + u'/' + it.key()), it.value());
        QCOMPARE(test::readFile(history), historyBefore);
        // A new job cannot get a folder: it lives in memory and says so.
        const QString second = store->create({page(2)}, settings::parse(settings), Json::object());
        QCOMPARE(store->public_view(second)->value("storage_error", ""), "storage_write_failed");
        QVERIFY(!QFileInfo::exists(records + u'/' + second));
    }

    // A link one level higher than the job folder is refused just the same:
    // nothing lands where a linked history or records folder points.
    void linkedStoreFoldersAreRefused_data()
    {
        QTest::addColumn<QString>("linked");
        QTest::newRow("work_records") << QStringLiteral("_history/work_records");
        QTest::newRow("history.log") << QStringLiteral("_history/history.log");
    }
    // The two rows need different set-ups, a link to a file and a link to a folder, and the ending
    // ".log" tells them apart.
    void linkedStoreFoldersAreRefused()
    {
        QFETCH(QString, linked);
        const QString storage = m_home->path("storage");
        const QString outside = m_home->path("outside");
        QDir().mkpath(outside);
        QDir().mkpath(storage + "/_history");
        if (linked.endsWith(".log")) {
            // The target gets content of its own, which shows whether the append went through the
            // link.
            test::writeFile(outside + "/history.log", "keep\n");
            QVERIFY(QFile::link(outside + "/history.log", storage + u'/' + linked));
            QVERIFY_THROWS_EXCEPTION(std::exception,
                                     append_history_block(storage + u'/' + linked, "--- x ---\nnew\n", storage));
            QCOMPARE(test::readFile(outside + "/history.log"), QByteArray("keep\n"));
        } else {
            QVERIFY(QFile::link(outside, storage + u'/' + linked));
            QVERIFY_THROWS_EXCEPTION(std::exception,
                                     save_work_record({page(1)}, "결과", "2024-05-01 08:00:00", HistoryMetadata(), settings::parse(m_settings)));
            // The store meets the same link without throwing: create() still returns a job, which
            // carries the storage error.
            auto store = makeStore();
            const QString id = store->create({page(1)}, settings::parse(m_settings), Json::object());
            QCOMPARE(store->public_view(id)->value("storage_error", ""), "storage_write_failed");
            QCOMPARE(folderEntries(outside), QStringList());
        }
    }

    // Creates one file of each kind by the usual calls and then looks at the permissions of the
    // folders and files that result.
    void storedContentIsOwnerOnly()
    {
        auto store = makeStore();
        const QString id = store->create({page(1)}, settings::parse(m_settings), Json::object());
        save_work_record({page(1)}, "결과", "2024-05-01 08:00:00", HistoryMetadata(), settings::parse(m_settings), id);
        // No id is given, so this record gets a folder of its own next to the job's.
        const QString own = save_work_record({page(2)}, "결과", "2024-05-01 08:00:00", HistoryMetadata(), settings::parse(m_settings));
        append_history_block(m_home->path("storage/_history/history.log"), "--- x ---\n결과\n", m_home->path("storage"));
        // On Unix Qt reports the owner's rights twice, as Owner and as User, so both pairs belong
        // to the expected value for mode 0600.
        const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;
        // For folders the read and execute bits of group and others must be off; files are
        // compared with the exact mode.
        for (const QString& folder : QStringList{m_home->path("storage/_history"), m_records, m_records + u'/' + id, m_records + u'/' + own})
            QVERIFY2((QFileInfo(folder).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup | QFileDevice::ExeOther
                                                          | QFileDevice::ExeGroup)) == 0,
                     qPrintable(folder));
        for (const QString& file : QStringList{m_records + u'/' + id + "/task.json", m_records + u'/' + id + "/capture_p1.png",
                                    m_records + u'/' + id + "/result.txt", m_records + u'/' + id + "/record.json",
                                    m_records + u'/' + own + "/record.json", m_home->path("storage/_history/history.log")})
            QCOMPARE(QFileInfo(file).permissions(), ownerOnly);
    }

    // Saves a record that belongs to no job, checks the form of its files, and then tries ids and
    // folders that must not open.
    void workRecordsOpenOnlyKnownFolders()
    {
        HistoryMetadata m;
        m.model = "gemini-3.8-pro";
        m.response_seconds = 2.5;
        m.label = "흉부";
        const QString id = save_work_record({page(1), page(2)}, "본문", "2024-05-01 09:00:00", m, settings::parse(m_settings));
        const QString folder = m_records + "/" + id;
        // A record on its own has no task.json, and so nothing that would make it a job.
        QCOMPARE(folderEntries(folder), (QStringList{"capture_p1.png", "capture_p2.png", "record.json", "result.txt"}));
        const QByteArray recordText = test::readFile(folder + "/record.json");
        QVERIFY(recordText.contains("\n  \"timestamp\""));
        const Json record = json::parse(recordText);
        QCOMPARE(QString::fromStdString(record.begin().key()), QStringLiteral("timestamp"));
        QCOMPARE(record["response_seconds"], Json(2.5));
        QCOMPARE(record["label"], Json("흉부"));
        // The resolved path is canonical. With value_or a refused id fails the comparison instead
        // of reading an empty optional.
        QCOMPARE(resolve_record(settings::parse(m_settings), id).value_or(QString()), QFileInfo(folder).canonicalFilePath());

        // One character short and, next, the wrong case: an id has to match exactly even though
        // the folder exists.
        QVERIFY(!resolve_record(settings::parse(m_settings), id.left(31)));
        QVERIFY(!resolve_record(settings::parse(m_settings), id.toUpper()));
        // A valid name alone is not enough; the folder is empty and holds no record.json.
        QDir().mkpath(m_records + "/" + QStringLiteral("7").repeated(32));
        QVERIFY(!resolve_record(settings::parse(m_settings), QStringLiteral("7").repeated(32)));
        const QString linked = QStringLiteral("8").repeated(32);
        test::writeFile(m_home->path("outside/" + linked + "/record.json"), "{}");
        QVERIFY(QFile::link(m_home->path("outside/" + linked), m_records + "/" + linked));
        QVERIFY(!resolve_record(settings::parse(m_settings), linked));
        // An id handed in by the caller has to be in the valid form as well, so the upper-case one
        // is refused.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, save_work_record({page(1)}, "x", "T", m, settings::parse(m_settings), id.toUpper()));
        // Without a usable storage folder nothing is written.
        QVERIFY_THROWS_EXCEPTION(PermissionDeniedError, save_work_record({page(1)}, "x", "T", m, settings::parse(Json::object())));
        // The id is real, but without a storage folder there is no place to look it up.
        QVERIFY(!resolve_record(settings::parse(Json::object()), id));
    }

    void reviewOutcomeLabels_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QString>("label");
        // The report also says that something was saved, so this row checks that the clipboard
        // warning outranks the "partly saved" label of the next one.
        QTest::newRow("clipboard warned") << "failed" << QByteArray("{\"clipboard_warning\": true, \"saved\": true}") << "결과 확인 필요 · 저장 안 됨";
        QTest::newRow("partly saved") << "failed" << QByteArray("{\"saved\": true}") << "일부 저장 · 검토 필요";
        QTest::newRow("no registration") << "failed" << QByteArray("{\"reason_code\": \"registration_missing\"}") << "등록번호 없음 · 저장 안 됨";
        // With an empty report the label comes from the status alone, as in the last row.
        QTest::newRow("needs input") << "needs_input" << QByteArray("{}") << "저장 확인 필요";
        QTest::newRow("other") << "failed" << QByteArray("{}") << "실패";
    }
    void reviewOutcomeLabels()
    {
        QFETCH(QString, status);
        QFETCH(QByteArray, report);
        QFETCH(QString, label);
        auto store = makeStore();
        const QString id = store->create({page(1)}, settings::parse(m_settings), Json::object());
        // Takes the report through the same conversion the label is built from, so missing members
        // already have their defaults.
        const TaskReview review = task_review(json::parse(report));
        store->update(id, {.status = status, .review = review});
        const Json view = *store->public_view(id);
        QCOMPARE(view["label"], Json(toStd(label)));
        QCOMPARE(view["review"]["reason_code"], Json(toStd(review.reason_code)));
    }

    void reviewTextsAreClipped()
    {
        // Runs of spaces, tabs and line breaks shrink to one space and the ends are trimmed.
        QCOMPARE(clip_text("  a \n\t b  ", 10), QStringLiteral("a b"));
        // The ellipsis counts towards the limit of 7. That leaves six characters, "abcde ", and
        // the space before the ellipsis is dropped as well.
        QCOMPARE(clip_text("abcde fghij", 7), QStringLiteral("abcde…"));
        const Json issues = Json::array({
            {{"field", "regnum"}, {"detail", "등록번호가 다릅니다."}},
            {{"field", "등록번호"}, {"detail", "등록번호가 다릅니다."}},
            {{"field", ""}, {"candidate_value", "123"}, {"visible_evidence", "124"}},
            "not an object",
        });
        // Four issues give three lines. The second detail already starts with its field name and
        // gets no prefix, the empty field is called "항목" and shows both values, and the entry that
        // is no object is skipped.
        QCOMPARE(review_issue_lines(issues),
                 (QStringList{"regnum: 등록번호가 다릅니다.", "등록번호가 다릅니다.", "항목: 결과 '123' · 원본 '124'"}));
        const TaskReview review = task_review(Json({{"detail", std::string(2000, 'd')}}));
        // A report without a reason code counts as "other".
        QCOMPARE(review.reason_code, QStringLiteral("other"));
        // Counted in code points, not in UTF-16 units: 2000 letters are cut to 1000.
        QCOMPARE(review.detail.toUcs4().size(), 1000);
    }

    // The file a change leaves, byte for byte: members keep their places,
    // members new to the record follow in the order the change names them,
    // and null stays null.
    void changesWriteTheSameFile_data()
    {
        // A row holds a function that changes a fresh job and the complete file it must leave. ID
        // and DIR stand for the job's id and the storage path, which differ from run to run.
        QTest::addColumn<JobChanges>("apply");
        QTest::addColumn<QByteArray>("expected");
        // Shared by several rows. The lambdas capture it by value, because they are called after
        // this function has returned.
        const TaskReview review = task_review(Json{{"reason_code", "registration_missing"}, {"detail", "등록번호 없음"},
                                             {"issues", Json::array({Json{{"field", "regnum"}, {"detail", "없음"}}})},
                                             {"clipboard_warning", false}, {"saved", true}});
        // Status, error code and first failure change where they stand; no member is added.
        QTest::newRow("failed with a code") << JobChanges([](TaskStore& s, const QString& id) {
            s.update(id, {.status = "failed", .error_code = "retry_blocked"});
        })
            << QByteArray("{\"schema\": 1, \"id\": \"ID\", \"created_at\": 1700000000.0, \"status\": \"failed\", \"first_failed_at\": 1700000000.0, \"stage\": \"prepare\", \"attempts\": [], \"snapshots\": {}, \"results\": {}, \"config\": {\"api\": {\"model\": \"gemini-3.8-pro\"}, \"specimen_dir\": \"DIR\"}, \"options\": {\"prompt_mode_key\": \"default\"}, \"image_count\": 1, \"durable\": true, \"patient_storage_related\": false, \"model\": \"gemini-3.8-pro\", \"text\": \"\", \"error_code\": \"retry_blocked\"}");
        // Completion removes the review from the file altogether and adds confirmation_required as
        // false. The first failure was set by needs_input and stays.
        QTest::newRow("completed after a review") << JobChanges([review](TaskStore& s, const QString& id) {
            s.update(id, {.status = "needs_input", .error_code = "registration_missing", .review = review});
            s.update(id, {.status = "completed", .error_code = nullptr});
        })
            << QByteArray("{\"schema\": 1, \"id\": \"ID\", \"created_at\": 1700000000.0, \"status\": \"completed\", \"first_failed_at\": 1700000000.0, \"stage\": \"prepare\", \"attempts\": [], \"snapshots\": {}, \"results\": {}, \"config\": {\"api\": {\"model\": \"gemini-3.8-pro\"}, \"specimen_dir\": \"DIR\"}, \"options\": {\"prompt_mode_key\": \"default\"}, \"image_count\": 1, \"durable\": true, \"patient_storage_related\": false, \"model\": \"gemini-3.8-pro\", \"text\": \"\", \"error_code\": null, \"confirmation_required\": false}");
        // The previous status ends as null and not as a missing member, and keeps its place before
        // server_status, which was added after it.
        QTest::newRow("check started and ended") << JobChanges([](TaskStore& s, const QString& id) {
            s.update(id, {.status = "failed", .error_code = "worker_error"});
            s.update(id, {.status = "checking", .check_previous_status = "failed"});
            s.update(id, {.server_status = "not_found"});
            s.update(id, {.status = "failed", .check_previous_status = nullptr});
        })
            << QByteArray("{\"schema\": 1, \"id\": \"ID\", \"created_at\": 1700000000.0, \"status\": \"failed\", \"first_failed_at\": 1700000000.0, \"stage\": \"prepare\", \"attempts\": [], \"snapshots\": {}, \"results\": {}, \"config\": {\"api\": {\"model\": \"gemini-3.8-pro\"}, \"specimen_dir\": \"DIR\"}, \"options\": {\"prompt_mode_key\": \"default\"}, \"image_count\": 1, \"durable\": true, \"patient_storage_related\": false, \"model\": \"gemini-3.8-pro\", \"text\": \"\", \"error_code\": \"worker_error\", \"check_previous_status\": null, \"server_status\": \"not_found\"}");
        // The review stands before confirmation_required because the first update had already
        // added it. The error code is not named in the second update and stays "io_error".
        QTest::newRow("retry accepted after a review") << JobChanges([review](TaskStore& s, const QString& id) {
            s.update(id, {.status = "failed", .error_code = "io_error", .review = review});
            s.update(id, {.status = "retrying", .confirmation_required = false, .review = nullptr});
        })
            << QByteArray("{\"schema\": 1, \"id\": \"ID\", \"created_at\": 1700000000.0, \"status\": \"retrying\", \"first_failed_at\": 1700000000.0, \"stage\": \"prepare\", \"attempts\": [], \"snapshots\": {}, \"results\": {}, \"config\": {\"api\": {\"model\": \"gemini-3.8-pro\"}, \"specimen_dir\": \"DIR\"}, \"options\": {\"prompt_mode_key\": \"default\"}, \"image_count\": 1, \"durable\": true, \"patient_storage_related\": false, \"model\": \"gemini-3.8-pro\", \"text\": \"\", \"error_code\": \"io_error\", \"review\": null, \"confirmation_required\": false}");
        // The same change on a job without a review: here both members are new and follow in the
        // order of the change. The job has not failed, so its first failure is null.
        QTest::newRow("retry accepted") << JobChanges([](TaskStore& s, const QString& id) {
            s.update(id, {.status = "retrying", .confirmation_required = false, .review = nullptr});
        })
            << QByteArray("{\"schema\": 1, \"id\": \"ID\", \"created_at\": 1700000000.0, \"status\": \"retrying\", \"first_failed_at\": null, \"stage\": \"prepare\", \"attempts\": [], \"snapshots\": {}, \"results\": {}, \"config\": {\"api\": {\"model\": \"gemini-3.8-pro\"}, \"specimen_dir\": \"DIR\"}, \"options\": {\"prompt_mode_key\": \"default\"}, \"image_count\": 1, \"durable\": true, \"patient_storage_related\": false, \"model\": \"gemini-3.8-pro\", \"text\": \"\", \"error_code\": null, \"confirmation_required\": false, \"review\": null}");
        // The state "unknown" sets the time of the first failure as well, and the retry does not
        // clear it.
        QTest::newRow("retry asks, then runs") << JobChanges([](TaskStore& s, const QString& id) {
            s.update(id, {.status = "unknown", .confirmation_required = true});
            s.update(id, {.status = "retrying", .error_code = nullptr, .confirmation_required = false, .review = nullptr});
        })
            << QByteArray("{\"schema\": 1, \"id\": \"ID\", \"created_at\": 1700000000.0, \"status\": \"retrying\", \"first_failed_at\": 1700000000.0, \"stage\": \"prepare\", \"attempts\": [], \"snapshots\": {}, \"results\": {}, \"config\": {\"api\": {\"model\": \"gemini-3.8-pro\"}, \"specimen_dir\": \"DIR\"}, \"options\": {\"prompt_mode_key\": \"default\"}, \"image_count\": 1, \"durable\": true, \"patient_storage_related\": false, \"model\": \"gemini-3.8-pro\", \"text\": \"\", \"error_code\": null, \"confirmation_required\": false, \"review\": null}");
        // The second update names the review alone, so status and error code stay. The issue
        // object is stored as the finished line "regnum: 없음".
        QTest::newRow("review kept while failed") << JobChanges([review](TaskStore& s, const QString& id) {
            s.update(id, {.status = "unknown", .error_code = "request_in_progress"});
            s.update(id, {.review = review});
        })
            << QByteArray("{\"schema\": 1, \"id\": \"ID\", \"created_at\": 1700000000.0, \"status\": \"unknown\", \"first_failed_at\": 1700000000.0, \"stage\": \"prepare\", \"attempts\": [], \"snapshots\": {}, \"results\": {}, \"config\": {\"api\": {\"model\": \"gemini-3.8-pro\"}, \"specimen_dir\": \"DIR\"}, \"options\": {\"prompt_mode_key\": \"default\"}, \"image_count\": 1, \"durable\": true, \"patient_storage_related\": false, \"model\": \"gemini-3.8-pro\", \"text\": \"\", \"error_code\": \"request_in_progress\", \"review\": {\"reason_code\": \"registration_missing\", \"detail\": \"등록번호 없음\", \"issues\": [\"regnum: 없음\"], \"clipboard_warning\": false, \"saved\": true}}");
        // Quotation marks and line breaks are escaped, while Korean characters are written as they
        // are. An answer alone leaves the status at "running".
        QTest::newRow("answer with a notice") << JobChanges([](TaskStore& s, const QString& id) {
            s.update(id, {.text = "결과 \"본문\"\n둘째 줄", .response_seconds = 1.25, .notice = "잘림"});
            s.update(id, {.history_written = true, .record = "/records/a b"});
        })
            << QByteArray("{\"schema\": 1, \"id\": \"ID\", \"created_at\": 1700000000.0, \"status\": \"running\", \"first_failed_at\": null, \"stage\": \"prepare\", \"attempts\": [], \"snapshots\": {}, \"results\": {}, \"config\": {\"api\": {\"model\": \"gemini-3.8-pro\"}, \"specimen_dir\": \"DIR\"}, \"options\": {\"prompt_mode_key\": \"default\"}, \"image_count\": 1, \"durable\": true, \"patient_storage_related\": false, \"model\": \"gemini-3.8-pro\", \"text\": \"결과 \\\"본문\\\"\\n둘째 줄\", \"error_code\": null, \"response_seconds\": 1.25, \"notice\": \"잘림\", \"history_written\": true, \"record\": \"/records/a b\"}");
        // A field set to nullptr is written as null, whereas the notice, which no update names,
        // does not appear at all.
        QTest::newRow("notice without timing or record") << JobChanges([](TaskStore& s, const QString& id) {
            s.update(id, {.text = "안내", .response_seconds = nullptr});
            s.update(id, {.history_written = true, .record = nullptr});
        })
            << QByteArray("{\"schema\": 1, \"id\": \"ID\", \"created_at\": 1700000000.0, \"status\": \"running\", \"first_failed_at\": null, \"stage\": \"prepare\", \"attempts\": [], \"snapshots\": {}, \"results\": {}, \"config\": {\"api\": {\"model\": \"gemini-3.8-pro\"}, \"specimen_dir\": \"DIR\"}, \"options\": {\"prompt_mode_key\": \"default\"}, \"image_count\": 1, \"durable\": true, \"patient_storage_related\": false, \"model\": \"gemini-3.8-pro\", \"text\": \"안내\", \"error_code\": null, \"response_seconds\": null, \"history_written\": true, \"record\": null}");
        // The held snapshot reaches the file with the updates after it. patient_storage_related
        // ends as true in this row, although no update names it.
        QTest::newRow("save stage, review job, setup snapshot") << JobChanges([](TaskStore& s, const QString& id) {
            s.update(id, {.setup_snapshot = SetupSnapshot{settings::parse(Json{{"api", {{"model", "m"}}}}), Json{{"default", "P"}}}},
                     Write::WithNext);
            s.update(id, {.stage = "save"});
            s.update(id, {.review_job = "/dash/jobs/x.json"});
            s.update(id, {.status = "needs_input", .error_code = "input_review_required"});
        })
            << QByteArray("{\"schema\": 1, \"id\": \"ID\", \"created_at\": 1700000000.0, \"status\": \"needs_input\", \"first_failed_at\": 1700000000.0, \"stage\": \"save\", \"attempts\": [], \"snapshots\": {\"setup\": {\"config\": {\"api\": {\"model\": \"m\"}}, \"prompts\": {\"default\": \"P\"}}}, \"results\": {}, \"config\": {\"api\": {\"model\": \"gemini-3.8-pro\"}, \"specimen_dir\": \"DIR\"}, \"options\": {\"prompt_mode_key\": \"default\"}, \"image_count\": 1, \"durable\": true, \"patient_storage_related\": true, \"model\": \"gemini-3.8-pro\", \"text\": \"\", \"error_code\": \"input_review_required\", \"review_job\": \"/dash/jobs/x.json\"}");
    }
    void changesWriteTheSameFile()
    {
        QFETCH(JobChanges, apply);
        QFETCH(QByteArray, expected);
        auto store = makeStore();
        const QString id = store->create({page(1)}, settings::parse(m_settings), changes({{"prompt_mode_key", "default"}}));
        apply(*store, id);
        // Brings to disk whatever the row still holds back; where nothing is held, the file is
        // left as it is.
        store->write_held(id);
        QByteArray written = test::readFile(m_records + "/" + id + "/task.json");
        // Both values change with every run, so they are replaced by the fixed words the rows use.
        written.replace(id.toUtf8(), "ID").replace(m_home->path("storage").toUtf8(), "DIR");
        // Prints the whole file as readable text when it differs, so that the row can be compared
        // by eye.
        if (written != expected)
            qWarning().noquote() << QString::fromUtf8(written);
        QCOMPARE(written, expected);
    }

};

// Starts without a GUI application, which is enough here because QImage works without one, so the
// tests need no display.
QTEST_GUILESS_MAIN(TestTaskStore)
#include "test_task_store.moc"
