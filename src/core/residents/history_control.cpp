/*
 * Drives the history window from one timer tick, which handles in this order the loss of the
 * owner, a queued show, the refresh and one selection answer. A refresh compares a new stamp of
 * the log with the last one and then reloads the log, only re-applies the settings, or does
 * nothing. The selection request runs on its own thread and hands its answer back through a locked
 * queue. Setting the initial stamp before start() spares the first refresh a second read of an
 * unchanged log.
 */
#include "core/residents/history_control.h"

#include "utils/config_watch.h"
#include "utils/logging.h"

#include <QFileInfo>

#include <sys/stat.h>
#include <thread>
#include <utility>

namespace qo::residents {

namespace {
constexpr int kTickMs = 40;
constexpr double kRefreshSeconds = 1.0;
} // namespace

// The time is folded into one number: 5 s and 7 ns give 5000000007. An empty path and a failed
// stat both give nothing, so a log that stays missing compares equal and causes no reload.
std::optional<std::pair<qint64, qint64>> file_stamp(const QString& path)
{
    struct stat info {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    const qint64 ns = qint64(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return std::make_pair(ns, qint64(info.st_size));
}

HistoryControlLoop::HistoryControlLoop(HistoryHost& host, HistoryWindowPort& port, settings::ConfigWatch& configWatch,
                                       settings::Settings initialConfig, std::function<Json()> selection)
    : m_host(host)
    , m_port(port)
    , m_configWatch(configWatch)
    , m_config(std::move(initialConfig))
    , m_selection(std::move(selection))
    , m_answersLock(std::make_shared<std::mutex>())
    , m_answers(std::make_shared<std::deque<Json>>())
{
    m_timer.setInterval(kTickMs);
    connect(&m_timer, &QTimer::timeout, this, &HistoryControlLoop::tick);
    connect(&m_configWatch, &settings::ConfigWatch::changed, this, [this] {
        m_configChanged = true;
        // Shown: applied at the next tick. Hidden: the next show refreshes anyway.
        m_nextRefresh = 0;
    });
}

HistoryControlLoop::~HistoryControlLoop() = default;

HistoryStamp HistoryControlLoop::take_stamp() const
{
    HistoryStamp stamp;
    stamp.historyPath = m_port.history_path(m_config);
    stamp.log = file_stamp(stamp.historyPath);
    return stamp;
}

void HistoryControlLoop::start()
{
    // The first tick comes from the event loop, not from inside start(), and does not wait for the
    // first 40 ms.
    QTimer::singleShot(0, this, &HistoryControlLoop::tick);
    m_timer.start();
}

void HistoryControlLoop::tick()
{
    if (m_stopped)
        return;
    // Checked before anything else, since the port must not be used after shutdown(); m_stopped
    // also holds back a tick called directly.
    if (m_host.owner_lost()) {
        m_stopped = true;
        m_timer.stop();
        m_port.shutdown();
        return;
    }
    bool shownNow = false;
    if (const std::optional<long long> sequence = m_host.take()) {
        try {
            m_port.show();
            if (m_port.viewable())
                m_host.shown(*sequence);
        } catch (const std::exception& error) {
            // Unconfirmed: the tray replaces this child.
            QO_LOG_WARNING(QStringLiteral("History window could not be shown: ") + log::exception_type_name(error));
        }
        // Set even when the show threw, so the refresh below skips its one-second wait; a window
        // still withdrawn is left out all the same.
        shownNow = true;
        if (m_selection) {
            // The detached thread may outlive the loop, so it gets a copy of the function and
            // shared pointers, never `this`.
            std::function<Json()> ask = m_selection;
            auto lock = m_answersLock;
            auto answers = m_answers;
            std::thread([ask, lock, answers] {
                try {
                    Json answer = ask();
                    std::lock_guard guard(*lock);
                    answers->push_back(std::move(answer));
                } catch (...) {
                    // No tray answer: the window keeps its selection.
                }
            }).detach();
        }
    }
    const double now = monotonic_seconds();
    if (!m_port.withdrawn() && (shownNow || now >= m_nextRefresh)) {
        // Moved on before the refresh runs, so one that throws at 10.0 is tried again at 11.0, not
        // at every tick.
        m_nextRefresh = now + kRefreshSeconds;
        try {
            refresh();
        } catch (const std::exception& error) {
            // The window keeps what it shows; the next check tries again.
            QO_LOG_WARNING(QStringLiteral("History refresh failed: ") + log::exception_type_name(error));
        }
    }
    std::optional<Json> answer;
    {
        // The lock covers only the pop, and the port is called without it. One answer is taken per
        // tick; later ones wait their turn.
        std::lock_guard guard(*m_answersLock);
        if (!m_answers->empty()) {
            answer = std::move(m_answers->front());
            m_answers->pop_front();
        }
    }
    if (answer && answer->is_object() && answer->value("ok", false) == true && answer->contains("sequence") &&
        (*answer)["sequence"].is_number_integer()) {
        const long long sequence = (*answer)["sequence"].get<long long>();
        // A repeated answer for the same sequence must not move the selection again. A record that
        // is not a string still uses up its sequence.
        if (sequence != m_lastSequence) {
            m_lastSequence = sequence;
            const Json& record = (*answer)["record"];
            if (record.is_string())
                m_port.select_record(QString::fromStdString(record.get<std::string>()));
        }
    }
}

void HistoryControlLoop::refresh()
{
    bool configChanged = std::exchange(m_configChanged, false);
    // Without a watch (the base folder is not there) the file is read at every check.
    if (configChanged || !m_configWatch.watching()) {
        if (const std::optional<settings::Settings> config = m_port.load_config()) {
            // A change told by the watch counts even if the trees are equal. Without a watch only
            // a real difference counts, or the settings would be re-applied at every check.
            configChanged = configChanged || config->tree() != m_config.tree();
            m_config = *config;
        } else {
            // An unreadable config.yaml: the last good settings stay; the log may still have changed.
            QO_LOG_WARNING(QStringLiteral("config.yaml could not be read; keeping the previous history settings"));
        }
    }
    // Taken before the log is read: a write during the read is seen by the next check.
    const HistoryStamp fresh = take_stamp();
    if (fresh == m_stamp) {
        if (configChanged)
            m_port.apply_config(m_config);
        return;
    }
    m_port.reload(m_config, fresh.historyPath);
    // Stored only after reload() has returned: if it throws, the old stamp stays and the next
    // check reads the log again. The reload already carries m_config, so a settings change needs
    // no separate apply_config() here.
    m_stamp = fresh;
}

} // namespace qo::residents
