#pragma once
// The base URLs of the maker's servers and the one rule every client of
// them applies to a base URL.

#include <QString>

namespace qo::account {

// Returns the base URL trimmed and without trailing slashes. It must use
// https, or http with the host localhost, 127.0.0.1 or ::1, else
// InvalidValueError("업데이트 서버 주소는 HTTPS여야 합니다."); it must name a
// host and carry no user name, password, query or fragment, else
// InvalidValueError("업데이트 서버 주소 형식이 올바르지 않습니다.").
QString require_https_endpoint(const QString& url);

// The relay base URL: QUILLORBIT_RELAY_ENDPOINT when set and not blank,
// else the built-in one. Not yet checked: the client checks it.
QString relay_base_url();

// The account API base URL: QUILLORBIT_ACCOUNT_ENDPOINT when set and not
// blank, else the built-in one. Not yet checked.
QString account_base_url();

// The built-in update base URL. The update settings put
// QUILLORBIT_UPDATE_ENDPOINT and the configured endpoint in front of it.
QString builtin_update_base_url();

} // namespace qo::account
