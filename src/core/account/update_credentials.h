#pragma once
// The installation's tokens in the OS credential store, and its device id.
//
// Three bearer tokens per user, never written to config.yaml, a log or a
// plain file:
//  - the update token: the installation's credential for the relay and the
//    update server; kept across sign-out (override QUILLORBIT_UPDATE_TOKEN);
//  - the member token: the signed-in account's credential; sign-out deletes it;
//  - the administrator token (override QUILLORBIT_UPDATE_ADMIN_TOKEN).
// An override is an environment variable whose trimmed value wins when it is
// not empty. When no credential store is reachable, reads and writes fail
// with UpdateCredentialError; nothing falls back to a file.

#include "base/errors.h"

#include <QString>
#include <functional>
#include <optional>

namespace qo::account {

QO_DECLARE_ERROR(UpdateCredentialError, Error);

// Why the OS credential store could not be used.
enum class CredentialStoreCause {
    Unavailable, // no store is reachable (no Secret Service in the session)
    Refused,     // the store, or the user at its unlock prompt, denied access
    Failed,      // the store broke or did not answer
};

// A credential the store could not read, write or delete. what(): what was
// not done, the cause and what the user can do about it.
class CredentialStoreError : public UpdateCredentialError {
public:
    CredentialStoreError(const QString& notDone, CredentialStoreCause cause, bool signingIn);
    const char* typeName() const override { return "CredentialStoreError"; }
    CredentialStoreCause cause() const { return m_cause; }

private:
    CredentialStoreCause m_cause;
};

// The cause and the step, in the user's words: `signingIn` ends on signing
// in again (a sign-in stores the tokens), otherwise on trying again.
QString credential_store_words(CredentialStoreCause cause, bool signingIn);

inline constexpr char UPDATE_TOKEN_TARGET[] = "Quillorbit/Updater";
inline constexpr char MEMBER_TOKEN_TARGET[] = "Quillorbit/Member";
inline constexpr char ADMIN_TOKEN_TARGET[] = "Quillorbit/UpdateAdmin";
inline constexpr int MIN_UPDATE_TOKEN_LENGTH = 24;

// The override, else the stored update token, else nullopt.
// Throws UpdateCredentialError("업데이트 인증키를 읽지 못했습니다.").
std::optional<QString> read_update_token();

// Stores the trimmed token. Shorter than 24 characters: InvalidValueError
// "업데이트 인증키 형식이 올바르지 않습니다." before anything is written.
// Throws UpdateCredentialError("업데이트 인증키를 저장하지 못했습니다.").
void save_update_token(const QString& token);

// True when an entry was deleted, false when none existed.
// Throws UpdateCredentialError("업데이트 인증키를 삭제하지 못했습니다.").
bool delete_update_token();

// A token goes into a header line as it stands: one holding a control
// character (a line break above all) cannot be sent, and is a damaged entry
// that only a new sign-in replaces.
bool token_unsendable(const QString& token);

// The override, else the stored administrator token, else nullopt.
std::optional<QString> read_update_admin_token();

// Any named entry. A read or save failure throws UpdateCredentialError with
// `errorMessage`; a delete failure with "키체인 항목을 삭제하지 못했습니다.".
std::optional<QString> read_generic_credential(const QString& target, const QString& errorMessage);
void save_generic_credential(const QString& target, const QString& value, const QString& username,
                             const QString& errorMessage);
bool delete_generic_credential(const QString& target);

// The member token, or nullopt while the installation's sign-in state is
// blocked (see set_sign_in_blocked_check), so that no process uses a token
// an installer reset is about to remove.
std::optional<QString> read_member_token();
// The member token without the sign-in state test (the installer's reset).
std::optional<QString> read_member_token_unchecked();
void save_member_token(const QString& token);
// Removes the member entry; an absent entry is not an error.
void delete_member_token();

// The test "sign-in required, a clean-up pending, or a state that cannot be
// read" is the installation's sign-in state (auth_state.h); tests may put
// another check in its place (an empty one restores the sign-in state).
void set_sign_in_blocked_check(std::function<bool()> check);

// The installation's random device id from updates/device.json in the user
// data directory, created (atomically, once across processes) when missing
// or invalid. An id that is stored is returned exactly as stored.
QString get_update_device_id();

// The id device.json holds now, or nullopt when it holds no valid one;
// never creates the file.
std::optional<QString> stored_update_device_id();

// Path of device.json.
QString device_id_path();

// The canonical lowercase form of a UUID text (braces, "urn:uuid:" and
// hyphens allowed anywhere between the 32 hex digits), or nullopt.
std::optional<QString> canonical_uuid(const QString& text);

} // namespace qo::account
