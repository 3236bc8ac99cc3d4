// A child process for the history and job-store tests: writes in a loop until
// it has written `count` items or is killed.
//   jobs_writer_helper append <specimen_dir> <count> <tag> <lines>
//   jobs_writer_helper jobs <specimen_dir> <count>
// Prints "started" once the first item is on disk.

#include "core/jobs/history_append.h"
#include "core/jobs/history_log.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/task_store.h"

#include "writer_text.h"

#include <QCoreApplication>
#include <QImage>
#include <cstdio>

using namespace qo;
using namespace qo::jobs;

// Prints the line at most once per caller's flag: `said` is passed by reference, so the first call
// sets it and later calls in the loop do nothing.
static void started(bool& said)
{
    if (!said) {
        std::fputs("started\n", stdout);
        // A piped stdout is normally buffered in full, so without this flush a parent waiting for
        // the line might not see it until the child exits.
        std::fflush(stdout);
        said = true;
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The program name, the mode, the folder and the count make four arguments. Too few, an
    // unknown mode, or `append` without its tag and line count all end with exit code 2.
    if (args.size() < 4)
        return 2;
    Json settings = Json::object();
    settings["specimen_dir"] = toStd(args.at(2));
    const int count = args.at(3).toInt();
    bool said = false;

    if (args.at(1) == QLatin1String("append") && args.size() >= 6) {
        const QString tag = args.at(4);
        const int lines = args.at(5).toInt();
        const QString path = resolve_history_path(settings::parse(settings), HISTORY_FILE_KEY);
        for (int i = 0; i < count; ++i) {
            HistoryMetadata meta;
            meta.label = tag;
            meta.mode = tag;
            append_history_block(path, history_block(QStringLiteral("2024-05-01 10:00:00"), meta,
                                                     qo::test::writerEntryText(tag, i, lines)));
            started(said);
        }
        return 0;
    }

    if (args.at(1) == QLatin1String("jobs")) {
        TaskStore store;
        QImage image(64, 48, QImage::Format_ARGB32);
        for (int i = 0; i < count; ++i) {
            // The red value cycles through 0 to 254, so neighbouring jobs get different pictures.
            // Item 255 repeats item 0.
            image.fill(QColor::fromRgb(i % 255, 40, 90));
            Json options = Json::object();
            options["prompt_mode_key"] = "default";
            // The job must exist first: its id ties together the begin, finish, history, update
            // and delete calls below.
            const QString id = store.create({image, image}, settings::parse(settings), options);
            JobContextScope scope(JobContext{id});
            store.begin(id, QStringLiteral("prepare"), QStringLiteral("req-%1").arg(i), Json::object(), settings::parse(settings),
                        Json());
            Json result = Json::object();
            result["request_id"] = toStd(QStringLiteral("req-%1").arg(i));
            // Items 0, 3, 6 and so on finish as errors, so the store sees both outcomes in one
            // run.
            result["status"] = i % 3 == 0 ? "error" : "ok";
            result["text"] = toStd(qo::test::writerEntryText(QStringLiteral("job"), i, 30));
            store.finish(id, QStringLiteral("prepare"), result);
            HistoryDelivery delivery;
            delivery.settings = settings::parse(settings);
            delivery.images = {image, image};
            delivery.text = qo::test::writerEntryText(QStringLiteral("job"), i, 30);
            delivery.system_prompt = QStringLiteral("system");
            delivery.user_prompt = QStringLiteral("user");
            delivery.metadata.images = 2;
            delivery.job_id = id;
            append_history_entry(delivery, &store);
            store.update(id, {.status = "completed"});
            // Items 1, 5, 9 and so on are deleted, and only after their history entry is appended
            // and their status is updated. A kill can therefore land between any two of these
            // steps.
            if (i % 4 == 1)
                store.delete_job(id);
            started(said);
        }
        return 0;
    }
    return 2;
}
