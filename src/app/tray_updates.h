#pragma once
// The tray's update service: the monitor with the tray as its host (notices,
// the account page, the updates page, installing the release on Linux and
// ending the tray for it), the settings migration at start, the new
// release's confirmation, and the relaunch helper role.

#include "app/roles.h"
#include "core/updates/update_monitor.h"

#include <functional>
#include <memory>
#include <optional>

namespace qo::app {

// The monitor of the running tray. shutdown ends the tray for the new
// release (called on the apply thread; it must not return in the tray).
std::unique_ptr<updates::UpdateMonitor> make_tray_update_monitor(std::function<void()> shutdown);

// The running tray's monitor, or null (set by the tray while it runs).
updates::UpdateMonitor* tray_update_monitor();
void set_tray_update_monitor(updates::UpdateMonitor* monitor);

// Applies the ready release on a thread of its own (the inbox's "update",
// which the notice's button reaches through quillorbit://update, and the
// menu's "재시작하여 적용").
void apply_ready_update_async();

// Merges a pending settings migration made for this release (logged).
void apply_pending_settings_migration();

// Right after the single-instance lock: an update or roll-back stopped
// halfway is finished, so that the install folder holds one whole release.
// The program to start again when the folder changed (the code this process
// loaded may not be the code installed now), else nothing.
std::optional<QString> repair_stopped_update();

// A new release that started confirms its update (the old tree goes).
void confirm_started_update();

// --internal-update-relaunch --wait-pid <pid> --install-dir <dir> --backup-dir <dir>
int run_update_relaunch(RoleContext& context);

} // namespace qo::app
