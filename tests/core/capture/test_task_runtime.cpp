// The work-job runtime in one process: the `tasks` command against the real
// job store in a temporary storage folder, and retries that re-enter the
// real pipeline with the real worker child against the loopback relay, whose
// request log shows whether a request was sent again and whose
// /v1/requests/<id> answers are scripted per case.
#include "capture_flow_testing.h"
#include "core/capture/ai_pipeline.h"
#include "core/capture/capture_job.h"
#include "core/capture/task_runtime.h"
#include "core/hub/hub_ipc.h"
#include "core/jobs/history_log.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/task_store.h"
#include "core/prompts/prompt_profiles.h"
#include "platform/fake/fake_desktop.h"
#include "request_outcome_cases.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "utils/background_tasks.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QFile>
#include <QImageReader>
#include <QRandomGenerator>
#include <QtTest>

using namespace qo;
using namespace qo::capture;

namespace {

// The relay's answer text unless a case scripts another one; init() sets it. It has two lines, so
// the delivery checks also see that the text arrives whole.
constexpr const char* kAnswer = "재시도 결과 (테스트)\nHb 11.2";
constexpr int kWait = 60000;

QString statusOf(const Json& job) { return QString::fromStdString(job.value("status", std::string())); }

// The tray as the runtime sees it, recording what it was asked to do.
class RecordingApp : public TaskApp {
public:
    // The calls in the order they came, one short text each: showing a job, for example, leaves a
    // select entry with the id and then history. Cases compare the whole list, so an extra call
    // fails them as well.
    QStringList calls;
    // collection and queued are what the runtime is told when it asks about open and waiting
    // document work; a case sets them before its request.
    QString collection;
    QStringList queued;
    QStringList dropped;
    Json preserved;

    void open_review_dashboard() override { calls << QStringLiteral("review"); }
    void trigger_history_async() override { calls << QStringLiteral("history"); }
    void select_job(const QString& id) override { calls << QStringLiteral("select ") + id; }
    QString document_collection_task_id_locked() override { return collection; }
    QStringList document_retry_task_ids_locked() override { return queued; }
    // Takes the ids out of the queue as well as noting them, so a case can check both what was
    // asked for and what is left.
    void drop_document_retries_locked(const QStringList& ids) override
    {
        dropped << ids;
        for (const QString& id : ids)
            queued.removeAll(id);
    }
    // Notes the number of pages rather than the images. `preserved` stays null until this is
    // called, which is how a case proves that nothing was handed back.
    void preserve_document_retry(const QList<QImage>& images, const QString& key, const QString& name,
                                 const Json& context) override
    {
        preserved = Json{{"pages", images.size()}, {"key", toStd(key)}, {"name", toStd(name)}, {"context", context}};
    }
    void cancel_document_capture_session() override { calls << QStringLiteral("cancel document"); }
};

// How a stored job was started: its options (a plain capture's when empty)
// and its model (the settings' when empty).
struct Started {
    Json options = Json::object();
    QString model = {};
};

} // namespace

