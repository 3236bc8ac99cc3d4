#pragma once
// What the update monitor asks of the program around it: the settings, the
// update registration, the notices, the tray's pages, installing a release
// and ending the tray for it. The tray implements it; every method has a
// default that works without a tray, so a host overrides only what it
// supplies. Tests hand the monitor a subclass.

#include "core/updates/update_client.h"
#include "utils/settings_model.h"

#include <QString>
#include <chrono>
#include <optional>

namespace qo::updates {

class UpdateMonitor;

class UpdateHost {
public:
    virtual ~UpdateHost() = default;

    // The settings for one check. Default: settings::load_config.
    virtual settings::Settings load_config();
    // The stored update token. Default: account::read_update_token.
    virtual std::optional<QString> read_token();
    // Drops a refused token; true when one was stored. Default: account::delete_update_token.
    virtual bool delete_token();
    // This PC's update device id. Default: account::get_update_device_id.
    virtual QString device_id();
    // The version running now. Default: identity::appVersion().
    virtual QString current_version();

    // A notification ("short" or "long"). Default: notifications::show_simple_toast.
    virtual void notify(const QString& title, const QString& message, const QString& duration);
    // The "ready" notice with its apply button. Default: the notice from a
    // short-lived thread, the plain notice where buttons fail.
    virtual void ready_notice(const UpdateRelease& release);
    // Redraws the tray icon and menu. Default: nothing.
    virtual void refresh_tray();
    // Opens the account page for a sign-in. Default: nothing.
    virtual void open_account_page();
    // Shows a page of the main window. Default: nothing.
    virtual void show_main_page(const QString& page);

    // Installs the verified file; throws to leave the old version running.
    // Default: throws (this environment cannot apply a release).
    virtual void install(const UpdateRelease& release, const QString& file);
    // Ends the process for the new release (does not return in the tray). Default: nothing.
    virtual void shutdown_for_update();

    // Free bytes of the folder's disk. Default: QStorageInfo.
    virtual qint64 free_bytes(const QString& dir);
    // Where releases are downloaded. Default: update_download_dir().
    virtual QString download_dir();
    // Waits up to the duration before the schedule's next step; false ends
    // the monitor. Default: monitor.wait_for_stop(duration).
    virtual bool wait(UpdateMonitor& monitor, std::chrono::milliseconds duration);
};

} // namespace qo::updates
