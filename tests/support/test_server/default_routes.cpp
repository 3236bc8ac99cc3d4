/*
 * Answers the test server's HTTP requests from one JSON document, m_state, which reset puts back
 * to its defaults. handle picks a handler by path prefix, and the handler checks the bearer token
 * where its route needs one. The areas are linked: login and logout change the list of revoked
 * tokens, which the prompt routes consult through userByMemberToken, and the release routes accept
 * the update tokens of account users as well as their own. Changes made by one request are seen by
 * the next, so the order of requests matters.
 */
#include "default_routes.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace qo::testserver {

namespace {

// Tokens long enough for the client-side length rules (update token >= 24,
// administrator token >= 32).
Json defaultState()
{
    // With "tokens" null the relay accepts any bearer token that isn't empty; an array limits it
    // to the listed ones. "assets" maps a request path to base64 content and "asset_files" maps
    // one to a file on disk. "latest" is keyed by channel, or by channel and platform joined with
    // a colon.
    return Json::parse(R"JSON({
  "relay": {
    "tokens": null,
    "text": "테스트 응답입니다.",
    "transcript": "테스트 전사입니다.",
    "medications": [],
    "medication_rows": {"item_name": {}, "item_seq": {}},
    "capabilities": {
      "enabled": true,
      "services": [
        {"service": "gemini", "configured": true},
        {"service": "openrouter", "configured": true},
        {"service": "elevenlabs", "configured": true},
        {"service": "google_cloud", "configured": true}
      ]
    },
    "requests": {}
  },
  "account": {
    "users": [
      {
        "username": "tester",
        "password": "correct-horse-battery",
        "token": "member-token-tester-0123456789abcdef",
        "update_token": "update-token-tester-0123456789abcdef",
        "access": {},
        "profile": {"user": {"username": "tester", "hospital": "테스트병원"}}
      },
      {
        "username": "admin",
        "password": "admin-password-123",
        "token": "member-token-admin-0123456789abcdef",
        "update_token": "update-token-admin-0123456789abcdef",
        "access": {"allowed": true, "status": "administrator"},
        "profile": {"user": {"username": "admin", "hospital": "테스트병원"}}
      }
    ],
    "revoked": [],
    "contact": {"contact_url": "https://support.example.invalid/", "contact_name": "고객지원", "contact_code": "QO-TEST"}
  },
  "admin": {
    "token": "admin-token-0123456789abcdef0123456789",
    "self_access": {"allowed": true, "status": "administrator"},
    "prompt_changes": []
  },
  "releases": {
    "update_tokens": [],
    "latest": {},
    "assets": {},
    "asset_files": {}
  },
  "prompts": {
    "account": {"user_id": "user-1", "account_id": "account-1", "label": "tester"},
    "generation": 0,
    "personal": null,
    "official": null,
    "events": [],
    "trash": [],
    "history": {},
    "versions": [],
    "operations": {},
    "serial": 0
  }
})JSON");
}

HttpAnswer error(int status, const char* code)
{
    return HttpAnswer::json(status, {{"error", code}});
}

// Long plain strings (an upload's base64 audio or images) are lifted out of a
// body before it is parsed and put back after: the parser takes every byte of
// a string one at a time, a tenth of a second per recording on a busy machine,
// and that is the server's time, not the client's it stands in for.
constexpr qsizetype kLiftFrom = 4096;
// This is the spelling inside the JSON text, where NUL has to be escaped; putBack looks for the
// parsed form, which starts with a real NUL byte.
const QByteArray kLiftedTag = QByteArrayLiteral("\\u0000lifted:");

// Walks the parsed value and replaces each placeholder by the text it stands for. The number after
// the tag is an index into lifted, whose pairs hold start and length in the original body, so body
// must be the same bytes that parseBody scanned.
void putBack(Json& value, const QByteArray& body, const std::vector<std::pair<qsizetype, qsizetype>>& lifted)
{
    // The length is given because the text starts with a NUL, at which a plain C string would end:
    // one NUL plus the seven characters of "lifted:" make 8.
    static const std::string tag("\0lifted:", 8);
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.size() <= tag.size() || text.compare(0, tag.size(), tag) != 0)
            return;
        bool ok = false;
        const qsizetype index = QByteArray::fromStdString(text.substr(tag.size())).toLongLong(&ok);
        // A number that is malformed or out of range leaves the string as it is.
        if (ok && index >= 0 && index < qsizetype(lifted.size()))
            value = std::string(body.constData() + lifted[index].first, size_t(lifted[index].second));
    } else if (value.is_structured()) {
        for (Json& item : value)
            putBack(item, body, lifted);
    }
}

