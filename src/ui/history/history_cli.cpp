#include "ui/history/history_cli.h"

#include "core/hub/hub_ipc.h"
#include "core/hub/owner_watch.h"
#include "core/jobs/history_log.h"
#include "core/jobs/history_paths.h"
#include "core/residents/history_control.h"
#include "core/residents/resident_hosts.h"
#include "ui/history/history_dialog.h"
#include "ui/toolkit/logging_application.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/heap_trim.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "ui/toolkit/window_icon.h"
#include "utils/config_watch.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace qo::ui::history {

namespace {

const char kUsage[] = "usage: quillorbit --internal-history-dialog [--title TITLE] [--resident] "
                      "[--parent-pid PARENT_PID] [--ipc-token IPC_TOKEN] [--owner-fd OWNER_FD]\n";

// The record or job the tray was asked to show the window at (a notice's
// "작업 기록 열기"): one `selection` request, answered on the window's thread.
void fetchSelection(HistoryDialog* dialog)
{
    QPointer<HistoryDialog> target(dialog);
    std::thread([target] {
        Json answer;
        try {
            answer = hub_ipc::request(Json{{"command", "selection"}}, QStringLiteral("main"), 2.0);
        } catch (...) {
            return; // no tray: the window keeps its own selection
        }
        if (!json::truthy(json::member(answer, "ok")))
            return;
        const QString record = json::stringValue(answer, "record");
        if (record.isEmpty() || !QCoreApplication::instance())
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, record] {
                if (target && !target->is_shut_down())
                    target->select_record(record);
            },
            Qt::QueuedConnection);
    }).detach();
}

// The history process: a click with quick copy asks the tray to paste back,
// and the window's shutdown ends the event loop.
class HistoryProcessHost final : public HistoryDialogHost {
public:
    explicit HistoryProcessHost(QString baseDir) : m_baseDir(std::move(baseDir)) {}
    bool paste_back() override
    {
        queue_history_paste(m_baseDir);
        return true;
    }
    void window_shut_down() override { QCoreApplication::quit(); }

private:
    const QString m_baseDir;
};

} // namespace

HistoryRead read_history_for_window(const QString& path)
{
    HistoryRead read;
    jobs::HistoryReadReport report;
    read.entries = jobs::read_history_entries(path, &report);
    read.notice = jobs::history_read_notice(path, report);
    return read;
}

// Shared with the reading threads, which may outlive the port.
struct HistoryDialogPort::Reads {
    std::mutex lock;
    quint64 latest = 0;   // the generation of the read asked for last
    quint64 applied = 0;  // the generation the window shows
    bool running = false; // a thread is reading
    // A read asked for while another runs: started when that one is back.
    std::optional<std::pair<settings::Settings, QString>> queued;
};

HistoryDialogPort::HistoryDialogPort(HistoryDialog* window, QString baseDir, Reader reader)
    : m_window(window), m_baseDir(std::move(baseDir)), m_reader(std::move(reader)), m_reads(std::make_shared<Reads>())
{
}

HistoryDialogPort::~HistoryDialogPort() = default;

bool HistoryDialogPort::reading() const
{
    std::lock_guard guard(m_reads->lock);
    return m_reads->applied != m_reads->latest;
}

void HistoryDialogPort::show() { m_window->show_window(); }

bool HistoryDialogPort::viewable() const { return m_window->isVisible() && !m_window->isMinimized(); }

bool HistoryDialogPort::withdrawn() const { return m_window->isHidden(); }

void HistoryDialogPort::shutdown() { m_window->shutdown(); }

void HistoryDialogPort::select_record(const QString& id)
{
    if (!id.isEmpty())
        m_window->select_record(id);
}

// load_config() hands back this process's last good reading while the file is broken.
std::optional<settings::Settings> HistoryDialogPort::load_config() { return settings::load_config(); }

QString HistoryDialogPort::history_path(const settings::Settings& config) const
{
    return jobs::resolve_history_read_path(m_baseDir, config);
}

