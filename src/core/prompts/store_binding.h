#pragma once
// The binding of the prompt store to the member account the server
// confirmed. Personal prompts belong to a member, not to a PC: the binding
// records which server account the stored prompts belong to and proves on
// every use that the member signed in now is still that member, without
// keeping a password or token on disk (only the token's SHA-256).
//
// Files in the binding folder (prompt_profiles in the user data directory):
//   active.json     the member binding {user_id, account_id, label, endpoint,
//                   credential, generation}, owner-only
//   bootstrap.json  the bind back-off {key, count, retry_at}, owner-only
//   wake            touched to wake the sync monitor (sync_wake.h)
//   accounts/<sha>  one store folder per bound account
// Both records are replaced atomically, so a reader sees the old or the new
// file. Unreadable or malformed files count as unbound and not throttled.
//
// A binding is a Json mapping (null when there is none), kept exactly as read
// so that assert_identity can compare every field.

#include "utils/json.h"

#include <QString>
#include <memory>
#include <optional>

namespace qo::prompts {

// Where the binding reads the signed-in member's token and the update
// server's base URL. The default reads the member token from the credential
// store (absent while the sign-in state blocks it, or when the store cannot
// be read) and the update base URL from QUILLORBIT_UPDATE_ENDPOINT, the
// `updates` settings or the built-in one, checked by the endpoint rule
// (absent when it fails the rule). Tests install their own.
class AccountSource {
public:
    virtual ~AccountSource() = default;
    virtual std::optional<QString> member_token() = 0;
    virtual std::optional<QString> update_base_url() = 0;
    // Whether the installation's update token is stored: without it no
    // request to the account server, and so no binding, is possible.
    virtual bool update_token_present() = 0;
};
AccountSource& account_source();

// The credential store's answer for the member token, read a moment ago
// (while the user selected a region; nullopt: no member), standing for it on
// this thread while this lives: account_source().member_token() returns it,
// everything else is the installed source's. Meant for one short read (the
// capture's Auto); the first such scope on a thread wins.
class MemberTokenAhead {
public:
    explicit MemberTokenAhead(const std::optional<QString>& token);
    ~MemberTokenAhead();
    MemberTokenAhead(const MemberTokenAhead&) = delete;
    MemberTokenAhead& operator=(const MemberTokenAhead&) = delete;

private:
    std::unique_ptr<AccountSource> m_source;
};
// Installs a source (nullptr restores the default). Returns the old one.
std::unique_ptr<AccountSource> install_account_source(std::unique_ptr<AccountSource> source);

// The binding folder; created when missing.
QString identity_root();
QString active_binding_path();
QString bootstrap_path();

// SHA-256 hex of the token's UTF-8 bytes; nothing for an absent or empty token.
std::optional<QString> fingerprint(const std::optional<QString>& token);

// The current member binding, or null: active.json must name a user and
// carry the digest of the member token read now; with an endpoint, it must
// have been made against that server.
Json current_identity(const std::optional<QString>& endpoint = std::nullopt);

// Binds to `account` ({user_id, account_id, label} as the server confirmed
// it) for the server `endpoint`, made with `token`. The same member again
// keeps the stored binding (and its generation). Throws InvalidValueError
// when the token is not the member token read now, or the account lacks ids.
Json bind_identity(const Json& account, const QString& endpoint, const QString& token);

// Throws PromptIdentityUnavailable unless `identity` is still the current binding.
void assert_identity(const Json& identity);

// The account's store folder: <root>/accounts/<sha256 of [endpoint, user_id]>.
// It depends only on the server and the user, so a new sign-in of the same
// member finds the same store.
QString account_directory(const QString& root, const Json& identity);

// Bind back-off, per (server, token): 60, 300 and 1,800 seconds after the
// first three consecutive failures, a day from the fourth on. Times are
// seconds since the epoch.
double bootstrap_deadline(const QString& endpoint, const std::optional<QString>& token);
double record_bootstrap_failure(const QString& endpoint, const std::optional<QString>& token, double now);
// Whether a failed bind is recorded for this server and token (whatever its retry time).
bool bootstrap_failed(const QString& endpoint, const std::optional<QString>& token);
// Forgets the back-off (sign-out, or a new credential).
void clear_bootstrap_failures();

} // namespace qo::prompts
