#pragma once
// The prompt trash on the account server: the review the management window
// shows, deleting personal prompts and restoring them from the trash.
//
// A management request is written into the store's sync record before it is
// sent, so a request whose answer was lost is confirmed by sending the very
// same request again (same operation_id), never repeated with a new one.
// Every operation holds the store's synchronization lease.

#include "core/prompt_sync/prompt_sync.h"

#include <QStringList>
#include <optional>

namespace qo::prompts {

struct TrashReview {
    Json identity; // the binding the review was made with
    Json review;   // the server's review with `trash` = the trash rows
};

// Binds when needed and fetches the review and the trash rows.
TrashReview review(const QString& version);

// A trash row (trashId given) or a prompt's server history (key).
Json details(const QString& version, const Json& identity, const QString& key, const QString& trashId = QString());

// Deletes `keys` (or every personal prompt with allModes) or restores
// `trashIds` with `choices`, as of the `reviewed` review. `store` defaults to
// the binding's store. Returns the server's answer.
Json operate(const QString& version, const Json& identity, const Json& reviewed, const QStringList& keys,
             bool allModes, const QStringList& trashIds, const Json& choices = Json::object(),
             PromptProfiles* store = nullptr);

// Whether a management request awaits its result; nothing when the store cannot be read.
std::optional<bool> has_pending(const Json& identity, PromptProfiles* store = nullptr);

// Sends the pending request again and returns its answer; null when none is pending.
Json resolve_pending(const QString& version, const Json& identity, PromptProfiles* store = nullptr);

} // namespace qo::prompts
