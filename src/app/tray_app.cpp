#include "app/tray_renal_viewer.h"
#include "app/tray_app.h"
#include "app/tray_first_run.h"

#include "app/main_page.h"
#include "app/tray_actions.h"
#include "app/tray_documents.h"
#include "app/tray_residents.h"
#include "app/tray_hub.h"
#include "app/tray_tasks.h"
#include "app/tray_updates.h"
#include "core/capture/capture_flow.h"
#include "core/capture/capture_host.h"
#include "core/capture/document_purposes.h"
#include "core/capture/multi_badge.h"
#include "core/capture/multi_capture.h"
#include "core/capture/overlay_prewarm.h"
#include "core/capture/document_session.h"
#include "core/capture/specimen_save.h"
#include "core/hotkeys/action_threads.h"
#include "core/hotkeys/config_hotkey_watcher.h"
#include "core/hotkeys/global_hotkeys.h"
#include "core/hotkeys/hotkey_dispatch.h"
#include "core/hub/hub_runtime.h"
#include "core/inbox/command_inbox.h"
#include "core/medication/medication_pipeline.h"
#include "core/prompt_sync/prompt_sync.h"
#include "core/records/review_dashboard.h"
#include "utils/desktop_open.h"
#include "core/tray/tray_menu.h"
#include "platform/hotkeys.h"
#include "ui/tray/tray_icon.h"
#include "utils/app_identity.h"
#include "utils/background_tasks.h"
#include "utils/config_watch.h"
#include "utils/hotkey_display.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/single_instance.h"
#include "core/updates/update_monitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <cstdlib>


namespace qo::app {

namespace {

std::atomic<TrayApp*> g_instance{nullptr};

constexpr int kStopTimeoutMs = 5000;

QString rule() { return QString(60, QLatin1Char('=')); }

// Start-up timing for benchmarks: with QUILLORBIT_START_MARKS set, the name of
// each step reached goes to standard error as a fixed word. The log cannot
// carry it: while storing content is off every log line is masked.
void markStartStep(const char* step)
{
    static const bool wanted = qEnvironmentVariableIsSet("QUILLORBIT_START_MARKS");
    if (wanted) {
        std::fprintf(stderr, "quillorbit-start-mark %s\n", step);
        std::fflush(stderr);
    }
}

void onMainThread(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// In the tray the hub shows the page itself.
bool showPageInTray(const QString& page)
{
    TrayApp* app = TrayApp::instance();
    hub::HubRuntime* runtime = app ? app->hub() : nullptr;
    if (!runtime)
        return false;
    try {
        runtime->show(page);
        return true;
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Main window could not be shown: ") + log::describe_exception(error));
        return false;
    }
}

} // namespace

QString startup_notification_text(const hotkeys::GlobalHotkeys* registry, bool trayHostPresent)
{
    using hotkeys::HotkeyAction;
    const std::pair<HotkeyAction, QString> rows[] = {
        {HotkeyAction::Capture, QStringLiteral("캡처")},
        {HotkeyAction::Document, QStringLiteral("문서 작성")},
        {HotkeyAction::Multi, QStringLiteral("다중 캡처 토글")},
        {HotkeyAction::History, QStringLiteral("작업 기록 열기")},
    };
    const auto nameOf = [&rows](HotkeyAction action) {
        for (const auto& [rowAction, name] : rows) {
            if (rowAction == action)
                return name;
        }
        return QStringLiteral("음성 받아쓰기");
    };
    // Only what the running listener really holds: a chord that could not
    // be read, or one another program holds, would otherwise be promised.
    QStringList lines;
    if (registry) {
        for (const auto& [action, name] : rows) {
            if (const std::optional<QString> text = registry->registered_hotkey(action))
                lines << name + QStringLiteral(": ") + hotkey_display::display_hotkey(*text);
        }
        for (const hotkeys::GlobalHotkeys::LeftOut& bad : registry->left_out_hotkeys())
            lines << QStringLiteral("단축키를 읽을 수 없어 제외했습니다 — ") + nameOf(bad.action) +
                         QStringLiteral(": ") + bad.text;
    }
    if (trayHostPresent)
        lines << QStringLiteral("트레이 아이콘 우클릭으로 메뉴 열기");
    else
        lines << QStringLiteral("트레이 아이콘을 표시할 곳이 없습니다. Quillorbit을 다시 실행하면 메인 화면이 열립니다.");
    return lines.join(QLatin1Char('\n'));
}

void notify_short(const QString& title, const QString& message)
{
    notifications::show_simple_toast(title, message, QStringLiteral("short"));
}

// The tray's redraw, the registered batch hotkey, the badge children and
// the document session it runs.
class TrayApp::TrayCaptureHost final : public capture::CaptureHost {
public:
    explicit TrayCaptureHost(TrayApp& tray) : m_tray(tray) {}

