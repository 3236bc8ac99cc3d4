/*
 * Collects the account page's data into one JSON object and turns a MemberError from the server
 * into a field, so the page still gets its other values. The snapshot reads the stored
 * credentials, tries the administrator check, lets the profile reader query the account and the
 * public contact, and then derives the sign-in and access fields. The access choice comes last
 * because it depends on the final reauth value.
 */
#include "core/member/account_view.h"

#include "core/account/auth_state.h"
#include "core/account/update_credentials.h"

namespace qo::account {

namespace {

// A value of another type, such as null or a number, becomes an empty string, so the contact
// fields always hold text.
Json text(const Json& object, const char* key)
{
    const Json& value = json::member(object, key);
    return value.is_string() ? value : Json("");
}

// A stored credential that cannot be read counts as absent for the page;
// a keyring that would not hand it out is told (the first such words).
template <typename Read>
std::optional<QString> readOrNothing(Read read, QString* keyringWords = nullptr)
{
    try {
        return read();
    } catch (const CredentialStoreError& e) {
        // If the member and the relay credential both fail, the second read finds the string
        // filled and leaves the first words in place.
        if (keyringWords && keyringWords->isEmpty())
            *keyringWords = e.message();
        return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
}

} // namespace

Json read_account_profile(MemberClient& client, const std::optional<QString>& token)
{
    // Every field starts with a value, so the shape stays the same when a request fails. has_token
    // says only that a token was passed in, not that the server accepted it.
    Json profile = {{"has_token", token.has_value()},
                    {"me", nullptr},
                    {"error", nullptr},
                    {"contact_url", ""},
                    {"contact_name", ""},
                    {"contact_code", ""},
                    {"contact_unavailable", false},
                    {"reauth_required", false}};
    if (token) {
        try {
            profile["me"] = client.request(QStringLiteral("/me"), std::nullopt, *token);
        } catch (const MemberError& e) {
            profile["error"] = e.message().toStdString();
            // A damaged token asks for a new sign-in by its code alone. The other two codes must
            // come with a definitive answer: a 500 carrying login_required fills error but leaves
            // reauth_required false.
            const bool damaged = e.code() == QLatin1String("credential_damaged");
            profile["reauth_required"] = damaged || (e.definitive() && (e.code() == QLatin1String("login_required") ||
                                                                        e.code() == QLatin1String("app_session_required")));
            if (damaged)
                profile["reauth_reason"] = "credential_damaged";
        }
    }
    // This request has its own try block and sends no token, so the contact is also fetched when
    // signed out or after /me has failed.
    try {
        const Json contact = client.request(QStringLiteral("/public"));
        profile["contact_url"] = text(contact, "contact_url");
        profile["contact_name"] = text(contact, "contact_name");
        profile["contact_code"] = text(contact, "contact_code");
    } catch (const MemberError&) {
        profile["contact_unavailable"] = true;
    }
    return profile;
}

Json read_account_snapshot(MemberClient& client, bool /*force*/, bool /*renew*/)
{
    QString keyringWords;
    const auto memberToken = readOrNothing(read_member_token, &keyringWords);
    const auto adminToken = readOrNothing(read_update_admin_token);
    const auto updateToken = readOrNothing(read_update_token, &keyringWords);
    const bool hasCredentials = memberToken || adminToken || updateToken;
    // With only a relay token stored, has_credentials and logged_out are both true, and reauth
    // below stays false.
    const bool loggedOut = blocked() || (!memberToken && !adminToken);

    Json adminRecord = Json::object();
    Json refreshError = nullptr;
    try {
        // On failure adminRecord stays an empty object, so the access choice below goes on to the
        // member branches.
        adminRecord = client.administrator_access();
    } catch (const Error& e) {
        refreshError = e.message().toStdString();
    }

    Json snapshot = read_account_profile(client, memberToken);
    bool reauth = hasCredentials && !loggedOut && snapshot["reauth_required"].get<bool>();
    // A signed-in account whose relay credential is damaged gets nowhere with
    // the AI services until a new sign-in hands out another.
    if (memberToken && !loggedOut && !reauth && updateToken && token_unsendable(*updateToken)) {
        reauth = true;
        snapshot["reauth_reason"] = "credential_damaged";
    }
    snapshot["reauth_required"] = reauth;
    snapshot["has_credentials"] = hasCredentials;
    snapshot["logged_out"] = loggedOut;
    if (is_administrator(adminRecord)) {
        snapshot["access"] = adminRecord;
    } else if (memberToken && !reauth) {
        QString status = MemberClient::kept_access_status();
        // A kept login_required would contradict allowed being true, so it is replaced like an
        // empty status.
        if (status.isEmpty() || status == QLatin1String("login_required"))
            status = QStringLiteral("member");
        snapshot["access"] = {{"allowed", true}, {"status", status.toStdString()}};
    } else {
        snapshot["access"] = {{"allowed", false}, {"status", "login_required"}};
    }
    snapshot["refresh_error"] = refreshError;
    snapshot["credential_error"] = keyringWords.toStdString();
    return snapshot;
}

} // namespace qo::account