void HistoryDialogPort::apply_config(const settings::Settings& config)
{
    m_window->replace_entries(config, m_window->base_entries());
}

void HistoryDialogPort::reload(const settings::Settings& config, const QString& path)
{
    {
        std::lock_guard guard(m_reads->lock);
        ++m_reads->latest;
        if (m_reads->running) {
            // One thread at a time: the newest ask waits for the running read.
            m_reads->queued.emplace(config, path);
            return;
        }
        m_reads->running = true;
    }
    m_window->set_log_reading(true);
    start_history_read(m_reads, m_reader, m_window, config, path);
}

void HistoryDialogPort::start_history_read(std::shared_ptr<Reads> reads, Reader reader, QPointer<HistoryDialog> window,
                                           const settings::Settings& config, const QString& path)
{
    quint64 generation = 0;
    {
        std::lock_guard guard(reads->lock);
        generation = reads->latest;
    }
    // Applied on the window's thread, only while the window lives; the port
    // itself may be gone by then.
    auto apply = [reads, reader, window, config, generation](std::shared_ptr<HistoryRead> read) {
        std::optional<std::pair<settings::Settings, QString>> next;
        {
            std::lock_guard guard(reads->lock);
            reads->running = false;
            if (generation > reads->applied)
                reads->applied = generation;
            else
                read.reset(); // a newer read is already shown
            next = std::exchange(reads->queued, std::nullopt);
            if (next)
                reads->running = true;
        }
        if (!window || window->is_shut_down())
            return;
        if (read) {
            window->replace_entries(config, std::move(read->entries));
            window->set_read_notice(read->notice);
            window->set_loading(false);
        }
        if (next)
            start_history_read(reads, reader, window, next->first, next->second);
        else
            window->set_log_reading(false);
    };
    std::thread([reader, path, apply] {
        auto read = std::make_shared<HistoryRead>();
        try {
            *read = reader(path);
        } catch (...) {
            QO_LOG_WARNING(QStringLiteral("History log read failed"));
            jobs::HistoryReadReport report;
            report.failed = true;
            read->entries.clear();
            read->notice = jobs::history_read_notice(path, report);
        }
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [apply, read] { apply(read); }, Qt::QueuedConnection);
    }).detach();
}