    std::optional<capture::DocumentCollection> document_collection() override
    {
        const capture::DocumentSession* session = capture::document_session();
        if (!session)
            return CaptureHost::document_collection();
        const capture::DocumentSessionState s = session->state();
        if (!s.active)
            return std::nullopt;
        return capture::DocumentCollection{s.count, s.name};
    }
    bool takes_document_pages() override { return capture::document_session() != nullptr; }
    void capture_document_page(const std::optional<platform::WindowSnapshot>& restore_window) override
    {
        if (capture::DocumentSession* session = capture::document_session())
            session->capture_document_page(restore_window);
    }

    void refresh_tray() override { app::refresh_tray(); }
    QString multi_toggle_hotkey() override
    {
        return m_tray.m_hotkeys ? m_tray.m_hotkeys->current_multi_toggle_hotkey() : QString();
    }
    void show_badge(const capture::BadgeRequest& request) override
    {
        if (m_tray.m_badges)
            m_tray.m_badges->show_async(request);
    }

private:
    TrayApp& m_tray;
};

// The later stages of a capture: the patient-record save and its review
// jobs, the medication research of a medication opinion, and the open
// document session's question about a missing registration number.
class TrayPipelineServices final : public capture::SpecimenSaveServices {
public:
    Json noncovered_medication_context(const Json& entry, const Json& documentContext, const Json& pack,
                                       const settings::Settings& settings) override
    {
        return medication::noncovered_pipeline_context(entry, documentContext, pack, settings);
    }
    bool ask_missing_registration_retry(const QString& modeName) override
    {
        capture::DocumentSession* session = capture::document_session();
        return session ? session->ask_missing_registration_retry(modeName) : false;
    }
};

// The tray as the review dashboard's host: settings as they are now, the
// capture pipeline's re-verification, and the desktop's file manager.
class TrayDashboardHost final : public records::review::DashboardHost {
public:
    settings::Settings load_settings() override { return settings::load_config(); }
    bool retry(const Json& job) override { return capture::retry_review_job(job); }
    void open_folder(const QString& folder) override
    {
        // Only a folder is ever handed to the file manager.
        if (!QFileInfo(folder).isDir())
            return;
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [folder] {
                desktop_open::open(folder, QStringLiteral("review job folder"), [folder](bool opened) {
                    if (!opened)
                        notifications::show_simple_toast(
                            QStringLiteral("저장 검토 대시보드 오류"),
                            QStringLiteral("폴더를 열지 못했습니다: ") + QString::fromUtf8(desktop_open::FOLDER_FAILED)
                                + QStringLiteral(" 폴더: ") + QDir::toNativeSeparators(folder));
                });
            },
            Qt::QueuedConnection);
    }
};

TrayApp::TrayApp() = default;

TrayApp::~TrayApp()
{
    stop_services();
    if (m_captureHost) {
        capture::install_capture_host(nullptr);
        capture::install_pipeline_services(nullptr);
    }
    set_tray_update_monitor(nullptr);
    TrayApp* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
}

TrayApp* TrayApp::instance() { return g_instance.load(); }

void TrayApp::start()
{
    g_instance.store(this);

    // The document order preference, the toolkit paths of window
    // children and the desktop registration belong to services that are
    // not part of this build.
    notifications::register_app_for_notifications();

    // A settings migration an update left for this release.
    apply_pending_settings_migration();

    // The settings every later step reads; a change from here on is signalled.
    m_configWatch = std::make_unique<settings::ConfigWatch>(settings::config_file_path());
    QObject::connect(m_configWatch.get(), &settings::ConfigWatch::changed, [this] { tellConfigProblem(); });
    const settings::Settings config = settings::load_config();

    // Save-review housekeeping: interrupted verifications onto the dashboard,
    // old finished jobs to the trash. The keyboard layout prewarm exists only on macOS.
    capture::startup_review_housekeeping(config);

    // The global hotkeys and their config watcher.
    setupHotkeys(config);

    // The command inbox, the prewarmed capture overlay, then the dose viewer's prewarm.
    startCommandInbox();
    startOverlayPool();
    prewarm_renal_dose_viewer_async();

    // The multi-capture timeout, and the mode that uses it.
    m_multiTimeoutSeconds = config.multi_timeout_seconds();
    startMultiCapture();
    // Document sessions behind the document key (after the batch mode).
    start_document_sessions();

    // One line naming every hotkey in force.
    const hotkeys::GlobalHotkeys* hk = m_hotkeys.get();
    QO_LOG_INFO(QStringLiteral("Hotkeys configured — capture: ") + (hk ? hk->current_hotkey() : QString()) +
                QStringLiteral(", multi-toggle: ") + (hk ? hk->current_multi_toggle_hotkey() : QString()) +
                QStringLiteral(", document-picker: ") + (hk ? hk->current_document_hotkey() : QString()) +
                QStringLiteral(", extraction-history: ") + (hk ? hk->current_history_hotkey() : QString()) +
                QStringLiteral(", multi timeout: ") + QString::number(m_multiTimeoutSeconds) + QLatin1Char('s'));

    markStartStep("hotkeys");

    // The tray icon and its menu.
    QO_LOG_INFO(QStringLiteral("Setting up system tray icon..."));
    setupTrayIcon();

    // 24. A hub that cannot serve its endpoint ends the start. Its first
    // pass marks the first start after installation as done.
    const bool firstStart = first_start_now();
    startHub();
    // The resident picker and history window, kept built and hidden.
    start_resident_windows();

    // 26. The update monitor.
    startUpdateMonitor();

    // 27. Prompt synchronisation with the account server.
    startPromptSync();

    // The start-up notification.
    showStartupNotification();

    // The first start asks where records are kept.
    offer_first_run_storage_setup(QCoreApplication::instance(), firstStart, config);

    // The running banner.
    QO_LOG_INFO(QStringLiteral("Quillorbit is now running. Press hotkeys to capture."));
    QO_LOG_INFO(rule());
    markStartStep("running");

    // Started as a new release: the previous one can go now.
    confirm_started_update();
}

void TrayApp::startUpdateMonitor()
{
    m_updates = make_tray_update_monitor([] {
        onMainThread([] {
            if (TrayApp* app = TrayApp::instance())
                app->shutdown_for_update();
        });
    });
    set_tray_update_monitor(m_updates.get());
    m_updates->start();
}

void TrayApp::shutdown_for_update()
{
    closeHub();
    stopCaptureChildren();
    if (m_updates)
        m_updates->stop(1000);
    try {
        if (m_hotkeys)
            m_hotkeys->stop();
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Update shutdown hotkey cleanup failed: ") + log::describe_exception(error));
    }
    try {
        instance::cleanup_pid_file();
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Update shutdown child cleanup failed: ") + log::describe_exception(error));
    }
    try {
        m_icon.reset();
    } catch (...) {
    }
    QO_LOG_INFO(QStringLiteral("Verified update installer launched; exiting for replacement"));
    log::shutdown_logger();
    std::fflush(stdout);
    std::fflush(stderr);
    // The system releases the instance lock; the relaunch helper waits for this process to end.
    std::_Exit(0);
}

namespace {

// What the tray's hotkeys run: only features in this build get their hotkeys.
class TrayHotkeyHost final : public hotkeys::HotkeyHost {
public:
    bool has_action(hotkeys::HotkeyAction action) const override { return hotkey_feature_built(action); }
    void run_action(hotkeys::HotkeyAction action) override
    {
        switch (action) {
        case hotkeys::HotkeyAction::Capture:
            trigger_capture_async();
            break;
        case hotkeys::HotkeyAction::Multi:
            toggle_multi_mode();
            break;
        case hotkeys::HotkeyAction::Document:
            trigger_document_picker_async();
            break;
        case hotkeys::HotkeyAction::History:
            trigger_history_async();
            break;
        case hotkeys::HotkeyAction::Speech:
            trigger_speech_async();
            break;
        }
    }
    void refresh_speech_hint() override { refresh_speech_hotkey(); }
};

// The icon's red dot and tooltip follow the batch and a ready release.
class TrayIconState final : public ui::tray::TrayIconHost {
public:
    bool multi_active() override { return multi_mode_active(); }
    QString title() override
    {
        return tray::tray_title(multi_mode_active(), capture_buffer_size(), ready_update_version());
    }
};

} // namespace

void TrayApp::setupHotkeys(const settings::Settings& config)
{
    try {
        m_backend = platform::createHotkeyBackend();
        m_hotkeys = std::make_unique<hotkeys::GlobalHotkeys>(*m_backend, hotkeys::shared_dispatch(),
                                                             std::make_shared<TrayHotkeyHost>());
        m_hotkeys->configure_from_settings(config);
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Hotkey setup failed: ") + log::describe_exception(error));
        return;
    }
    notifications::check_hotkey_permissions(m_hotkeys->carbon_hotkeys_active());
    // Hotkeys edited in config.yaml (the settings page, a hand edit) apply while the tray runs.
    m_watcher = std::make_unique<hotkeys::ConfigHotkeyWatcher>(*m_hotkeys, *m_configWatch, [](bool changed) {
        if (changed)
            app::refresh_tray();
    });
    m_watcher->start();
}

// The tray as the host of the menu's own entries.
class TrayApp::HandlerHost : public tray::MenuHandlerHost {
public:
    explicit HandlerHost(TrayApp& app) : m_app(app) {}
    void notify(const QString& title, const QString& message) override { notify_short(title, message); }
    bool refresh() override { return app::refresh_tray(); }
    tray::TrayHub* hub() override { return m_app.m_hubAdapter.get(); }
    bool document_session_active() override { return app::document_session_active(); }
    bool document_save_enabled(const settings::Settings& config) override
    {
        return capture::document_capture_log_active(config);
    }
    bool open_review_dashboard(std::function<void(const QString& failure)> late) override
    {
        return !records::review::open_dashboard(std::make_shared<TrayDashboardHost>(), late).pending;
    }
    bool start_thread(const QString& name, std::function<void()> work) override
    {
        return hotkeys::action_threads().start(name, std::move(work));
    }

private:
    TrayApp& m_app;
};

// The tray menu's host: the tray runs every command; the quick settings
// and the review dashboard are the handlers'.
class TrayApp::Menu final : public tray::TrayMenuHandlers {
public:
    explicit Menu(TrayApp& app) : TrayMenuHandlers(std::make_shared<HandlerHost>(app)), m_app(app) {}

