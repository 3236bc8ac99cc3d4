#pragma once
// What the prompt editor's end-to-end tests share: a temporary home holding
// the official prompt pack, the window child a test starts from the built
// executable, xdotool on Xvfb, and an earlier job in the storage folder.

#include "core/jobs/history_paths.h"
#include "core/jobs/work_records.h"
#include "core/prompts/prompt_versions.h"
#include "store_test_support.h"
#include "temp_home.h"
#include "utils/yaml.h"

#include <QDirIterator>
#include <QProcess>
#include <QtTest>

namespace qo::test::prompt_editor_e2e {

constexpr int kWait = 60000; // a loaded machine starts windows slowly
inline QString u(const char* text) { return QString::fromUtf8(text); }

inline bool spin(const std::function<bool()>& condition, int timeoutMs = kWait)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

inline QString xdotool(const QStringList& args)
{
    QProcess run;
    run.start(QStringLiteral("xdotool"), args);
    run.waitForFinished(10000);
    return QString::fromUtf8(run.readAllStandardOutput()).trimmed();
}

inline QString windowNamed(const QString& name)
{
    return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), name})
        .split(QLatin1Char('\n'))
        .first();
}

inline QStringList versionReasons(const QString& baseDir)
{
    QStringList reasons;
    QDirIterator it(qo::prompts::backup_folder(baseDir) + u("/versions"), QDir::Files);
    while (it.hasNext())
        reasons << qo::prompts::read_reason(it.next());
    return reasons;
}

// One earlier job of `mode`, written by the same writers a capture uses: its
// work record (one photo of `colour`) and its history.log block. Returns the
// record's id.
inline QString storeJob(const settings::Settings& stored, const QString& mode, const QString& label,
                        const QString& answer, const QString& when, Qt::GlobalColor colour)
{
    QImage photo(64, 40, QImage::Format_RGB32);
    photo.fill(colour);
    jobs::HistoryMetadata job;
    job.mode = mode;
    job.label = label;
    job.record = jobs::save_work_record({photo}, answer, when, job, stored);
    jobs::append_history_block(jobs::resolve_history_path(stored, jobs::HISTORY_FILE_KEY),
                               jobs::history_block(when, job, answer));
    return job.record;
}

// One earlier discharge summary job; returns the record's id.
inline QString storeDischargeJob(const settings::Settings& stored)
{
    return storeJob(stored, u("document_discharge"), u("퇴원요약지"), u("퇴원 요약 (기존 답변)"), u("2026-05-01 10:00:00"),
                    Qt::darkCyan);
}

inline Json snapshot(qint64 parentPid, qint64 sequence, const QString& page)
{
    return Json{{"ok", true},         {"parent_pid", parentPid}, {"page", toStd(page)}, {"sequence", sequence},
                {"version", "9.9.9"}, {"storage_setup_sequence", 0}, {"jobs", Json::object()},
                {"recent", Json::array()}};
}

// The home of each test and the window child it starts.
class PromptEditorE2eFixture : public QObject {
protected:
    std::unique_ptr<TempHome> m_home;
    QProcess m_child;

    // The window child's log.
    QString childLog() const { return m_home->userDataDir() + u("/main_hub.log"); }

    // A storage folder in config.yaml, so that main_hub.log keeps its
    // messages; its path, empty when it could not be made.
    QString writeStorageConfig() const
    {
        const QString records = m_home->path(u("records"));
        if (!QDir().mkpath(records))
            return QString();
        writeFile(m_home->baseDir() + u("/config.yaml"),
                  u("specimen_dir: \"%1\"\nsave_history: true\n").arg(records).toUtf8());
        return records;
    }

    void setUpHome()
    {
        m_home = std::make_unique<TempHome>();
        paths::reset_base_dir_cache();
        const QByteArray pack = yaml::dump(officialPack());
        writeFile(m_home->baseDir() + u("/_defaults/prompts.yaml"), pack);
        writeFile(m_home->baseDir() + u("/prompts.yaml"), pack);
    }

    void tearDownHome()
    {
        if (m_child.state() != QProcess::NotRunning) {
            m_child.kill();
            m_child.waitForFinished();
        }
        // The next test's child takes the environment of its own home.
        m_child.setProcessEnvironment(QProcessEnvironment(QProcessEnvironment::InheritFromParent));
        m_home.reset();
        paths::reset_base_dir_cache();
    }
};

} // namespace qo::test::prompt_editor_e2e
