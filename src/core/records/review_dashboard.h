#pragma once
// The review dashboard: a small HTTP server inside the tray that shows the
// save-review jobs in the user's browser and takes the user's re-verify,
// comment, close and open-folder requests.
//
// It listens on 127.0.0.1 only, on a port the system chooses, serves only
// connections whose other end is a program of this same user (any local
// account can reach a loopback port), and answers only requests that name it
// by that address (Host 127.0.0.1:<port> or localhost:<port>, against DNS
// rebinding) and, for everything but the page itself, carry the token made
// at start (24 random bytes). Each request must arrive whole within a few
// seconds. The dashboard's address carries only a one-time code in its
// fragment (valid once, for a minute): the page trades it at POST
// /api/session for the token, keeps that in its session storage and sends it
// as a header. The browser is opened with a page file in the user's own
// runtime folder (0600) that forwards to that address, so neither code nor
// token is ever in a command line, and the token never in an address or the
// log.

#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>
#include <functional>
#include <memory>

namespace qo::records::review {

// What the dashboard asks of the program that runs it, on the server's thread.
class DashboardHost {
public:
    virtual ~DashboardHost() = default;
    // The current settings.
    virtual settings::Settings load_settings() = 0;
    // Starts a re-verification of the job (as read, with _job_path); true when it started.
    virtual bool retry(const Json& job) = 0;
    // Shows a folder in the file manager.
    virtual void open_folder(const QString& folder) = 0;
};

// Starts the server when needed (a running server keeps the host it started
// with) and returns its address with a fresh
// one-time code: http://127.0.0.1:<port>/#<code>.
// Throws Error when it cannot listen.
QString start_dashboard_server(std::shared_ptr<DashboardHost> host);
// What became of an opening whose browser was still starting when
// open_dashboard returned: called once, on the main thread, with the Korean
// words of its failure, or with an empty text when the browser took the page.
using LateOpening = std::function<void(const QString& failure)>;

struct DashboardOpening {
    QString url;          // the dashboard's address with the opening's code
    bool pending = false; // the browser was still starting: its outcome goes to `late`
};

// Starts the server when needed, writes the forwarding page file with a
// fresh code and opens that file in the default browser (on the main
// thread), waiting a few seconds for the opener's answer; call it from
// another thread (from the main thread it does not wait). Throws Error when
// any step fails, a browser that fails within the wait included; one that
// fails later is told to `late` with the same words.
DashboardOpening open_dashboard(std::shared_ptr<DashboardHost> host, const LateOpening& late = {});
// Stops the server and its thread (tray shutdown); true when it ended in time.
bool stop_dashboard_server(int timeoutMs);
// How long the server waits for a signed request before it stops itself
// (ten minutes; an open page asks every few seconds). For tests.
void set_dashboard_idle_stop_ms(int ms);

} // namespace qo::records::review
