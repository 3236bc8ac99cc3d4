/*
 * Connects the job runtime to this tray process: TrayTaskApp passes its requests on to the hub,
 * the dashboard callback and the current document session. install_tasks() builds the object and
 * publishes it through two pointers before it hooks up notice clicks. uninstall_tasks() takes back
 * the click handler and one pointer only, so tasks_command() keeps answering through the other.
 * The document methods look the session up on each call and keep no pointer to it.
 */
#include "app/tray_tasks.h"

#include "app/tray_actions.h"
#include "base/errors.h"
#include "core/capture/document_session.h"
#include "platform/notifications.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QProcess>

#include <atomic>
#include <memory>

namespace qo::app {

namespace {

// Owns the object behind both raw pointers below. Another install_tasks() destroys the earlier
// object, so nothing may still be using that one by then.
std::unique_ptr<TrayTaskApp> g_app;
std::atomic<TrayTaskApp*> g_current{nullptr};
// What the hub's `tasks` command reaches: set at install and kept after
// uninstall, as the object is.
std::atomic<TrayTaskApp*> g_served{nullptr};

} // namespace

void TrayTaskApp::open_review_dashboard()
{
    if (m_dashboard)
        m_dashboard();
}

void TrayTaskApp::trigger_history_async() { app::trigger_history_async(); }

void TrayTaskApp::select_job(const QString& id) { m_hub.set_selection(Json(toStd(id))); }

bool TrayTaskApp::history_window_available() { return hotkey_feature_built(hotkeys::HotkeyAction::History); }

// Without a session the answer is an empty id, and the count and list methods below likewise give
// 0 and an empty list. No lock is taken here; the caller already holds it.
QString TrayTaskApp::document_collection_task_id_locked()
{
    const capture::DocumentSession* session = capture::document_session();
    return session ? session->state_locked().task_id : QString();
}

int TrayTaskApp::document_captures_in_flight_locked()
{
    const capture::DocumentSession* session = capture::document_session();
    return session ? session->state_locked().in_flight : 0;
}

QStringList TrayTaskApp::document_retry_task_ids_locked()
{
    const capture::DocumentSession* session = capture::document_session();
    return session ? session->retry_task_ids_locked() : QStringList();
}

void TrayTaskApp::drop_document_retries_locked(const QStringList& task_ids)
{
    if (capture::DocumentSession* session = capture::document_session())
        session->drop_retries_locked(task_ids);
}

void TrayTaskApp::preserve_document_retry(const QList<QImage>& images, const QString& mode_key,
                                          const QString& mode_name, const Json& document_context)
{
    // With no session to keep the images, the base class's own handling takes over.
    capture::DocumentSession* session = capture::document_session();
    if (!session) {
        capture::TaskApp::preserve_document_retry(images, mode_key, mode_name, document_context);
        return;
    }
    session->preserve_document_retry(images, mode_key, mode_name, std::nullopt, document_context, true);
}

void TrayTaskApp::cancel_document_capture_session()
{
    if (capture::DocumentSession* session = capture::document_session())
        session->cancel_document_capture_session();
}

void install_tasks(hub::HubRuntime& hub, std::function<void()> dashboard)
{
    g_app = std::make_unique<TrayTaskApp>(hub, std::move(dashboard));
    g_current.store(g_app.get());
    TrayTaskApp* app = g_app.get();
    g_served.store(app);
    // A clicked notice about a work job is this tray's own business; any
    // other URL goes to the registered scheme handler (this executable).
    platform::notifications().setUrlHandler([app](const QString& url) {
        // True from the job handler ends the click here. An exception is logged and also ends it,
        // so a failed job notice is not started again as a URL; only false falls through to a new
        // process.
        try {
            if (capture::open_task_from_notice(*app, url))
                return;
        } catch (const std::exception& error) {
            QO_LOG_ERROR(QStringLiteral("Opening the work job from a notice failed: ") + log::describe_exception(error));
            return;
        }
        // applicationFilePath() needs a live application object; without one the click is dropped.
        if (QCoreApplication::instance())
            QProcess::startDetached(QCoreApplication::applicationFilePath(), {url});
    });
}

void uninstall_tasks()
{
    platform::notifications().setUrlHandler(nullptr);
    // The object stays: a retry thread still running may hold it.
    g_current.store(nullptr);
}

capture::TaskApp* tray_task_app() { return g_current.load(); }

Json tasks_command(const Json& request)
{
    // Reads g_served rather than g_current, so a command that arrives after uninstall_tasks()
    // still finds the object.
    TrayTaskApp* app = g_served.load();
    if (!app)
        throw InvalidValueError("Invalid command");
    return capture::handle(*app, request);
}

} // namespace qo::app
