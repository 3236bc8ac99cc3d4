/*
 * Reviews, deletes and restores personal prompts on the account server, keeping a stored request
 * record so that a lost answer can be confirmed later. A change passes through operate, which
 * takes the lease, builds the request from the caller's review, writes it under
 * `pending_management` and hands it to submit. submit sends it, checks the account in the answer,
 * pulls the resulting lifecycle into the store and then clears the record. resolve_pending goes to
 * submit with the record already stored, while has_pending merely looks for one. review and
 * details read from the server without taking the lease.
 */
#include "core/prompt_sync/prompt_deletion.h"

#include "core/prompts/store_binding.h"
#include "core/prompts/text_util.h"
#include "utils/logging.h"

#include <QUuid>

#include <algorithm>

namespace qo::prompts {

namespace {

const char* const kDeletePath = "/v1/prompts/personal";
const char* const kRestorePath = "/v1/prompts/personal/restore";

// Absent keys and non-object values both read as null, so lookups in server answers can be chained
// without a type check at each level.
Json field(const Json& object, const char* key)
{
    return object.is_object() ? object.value(key, Json()) : Json();
}

// Sorts its own copy, so that selecting b, a gives the same array as a, b. operate depends on this
// when it compares a new request with the stored one.
Json sortedList(QStringList items)
{
    std::sort(items.begin(), items.end());
    Json list = Json::array();
    for (const QString& item : items)
        list.push_back(item.toStdString());
    return list;
}

// A record that is absent, null or not an object comes back as null, which the callers take as
// nothing pending.
Json pendingOf(PromptProfiles& store)
{
    const Json sync = field(store.snapshot(), "sync");
    const Json pending = field(sync, "pending_management");
    return pending.is_object() ? pending : Json();
}

// Only the two management requests are ever sent from the stored record: a
// record changed behind the program's back must not choose what is sent where.
bool isManagementRequest(const Json& pending)
{
    const Json method = field(pending, "method");
    const Json path = field(pending, "path");
    // Method and path must match as a pair: DELETE with the restore path is refused although both
    // values are known.
    return field(pending, "body").is_object() &&
           ((method == Json("DELETE") && path == Json(kDeletePath)) ||
            (method == Json("POST") && path == Json(kRestorePath)));
}

// Sends one stored request and settles it; both callers hold the lease. A failure other than a
// server conflict or an unknown record leaves `pending_management` in place, so the same
// operation_id can be sent again.
Json submit(PromptProfiles& store, PromptSyncClient& client, const Json& identity, const Json& pending)
{
    if (!isManagementRequest(pending)) {
        // Cleared because a record that cannot be sent would otherwise keep operate and sync_once
        // refusing further work.
        store.set_sync({{"pending_management", nullptr}});
        QO_LOG_WARNING(QStringLiteral("A stored prompt management request was not a known request and was dropped"));
        throw PromptConflict(QStringLiteral("이전 작업 기록을 확인할 수 없어 지웠습니다. 목록을 새로 고친 뒤 다시 시도하세요."));
    }
    Json answer;
    try {
        answer = client.request(QByteArray::fromStdString(pending["method"].get<std::string>()),
                                text::str(pending["path"]), pending["body"]);
    } catch (const PromptServerConflict&) {
        // A conflict is a definite answer, so no outcome is left to confirm and the record can go.
        store.set_sync({{"pending_management", nullptr}});
        throw;
    }
    if (field(answer, "account_id") != field(identity, "account_id") ||
        field(answer, "user_id") != field(identity, "user_id"))
        throw PromptConflict(QStringLiteral("작업 결과의 계정이 일치하지 않습니다."));
    // The lifecycle is applied before the record is cleared. If applying it throws, the record
    // remains and the request can be confirmed again; the other order would lose track of a change
    // the store has not taken over.
    apply_server_lifecycle(store, client);
    store.set_sync({{"pending_management", nullptr}});
    return answer;
}

// A list of the review as the management window reads it. Absent or null is
// an empty list; otherwise every row is an object whose `required` field is
// text and whose other named fields, where given, have their types. Anything
// else is a malformed answer, never a list that cannot be shown.
Json typedRows(const Json& rows, const char* required, std::initializer_list<std::pair<const char*, Json::value_t>> fields)
{
    if (rows.is_null())
        return Json::array();
    const auto malformed = [] { return PromptSyncError(QStringLiteral("프롬프트 서버 응답 형식 오류")); };
    if (!rows.is_array())
        throw malformed();
    for (const Json& row : rows) {
        if (!row.is_object() || !field(row, required).is_string())
            throw malformed();
        for (const auto& [name, type] : fields) {
            const Json value = field(row, name);
            // Integers are tested with is_number_integer because the JSON library parses
            // non-negative numbers as number_unsigned; comparing type() with number_integer would
            // refuse a history_count of 3.
            const bool fits = value.is_null() || (type == Json::value_t::number_integer ? value.is_number_integer()
                                                                                          : value.type() == type);
            if (!fits)
                throw malformed();
        }
    }
    return rows;
}

// Holds the store's sync lease for the lifetime of the object, under a random owner id. When the
// claim fails the constructor throws, so the destructor does not run and the other holder's lease
// is left alone.
struct Lease {
    PromptProfiles& store;
    QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool taken = false;
    Lease(PromptProfiles& s, const QString& heldMessage) : store(s)
    {
        taken = store.claim_sync(owner, sync_now());
        if (!taken)
            throw PromptConflict(heldMessage);
    }
    ~Lease()
    {
        // An exception leaving a destructor would end the process, so a failed release is
        // swallowed.
        try {
            store.release_sync(owner);
        } catch (const std::exception&) {
        }
    }
};

} // namespace

// Joins two answers: the trash rows come from a second request and are stored in the first one as
// `trash`. Both lists pass through typedRows, so the window finds arrays even where the server
// sent none.
TrashReview review(const QString& version)
{
    const auto client = client_from_config(version);
    const Json identity = ensure_identity(*client);
    Json answer = client->request("GET", QStringLiteral("/v1/prompts/personal/review"));
    if (field(answer, "account_id") != field(identity, "account_id") ||
        field(answer, "user_id") != field(identity, "user_id"))
        throw PromptConflict(QStringLiteral("로그인 계정과 조회 대상이 일치하지 않습니다."));
    using T = Json::value_t;
    answer["modes"] = typedRows(field(answer, "modes"), "key",
                                {{"name", T::string},
                                 {"custom", T::boolean},
                                 {"modified", T::boolean},
                                 {"history_count", T::number_integer},
                                 {"updated_at", T::string}});
    answer["trash"] = typedRows(field(client->request("GET", QStringLiteral("/v1/prompts/personal/trash")), "items"),
                                "id",
                                {{"label", T::string},
                                 {"mode_key", T::string},
                                 {"created_at", T::string},
                                 {"expires_at", T::string}});
    return {identity, answer};
}

Json details(const QString& version, const Json& identity, const QString& key, const QString& trashId)
{
    const auto client = client_from_config(version, identity);
    // A non-empty trashId takes precedence and `key` is then ignored.
    if (!trashId.isEmpty())
        return client->request("GET", QStringLiteral("/v1/prompts/personal/trash/") +
                                          QString::fromLatin1(encode_path_parameter(trashId)));
    return client->request("GET", QStringLiteral("/v1/prompts/personal/history?key=") +
                                      QString::fromLatin1(encode_path_parameter(key)));
}

// Sends a new request, or the stored one when it describes the same work. A non-empty `trashIds`
// selects a restore, and `keys` and `allModes` are then unused.
Json operate(const QString& version, const Json& identity, const Json& reviewed, const QStringList& keys,
             bool allModes, const QStringList& trashIds, const Json& choices, PromptProfiles* given)
{
    assert_identity(identity);
    const auto client = client_from_config(version, identity);
    std::optional<PromptProfiles> own;
    // Without a given store, one for this identity lives in `own` until the return. The lease is
    // declared after it and is therefore released before that store is destroyed.
    PromptProfiles& store = given ? *given : own.emplace(std::nullopt, std::nullopt, identity);
    Lease lease(store, QStringLiteral("프롬프트 동기화 중입니다. 완료 후 다시 시도하세요."));

    Json desired = Json::object();
    desired["account_id"] = field(identity, "account_id");
    desired["user_id"] = field(identity, "user_id");
    desired["expected_head"] = field(reviewed, "head");
    desired["generation"] = field(reviewed, "generation");
    QByteArray method;
    QString path;
    if (!trashIds.isEmpty()) {
        desired["trash_ids"] = sortedList(trashIds);
        desired["choices"] = choices.is_object() ? choices : Json::object();
        method = "POST";
        path = QString::fromLatin1(kRestorePath);
    } else {
        desired["scope"] = allModes ? "all" : "selected";
        desired["keys"] = sortedList(keys);
        method = "DELETE";
        path = QString::fromLatin1(kDeletePath);
    }

    Json pending = pendingOf(store);
    if (pending.is_object()) {
        Json body = field(pending, "body");
        // The stored body has an operation_id and `desired` has none, so it is removed from this
        // copy before comparing; `pending` keeps it for the resend.
        if (body.is_object())
            body.erase("operation_id");
        // With a deletion of a and b pending, asking for b and a again matches and resends the old
        // operation_id. Asking for a alone is refused, because the outcome of the first request is
        // still unknown.
        if (canonical(body) != canonical(desired) || field(pending, "method") != Json(method.toStdString()))
            throw PromptConflict(QStringLiteral(
                "이전 작업의 완료 여부 확인이 필요합니다. 먼저 미확인 작업 확인을 누르세요."));
    } else {
        Json body = desired;
        body["operation_id"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        pending = {{"method", method.toStdString()}, {"path", path.toStdString()}, {"body", body}};
        // Durable before anything is sent: an interrupted request is confirmed later, never repeated anew.
        store.set_sync({{"pending_management", pending}});
    }
    return submit(store, *client, identity, pending);
}

// Takes no lease, so the answer may be outdated by the time it is used.
std::optional<bool> has_pending(const Json& identity, PromptProfiles* given)
{
    try {
        std::optional<PromptProfiles> own;
        PromptProfiles& store = given ? *given : own.emplace(std::nullopt, std::nullopt, identity);
        return pendingOf(store).is_object();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json resolve_pending(const QString& version, const Json& identity, PromptProfiles* given)
{
    const auto client = client_from_config(version, identity);
    std::optional<PromptProfiles> own;
    PromptProfiles& store = given ? *given : own.emplace(std::nullopt, std::nullopt, identity);
    Lease lease(store, QStringLiteral("동기화 중입니다. 잠시 후 다시 확인하세요."));
    // Read after the lease is taken, so a record that another holder has settled in the meantime
    // is not sent again.
    const Json pending = pendingOf(store);
    if (!pending.is_object())
        return Json();
    return submit(store, *client, identity, pending);
}

} // namespace qo::prompts