std::optional<Json> parseBody(const QByteArray& body)
{
    // A body shorter than the limit can't hold a string to lift. One that already contains the tag
    // is parsed whole, so that its own text isn't taken for a placeholder.
    if (body.size() < kLiftFrom || body.contains(kLiftedTag))
        return json::tryParse(body);
    const char* data = body.constData();
    const qsizetype size = body.size();
    QByteArray skeleton;
    std::vector<std::pair<qsizetype, qsizetype>> lifted; // where each text starts in the body, its length
    // Everything before this position is already in the skeleton, either copied or replaced by a
    // placeholder.
    qsizetype copied = 0;
    for (qsizetype open = 0; open < size; ++open) {
        if (data[open] != '"')
            continue;
        // Lifted only when printable ASCII without escapes: then the text is
        // exactly what the parser would have made of it.
        qsizetype close = open + 1;
        bool plain = true;
        for (; close < size && data[close] != '"'; ++close) {
            const auto c = static_cast<unsigned char>(data[close]);
            if (c == '\\') {
                plain = false;
                // Skips the escaped character, so that \" doesn't count as the end of the string.
                ++close;
            } else if (c < 0x20 || c > 0x7e) {
                plain = false;
            }
        }
        if (close >= size)
            break; // unterminated: the parser says so
        qsizetype after = close + 1;
        while (after < size && (data[after] == ' ' || data[after] == '\t' || data[after] == '\n' || data[after] == '\r'))
            ++after;
        // A string followed by a colon is an object key. Keys stay in place because putBack visits
        // values, not keys.
        const bool isKey = after < size && data[after] == ':';
        // The subtraction leaves out both quotes, so the limit applies to the text itself.
        if (plain && !isKey && close - open - 1 >= kLiftFrom) {
            skeleton.append(data + copied, open - copied);
            skeleton += '"' + kLiftedTag + QByteArray::number(qsizetype(lifted.size())) + '"';
            lifted.emplace_back(open + 1, close - open - 1);
            copied = close + 1;
        }
        // Continues behind the closing quote. The scan is thus outside a string each time it looks
        // for the next opening quote.
        open = close;
    }
    if (lifted.empty())
        return json::tryParse(body);
    // Adds what follows the last lifted string; without it the skeleton would lack its closing
    // brackets.
    skeleton.append(data + copied, size - copied);
    std::optional<Json> parsed = json::tryParse(skeleton);
    if (parsed)
        putBack(*parsed, body, lifted);
    return parsed;
}

