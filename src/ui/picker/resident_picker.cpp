/*
 * Keeps a picker window ready while a parent process lives, and shows it on request. run()
 * prepares the hidden window, starts the pipe server and enters the Qt event loop; the server
 * passes requests to the session, and poll() later takes the queued commands out of it on the
 * timer. The loop ends through finish(), after a stop command or once the parent has exited.
 * Attach the window before run(), or its preparation is skipped.
 */
#include "ui/picker/resident_picker.h"

#include "base/errors.h"
#include "ui/picker/document_picker.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/logging.h"

#include <QApplication>
#include <QLayout>

namespace qo::ui::picker {

namespace {
constexpr int kPollMs = 20;
}

ResidentPicker::ResidentPicker(long long parentPid, long long ownPid)
    : m_session(ownPid)
    , m_parentPid(parentPid)
    , m_parent(platform::open_process_wait_handle(parentPid))
{
    if (!m_parent)
        throw Error(QStringLiteral("Document picker parent is unavailable"));
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, &ResidentPicker::poll);
}

ResidentPicker::~ResidentPicker()
{
    // Also covers a run() left by an exception, for instance from start(), where its own stop() is
    // not reached.
    if (m_server)
        m_server->stop();
}

void ResidentPicker::attach(DocumentPicker* window) { m_window = window; }

int ResidentPicker::run()
{
    if (m_window) {
        // Everything a first show needs is done now, while hidden: polish,
        // layout and the native window.
        m_window->ensurePolished();
        if (QLayout* layout = m_window->layout())
            layout->activate();
        m_window->winId();
    }
    QCoreApplication::processEvents();
    m_server = std::make_unique<hub_ipc::PipeServer>(
        [this](const Json& request) { return m_session.handle(request); }, residents::picker_suffix(m_parentPid));
    m_server->start();
    try {
        QO_RUNTIME_EVENT((Json{{"event", "picker_ready"}}));
    } catch (const std::exception&) {
    }
    // Runs the first poll as soon as the event loop starts instead of after 20 ms.
    QTimer::singleShot(0, this, &ResidentPicker::poll);
    m_timer.start();
    const int status = QApplication::exec();
    m_timer.stop();
    m_server->stop();
    m_parent.reset();
    return status;
}

void ResidentPicker::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_timer.stop();
    if (m_window)
        m_window->hide();
    QCoreApplication::exit(0);
}

void ResidentPicker::poll()
{
    if (m_finished)
        return;
    if (platform::process_has_exited(m_parent ? &*m_parent : nullptr)) {
        finish();
        return;
    }
    // Empties the queue in one tick; a stop returns at once and leaves later commands untaken.
    while (std::optional<residents::PickerSession::Taken> taken = m_session.take()) {
        const std::string command = taken->command["command"].get<std::string>();
        try {
            if (command == "stop") {
                finish();
                return;
            }
            if (command == "open") {
                show(taken->command["started"].get<double>());
            } else if (command == "focus") {
                // Focus brings back an unfinished session without calling prepare() again; a
                // finished one is not reopened.
                if (!taken->snapshot["done"].get<bool>())
                    show(residents::monotonic_seconds(), false);
            } else if (command == "cancel") {
                // A cancel sent for an earlier session must not close the one now shown, so the
                // ids have to match.
                if (taken->command["session"] == taken->snapshot["session"]) {
                    if (m_window && m_window->isVisible())
                        m_window->hide();
                    m_session.complete();
                }
            }
        } catch (const std::exception& e) {
            ::qo::log::write(::qo::log::Level::Error, __FILE__, __LINE__, QStringLiteral("Document picker display failed"),
                             log::describe_exception(e));
            if (m_window)
                m_window->hide();
            // Completes the session after a failed display too, then the loop goes on with the
            // next command.
            m_session.complete();
        }
    }
}

void ResidentPicker::show(double started, bool refresh)
{
    if (!m_window)
        throw Error(QStringLiteral("Document picker window is gone"));
    if (refresh)
        m_window->prepare();
    // Drops only the minimized bit: a maximized window stays maximized.
    m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    place_for_showing(m_window);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    m_session.shown(started);
}

} // namespace qo::ui::picker