namespace {

int usageError(const char* message)
{
    std::fputs(kUsage, stderr);
    std::fprintf(stderr, "quillorbit --internal-history-dialog: error: %s\n", message);
    return 2;
}

// A failure nobody caught goes to standard error (the tray appends it to
// logs/history-startup.log). While patient content may not be stored, only
// its type and where it happened: an exception's text can carry a record.
void reportFailure(const char* place, const std::exception* error)
{
    QString what = error ? log::exception_type_name(*error) : QStringLiteral("unknown exception");
    bool full = false;
    try {
        full = error && storage::storage_allowed();
    } catch (...) {
    }
    if (full)
        what = log::describe_exception(*error);
    const QByteArray line =
        QStringLiteral("History window failure in %1: %2\n").arg(QString::fromLatin1(place), what).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

// Built hidden and kept: the tray shows it through its endpoint (--ipc-token)
// and stops it by closing the owner pipe.
int runResident(const HistoryRunOptions& options, int& argc, char** argv)
{
    if (options.ownerFd < 0)
        return usageError(HISTORY_OWNER_USAGE_ERROR);
    auto owner = std::make_shared<hub_ipc::OwnerWatch>(options.ownerFd);

    qo::ui::LoggingApplication app(argc, argv, QStringLiteral("History window callback failed"));
    QApplication::setQuitOnLastWindowClosed(false);
    trim_heap_when_idle(app);
    install_application_font();
    install_qt_korean_translations();
    try {
        // Runtime events and warnings go to the program's log, content-safe.
        log::setup_logger();
    } catch (const std::exception& error) {
        reportFailure("logging setup", &error);
    }

    int status = 0;
    const char* place = "start-up";
    std::unique_ptr<settings::ConfigWatch> configWatch;
    std::unique_ptr<residents::HistoryHost> host;
    std::unique_ptr<HistoryProcessHost> windowHost;
    std::unique_ptr<HistoryDialog> dialog;
    std::unique_ptr<HistoryDialogPort> port;
    std::unique_ptr<residents::HistoryControlLoop> loop;
    try {
        const QString baseDir = paths::get_base_dir();
        // Watched before it is read: an edit in between is told.
        configWatch = std::make_unique<settings::ConfigWatch>(settings::config_file_path());
        const settings::Settings config = settings::load_config();
        const QString historyPath = jobs::resolve_history_read_path(baseDir, config);
        // The stamp before the log is read: a write in between is seen by the first refresh.
        residents::HistoryStamp stamp{historyPath, residents::file_stamp(historyPath)};

        HistoryDialog::Setup setup;
        setup.title = options.title.isEmpty() ? title_default() : options.title;
        setup.config = config;
        setup.resident = true;
        windowHost = std::make_unique<HistoryProcessHost>(baseDir);
        setup.host = windowHost.get();
        dialog = std::make_unique<HistoryDialog>(std::move(setup));
        apply_window_icon(dialog.get());

        host = std::make_unique<residents::HistoryHost>(options.ipcToken, owner, static_cast<long long>(::getpid()));
        HistoryDialog* window = dialog.get();
        port = std::make_unique<HistoryDialogPort>(window, baseDir);
        // The window answers the tray at once and fills its list when the log is read.
        window->set_loading(true);
        port->reload(config, historyPath);
        loop = std::make_unique<residents::HistoryControlLoop>(
            *host, *port, *configWatch, config,
            [] { return hub_ipc::request(Json{{"command", "selection"}}, QStringLiteral("main"), 2.0); });
        loop->set_initial_stamp(stamp);

        // Everything a first show needs is done now, while hidden: polish,
        // layout and the native window.
        window->ensurePolished();
        if (QLayout* layout = window->layout())
            layout->activate();
        window->winId();
        QCoreApplication::processEvents();

        host->start();
        loop->start();
        place = "event loop";
        app.exec();
    } catch (const std::exception& error) {
        reportFailure(place, &error);
        status = 1;
    } catch (...) {
        reportFailure(place, nullptr);
        status = 1;
    }
    loop.reset();
    if (dialog && !dialog->is_shut_down())
        dialog->shutdown();
    dialog.reset();
    if (host)
        host->close(); // the server stops; the owner watch learns we finished
    else
        owner->set_finished();
    return status;
}

} // namespace

int run_history_dialog(const HistoryRunOptions& options, int& argc, char** argv)
{
    if (options.resident && (options.parentPid == 0 || options.ipcToken.isEmpty()))
        return usageError(HISTORY_USAGE_ERROR);
    if (options.resident)
        return runResident(options, argc, argv);

    qo::ui::LoggingApplication app(argc, argv, QStringLiteral("History window callback failed"));
    QApplication::setQuitOnLastWindowClosed(false);
    install_application_font();
    install_qt_korean_translations();

    const QString baseDir = paths::get_base_dir();
    const settings::Settings config = settings::load_config();
    const QString historyPath = jobs::resolve_history_read_path(baseDir, config);

    HistoryDialog::Setup setup;
    setup.title = options.title.isEmpty() ? title_default() : options.title;
    setup.config = config;
    jobs::HistoryReadReport report;
    setup.entries = jobs::read_history_entries(historyPath, &report);
    setup.readNotice = jobs::history_read_notice(historyPath, report);
    setup.resident = false;
    HistoryProcessHost windowHost(baseDir);
    setup.host = &windowHost;
    auto dialog = std::make_unique<HistoryDialog>(std::move(setup));
    apply_window_icon(dialog.get());
    QCoreApplication::processEvents();
    dialog->show_window();
    fetchSelection(dialog.get());
    app.exec();
    return 0;
}

} // namespace qo::ui::history