std::optional<Json> jsonBody(const HttpRequest& request)
{
    // Broken JSON and valid JSON that isn't an object both give nullopt. Callers depend on this,
    // since value() throws on anything but an object.
    auto parsed = parseBody(request.body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

std::string str(const QByteArray& bytes) { return bytes.toStdString(); }

} // namespace

DefaultRoutes::DefaultRoutes() { reset(); }

void DefaultRoutes::reset() { m_state = defaultState(); }

HttpAnswer DefaultRoutes::handle(const HttpRequest& request)
{
    // The account and release prefixes also start with "/v1/", so they have to be tested before
    // the relay, which takes the rest of that prefix.
    const QByteArray& p = request.path;
    if (p.startsWith("/v1/account/"))
        return account(request);
    if (p.startsWith("/v1/releases/"))
        return releases(request);
    if (p.startsWith("/v2/prompts/"))
        return prompts(request);
    if (p.startsWith("/admin/"))
        return admin(request);
    if (p.startsWith("/v1/"))
        return relay(request);
    return error(404, "not_found");
}

// Stands in for the AI, speech and medication services. The token is checked before the path, so
// an unknown path without a token gets 401, not 404.
HttpAnswer DefaultRoutes::relay(const HttpRequest& request)
{
    Json& relay = m_state["relay"];
    const QByteArray token = request.bearer();
    if (token.isEmpty())
        return error(401, "registration_required");
    if (relay["tokens"].is_array()) {
        bool known = false;
        for (const Json& t : relay["tokens"])
            known = known || (t.is_string() && t.get<std::string>() == str(token));
        if (!known)
            return error(401, "registration_required");
    }
    const QByteArray& p = request.path;
    const std::string requestId = str(request.header("X-Quillorbit-Request-ID"));

    if (p == "/v1/capabilities" && request.method == "GET")
        return HttpAnswer::json(200, relay["capabilities"]);

    if (p.startsWith("/v1/requests/") && request.method == "GET") {
        const std::string id = str(p.mid(int(qstrlen("/v1/requests/"))));
        // Knows the ids that a generate call recorded and those placed in the state beforehand;
        // others get 404.
        if (!relay["requests"].contains(id))
            return error(404, "not_found");
        return HttpAnswer::json(200, {{"request_id", id}, {"status", relay["requests"][id]}});
    }

    if (request.method != "POST")
        return error(404, "not_found");
    const auto body = jsonBody(request);
    if (!body)
        return error(400, "invalid_request");

    if (p == "/v1/ai/generate") {
        const std::string kind = body->value("kind", std::string());
        if (!body->contains("model") || !(*body)["model"].is_string() || !body->contains("payload"))
            return error(400, "invalid_request");
        if (kind != "generate" && kind != "search")
            return error(400, "invalid_request");
        // Recorded before the answer is built, so a client that lost the answer can ask for the
        // status by its request id. Calls without the header leave no record.
        if (!requestId.empty())
            relay["requests"][requestId] = "completed";
        Json data;
        // The two kinds answer in different shapes: a search returns a list of steps with the text
        // in the last one, a generation returns candidates with parts. Both carry the same
        // scripted text.
        if (kind == "search") {
            data = {{"steps",
                     Json::array({Json{{"type", "google_search_call"}},
                                  Json{{"type", "model_output"},
                                       {"content", Json::array({Json{{"type", "text"},
                                                                     {"text", relay["text"]},
                                                                     {"annotations", Json::array()}}})}}})}};
        } else {
            data = {{"candidates",
                     Json::array({Json{{"content", {{"role", "model"},
                                                    {"parts", Json::array({Json{{"text", relay["text"]}}})}}},
                                       {"finishReason", "STOP"}}})}};
        }
        return HttpAnswer::json(200, {{"data", data}, {"request_id", requestId}});
    }

    if (p == "/v1/speech/transcribe") {
        const std::string provider = body->value("provider", std::string());
        if (provider.empty() || !body->contains("audio") || !(*body)["audio"].is_string())
            return error(400, "invalid_request");
        Json data;
        // This provider's transcript comes in the candidates shape; the others get a plain text
        // field.
        if (provider == "google_cloud")
            data = {{"candidates",
                     Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", relay["transcript"]}}})}}},
                                       {"finishReason", "STOP"}}})}};
        else
            data = {{"text", relay["transcript"]}};
        return HttpAnswer::json(200, {{"data", data}, {"request_id", requestId}});
    }

    if (p == "/v1/medications/query") {
        if (!body->contains("operation") || !(*body)["operation"].is_string())
            return error(400, "invalid_request");
        // Rows scripted per searched name or permit number, else the common list.
        const Json params = body->value("params", Json::object());
        Json items = relay["medications"];
        // item_seq is looked up second, so its rows win when both parameters have scripted rows.
        // Without a match the common list stays.
        for (const char* key : {"item_name", "item_seq"}) {
            if (!params.is_object() || !params.contains(key))
                continue;
            const Json& value = params[key];
            // Keys in the state are strings, so a number is turned into its JSON text: 123 finds
            // the rows under "123".
            const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
            const Json& rows = relay["medication_rows"][key];
            if (rows.is_object() && rows.contains(text))
                items = rows[text];
        }
        return HttpAnswer::json(200, {{"data",
                                       {{"operation", (*body)["operation"]},
                                        {"params", params},
                                        {"body", {{"items", items}}}}},
                                      {"request_id", requestId}});
    }
    return error(404, "not_found");
}

// Returns a pointer into m_state, valid only until the user list is changed or the state is reset.
// A revoked token gives nullptr even though the user still has it.
const Json* DefaultRoutes::userByMemberToken(const QByteArray& token) const
{
    if (token.isEmpty())
        return nullptr;
    const Json& account = m_state["account"];
    for (const Json& revoked : account["revoked"])
        if (revoked.is_string() && revoked.get<std::string>() == str(token))
            return nullptr;
    for (const Json& user : account["users"])
        if (user.value("token", std::string()) == str(token))
            return &user;
    return nullptr;
}

