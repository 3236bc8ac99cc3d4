#pragma once
// The base URLs of the maker's servers and the one rule every client of
// them applies to a base URL.

#include <QString>

namespace qo::account {

// Which of the maker's servers a base URL is for: its failures name it.
enum class Server { Update, Relay, Account };

// Returns the base URL trimmed and without trailing slashes. It must use
// https, or http with the host localhost, 127.0.0.1 or ::1, else
// InvalidValueError("<server> 주소는 HTTPS여야 합니다."); it must name a
// host and carry no user name, password, query or fragment, else
// InvalidValueError("<server> 주소 형식이 올바르지 않습니다."). The server is
// "업데이트 서버", "중앙 API 서버" (the relay) or "인증 서버" (the account API).
QString require_https_endpoint(const QString& url, Server server = Server::Update);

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