    bool offers(tray::MenuCommand) const override { return true; }

    void run(tray::MenuCommand command) override
    {
        using tray::MenuCommand;
        switch (command) {
        case MenuCommand::OpenMain:
            showPage(QStringLiteral("home"));
            break;
        case MenuCommand::OpenUpdates:
            showPage(QStringLiteral("updates"));
            break;
        case MenuCommand::OpenHistory:
        case MenuCommand::RetryFailed:
            trigger_history_async();
            break;
        case MenuCommand::AddScreen:
            trigger_capture_async();
            break;
        case MenuCommand::SendMulti:
            if (!hotkeys::action_threads().start(QStringLiteral("QuillorbitMultiSend"), [] { toggle_multi_mode(); }))
                QO_LOG_WARNING(QStringLiteral("Could not start sending the multi-capture batch"));
            break;
        case MenuCommand::FinishDocument:
            trigger_document_picker_async();
            break;
        case MenuCommand::RemoveLastCapture:
            remove_last_capture();
            break;
        case MenuCommand::ClearBuffer:
            clear_capture_buffer();
            break;
        case MenuCommand::CancelDocument:
            cancel_document_capture_session();
            break;
        case MenuCommand::ApplyUpdate:
            apply_ready_update_async();
            break;
        case MenuCommand::Quit:
            m_app.on_quit();
            break;
        default:
            TrayMenuHandlers::run(command);
        }
    }