// Accepts a user's update token or one from the release list. Revoked member tokens play no part
// here, so updates still work after a logout.
bool DefaultRoutes::updateTokenAccepted(const QByteArray& token) const
{
    if (token.isEmpty())
        return false;
    for (const Json& user : m_state["account"]["users"])
        if (user.value("update_token", std::string()) == str(token))
            return true;
    for (const Json& t : m_state["releases"]["update_tokens"])
        if (t.is_string() && t.get<std::string>() == str(token))
            return true;
    return false;
}

HttpAnswer DefaultRoutes::account(const HttpRequest& request)
{
    Json& account = m_state["account"];
    const QByteArray what = request.path.mid(int(qstrlen("/v1/account/")));
    if (what == "login" && request.method == "POST") {
        const auto body = jsonBody(request);
        if (!body)
            return error(400, "invalid_request");
        for (const Json& user : account["users"]) {
            // The two fallbacks differ: a field missing from the user reads as empty, one missing
            // from the body as "\x01". A missing field on either side therefore doesn't count as a
            // match with a missing one on the other.
            if (user.value("username", std::string()) == body->value("username", std::string("\x01")) &&
                user.value("password", std::string()) == body->value("password", std::string("\x01"))) {
                // Tokens are fixed per user, not made anew at login, so a login has to take the
                // token off the revoked list or it would stay refused after an earlier logout.
                Json& revoked = account["revoked"];
                for (auto it = revoked.begin(); it != revoked.end();) {
                    if (*it == user["token"])
                        it = revoked.erase(it);
                    else
                        ++it;
                }
                Json reply = {{"token", user["token"]},
                              {"update_token", user["update_token"]},
                              {"access", user.value("access", Json::object())},
                              {"account_profile", user.value("profile", Json::object())}};
                // The contact fields are placed beside the token at the top level of the reply,
                // not in an object of their own.
                for (auto it = account["contact"].begin(); it != account["contact"].end(); ++it)
                    reply[it.key()] = it.value();
                return HttpAnswer::json(200, reply);
            }
        }
        return error(401, "invalid_credentials");
    }
    if (what == "logout" && request.method == "POST") {
        if (!userByMemberToken(request.bearer()))
            return error(401, "login_required");
        // The user entry keeps its token; listing it as revoked is what makes userByMemberToken
        // refuse it from now on.
        account["revoked"].push_back(str(request.bearer()));
        return HttpAnswer::json(200, {{"ok", true}});
    }
    if (what == "me" && request.method == "GET") {
        const Json* user = userByMemberToken(request.bearer());
        if (!user)
            return error(401, "login_required");
        return HttpAnswer::json(200, user->value("profile", Json::object()));
    }
    if (what == "public" && request.method == "GET")
        return HttpAnswer::json(200, account["contact"]);
    return error(404, "not_found");
}

HttpAnswer DefaultRoutes::admin(const HttpRequest& request)
{
    const Json& admin = m_state["admin"];
    // The test for an empty token matters when the state has no administrator token: its fallback
    // is also empty and would otherwise match.
    const bool allowed = !request.bearer().isEmpty() && str(request.bearer()) == admin.value("token", std::string());
    if (request.path == "/admin/accounts/self-access" && request.method == "GET") {
        // This route refuses in the shape of an access record instead of an error code, the same
        // fields a granted answer has by default.
        if (!allowed)
            return HttpAnswer::json(403, {{"allowed", false}, {"status", "forbidden"}});
        return HttpAnswer::json(200, admin["self_access"]);
    }
    if (request.path == "/admin/prompts/changes" && request.method == "GET") {
        if (!allowed)
            return error(403, "forbidden");
        return HttpAnswer::json(200, {{"changes", admin["prompt_changes"]}});
    }
    return error(404, "not_found");
}

