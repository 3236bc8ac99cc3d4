#pragma once
// The resident document picker: the window is built hidden once, its host
// serves "document-picker-<tray pid>", and a 20 ms timer on the window's
// thread performs the queued commands and watches the tray.

#include "core/residents/resident_hosts.h"
#include "platform/resident_child.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace qo::ui::picker {

class DocumentPicker;

class ResidentPicker : public QObject {
    Q_OBJECT
public:
    // Throws Error "Document picker parent is unavailable" when the tray is
    // not running.
    ResidentPicker(long long parentPid, long long ownPid);
    ~ResidentPicker() override;

    residents::PickerSession& session() { return m_session; }
    // Takes the built, hidden window (its completion goes to the session).
    void attach(DocumentPicker* window);
    // Lays the hidden window out, starts serving and runs the event loop
    // until the window is stopped or the tray is gone. Throws when the
    // endpoint cannot be served.
    int run();

    void poll();
    void show(double started, bool refresh = true);

private:
    void finish();

    residents::PickerSession m_session;
    long long m_parentPid;
    std::optional<platform::ProcessWaitHandle> m_parent;
    QPointer<DocumentPicker> m_window;
    std::unique_ptr<hub_ipc::PipeServer> m_server;
    QTimer m_timer;
    bool m_finished = false;
};

} // namespace qo::ui::picker