    bool state(tray::TrayState which) const override
    {
        using tray::TrayState;
        switch (which) {
        case TrayState::UpdateReady:
            return !ready_update_version().isEmpty();
        case TrayState::MultiActive:
            return multi_mode_active();
        case TrayState::BufferNotEmpty:
            return capture_buffer_size() > 0;
        case TrayState::DocumentActive:
            return document_session_active();
        case TrayState::FailedJobs:
            return failed_jobs_waiting();
        default:
            return TrayMenuHandlers::state(which);
        }
    }

private:
    static void showPage(const QString& page)
    {
        if (!show_main_page(page))
            QO_LOG_WARNING(QStringLiteral("The main window could not be shown"));
    }

    TrayApp& m_app;
};

void TrayApp::setupTrayIcon()
{
    m_handlers = std::make_unique<Menu>(*this);
    static TrayIconState iconState;
    try {
        m_icon = std::make_unique<ui::tray::TrayIcon>(tray::build_menu(*m_handlers), *m_handlers, iconState);
        m_icon->show();
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Failed to set up the tray icon: ") + log::describe_exception(error));
        m_icon.reset();
        return;
    }
    QO_LOG_INFO(QStringLiteral("System tray available: ") +
                (QSystemTrayIcon::isSystemTrayAvailable() ? QStringLiteral("yes") : QStringLiteral("no")));
}

namespace {

// The inbox's commands for the tray's own modes; capture and the two pastes
// keep the inbox's own.
class TrayCommandHost final : public inbox::CommandHost {
public:
    void multi() override
    {
        if (!hotkeys::action_threads().start(QStringLiteral("QuillorbitMultiToggle"), [] { app::toggle_multi_mode(); }))
            QO_LOG_WARNING(QStringLiteral("Could not start the multi-capture toggle"));
    }
    void document() override { app::trigger_document_picker_async(); }
    void history() override { app::trigger_history_async(); }
    void update() override { app::apply_ready_update_async(); }
};

} // namespace

// Commands dropped by short-lived processes (URL handler, history window)
// run here; the capture road's host redraws the tray and names the batch hotkey.
void TrayApp::startCommandInbox()
{
    m_captureHost = std::make_unique<TrayCaptureHost>(*this);
    capture::install_capture_host(m_captureHost.get());
    static TrayPipelineServices pipelineServices;
    capture::install_pipeline_services(&pipelineServices);

    static TrayCommandHost commandHost;
    try {
        m_inbox = inbox::start_streamdeck_command_watcher(commandHost);
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Command inbox did not start: ") + log::describe_exception(error));
    }
}

void TrayApp::startOverlayPool()
{
    try {
        m_overlayPool = std::make_unique<capture::OverlayPrewarmPool>();
        capture::install_overlay_prewarm_pool(m_overlayPool.get());
        m_overlayPool->start_capture_overlay_prewarm();
    } catch (const std::exception& error) {
        // Captures still work: each starts a fresh overlay.
        QO_LOG_ERROR(QStringLiteral("Capture overlay prewarm did not start: ") + log::describe_exception(error));
    }
}

// The batch mode: its timers and its badge children (started through the capture host).
void TrayApp::startMultiCapture()
{
    try {
        m_badges = std::make_unique<capture::BadgeLauncher>(QDir(paths::get_base_dir()).filePath(QStringLiteral("logs")));
        m_multiTimers = std::make_unique<capture::ThreadTimers>(QStringLiteral("QuillorbitMultiTimers"));
        m_multi = std::make_unique<capture::MultiCaptureMode>(capture::capture_state(), *m_multiTimers,
                                                              m_multiTimeoutSeconds);
        capture::install_multi_capture_mode(m_multi.get());
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Multi-capture did not start: ") + log::describe_exception(error));
    }
}

void TrayApp::reload_speech_hotkey()
{
    try {
        if (m_hotkeys)
            m_hotkeys->reload_speech_hotkey();
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Speech hotkey reload failed: ") + log::describe_exception(error));
    }
}

// The prewarmed overlays and a badge still on screen end with the tray.
void TrayApp::stopCaptureChildren()
{
    // The history child, then the picker; the maintenance thread first.
    stop_resident_windows();
    stop_document_sessions();
    // The dose viewer after the maintenance that restarts it (quit, exit clean-up, update).
    stop_renal_dose_process();
    // A capture started from now on gives its slot back without the mode.
    capture::install_multi_capture_mode(nullptr);
    if (m_multiTimers)
        m_multiTimers->stop();
    if (m_multi)
        m_multi->shutdown();
    capture::install_overlay_prewarm_pool(nullptr);
    if (m_overlayPool)
        m_overlayPool->shutdown_capture_overlay_prewarm();
    if (m_badges)
        m_badges->shutdown();
}

void TrayApp::startHub()
{
    m_hubApp = std::make_unique<TrayHubApp>(*this);
    auto runtime = std::make_unique<hub::HubRuntime>(*m_hubApp);
    try {
        runtime->start();
    } catch (const hub_ipc::PipeStartError& error) {
        QO_LOG_ERROR(QStringLiteral("Main window pipe could not start: ") + error.cause());
        throw;
    }
    m_hub = std::move(runtime);
    m_hubAdapter = std::make_unique<TrayHubAdapter>(*m_hub);
    // The work jobs: `tasks` on the hub (through m_hubApp) and clicked job notices.
    install_tasks(*m_hub, [this] { open_review_dashboard(); });
    // The dashboard's re-verification of a review job linked to a work job
    // is that work job's own retry.
    capture::set_work_job_retry([](const QString& id) {
        capture::TaskApp* tasks = tray_task_app();
        if (!tasks)
            return false;
        try {
            return json::truthy(json::member(capture::handle(*tasks, Json{{"action", "retry"}, {"id", toStd(id)}}), "ok"));
        } catch (const std::exception& error) {
            QO_LOG_WARNING(QStringLiteral("Work job retry from the review dashboard refused: ") + log::describe_exception(error));
            return false;
        }
    });
    set_main_page_shower(&showPageInTray);
    QO_LOG_INFO(QStringLiteral("Main window hub serving at ") + m_hub->endpoint_path());
}

void TrayApp::closeHub()
{
    if (!m_hub)
        return;
    set_main_page_shower(nullptr);
    uninstall_tasks();
    m_hubAdapter.reset();
    m_hub->close();
}

void TrayApp::request_quit()
{
    onMainThread([this] { on_quit(); });
}

void TrayApp::open_review_dashboard()
{
    onMainThread([this] {
        if (m_handlers)
            m_handlers->open_review_dashboard();
    });
}

void TrayApp::apply_config_hotkey_changes()
{
    if (m_hotkeys)
        m_hotkeys->apply_config_hotkey_changes();
}

void TrayApp::showStartupNotification()
{
    QString text = startup_notification_text(m_hotkeys.get(), QSystemTrayIcon::isSystemTrayAvailable());
    // A config.yaml that cannot be read leads: nothing is kept until it is mended.
    m_toldConfigProblem = settings::config_problem();
    if (m_toldConfigProblem)
        text = m_toldConfigProblem->message() + QLatin1Char('\n') + text;
    notifications::show_simple_toast(identity::window_title(QStringLiteral("시작됨")), text,
                                     m_toldConfigProblem ? QStringLiteral("long") : QStringLiteral("short"));
}

void TrayApp::tellConfigProblem()
{
    // Each new fault once, and its mend once.
    std::optional<settings::ConfigProblem> now = settings::config_problem();
    if (now == m_toldConfigProblem)
        return;
    const bool mended = !now && m_toldConfigProblem;
    // Records went on into the last good reading's folder while the fault
    // stood: nothing "starts again" then.
    const bool wereKept = m_toldConfigProblem && m_toldConfigProblem->records_kept;
    m_toldConfigProblem = std::move(now);
    if (m_toldConfigProblem)
        notifications::show_simple_toast(identity::window_title(QStringLiteral("설정 파일 오류")),
                                         m_toldConfigProblem->message(), QStringLiteral("long"));
    else if (mended)
        notify_short(identity::window_title(QStringLiteral("설정 파일")),
                     wereKept ? QStringLiteral("config.yaml을 다시 읽었습니다.")
                              : QStringLiteral("config.yaml을 다시 읽었습니다. 작업 기록을 다시 남깁니다."));
}

void TrayApp::on_quit()
{
    if (m_quitRequested)
        return;
    m_quitRequested = true;
    QO_LOG_INFO(QStringLiteral("User initiated quit from tray menu"));
    close_speech_window();
    closeHub();
    stopCaptureChildren();
    try {
        if (m_hotkeys)
            m_hotkeys->stop();
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Failed to stop hotkey listeners: ") + log::describe_exception(error));
    }
    QO_LOG_INFO(rule());
    QO_LOG_INFO(QString::fromLatin1(identity::PRODUCT_NAME) + QStringLiteral(" Application Shutting Down"));
    QO_LOG_INFO(rule());
    // The loop ends; main then runs the exit clean-up and ends with status 0.
    QCoreApplication::exit(0);
}

bool TrayApp::refresh_tray()
{
    if (!m_icon)
        return false;
    return m_icon->refresh();
}

void TrayApp::startPromptSync()
{
    try {
        m_promptSync = std::make_unique<prompts::PromptSyncMonitor>(identity::appVersion(), &notify_short);
        m_promptSync->start();
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Prompt synchronization could not start: ") + log::describe_exception(error));
    }
}

bool TrayApp::stop_services()
{
    if (m_stopped)
        return true;
    m_stopped = true;
    bool clean = true;
    close_speech_window();
    closeHub();
    if (m_updates)
        clean = m_updates->stop(kStopTimeoutMs) && clean;
    clean = records::review::stop_dashboard_server(kStopTimeoutMs) && clean;
    if (m_watcher)
        m_watcher->stop();
    if (m_inbox)
        m_inbox->stop();
    if (m_hotkeys)
        m_hotkeys->stop();
    if (m_promptSync && !m_promptSync->stop(kStopTimeoutMs)) {
        // Still inside a request: the thread must keep its state until the process ends.
        (void)m_promptSync.release();
        clean = false;
    }
    // A capture waiting on a prewarmed overlay ends with it, before the threads are joined.
    stopCaptureChildren();
    // Queued presses are dropped; a running action finishes.
    clean = hotkeys::shared_dispatch().stop(kStopTimeoutMs) && clean;
    clean = hotkeys::action_threads().join_all(kStopTimeoutMs) && clean;
    clean = background::shutdown(kStopTimeoutMs) && clean;
    m_icon.reset();
    if (!clean)
        QO_LOG_WARNING(QStringLiteral("Some tray threads did not end in time"));
    return clean;
}

bool refresh_tray()
{
    TrayApp* app = TrayApp::instance();
    return app ? app->refresh_tray() : false;
}

} // namespace qo::app