HttpAnswer DefaultRoutes::releases(const HttpRequest& request)
{
    if (request.method != "GET")
        return error(404, "not_found");
    if (!updateTokenAccepted(request.bearer()))
        return error(401, "unauthorized");
    const Json& releases = m_state["releases"];
    if (request.path == "/v1/releases/latest") {
        std::string channel = str(request.queryItem("channel"));
        if (channel.empty())
            channel = "stable";
        const std::string platform = str(request.queryItem("platform"));
        const Json& latest = releases["latest"];
        // An entry for the exact platform wins: with platform "linux", "stable:linux" is tried
        // before "stable". A channel entry that is null counts as no release.
        if (!platform.empty() && latest.contains(channel + ":" + platform))
            return HttpAnswer::json(200, latest[channel + ":" + platform]);
        if (latest.contains(channel) && !latest[channel].is_null())
            return HttpAnswer::json(200, latest[channel]);
        return error(404, "release_not_found");
    }
    const std::string path = str(request.path);
    if (releases["assets"].contains(path) && releases["assets"][path].is_string()) {
        HttpAnswer a;
        a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
        // The state is JSON and can't hold raw bytes, so asset content is stored there as base64
        // and decoded for each download.
        a.body = QByteArray::fromBase64(QByteArray::fromStdString(releases["assets"][path].get<std::string>()));
        return a;
    }
    // Large releases are served from a file on disk instead of the state.
    if (releases.contains("asset_files") && releases["asset_files"].contains(path) &&
        releases["asset_files"][path].is_string()) {
        QFile file(QString::fromStdString(releases["asset_files"][path].get<std::string>()));
        if (!file.open(QIODevice::ReadOnly))
            return error(404, "not_found");
        HttpAnswer a;
        a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
        a.body = file.readAll();
        return a;
    }
    return error(404, "not_found");
}

