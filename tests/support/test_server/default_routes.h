#pragma once
// What the test server answers when no scripted answer matches: a small,
// stateful imitation of the maker's relay, account, release, administrator
// and prompt services, driven by one JSON state (see defaultState() in the
// .cpp for its members; tests change it with POST /__control/state).

#include "http_message.h"

namespace qo::testserver {

class DefaultRoutes {
public:
    DefaultRoutes();
    void reset();
    Json& state() { return m_state; }
    HttpAnswer handle(const HttpRequest& request);

private:
    HttpAnswer relay(const HttpRequest& request);
    HttpAnswer account(const HttpRequest& request);
    HttpAnswer admin(const HttpRequest& request);
    HttpAnswer releases(const HttpRequest& request);
    HttpAnswer prompts(const HttpRequest& request);

    const Json* userByMemberToken(const QByteArray& token) const;
    bool updateTokenAccepted(const QByteArray& token) const;

    Json m_state;
};

} // namespace qo::testserver
