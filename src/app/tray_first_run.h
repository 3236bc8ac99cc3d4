#pragma once
// The first start's storage question: on the first start after installation
// (the one that opens the main window by itself), while no storage folder is
// set, the tray opens the first-run storage dialog
// (--internal-specimen-setup-dialog) as a child beside itself, so a new user
// is asked where records are kept before the first capture. Skipping it
// ("나중에") is final for that start; later starts do not ask again, and the
// main window's storage card changes the same settings.

class QObject;

namespace qo::settings {
class Settings;
}

namespace qo::app {

// Whether this start is the first after installation; read before the hub
// runs its first pass, which marks the first start as done.
bool first_start_now();

// Starts the dialog when `firstStart` and `config` names no storage folder;
// the child belongs to `owner` and ends with it. Returns whether it started.
bool offer_first_run_storage_setup(QObject* owner, bool firstStart, const settings::Settings& config);

} // namespace qo::app