// Keeps one personal revision that is replaced as a whole. Its id is the head, which a client must
// name to change it. The generation counts deletions and restores; an upload changes the head but
// not the generation.
HttpAnswer DefaultRoutes::prompts(const HttpRequest& request)
{
    if (!userByMemberToken(request.bearer()))
        return error(401, "login_required");
    Json& s = m_state["prompts"];
    const QByteArray what = request.path.mid(int(qstrlen("/v2/prompts/")));
    const QByteArray& m = request.method;
    // A copy taken before any change, null as long as nothing was uploaded. The checks below
    // compare against it.
    const Json head = s["personal"].is_object() ? s["personal"]["id"] : Json(nullptr);

    if (what == "account" && m == "GET")
        return HttpAnswer::json(200, s["account"]);
    if (what == "versions" && m == "GET") {
        const Json official = s["official"].is_object() ? Json{{"id", s["official"]["id"]}} : Json(nullptr);
        return HttpAnswer::json(200, {{"generation", s["generation"]}, {"head", head}, {"official", official}});
    }
    if (what == "official" && m == "GET")
        return HttpAnswer::json(200, {{"official", s["official"]}});
    if (what == "personal" && m == "GET")
        return HttpAnswer::json(200, {{"revision", s["personal"]}});
    if (what == "personal" && m == "PUT") {
        const auto body = jsonBody(request);
        if (!body || !body->contains("id"))
            return error(400, "invalid_request");
        // The same upload again (its answer was lost) is confirmed, not stored twice.
        if ((*body)["id"] == head && s["personal"]["prompts"] == body->value("prompts", Json::object()))
            return HttpAnswer::json(200, {{"id", (*body)["id"]}});
        // Refuses an upload based on an older revision: if the head is "B" and the parent "A", the
        // client gets 409 and has to fetch first. For the first upload the head is null, so the
        // parent must be null or absent.
        if (body->value("parent", Json(nullptr)) != head)
            return error(409, "conflict");
        s["personal"] = {{"id", (*body)["id"]},
                         {"prompts", body->value("prompts", Json::object())},
                         {"baseline", body->value("baseline", Json(nullptr))}};
        // Each accepted revision is added here, including the ones that a deletion or a restore
        // creates.
        s["versions"].push_back(s["personal"]);
        return HttpAnswer::json(200, {{"id", (*body)["id"]}});
    }
    if (what == "personal/lifecycle" && m == "GET") {
        // A missing or unreadable number counts as 0. With events of generations 1, 2 and 3,
        // after=1 returns the last two; the order stays that of the changes.
        const qint64 after = request.queryItem("after").toLongLong();
        Json events = Json::array();
        for (const Json& e : s["events"])
            if (e.value("generation", qint64(0)) > after)
                events.push_back({{"action", e["action"]}, {"keys", e["keys"]}});
        return HttpAnswer::json(200, {{"revision", s["personal"]}, {"generation", s["generation"]}, {"events", events}});
    }
    if (what == "personal/review" && m == "GET") {
        const Json prompts = s["personal"].is_object() ? s["personal"]["prompts"] : Json::object();
        const Json baseline = s["personal"].is_object() ? s["personal"].value("baseline", Json(nullptr)) : Json(nullptr);
        // One row per personal prompt, as the management window lists them.
        Json modes = Json::array();
        for (auto it = prompts.begin(); it != prompts.end(); ++it) {
            // The baseline holds the official entries the personal revision was based on. A key in
            // it is an official prompt, other keys are the user's own and are reported as both
            // custom and modified.
            const bool official = baseline.is_object() && baseline.contains(it.key());
            const bool history = !s["history"].value(it.key(), Json::array()).empty();
            // A prompt still as the official pack has it, without saved versions, is not personal.
            if (official && baseline[it.key()] == it.value() && !history)
                continue;
            modes.push_back({{"key", it.key()},
                             {"name", it.value().is_object() ? it.value().value("name", it.key()) : it.key()},
                             {"custom", !official},
                             {"modified", !official || baseline[it.key()] != it.value()},
                             {"history_count", s["history"].value(it.key(), Json::array()).size()},
                             {"updated_at", "2024-03-01T09:30:00Z"}});
        }
        // A list placed in the state replaces the computed rows entirely.
        if (s.contains("review_modes"))
            modes = s["review_modes"];
        return HttpAnswer::json(200, {{"account_id", s["account"]["account_id"]},
                                      {"user_id", s["account"]["user_id"]},
                                      {"head", head},
                                      {"generation", s["generation"]},
                                      {"prompts", prompts},
                                      {"modes", modes}});
    }
    if (what == "personal/trash" && m == "GET")
        return HttpAnswer::json(200, {{"items", s["trash"]}});
    if (what.startsWith("personal/trash/") && m == "GET") {
        // The ids contain the prompt key, which may hold characters that a path has to escape, so
        // the id is decoded before the comparison.
        const std::string id = str(QByteArray::fromPercentEncoding(what.mid(int(qstrlen("personal/trash/")))));
        for (const Json& row : s["trash"])
            if (row.value("trash_id", std::string()) == id) {
                Json answer = row;
                const Json entry = row.value("entry", Json(nullptr));
                // Adds a history of one entry to the stored row. "present" is false when the row
                // was trashed without content.
                answer["entries"] = Json::array(
                    {{{"created_at", row.value("created_at", Json(nullptr))},
                      {"is_head", true},
                      {"content", {{"prompt", {{"present", !entry.is_null()}, {"value", entry}}}}}}});
                return HttpAnswer::json(200, answer);
            }
        return error(404, "not_found");
    }
    if (what == "personal/history" && m == "GET") {
        const std::string key = str(request.queryItem("key"));
        const Json items = s["history"].value(key, Json::array());
        Json entries = Json::array();
        // A history item may wrap its prompt together with a date or be the prompt itself; both
        // forms come out alike.
        for (const Json& item : items)
            entries.push_back({{"created_at", item.value("created_at", Json(nullptr))},
                               {"prompt", item.contains("prompt") ? item["prompt"] : item}});
        const Json prompts = s["personal"].is_object() ? s["personal"]["prompts"] : Json::object();
        return HttpAnswer::json(200, {{"key", key},
                                      {"items", items},
                                      {"current", prompts.value(key, Json(nullptr))},
                                      {"entries", entries}});
    }
    // Deleting and restoring share their checks and the way the new revision is stored; only the
    // middle part differs. Nothing in the state changes until the checks have passed.
    if ((what == "personal" && m == "DELETE") || (what == "personal/restore" && m == "POST")) {
        const auto body = jsonBody(request);
        if (!body)
            return error(400, "invalid_request");
        // A repeated operation (its answer was lost) is answered again, never applied twice.
        const std::string operation = body->value("operation_id", std::string());
        // Has to come before the head and generation checks: the first run changed both, so a
        // repeat would otherwise get 409 instead of its answer.
        if (!operation.empty() && s["operations"].contains(operation))
            return HttpAnswer::json(200, s["operations"][operation]);
        if (body->value("account_id", Json(nullptr)) != s["account"]["account_id"] ||
            body->value("user_id", Json(nullptr)) != s["account"]["user_id"])
            return error(409, "account_mismatch");
        // The client must have seen both the latest revision and the latest deletion or restore. A
        // missing field reads as null and doesn't match the number in the generation.
        if (body->value("expected_head", Json(nullptr)) != head ||
            body->value("generation", Json(nullptr)) != s["generation"])
            return error(409, "conflict");
        const qint64 generation = s["generation"].get<qint64>() + 1;
        s["generation"] = generation;
        Json prompts = s["personal"].is_object() ? s["personal"]["prompts"] : Json::object();
        const Json baseline = s["personal"].is_object() ? s["personal"].value("baseline", Json(nullptr)) : Json(nullptr);
        Json keys = Json::array();
        if (m == "DELETE") {
            // With scope "all" the keys in the body are ignored and those of the current revision
            // are used.
            keys = body->value("scope", std::string()) == "all" ? Json::array() : body->value("keys", Json::array());
            if (body->value("scope", std::string()) == "all")
                for (auto it = prompts.begin(); it != prompts.end(); ++it)
                    keys.push_back(it.key());
            for (const Json& key : keys) {
                const std::string k = key.get<std::string>();
                // The generation makes the id differ each time the same key is deleted: key "note"
                // in generation 3 gives "T-3-note". The entry is stored as it was before the
                // deletion, which is why this comes ahead of the change to prompts.
                s["trash"].push_back({{"trash_id", "T-" + std::to_string(generation) + "-" + k},
                                      {"id", "T-" + std::to_string(generation) + "-" + k},
                                      {"key", key},
                                      {"mode_key", key},
                                      {"label", key},
                                      {"created_at", "2024-03-02T10:00:00Z"},
                                      {"expires_at", "2099-01-01T00:00:00Z"},
                                      {"entry", prompts.value(k, Json(nullptr))}});
                // A prompt the official pack holds falls back to the official entry.
                if (baseline.is_object() && baseline.contains(k))
                    prompts[k] = baseline[k];
                else
                    prompts.erase(k);
            }
            s["events"].push_back({{"generation", generation}, {"action", "delete"}, {"keys", keys}});
        } else {
            const Json ids = body->value("trash_ids", Json::array());
            Json kept = Json::array();
            for (const Json& row : s["trash"]) {
                // Rows named in the request leave the trash, the others are collected in kept. Ids
                // that match no row are passed over without an error.
                if (std::find(ids.begin(), ids.end(), row["trash_id"]) != ids.end()) {
                    keys.push_back(row["key"]);
                    // A row trashed without content has nothing to put back, but its key is still
                    // listed in the event.
                    if (row.value("entry", Json(nullptr)).is_object())
                        prompts[row["key"].get<std::string>()] = row["entry"];
                } else {
                    kept.push_back(row);
                }
            }
            s["trash"] = kept;
            s["events"].push_back({{"generation", generation}, {"action", "restore"}, {"keys", keys}});
        }
        const qint64 serial = s["serial"].get<qint64>() + 1;
        s["serial"] = serial;
        char id[40];
        // Gives each server-made revision its own id: serial 1 becomes "U-" and 0x5e0001 padded
        // with zeros to 32 digits. That is 34 characters and a closing NUL, which fits the 40
        // bytes.
        std::snprintf(id, sizeof id, "U-%032llx", static_cast<unsigned long long>(0x5e0000 + serial));
        // The baseline is carried over unchanged, so later reviews and deletions still know the
        // official entries.
        s["personal"] = {{"id", id}, {"prompts", prompts}, {"baseline", baseline}};
        s["versions"].push_back(s["personal"]);
        const Json answer = {{"account_id", s["account"]["account_id"]},
                             {"user_id", s["account"]["user_id"]},
                             {"operation_id", body->value("operation_id", Json(nullptr))},
                             {"generation", generation}};
        // Kept so that a repeat gets the same answer. Refused operations aren't recorded, so the
        // same id can be tried again after a conflict.
        if (!operation.empty())
            s["operations"][operation] = answer;
        return HttpAnswer::json(200, answer);
    }
    return error(404, "not_found");
}

} // namespace qo::testserver
