#pragma once
// The installer's side of the sign-in: the process roles
//   --internal-prepare-auth  make sure the installation is ready; finish an
//                            interrupted clean-up (exit 0, else 1)
//   --internal-reset-auth    end the installation's sign-in (exit 0, else 1)
//   --internal-request-exit  ask the running application of this
//                            installation to quit (exit 0, else 1)
// The first two write auth-reset-result.json in the base directory:
//   {"local_cleanup": "failed" | "unchanged" | "complete",
//    "remote_logout": "remote_confirmed" | "remote_unconfirmed" | "no_member_session",  (with "complete")
//    "error_class": <failure type>, "error_code": null}                              (with "failed")
// No window is shown; nothing is printed.

#include <QString>
#include <memory>
#include <optional>

namespace qo::account {

inline constexpr char AUTH_RESET_RESULT_FILE[] = "auth-reset-result.json";

// The exit code of --internal-reset-auth (prepare false) or --internal-prepare-auth.
int auth_lifecycle_main(bool prepare);

// The reset: publishes a blocked state, deletes the member token and then,
// best effort, signs the old session out at the account server. Returns
// "remote_confirmed", "remote_unconfirmed" or "no_member_session".
QString reset_authentication();

// How the exit request reaches the running application of this user.
class RunningAppLink {
public:
    virtual ~RunningAppLink() = default;
    // The process id of the running tray; nullopt when none is running.
    virtual std::optional<qint64> tray_pid() = 0;
    // Asks that tray to quit (it only queues the quit); true when accepted.
    virtual bool quit(qint64 pid) = 0;
};
RunningAppLink& running_app_link();
// Installs a link (the tray's hub client may replace the default one, which
// finds the tray by its instance lock and PID file and asks it to end with a
// termination request). nullptr restores the default.
void install_running_app_link(std::unique_ptr<RunningAppLink> link);

// The exit code of --internal-request-exit: 0 when no application is running
// or the running one (whose executable must be this process's, or
// `expectedExecutable`) accepted the quit; 1 otherwise, also when no answer
// came within `timeoutSeconds`.
int request_app_exit(const std::optional<QString>& expectedExecutable = std::nullopt, double timeoutSeconds = 5);

} // namespace qo::account