// One storage folder serves the whole class, so jobs pile up from case to case. Cases therefore
// work with the id of a job they made, take the newest job as the first of the list, or compare
// counts with a value read beforehand. Requests go straight to handle(), which answers at once; a
// retry or check then runs on a thread of its own, and its result is read from the store after
// settled().
class TestTaskRuntime : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    std::unique_ptr<platform::fake::FakeDesktop> m_desktop;
    std::unique_ptr<prompts::AccountSource> m_oldAccount;
    QString m_storage;
    RecordingApp m_app;

    Json settings() { return settings::load_config_tree(); }

    // The seed colours the top left pixel, so pages of one size still have different contents.
    // Seeds from 0 to 255 are distinct, as qRgb keeps 8 bits per channel.
    QImage page(int seed, QSize size = QSize(120, 80))
    {
        QImage image = test::patternScreen(size.width(), size.height());
        image.setPixel(0, 0, qRgb(seed, seed, seed));
        return image;
    }

    // A job in the store, in the given state, with `text` and `change`.
    QString storedJob(const QString& status, const QString& text = {}, jobs::TaskChange change = {},
                      const QList<QImage>& images = {}, const Started& started = {})
    {
        Json options = started.options;
        if (options.empty()) {
            options["prompt_mode_key"] = "default";
            options["capture_source"] = "auto";
        }
        Json config = settings();
        if (!started.model.isEmpty())
            config["api"]["model"] = toStd(started.model);
        // The job is created first and its state forced afterwards with update(), so no pipeline
        // run is needed. The status and text arguments overwrite whatever `change` held for them.
        const QString id = jobs::store().create(capture::captured_images(images.isEmpty() ? QList<QImage>{page(1)} : images), settings::parse(config), options);
        change.status = status;
        change.text = text;
        jobs::store().update(id, change);
        return id;
    }

    Json job(const QString& id) { return jobs::store().get(id).value_or(Json()); }

    Json tasks(const Json& request) { return handle(m_app, request); }

    QList<test::RecordedRequest> generateRequests()
    {
        QList<test::RecordedRequest> out;
        for (const auto& r : m_server->requests(true))
            if (r.path == "/v1/ai/generate")
                out << r;
        return out;
    }

    // One real capture run whose relay call fails with `status`/`code`.
    QString failedCapture(int status, const char* code)
    {
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"status", status}, {"json", {{"error", code}}}});
        PipelineRun run;
        run.images = {page(7, QSize(160, 90))};
        // A run that succeeds against expectation gives an empty id, so that no job is passed off
        // as the failed one; a caller can test for it.
        if (process_images_through_ai(run))
            return {};
        const Json list = jobs::store().list(0);
        return QString::fromStdString(list["jobs"][0]["id"].get<std::string>());
    }

    // The id is the relay's key for that request: cases use it to set what /v1/requests/ will say.
    // Read it before a retry, which can add an attempt with an id of its own.
    QString lastRequestId(const QString& id)
    {
        const Json attempts = job(id)["attempts"];
        return attempts.empty() ? QString() : QString::fromStdString(attempts.back()["request_id"].get<std::string>());
    }

    // Waits until the job's retry or check thread has ended.
    bool settled(const QString& id)
    {
        // Waiting comes first, because until the threads are idle the status may still be
        // changing. After that the job must have left the active states and the lock must be free,
        // or the next retry would be refused.
        return background::wait_idle(kWait) && !jobs::is_active_status(statusOf(job(id)))
               && !jobs::store().retry_lock().held();
    }

    // The run's own notice among those shown after `before`. The offer to
    // retry from the job list is posted beside it from another thread, so
    // either may come first.
    std::optional<platform::NotificationRequest> runNoticeAfter(qsizetype before)
    {
        // One deadline for the whole search. Each further wait gets the time that is left, so
        // several foreign notices cannot add up to several minutes.
        QDeadlineTimer deadline(kWait);
        // Waits for one notice more each round. With before = 0 the first round waits for one; if
        // that is the retry offer, the second waits for two. Every round looks again from
        // `before`, because two notices may have arrived together.
        for (int count = int(before) + 1;; ++count) {
            if (!m_desktop->notifications->waitForShown(count, int(qMax<qint64>(0, deadline.remainingTime()))))
                return std::nullopt;
            const auto shown = m_desktop->notifications->shown();
            for (qsizetype i = before; i < shown.size(); ++i)
                if (shown[i].title != QString::fromUtf8(RETRY_NOTICE_TITLE))
                    return shown[i];
        }
    }

    QString historyLog()
    {
        // The result is empty both when the settings give no log path and when the file cannot be
        // opened, so a count on it is 0 then.
        const auto path = jobs::history_log_path(settings::parse(settings()), jobs::HISTORY_FILE_KEY);
        QFile file(path.value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private Q_SLOTS:
    // The order matters: the relay must run before its address is read, and the settings file must
    // be written before the two caches are cleared, or configuration read earlier could still
    // point to another folder.
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<test::TestServerProcess>();
        qputenv("QUILLORBIT_UPDATE_TOKEN", test::kRelayToken);
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        m_oldAccount = prompts::install_account_source(std::make_unique<test::SignedOutAccount>());
        QVERIFY(test::installPromptPack(m_home->baseDir()));
        m_storage = m_home->path(QStringLiteral("records"));
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), m_storage));
        storage::clear_config_cache();
        settings::reset_last_good_config();
        worker_launch().executable = test::quillorbitExe();
    }

    void cleanupTestCase()
    {
        worker_launch() = WorkerLaunch();
        prompts::install_account_source(std::move(m_oldAccount));
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        m_server.reset();
        m_home.reset();
    }

    void init()
    {
        // Each case starts from a cleared relay, so the default answer text is put in again after
        // the reset. The recording app is a member of the class and is emptied field by field.
        m_server->reset();
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});
        m_desktop = std::make_unique<platform::fake::FakeDesktop>();
        m_app.calls.clear();
        m_app.collection.clear();
        m_app.queued.clear();
        m_app.dropped.clear();
        m_app.preserved = Json();
    }

    void cleanup()
    {
        QVERIFY(background::wait_idle(kWait));
        QVERIFY(!jobs::store().retry_lock().held());
        m_desktop.reset();
    }

    // Malformed requests are refused as invalid and change nothing.
    void malformedRequestsAreInvalid_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("request"); // JSON; "<id>" stands for the job's id
        const QString failed = QStringLiteral("failed");
        const QString done = QStringLiteral("completed");
        // A JSON true is no number here, though it would convert to 1 in C++; the same goes for
        // the limit and the preview index, and for false as a text offset.
        QTest::newRow("list offset true") << done << R"({"action": "list", "offset": true})";
        QTest::newRow("list offset -1") << done << R"({"action": "list", "offset": -1})";
        QTest::newRow("list offset 100001") << done << R"({"action": "list", "offset": 100001})";
        QTest::newRow("list offset 1.0") << done << R"({"action": "list", "offset": 1.0})";
        QTest::newRow("list offset text") << done << R"({"action": "list", "offset": "0"})";
        // 2 to the 64th minus 1 does not fit a signed 64-bit integer; converted to one it would
        // turn into -1, so the range has to be checked without losing the large value.
        QTest::newRow("list offset huge") << done << R"({"action": "list", "offset": 18446744073709551615})";
        QTest::newRow("list limit 0") << done << R"({"action": "list", "limit": 0})";
        QTest::newRow("list limit 501") << done << R"({"action": "list", "limit": 501})";
        QTest::newRow("list limit true") << done << R"({"action": "list", "limit": true})";
        // The stored text has 5 characters. Offset 5 would be its end, which textComesInPages
        // shows to be allowed for a text of 9,000; 6 is the first one past it.
        QTest::newRow("text offset past end") << done << R"({"action": "text", "id": "<id>", "offset": 6})";
        QTest::newRow("text offset -1") << done << R"({"action": "text", "id": "<id>", "offset": -1})";
        QTest::newRow("text offset false") << done << R"({"action": "text", "id": "<id>", "offset": false})";
        QTest::newRow("preview without index") << done << R"({"action": "preview", "id": "<id>"})";
        QTest::newRow("preview index = count") << done << R"({"action": "preview", "id": "<id>", "index": 1})";
        QTest::newRow("preview index -1") << done << R"({"action": "preview", "id": "<id>", "index": -1})";
        QTest::newRow("preview index true") << done << R"({"action": "preview", "id": "<id>", "index": true})";
        // confirmed has to be a JSON boolean: neither a text, the number 1 nor null is read as a
        // yes or as a no.
        QTest::newRow("retry confirmed text") << failed << R"({"action": "retry", "id": "<id>", "confirmed": "yes"})";
        QTest::newRow("retry confirmed 1") << failed << R"({"action": "retry", "id": "<id>", "confirmed": 1})";
        QTest::newRow("check confirmed null") << failed << R"({"action": "check", "id": "<id>", "confirmed": null})";
        QTest::newRow("unknown action") << failed << R"({"action": "explode", "id": "<id>"})";
        QTest::newRow("action not text") << failed << R"({"action": 3, "id": "<id>"})";
        QTest::newRow("no action") << failed << R"({"id": "<id>"})";
    }
    void malformedRequestsAreInvalid()
    {
        QFETCH(QString, status);
        QFETCH(QString, request);
        const QString id = storedJob(status, QStringLiteral("결과 다섯"));
        const Json before = job(id);
        const Json parsed = Json::parse(request.replace(QStringLiteral("<id>"), id).toStdString());
        // These requests raise an exception; they are not answered with ok false like a wrong id
        // or state. The checks after it make sure that the refusal left the job, the retry lock,
        // the tray and the relay untouched.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, tasks(parsed));
        QCOMPARE(job(id), before);
        QVERIFY(!jobs::store().retry_lock().held());
        QCOMPARE(m_app.calls, QStringList());
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    void listOffsetLimitIsAccepted()
    {
        // An offset far behind the last job is still a valid question: the page is empty and there
        // is nothing more, without an error.
        const Json reply = tasks(Json{{"action", "list"}, {"offset", LIST_OFFSET_LIMIT}});
        QCOMPARE(reply["ok"], Json(true));
        QCOMPARE(reply["jobs"], Json::array());
        QCOMPARE(reply["more"], Json(false));
        QCOMPARE(reply["work_records_available"], Json(true));
    }

    // A file standing where the records' folder goes: the list never says
    // records are kept on this PC, and names the file.
    void recordsFolderThatIsAFileIsNotKept()
    {
        const QString history = m_storage + QStringLiteral("/_history");
        const QString aside = m_storage + QStringLiteral("/_history.aside");
        // The folder exists or not depending on which cases ran before, so both are handled.
        QVERIFY(!QFileInfo::exists(history) || QDir().rename(history, aside));
        test::writeFile(history, "x");
        const Json reply = tasks(Json{{"action", "list"}});
        // Put back before the first QCOMPARE on the reply. A failed check leaves the function at
        // once, and the following cases share this storage folder.
        QVERIFY(QFile::remove(history));
        QVERIFY(!QFileInfo::exists(aside) || QDir().rename(aside, history));
        QCOMPARE(reply["ok"], Json(true));
        QCOMPARE(reply["work_records_available"], Json(false));
        QCOMPARE(json::stringValue(reply, "records_problem"),
                 QDir::toNativeSeparators(history)
                     + QStringLiteral("이(가) 폴더가 아니라 파일이어서 작업 기록을 남기지 않습니다. 그 파일을 옮기거나 이름을 "
                                      "바꾸세요."));
    }

    // Ids that are not exactly a known job's: not found, nothing touched.
    void unknownIdsAreNotFound_data()
    {
        QTest::addColumn<Json>("id");
        QTest::newRow("missing") << Json();
        QTest::newRow("number") << Json(12);
        QTest::newRow("31 digits") << Json("0123456789abcdef0123456789abcde");
        QTest::newRow("upper case") << Json("0123456789ABCDEF0123456789ABCDEF");
        QTest::newRow("path") << Json("../0123456789abcdef0123456789abcd");
        QTest::newRow("unknown") << Json("0123456789abcdef0123456789abcdef");
    }
    void unknownIdsAreNotFound()
    {
        QFETCH(Json, id);
        for (const char* action : {"text", "copy", "show", "retry", "check", "delete", "supplement", "review"}) {
            Json request{{"action", action}};
            if (!id.is_null())
                request["id"] = id;
            // Malformed, missing and merely unknown ids get the same reply, unlike the malformed
            // fields above, which raise an exception.
            QCOMPARE(tasks(request), (Json{{"ok", false}, {"error", TASK_NOT_FOUND}}));
        }
        QCOMPARE(m_app.calls, QStringList());
    }

    // Jobs in the wrong state get the window's Korean refusal.
    void wrongStatesAreRefused_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("error");
        for (const char* status : {"expired", "cleanup_failed", "needs_input", "completed", "deleted"})
            QTest::addRow("retry %s", status) << status << "retry" << TASK_NOT_RETRYABLE;
        // A tombstone is not brought back by a check either.
        QTest::newRow("check deleted") << "deleted" << "check" << TASK_NOT_RETRYABLE;
        // Nine rows: none of the three actions may touch a job that something is working on.
        for (const char* status : {"running", "retrying", "checking"}) {
            for (const char* action : {"retry", "check", "delete"})
                QTest::addRow("%s %s", action, status) << status << action << TASK_BUSY;
        }
        QTest::newRow("copy failed") << "failed" << "copy" << TASK_NO_RESULT;
        QTest::newRow("text unknown") << "unknown" << "text" << TASK_NO_RESULT;
        QTest::newRow("supplement failed") << "failed" << "supplement" << TASK_NOT_WAITING;
    }
    void wrongStatesAreRefused()
    {
        QFETCH(QString, status);
        QFETCH(QString, action);
        QFETCH(QString, error);
        // Starts as failed, a state that can be deleted. The deleted row goes through
        // delete_job(), so the job is in the form a real deletion leaves; the other rows have
        // their status forced with update().
        const QString id = storedJob(QStringLiteral("failed"));
        if (status == QLatin1String("deleted"))
            QCOMPARE(jobs::store().delete_job(id)["ok"], Json(true));
        else
            jobs::store().update(id, {.status = status});
        const Json before = job(id);
        QCOMPARE(tasks(Json{{"action", toStd(action)}, {"id", toStd(id)}}),
                 (Json{{"ok", false}, {"error", toStd(error)}}));
        QCOMPARE(job(id), before);
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    // The text travels in pieces of 4,000 characters.
    void textComesInPages()
    {
        // 9,000 characters make two full pieces and a rest of 1,000, so the offsets handed back
        // are 4000, 8000 and null.
        QString text;
        for (int i = 0; i < 9000; ++i)
            text += QChar(u'가' + i % 50);
        const QString id = storedJob(QStringLiteral("completed"), text);
        QString joined;
        QList<Json> nexts;
        // Kept as JSON because null ends the loop; the offset from one reply goes unchanged into
        // the next request.
        Json offset = 0;
        while (!offset.is_null()) {
            const Json reply = tasks(Json{{"action", "text"}, {"id", toStd(id)}, {"offset", offset}});
            QCOMPARE(reply["ok"], Json(true));
            joined += QString::fromStdString(reply["text"].get<std::string>());
            offset = reply["next_offset"];
            nexts << offset;
        }
        QCOMPARE(nexts, (QList<Json>{Json(4000), Json(8000), Json()}));
        QCOMPARE(joined, text);
        const Json end = tasks(Json{{"action", "text"}, {"id", toStd(id)}, {"offset", 9000}});
        QCOMPARE(end, (Json{{"ok", true}, {"text", ""}, {"next_offset", nullptr}}));
        // A job with a review outcome has its text too.
        const QString reviewed = storedJob(QStringLiteral("needs_input"), QStringLiteral("검토 필요"),
                                           {.review = jobs::task_review(Json{{"reason_code", "other"}})});
        QCOMPARE(tasks(Json{{"action", "text"}, {"id", toStd(reviewed)}})["text"], Json("검토 필요"));
    }

    // Previews: fitted into 500 x 230, and a noisy page that makes a large
    // JPEG comes again smaller; every reply fits one pipe message.
    void previewsFitOneMessage_data()
    {
        QTest::addColumn<bool>("noisy");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("box");
        // 1600 x 700 is limited by the width: scaled to 500 it becomes 218 high, inside the 230.
        QTest::newRow("plain page") << false << QSize(1600, 700) << QSize(500, 230);
        // Smaller than the box, and so expected at its own size: pages are not enlarged.
        QTest::newRow("small plain page") << false << QSize(90, 40) << QSize(90, 40);
        // Noise at full preview size makes a JPEG far above 40,000 bytes.
        QTest::newRow("noisy page") << true << QSize(500, 230) << QSize(320, 150);
    }
    void previewsFitOneMessage()
    {
        QFETCH(bool, noisy);
        QFETCH(QSize, size);
        QFETCH(QSize, box);
        QImage image(size, QImage::Format_ARGB32);
        image.fill(Qt::white);
        if (noisy) {
            QRandomGenerator random(7);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    image.setPixel(x, y, random.generate() | 0xff000000u);
        }
        // The tested image is the second page, so index 1 also proves that the pages are not mixed
        // up.
        const QString id = storedJob(QStringLiteral("failed"), {}, {}, {page(1), image});
        const Json reply = tasks(Json{{"action", "preview"}, {"id", toStd(id)}, {"index", 1}});
        QCOMPARE(reply["ok"], Json(true));
        // The limit is on the encoded message, in which the image stands as base64 and so takes
        // about a third more than its bytes.
        QVERIFY(hub_ipc::encode(reply).size() <= hub_ipc::LIMIT);
        QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(reply["image"].get<std::string>()));
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer, "JPEG");
        const QImage preview = reader.read();
        QVERIFY(!preview.isNull());
        QCOMPARE(preview.size(), size.scaled(box, Qt::KeepAspectRatio));
    }

    // The worst list page: five jobs with long texts, many attempts and a
    // review outcome still fits one message.
    void worstListPageFitsOneMessage()
    {
        // Six jobs against a page of five, so the reply must also say that there is more.
        for (int n = 0; n < 6; ++n) {
            const QString id = storedJob(QStringLiteral("needs_input"), QString(5000, QChar(u'뷁')),
                                         {.review = jobs::task_review(Json{
                                                             {"detail", std::string(3000, 'x')},
                                                             {"issues", Json::array({Json{{"detail", std::string(900, 'y')}},
                                                                                     Json{{"detail", std::string(900, 'z')}},
                                                                                     Json{{"detail", std::string(900, 'w')}}})}})});
            // Twice as many attempts as a list entry shows; the check below expects 20.
            for (int a = 0; a < 40; ++a) {
                // begin() and finish() are given the same request id, and each attempt gets a
                // fresh one so that they stay apart.
                const QString request = QUuid::createUuid().toString(QUuid::WithoutBraces);
                jobs::store().begin(id, QStringLiteral("prepare"), request, Json::object(), settings::parse(settings()), Json());
                jobs::store().finish(id, QStringLiteral("prepare"),
                                     Json{{"request_id", toStd(request)},
                                          {"status", "error"},
                                          {"error_code", "provider_http_503"},
                                          {"transport", {{"stage", "capture"}, {"elapsed_ms", 1234}, {"attempts", 2}}}});
            }
            jobs::store().update(id, {.status = "needs_input"});
        }
        const Json reply = tasks(Json{{"action", "list"}});
        QCOMPARE(reply["jobs"].size(), size_t(5));
        QCOMPARE(reply["more"], Json(true));
        QCOMPARE(reply["jobs"][0]["attempts"].size(), size_t(20));
        QVERIFY(hub_ipc::encode(reply).size() <= hub_ipc::LIMIT);
        // The largest page asked for stops at the message limit.
        const Json large = tasks(Json{{"action", "list"}, {"limit", LIST_PAGE_LIMIT}});
        QVERIFY(!large["jobs"].empty());
        QVERIFY(hub_ipc::encode(large).size() <= hub_ipc::LIMIT);
    }

    // A window that holds the whole list asks only for what changed since;
    // a revision of another store (a restarted tray) lists everything.
    void changesSinceFromThisStoreOnly()
    {
        // Earlier cases left jobs in the store, so this reply is the base line: its revision and
        // store name go into the next question, and its count is what the two new jobs are added
        // to.
        const Json before = tasks(Json{{"action", "list"}});
        const Json sinceBefore = {{"action", "list"}, {"since", before["revision"]}, {"store", before["store"]}};
        const QString first = storedJob(QStringLiteral("completed"), QStringLiteral("결과 하나"));
        const QString second = storedJob(QStringLiteral("failed"), QStringLiteral("결과 둘"));
        const Json added = tasks(sinceBefore);
        // total counts the jobs that match the question, here the two new ones, while count is the
        // size of the whole list.
        QCOMPARE(added["total"], Json(2));
        QCOMPARE(added["count"], before["count"].get<int>() + 2);
        const Json since = {{"action", "list"}, {"since", added["revision"]}, {"store", added["store"]}};
        QCOMPARE(tasks(since)["jobs"], Json::array());
        jobs::store().update(first, {.notice = "확인"});
        const Json changed = tasks(since);
        QCOMPARE(changed["jobs"].size(), size_t(1));
        QCOMPARE(changed["jobs"][0]["id"], Json(toStd(first)));
        // With a different store name the revision means nothing, and the total is that of the
        // whole list again.
        Json other = since;
        other["store"] = "another";
        QCOMPARE(tasks(other)["total"], added["count"]);
        // attention narrows the same two new jobs to the failed one. The completed one stays out
        // although it was changed once more in the meantime.
        Json waiting = sinceBefore;
        waiting["attention"] = true;
        QCOMPARE(tasks(waiting)["jobs"].size(), size_t(1));
        QCOMPARE(tasks(waiting)["jobs"][0]["id"], Json(toStd(second)));
    }

    void copyShowAndReview()
    {
        const QString id = storedJob(QStringLiteral("completed"), QStringLiteral("완료된 결과"));
        QCOMPARE(tasks(Json{{"action", "copy"}, {"id", toStd(id)}}), Json({{"ok", true}}));
        QCOMPARE(m_desktop->clipboard->copies().size(), 1);
        QVERIFY(m_desktop->clipboard->copies().first().text.startsWith(QStringLiteral("완료된 결과")));
        QCOMPARE(tasks(Json{{"action", "show"}, {"id", toStd(id)}}), Json({{"ok", true}}));
        QCOMPARE(tasks(Json{{"action", "review"}, {"id", toStd(id)}}), Json({{"ok", true}}));
        // Showing takes two calls, the selection before the history is opened; copying takes none.
        QCOMPARE(m_app.calls, (QStringList{"select " + id, "history", "review"}));
    }

    // A document job waiting for pages goes back to the document flow once;
    // any other job waiting for input goes to the review dashboard.
    void supplementHandsTheJobBack()
    {
        const QString other = storedJob(QStringLiteral("needs_input"));
        QCOMPARE(tasks(Json{{"action", "supplement"}, {"id", toStd(other)}}), Json({{"ok", true}}));
        QCOMPARE(m_app.calls, QStringList{"review"});

        const QString document =
            storedJob(QStringLiteral("needs_input"), {}, {}, {page(1), page(2)},
                      Started{Json{{"prompt_mode_key", "document_opinion"}, {"prompt_mode_name", "소견서"},
                                   {"capture_source", "document"}, {"document_context", {{"purpose", "x"}}}}});
        // Three states of the same job follow. While its collection is open, or while it is queued
        // for a retry, the request succeeds without handing anything over, since the tray already
        // has the job in hand. Only with both empty are the pages handed back.
        m_app.collection = document;
        QCOMPARE(tasks(Json{{"action", "supplement"}, {"id", toStd(document)}}), Json({{"ok", true}}));
        QVERIFY(m_app.preserved.is_null());
        m_app.collection.clear();
        m_app.queued = {document};
        QCOMPARE(tasks(Json{{"action", "supplement"}, {"id", toStd(document)}}), Json({{"ok", true}}));
        QVERIFY(m_app.preserved.is_null());
        m_app.queued.clear();
        QCOMPARE(tasks(Json{{"action", "supplement"}, {"id", toStd(document)}}), Json({{"ok", true}}));
        // The job's id travels in the context as _task_id, next to the stored keys, so the
        // document flow can tell which job the pages belong to.
        QCOMPARE(m_app.preserved, (Json{{"pages", 2}, {"key", "document_opinion"}, {"name", "소견서"},
                                         {"context", {{"purpose", "x"}, {"_task_id", toStd(document)}}}}));
    }

    // Deleting a job drops its queued document retry and cancels an idle
    // collection of a job that is gone.
    void deletionSweepsDocumentBuffers()
    {
        const QString queued = storedJob(QStringLiteral("failed"));
        const QString open = storedJob(QStringLiteral("failed"));
        const QString kept = storedJob(QStringLiteral("failed"));
        m_app.queued = {queued, kept};
        QCOMPARE(tasks(Json{{"action", "delete"}, {"id", toStd(queued)}}), Json({{"ok", true}}));
        QCOMPARE(statusOf(job(queued)), QStringLiteral("deleted"));
        QCOMPARE(m_app.dropped, QStringList{queued});
        QCOMPARE(m_app.queued, QStringList{kept});
        // Now the job being collected is the one deleted. The session is cancelled, which the
        // first deletion did not do: calls holds this one entry.
        m_app.collection = open;
        QCOMPARE(tasks(Json{{"action", "delete"}, {"id", toStd(open)}}), Json({{"ok", true}}));
        QCOMPARE(m_app.calls, QStringList{"cancel document"});
    }

    // What the relay says about the failed request decides whether the
    // retry runs at once, waits, or asks for confirmation.
    void retryDecisions_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<Json>("statusScript"); // null: request_status only
        QTest::addColumn<QString>("relayStatus"); // recorded for the failed request; empty: none
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<QString>("serverStatus");
        QTest::addColumn<QString>("endStatus");
        QTest::addColumn<QString>("endCode");
        QTest::addColumn<bool>("sentAgain");

        const Json none;
        // A request still running is not sent a second time; the next row shows that a
        // confirmation does not change that.
        QTest::newRow("running") << 503 << "provider_busy" << none << "running" << false << "running" << "unknown"
                                 << "request_in_progress" << false;
        QTest::newRow("running, even confirmed") << 503 << "provider_busy" << none << "running" << true << "running"
                                                 << "unknown" << "request_in_progress" << false;
        // A failure the relay itself reports settles the matter, and the retry goes out without a
        // question.
        QTest::newRow("failed") << 503 << "provider_busy" << none << "failed" << false << "failed" << "completed"
                                << "" << true;
        // A request the relay does not know is judged by how it failed. After 429 it was turned
        // away, so sending again needs no question; after the 503 of the next row it may have got
        // further, and the job waits for a confirmation.
        QTest::newRow("not found after rate limit") << 429 << "too_many_requests" << none << "" << false << "not_found"
                                                    << "completed" << "" << true;
        QTest::newRow("not found after other failure") << 503 << "provider_busy" << none << "" << false << "not_found"
                                                       << "unknown" << "" << false;
        // The first request was completed, so a second one would do the work again; it is sent
        // only with confirmed, as in the next row.
        QTest::newRow("completed asks") << 503 << "provider_busy" << none << "completed" << false << "completed"
                                        << "unknown" << "" << false;
        QTest::newRow("completed, confirmed") << 503 << "provider_busy" << none << "completed" << true << "completed"
                                              << "completed" << "" << true;
        // Answers the runtime cannot use are not taken as permission. A body that is no object
        // counts as unavailable, a status that is no text as unknown, and either way the job asks
        // first.
        QTest::newRow("answer not an object")
            << 503 << "provider_busy" << Json{{"json", Json::array({1, 2})}} << "" << false << "unavailable"
            << "unknown" << "" << false;
        QTest::newRow("status not text") << 503 << "provider_busy" << Json{{"json", {{"status", 5}}}} << "" << false
                                         << "unknown" << "unknown" << "" << false;
        QTest::newRow("relay error") << 503 << "provider_busy" << Json{{"status", 500}, {"json", {{"error", "boom"}}}}
                                     << "" << false << "unavailable" << "unknown" << "" << false;
        // default lets the relay give its own answer, which would be failed and allow the retry,
        // but 12 seconds late. The runtime has given up by then, so the outcome is unavailable.
        QTest::newRow("status request times out")
            << 503 << "provider_busy" << Json{{"default", true}, {"delay_ms", 12000}} << "failed" << false
            << "unavailable" << "unknown" << "" << false;
    }
    void retryDecisions()
    {
        QFETCH(int, httpStatus);
        QFETCH(QString, errorCode);
        QFETCH(Json, statusScript);
        QFETCH(QString, relayStatus);
        QFETCH(bool, confirmed);
        QFETCH(QString, serverStatus);
        QFETCH(QString, endStatus);
        QFETCH(QString, endCode);
        QFETCH(bool, sentAgain);

        const QString id = failedCapture(httpStatus, errorCode.toUtf8().constData());
        QVERIFY(!id.isEmpty());
        const Json failed = job(id);
        QVERIFY2(statusOf(failed) == QLatin1String("failed"), failed.dump().c_str());
        QCOMPARE(failed["error_code"], Json(toStd(errorCode)));
        // Taken before the retry, since the question to the relay must be about this request and
        // not about the one the retry adds.
        const QString requestId = lastRequestId(id);
        if (!relayStatus.isEmpty())
            m_server->patchState(Json{{"relay", {{"requests", {{toStd(requestId), toStd(relayStatus)}}}}}});
        // With this argument the relay keeps what was patched in, the recorded status and the
        // answer text, while its log starts empty. The first request seen below is therefore the
        // retry's.
        m_server->reset(true);
        if (!statusScript.is_null()) {
            Json answer = statusScript;
            answer["path_prefix"] = "/v1/requests/";
            m_server->script(answer);
        }

        // ok means that the retry was accepted and started. Rows that end without sending reply
        // the same; the decision is made on the thread and stands in the job.
        QCOMPARE(tasks(Json{{"action", "retry"}, {"id", toStd(id)}, {"confirmed", confirmed}}), Json({{"ok", true}}));
        QVERIFY(settled(id));
        const Json after = job(id);
        QCOMPARE(statusOf(after), endStatus);
        QCOMPARE(after["server_status"], Json(toStd(serverStatus)));
        // An empty endCode has two uses: completed rows have nothing to compare, and in unknown
        // rows it stands for a job that waits for confirmation, in contrast to
        // request_in_progress.
        if (!endCode.isEmpty())
            QCOMPARE(after["error_code"], Json(toStd(endCode)));
        if (endStatus == QLatin1String("unknown") && endCode.isEmpty())
            QCOMPARE(after["confirmation_required"], Json(true));

        const auto sent = m_server->requests(false);
        QVERIFY(!sent.isEmpty());
        QCOMPARE(sent.first().path, QByteArray("/v1/requests/") + requestId.toLatin1());
        QCOMPARE(generateRequests().size(), sentAgain ? 1 : 0);
        if (sentAgain) {
            QCOMPARE(after["text"], Json(kAnswer));
            QVERIFY(m_desktop->notifications->shown().size() > 0);
            // Searched among all notices, because those of the failed capture are in the list too
            // and no position is fixed for this one.
            bool told = false;
            for (const auto& n : m_desktop->notifications->shown())
                told = told || (n.title == QString::fromUtf8(RETRY_DONE_TITLE) && n.message == QString::fromUtf8(RETRY_DONE_TEXT));
            QVERIFY(told);
        }
    }

    // A request that never reached the relay (refused, a stored token that
    // cannot be sent) failed for sure: the check says so without asking the
    // relay, and the retry goes out at once, with no question about cost.
    void neverSentJobsRetryWithoutAsking_data()
    {
        QTest::addColumn<QString>("breakWith");
        QTest::addColumn<QString>("errorCode");
        QTest::newRow("connection refused") << "endpoint" << "relay_unreachable";
        QTest::newRow("token with a line break") << "token" << "credential_damaged";
    }
    void neverSentJobsRetryWithoutAsking()
    {
        QFETCH(QString, breakWith);
        QFETCH(QString, errorCode);
        const QByteArray endpoint = qgetenv("QUILLORBIT_RELAY_ENDPOINT");
        const QByteArray token = qgetenv("QUILLORBIT_UPDATE_TOKEN");
        // Either the endpoint becomes a local port that nobody listens on, or the token gets a
        // line break after its twelfth byte, which an HTTP header value cannot carry. The other
        // variable stays valid, so each row has one cause.
        if (breakWith == u"endpoint")
            qputenv("QUILLORBIT_RELAY_ENDPOINT",
                    QByteArray("http://127.0.0.1:") + QByteArray::number(test::TestServerProcess::unusedPort()));
        else
            qputenv("QUILLORBIT_UPDATE_TOKEN", token.left(12) + "\n" + token.mid(12));
        PipelineRun run;
        run.images = {page(11, QSize(160, 90))};
        const bool delivered = process_images_through_ai(run);
        // Both are put back before the first check, which could leave the function, and before the
        // retry, which has to reach the running relay.
        qputenv("QUILLORBIT_RELAY_ENDPOINT", endpoint);
        qputenv("QUILLORBIT_UPDATE_TOKEN", token);
        QVERIFY(!delivered);
        const QString id = QString::fromStdString(jobs::store().list(0)["jobs"][0]["id"].get<std::string>());
        const Json failed = job(id);
        QCOMPARE(statusOf(failed), QStringLiteral("failed"));
        QCOMPARE(failed["error_code"], Json(toStd(errorCode)));
        QCOMPARE(m_server->requests(false).size(), 0);

        QCOMPARE(tasks(Json{{"action", "check"}, {"id", toStd(id)}}), Json({{"ok", true}}));
        QVERIFY(settled(id));
        QCOMPARE(statusOf(job(id)), QStringLiteral("failed"));
        // The check leaves the job failed and adds the answer it worked out alone: no request, not
        // even the status question, has reached the relay by then.
        QCOMPARE(job(id)["server_status"], Json("not_submitted"));
        QCOMPARE(m_server->requests(false).size(), 0);

        // Sent without confirmed. With an outcome in doubt this would stop at the question; here
        // it completes.
        QCOMPARE(tasks(Json{{"action", "retry"}, {"id", toStd(id)}}), Json({{"ok", true}}));
        QVERIFY(settled(id));
        QCOMPARE(statusOf(job(id)), QStringLiteral("completed"));
        QCOMPARE(job(id)["confirmation_required"], Json(false));
        QCOMPARE(generateRequests().size(), 1);
    }

    // What the clinician reads of a capture whose request failed: the notice
    // of the run, in the words every caller of the servers shows.
    void captureOutcomeWords_data()
    {
        // The names also steer the case: captureOutcomeWords compares them to decide how to break
        // the run, and a name it does not know would take the branch with the scripted 401.
        test::add_request_outcome_rows({"damaged sign-in", "keyring unavailable", "sign-in refused"});
    }
    void captureOutcomeWords()
    {
        QFETCH(QString, outcome);
        const QByteArray token = qgetenv("QUILLORBIT_UPDATE_TOKEN");
        const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        const QByteArray display = qgetenv("DISPLAY");
        if (outcome == u"damaged sign-in") {
            qputenv("QUILLORBIT_UPDATE_TOKEN", token.left(12) + "\n" + token.mid(12));
        } else if (outcome == u"keyring unavailable") {
            // No override and no Secret Service: the worker asks a keyring that is not there.
            qunsetenv("QUILLORBIT_UPDATE_TOKEN");
            qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillorbit-no-bus");
            qunsetenv("DISPLAY");
        } else {
            m_server->script(Json{{"path", "/v1/ai/generate"}, {"status", 401}, {"json", {{"error", "token_revoked"}}}});
        }
        const qsizetype before = m_desktop->notifications->shown().size();
        PipelineRun run;
        run.images = {page(12, QSize(160, 90))};
        const bool delivered = process_images_through_ai(run);
        qputenv("QUILLORBIT_UPDATE_TOKEN", token);
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
        qputenv("DISPLAY", display);
        QVERIFY(!delivered);
        const auto notice = runNoticeAfter(before);
        QVERIFY(notice);
        QO_VERIFY_OUTCOME_WORDS(notice->message);
        const QString id = QString::fromStdString(jobs::store().list(0)["jobs"][0]["id"].get<std::string>());
        QCOMPARE(statusOf(job(id)), QStringLiteral("failed"));
        // Only the relay's refusal was sent; the others stopped on this PC.
        QCOMPARE(generateRequests().size(), outcome == u"sign-in refused" ? 1 : 0);
    }

    // A job whose request reached the relay and got no answer, retried after
    // the cost question while the relay refuses connections: the retry never
    // left, but the first request may still have been processed (and
    // charged). The job stays in doubt and its words say so.
    void retryAfterDoubtNeverSaysNothingWasProcessed_data()
    {
        test::add_request_outcome_rows({"retry not sent after one that may have arrived"});
    }
    void retryAfterDoubtNeverSaysNothingWasProcessed()
    {
        // A gateway's page in place of the relay's answer: the request got there.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"status", 502}, {"body", "<html>bad gateway</html>"}});
        PipelineRun run;
        run.images = {page(13, QSize(160, 90))};
        QVERIFY(!process_images_through_ai(run));
        const QString id = QString::fromStdString(jobs::store().list(0)["jobs"][0]["id"].get<std::string>());
        // Not failed but unknown: an answer that is not the relay's leaves open whether the
        // request was processed.
        QCOMPARE(statusOf(job(id)), QStringLiteral("unknown"));
        QCOMPARE(job(id)["error_code"], Json("outcome_unknown"));

        const QByteArray endpoint = qgetenv("QUILLORBIT_RELAY_ENDPOINT");
        qputenv("QUILLORBIT_RELAY_ENDPOINT",
                QByteArray("http://127.0.0.1:") + QByteArray::number(test::TestServerProcess::unusedPort()));
        const qsizetype before = m_desktop->notifications->shown().size();
        QCOMPARE(tasks(Json{{"action", "retry"}, {"id", toStd(id)}, {"confirmed", true}}), Json({{"ok", true}}));
        // The retry runs on another thread while this one waits, so the dead address stays in
        // place until the job has settled and is restored before the result is checked.
        const bool done = settled(id);
        qputenv("QUILLORBIT_RELAY_ENDPOINT", endpoint);
        QVERIFY(done);
        const Json after = job(id);
        // The newest error alone would say that nothing was sent. The status still follows the
        // earlier request, while error_code names what stopped the retry.
        QCOMPARE(statusOf(after), QStringLiteral("unknown"));
        QCOMPARE(after["error_code"], Json("relay_unreachable"));
        const auto notice = runNoticeAfter(before);
        QVERIFY(notice);
        QO_VERIFY_OUTCOME_WORDS(notice->message);
    }

    // A request that never reached the relay after one that may have: the
    // check asks about the earlier one, which may have been processed.
    void checkAsksAboutTheLastRequestThatMayHaveArrived()
    {
        const QString id = storedJob(QStringLiteral("failed"));
        QStringList requests;
        // The order matters: first a request that may have arrived, then one that cannot have.
        // Looking only at the last attempt would lead to not_submitted and no question at all.
        for (const char* code : {"outcome_unknown", "relay_unreachable"}) {
            const QString request = QUuid::createUuid().toString(QUuid::WithoutBraces);
            jobs::store().begin(id, QStringLiteral("prepare"), request, Json::object(), settings::parse(settings()), Json());
            jobs::store().finish(id, QStringLiteral("prepare"),
                                 Json{{"request_id", toStd(request)}, {"status", "error"}, {"error_code", code}});
            requests << request;
        }
        jobs::store().update(id, {.status = "failed", .error_code = "relay_unreachable"});
        m_server->reset(true);
        QCOMPARE(tasks(Json{{"action", "check"}, {"id", toStd(id)}}), Json({{"ok", true}}));
        QVERIFY(settled(id));
        const auto sent = m_server->requests(false);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().path, QByteArray("/v1/requests/") + requests.first().toLatin1());
        QVERIFY(job(id)["server_status"] != Json("not_submitted"));
    }

    // A first pass that answered but could not be delivered: the retry
    // delivers the stored answer without asking the relay anything, and the
    // history keeps exactly one entry for the job.
    void deliveryRetryReusesTheAnswer()
    {
        // The relay answers normally; only the copy to the clipboard fails. The job then holds an
        // answer and ends with delivery_failed.
        m_desktop->clipboard->fail = true;
        PipelineRun run;
        run.images = {page(9, QSize(150, 100))};
        process_images_through_ai(run);
        const QString id = QString::fromStdString(jobs::store().list(0)["jobs"][0]["id"].get<std::string>());
        QCOMPARE(statusOf(job(id)), QStringLiteral("failed"));
        QCOMPARE(job(id)["error_code"], Json("delivery_failed"));
        // The entry is written though the delivery failed, so the retry must not add another: the
        // count is still 1 at the end.
        QCOMPARE(historyLog().count(QStringLiteral("record=") + id), 1);

        m_desktop->clipboard->fail = false;
        m_server->reset(true);
        QCOMPARE(tasks(Json{{"action", "retry"}, {"id", toStd(id)}}), Json({{"ok", true}}));
        QVERIFY(settled(id));
        QCOMPARE(statusOf(job(id)), QStringLiteral("completed"));
        // No request at all, not even the status question that a retry after a failed request
        // begins with.
        QCOMPARE(m_server->requests(false).size(), 0);
        QCOMPARE(m_desktop->clipboard->copies().last().text, QString::fromUtf8(kAnswer) + u'\n');
        QCOMPARE(historyLog().count(QStringLiteral("record=") + id), 1);
    }

    // While one retry runs, a second (or a check) is refused.
    void oneRetryAtATime()
    {
        const QString first = failedCapture(400, "invalid_request");
        const QString second = failedCapture(400, "invalid_request");
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        m_server->reset(true);
        // The delay of 1.5 seconds keeps the first retry running while the refusals are tried.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"default", true}, {"delay_ms", 1500}});
        // Confirmed, because the relay may have no record of the failed request and an unconfirmed
        // retry could then stop at the question.
        QCOMPARE(tasks(Json{{"action", "retry"}, {"id", toStd(first)}, {"confirmed", true}}), Json({{"ok", true}}));
        // The second job could be retried by its own state; it is refused because the lock covers
        // all jobs.
        for (const char* action : {"retry", "check"})
            QCOMPARE(tasks(Json{{"action", action}, {"id", toStd(second)}}),
                     (Json{{"ok", false}, {"error", TASK_RETRY_LOCKED}}));
        // Deleting is refused for another reason: this job itself is at work.
        QCOMPARE(tasks(Json{{"action", "delete"}, {"id", toStd(first)}}), (Json{{"ok", false}, {"error", TASK_BUSY}}));
        QVERIFY(settled(first));
        QCOMPARE(statusOf(job(first)), QStringLiteral("completed"));
        QCOMPARE(statusOf(job(second)), QStringLiteral("failed"));
    }

    // A check asks the relay and puts the job back as it was.
    void checkRestoresTheState()
    {
        const QString id = failedCapture(503, "provider_busy");
        m_server->patchState(Json{{"relay", {{"requests", {{toStd(lastRequestId(id)), "failed"}}}}}});
        QCOMPARE(tasks(Json{{"action", "check"}, {"id", toStd(id)}}), Json({{"ok", true}}));
        QVERIFY(settled(id));
        const Json after = job(id);
        QCOMPARE(statusOf(after), QStringLiteral("failed"));
        QCOMPARE(after["server_status"], Json("failed"));
        // The state to return to is kept in the job while the check runs and is cleared at its
        // end.
        QCOMPARE(after["check_previous_status"], Json());
        QCOMPARE(generateRequests().size(), 1); // the failed capture's own
    }

    // A job whose model is no longer offered, or whose pages are gone.
    void retryFailuresEndInAState()
    {
        // The request is accepted even though the model is gone; the failure appears in the job
        // when the thread gets to it.
        const QString model = storedJob(QStringLiteral("failed"), {}, {}, {}, Started{Json::object(), QStringLiteral("retired-model")});
        QCOMPARE(tasks(Json{{"action", "retry"}, {"id", toStd(model)}}), Json({{"ok", true}}));
        QVERIFY(settled(model));
        QCOMPARE(job(model)["error_code"], Json("model_unavailable"));

        const QString pages = storedJob(QStringLiteral("failed"));
        // Removes the stored original without telling the store. The path is the one under which a
        // work job keeps its first page.
        QVERIFY(QFile::remove(m_storage + "/_history/work_records/" + pages + "/capture_p1.png"));
        QCOMPARE(tasks(Json{{"action", "retry"}, {"id", toStd(pages)}}), Json({{"ok", true}}));
        QVERIFY(settled(pages));
        QCOMPARE(statusOf(job(pages)), QStringLiteral("failed"));
        QCOMPARE(job(pages)["error_code"], Json("original_unavailable"));
        QCOMPARE(generateRequests().size(), 0);
    }

    // The notice's button: a failed job is retried from it.
    void noticeOpensAndRetries()
    {
        const QString id = failedCapture(503, "provider_busy");
        // With failed on record the retry needs no confirmation and can run straight from the
        // notice.
        m_server->patchState(Json{{"relay", {{"requests", {{toStd(lastRequestId(id)), "failed"}}}}}});
        // A true result says that the URL is one of ours, not that a retry took place: the two
        // malformed ids below return true as well and add no call.
        QVERIFY(open_task_from_notice(m_app, QStringLiteral("quillorbit://task/") + id));
        QVERIFY(settled(id));
        QCOMPARE(statusOf(job(id)), QStringLiteral("completed"));
        QCOMPARE(m_app.calls, (QStringList{"select " + id, "history"}));
        // Another job's URL form does nothing; a foreign URL is not ours.
        QVERIFY(open_task_from_notice(m_app, QStringLiteral("quillorbit://task/") + id.toUpper()));
        // The first digit is replaced by the start of a percent escape, so an id that would have
        // to be decoded first is not accepted either.
        QVERIFY(open_task_from_notice(m_app, QStringLiteral("quillorbit://task/%3") + id.mid(1)));
        QVERIFY(!open_task_from_notice(m_app, QStringLiteral("quillorbit://copy")));
        QCOMPARE(m_app.calls.size(), 2);
    }
};

QTEST_MAIN(TestTaskRuntime)
#include "test_task_runtime.moc"
