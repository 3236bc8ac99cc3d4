#pragma once
// The first start's storage question: on the start that gave the base
// directory its config.yaml, the tray opens the first-run storage dialog
// (--internal-specimen-setup-dialog) as a child beside itself, so a new user
// is asked where records are kept before the first capture. Skipping it
// ("나중에") is final: later starts do not ask again, and the main window's
// storage card changes the same settings.

class QObject;

namespace qo::app {

// Starts the dialog when this start seeded config.yaml; the child belongs
// to `owner` and ends with it. Returns whether it was started.
bool offer_first_run_storage_setup(QObject* owner);

} // namespace qo::app
