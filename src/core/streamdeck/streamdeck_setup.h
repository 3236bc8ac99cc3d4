#pragma once
// Puts the program's page of five keys on a Stream Deck (the Mini's 3 x 2
// layout): finds the Stream Deck application and its default profile, backs
// the profile up, turns a page with a way back into our page, makes it the
// first and current one and restarts the application. The keys send F13-F16
// (the tray's Stream Deck aliases) and Ctrl+V through the application's own
// key-command action. Any failure after the backup puts the profile back
// whole. Run by the setup program as --internal-streamdeck-setup.
//
// Outside tools (msiexec.exe, taskkill.exe, the Stream Deck application) run
// through platform::commandRunner().

#include "base/errors.h"

#include <QString>

namespace qo::streamdeck {

QO_DECLARE_ERROR(StreamDeckSetupError, Error);

inline constexpr const char* NEXT_PAGE_UUID = "com.elgato.streamdeck.page.next";
inline constexpr const char* PREVIOUS_PAGE_UUID = "com.elgato.streamdeck.page.previous";
inline constexpr const char* HOTKEY_UUID = "com.elgato.streamdeck.system.hotkey";

struct InstallResult {
    QString profile;    // the profile folder
    QString page;       // the page id used, as the profile names it
    QString backup;     // the backup folder
    QString streamdeck; // the application
};

// The Stream Deck application, or empty when none is installed.
QString find_streamdeck_app();
// %APPDATA%/Elgato/StreamDeck/ProfilesV3. Throws StreamDeckSetupError without APPDATA.
QString profile_root();

// Installs the page; throws StreamDeckSetupError (or a file error) with the message to report.
InstallResult install_integration(const QString& assets, const QString& backups);

struct SetupOptions {
    QString assets;
    QString backups;
    QString result;     // optional: also write the result document here
    QString installMsi; // optional: install the application from this package first
};

// The whole role: optional MSI, the page, the result line on standard output
// (and in the result file). Returns the exit status (0 or 1).
int run_streamdeck_setup(const SetupOptions& options);

} // namespace qo::streamdeck
