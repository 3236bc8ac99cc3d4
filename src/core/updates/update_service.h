#pragma once
// The update settings, a client built from them with the stored update
// token and device id, and the folder releases are downloaded into.

#include "core/updates/update_client.h"
#include "utils/settings_model.h"

#include <memory>

namespace qo::updates {

// From the updates block of the settings: endpoint QUILLORBIT_UPDATE_ENDPOINT,
// else updates.endpoint, else the built-in base (trimmed, no trailing "/");
// channel "stable"/"beta"; interval 1..168 hours (24 when unreadable);
// enabled only with a non-empty endpoint.
UpdateSettings settings_from_config(const settings::Settings& config);

// A client for the settings with the stored update token (empty when none)
// and the device id. Throws like UpdateClient.
std::unique_ptr<UpdateClient> make_client(const UpdateSettings& settings, const QString& current_version);

// Quillorbit-Updates in the user's cache folder, created when missing.
QString update_download_dir();

} // namespace qo::updates
