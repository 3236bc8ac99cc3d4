#pragma once
// What the account page shows, read off the window's thread (both readers
// make network calls).
//
// Profile: {has_token, me, error, contact_url, contact_name, contact_code,
//           contact_unavailable, reauth_required}
// Snapshot: the profile plus {has_credentials, logged_out, access, refresh_error,
// credential_error}; `credential_error`: the words of a system keyring that
// would not hand out the member or relay credential ("" when it did).
// `reauth_reason` "credential_damaged": a new sign-in is asked because a
// stored token (the member's or this PC's relay credential) cannot be sent.
//
// `access` of the snapshot is always {allowed, status}:
//  - the administrator record {allowed: true, status: "administrator"} when
//    the administrator check confirms it;
//  - else {allowed: true, status: <the sign-in's status, else "member">}
//    while a member sign-in is stored and the server has not refused it;
//  - else {allowed: false, status: "login_required"}.
// So a signed-in member who is not an administrator is never shown as
// needing a sign-in, and is_administrator() decides the administrator role.

#include "core/member/member_access.h"

namespace qo::account {

Json read_account_profile(MemberClient& client, const std::optional<QString>& token);

// `force` and `renew` come from the page's refresh and check buttons; the
// snapshot is always read fresh.
Json read_account_snapshot(MemberClient& client, bool force = false, bool renew = false);

} // namespace qo::account
