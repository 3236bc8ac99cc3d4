/*
 * Exchanges personal prompts and the official pack with the account server, and repeats that
 * exchange from a background thread. The monitor's loop binds an account, opens its store and asks
 * scheduled_action what is due. sync_once then does one round under the store's lease: deletions
 * and restores first, then an unfinished upload, then receiving, then new local edits. What has to
 * outlast a round is kept in the store's sync record, whose `blocked`, `retry_at`,
 * `pending_upload` and `remote` fields steer later decisions. Personal prompt requests go through
 * PromptSyncClient, which compares the login before and after sending.
 */
#include "core/prompt_sync/prompt_sync.h"

#include "core/account/update_credentials.h"
#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/store_binding.h"
#include "core/prompts/sync_wake.h"
#include "core/prompts/text_util.h"
#include "core/relay/relay_http.h"
#include "core/relay/request_outcome.h"
#include "platform/platform.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"

#include <QDateTime>
#include <QUrl>
#include <QUuid>

#include <chrono>

namespace qo::prompts {

namespace {

const char* const kOldPrefix = "/v1/prompts/";
const char* const kWirePrefix = "/v2/prompts/";

QString textOf(const Json& object, const char* key)
{
    return object.is_object() ? text::str(object.value(key, Json())) : QString();
}

Json field(const Json& object, const char* key)
{
    return object.is_object() ? object.value(key, Json()) : Json();
}

// A login that cannot be read counts as no login, so callers handle one case instead of an
// exception.
std::optional<QString> memberTokenNow()
{
    try {
        return account_source().member_token();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString newOwner() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Versions of three dot-separated numbers; anything else sorts first.
std::array<qint64, 3> versionParts(const QString& version)
{
    // Numbers are compared part by part: 1.10.0 becomes {1, 10, 0} and sorts above {1, 9, 0},
    // which a text comparison would reverse. "1.2" or "1.2.x" stays at {-1, -1, -1}, below 0.0.0.
    std::array<qint64, 3> parts{-1, -1, -1};
    const QStringList items = version.trimmed().split(QLatin1Char('.'));
    if (items.size() != 3)
        return parts;
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        const qint64 value = items[i].toLongLong(&ok);
        if (!ok || value < 0)
            return {-1, -1, -1};
        parts[size_t(i)] = value;
    }
    return parts;
}

bool isModularAuto(const Json& pack)
{
    const Json entry = field(pack, DEFAULT_KEY);
    return is_modular(entry);
}

// Returns an empty object instead of null, because value() throws when called on something that is
// not an object.
Json snapshotSync(const Json& snapshot)
{
    const Json sync = field(snapshot, "sync");
    return sync.is_object() ? sync : Json::object();
}

// Turns a failure into the next step of the schedule. Login and conflict failures set `blocked`,
// which makes scheduled_action return nothing until it is cleared; other failures get a retry
// time.
void recordFailure(PromptProfiles& store, const std::exception& error, bool receive, double now)
{
    const QString message = QString::fromUtf8(error.what());
    Json fields = Json::object();
    if (dynamic_cast<const UpdateAuthError*>(&error)) {
        fields = {{"blocked", "auth"}, {"status", message.toStdString()}, {"retry_at", 0}};
    } else if (dynamic_cast<const PromptConflict*>(&error)) {
        fields = {{"blocked", "conflict"}, {"status", message.toStdString()}, {"retry_at", 0}};
    } else {
        // The count continues from the sync record. Failures 1, 2 and 3 wait 60, 300 and 1800
        // seconds; the fourth gets a delay of 0, so `retry_at` becomes 0 and scheduled_action
        // falls back to the daily check.
        const int count = int(json::intValue(snapshotSync(store.snapshot()), "retry_count", 0)) + 1;
        const double delay = sync_retry_delay(count);
        fields["retry_count"] = count;
        fields["retry_at"] = delay > 0 ? Json(now + delay) : Json(0);
        // Remembers whether the failed round was receiving, so that the retry repeats a check and
        // does not shrink to an upload.
        fields["retry_check"] = receive;
        fields["status"] = std::string("이 PC에 저장됨 · 서버 동기화 실패 · ") +
                           (delay > 0 ? "재시도 예정" : "수동 동기화 필요");
    }
    store.set_sync(fields);
}

// Puts one prepared revision on the server and acknowledges it in the store once the server has
// repeated its id. If the answer is lost, acknowledge is not reached, and a later sync_once
// compares `pending_upload` with the server's revision.
void upload(PromptProfiles& store, PromptSyncClient& client, const Json& pending, double now)
{
    store.set_sync({{"status", "이 PC에 저장됨 · 서버에 업로드 중"}});
    Json answer;
    try {
        answer = client.request("PUT", QStringLiteral("/v1/prompts/personal"), pending);
    } catch (const PromptServerConflict&) {
        // Tells two kinds of conflict apart. A generation that differs from the recorded one means
        // deletions or restores happened, so the lifecycle is applied. With equal generations
        // another revision is in the way; it is kept as `remote`, and sync_once refuses further
        // rounds while that is set.
        const Json server = client.request("GET", QStringLiteral("/v1/prompts/personal"));
        const Json versions = client.request("GET", QStringLiteral("/v1/prompts/versions"));
        const qint64 recorded = json::intValue(snapshotSync(store.snapshot()), "generation", 0);
        if (json::intValue(versions, "generation", 0) != recorded) {
            apply_server_lifecycle(store, client);
            throw PromptConflict(
                QStringLiteral("삭제·복원 상태를 반영했습니다. 최신 내용을 확인한 뒤 다시 동기화하세요."));
        }
        store.set_sync({{"remote", field(server, "revision")}});
        throw;
    }
    // An answer about another revision must not mark this one as uploaded.
    if (field(answer, "id") != field(pending, "id"))
        throw PromptSyncError(QStringLiteral("서버 수정본 확인 응답이 일치하지 않습니다."));
    store.acknowledge(pending, now);
}

} // namespace

// Counts failures from 1. Outside 1 to 3 the result is 0, meaning no timed retry, and the range
// test also keeps the array index in bounds.
double sync_retry_delay(int failureCount)
{
    static const double kRetries[] = {60, 300, 1800};
    return failureCount >= 1 && failureCount <= 3 ? kRetries[failureCount - 1] : 0;
}

// Also encodes separators, so a value stays one path segment or one query value: "a/b" becomes
// "a%2Fb".
QByteArray encode_path_parameter(const QString& value) { return QUrl::toPercentEncoding(value); }

// Wall-clock seconds with a millisecond fraction. Times kept in the sync record must stay
// comparable after a restart, which a steady clock would not give.
double sync_now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// ---- the client ----------------------------------------------------------------

PromptSyncClient::PromptSyncClient(const QString& baseUrl, const QString& version, const std::optional<QString>& token)
    : m_baseUrl(baseUrl), m_version(version), m_session(std::make_unique<relay::HttpSession>())
{
    // The token is fixed for the life of the client. Without a login construction fails, so
    // m_token is not empty in a finished client.
    const std::optional<QString> t = token ? token : memberTokenNow();
    if (!t || t->isEmpty())
        throw UpdateAuthError(QStringLiteral("개인 프롬프트 동기화에는 회원 로그인이 필요합니다."));
    m_token = *t;
}

PromptSyncClient::~PromptSyncClient() = default;

// Sends one request and returns the answer as an object. Other outcomes become typed exceptions:
// 401 and 403 a login failure, 409 a server conflict, and other statuses except 200 and 201, or an
// unreadable body, a sync error.
Json PromptSyncClient::request(const QByteArray& method, const QString& path, const std::optional<Json>& body)
{
    // Being logged out reads as an empty token, which cannot equal m_token, so a logout is caught
    // here as well as a change of account.
    if (memberTokenNow().value_or(QString()) != m_token)
        throw UpdateAuthError(QStringLiteral("로그인 계정이 변경되었습니다. 다시 동기화하세요."));

    QString wirePath = path;
    // Callers write the old prefix and it is swapped here: /v1/prompts/personal goes out as
    // /v2/prompts/personal. Paths with another prefix pass unchanged.
    if (wirePath.startsWith(QLatin1String(kOldPrefix)))
        wirePath = QLatin1String(kWirePrefix) + wirePath.mid(int(qstrlen(kOldPrefix)));
    // The path already carries escapes from encode_path_parameter, so it is parsed as encoded
    // text. Strict mode makes a malformed URL invalid instead of repairing it.
    const QUrl url = QUrl::fromEncoded((m_baseUrl + wirePath).toUtf8(), QUrl::StrictMode);

    relay::HeaderList headers{
        {"Accept", "application/json"},
        {"X-Quillorbit-Device-ID", account::get_update_device_id().toUtf8()},
        {"X-Quillorbit-Version", m_version.toUtf8()},
        {"User-Agent", "Quillorbit/" + m_version.toUtf8()},
        {"Authorization", "Bearer " + m_token.toUtf8()},
        {"X-Quillorbit-Platform", platform::current().isWindows() ? "windows"
                                  : platform::current().isMacOS() ? "mac"
                                                                  : "unsupported"},
        {"X-Quillorbit-Prompt-Capabilities", "auto-modules-v1"},
    };
    // Absent during the account lookup in ensure_identity, which runs before the client has an
    // identity.
    if (identity.is_object() && identity.contains("account_id"))
        headers.append(qMakePair(QByteArray("x-quillorbit-prompt-account-id"), textOf(identity, "account_id").toUtf8()));
    std::optional<QByteArray> payload;
    if (body) {
        payload = json::dumpsBytes(*body, json::compact(false));
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    }
    const relay::HttpOutcome outcome =
        m_session->send(method, url, headers, payload, SYNC_CONNECT_TIMEOUT_MS, SYNC_READ_TIMEOUT_MS);
    if (!outcome.reply) {
        m_session->close();
        // A stored sign-in no request can carry: nothing was sent, and only a
        // new sign-in helps (a later automatic try would fail the same way).
        if (const std::optional<QString> words = relay::sign_in_words(*outcome.failure))
            throw UpdateAuthError(*words + QStringLiteral(" 수정본은 이 PC에 보관되어 있습니다."));
        // A request that never left says what stopped it and what to do.
        if (const std::optional<QString> code = relay::not_sent_code(*outcome.failure))
            throw PromptServerUnreachable(*relay::not_sent_words(*code, relay::Server::Prompt)
                                          + QStringLiteral(" 이 PC의 수정본은 보관됩니다."));
        throw PromptServerUnreachable(QStringLiteral("서버 연결 실패 · 이 PC의 수정본은 보관됩니다."));
    }
    // The login can change while the request is running. The answer then belongs to the earlier
    // account and must not reach the caller's store.
    if (memberTokenNow().value_or(QString()) != m_token)
        throw UpdateAuthError(QStringLiteral("로그인 계정이 변경되었습니다. 응답을 적용하지 않습니다."));
    const relay::HttpReply& reply = *outcome.reply;
    if (reply.status == 401 || reply.status == 403)
        throw UpdateAuthError(QStringLiteral(
            "로그인이 만료되었거나 권한이 없습니다. 수정본은 이 PC에 보관되어 있습니다. 내 계정에서 다시 로그인하세요."));
    if (reply.status == 409)
        throw PromptServerConflict(QStringLiteral("다른 기기 수정 또는 계정 연결 충돌 · 확인 필요"));
    if (reply.status != 200 && reply.status != 201)
        throw PromptSyncError(QStringLiteral("서버 반영 실패 (HTTP %1)").arg(reply.status));
    // Tested before parsing, so an oversized answer is not built into a document in memory.
    if (reply.body.size() > MAX_SYNC_ANSWER_BYTES)
        throw PromptSyncError(QStringLiteral("프롬프트 서버 응답 형식 오류"));
    const auto parsed = json::tryParse(reply.body);
    if (!parsed || !parsed->is_object())
        throw PromptSyncError(QStringLiteral("프롬프트 서버 응답 형식 오류"));
    return *parsed;
}

// Without an identity the client is unbound, ready for ensure_identity. With one, the client is
// handed out if that binding still matches the current login, so a window opened under an earlier
// account gets a login error.
std::unique_ptr<PromptSyncClient> client_from_config(const QString& version, const Json& identity)
{
    const std::optional<QString> baseUrl = account_source().update_base_url();
    if (!baseUrl)
        throw PromptSyncError(QStringLiteral("업데이트 서버 주소가 올바르지 않습니다."));
    // Without the installation's update token no request to the server is possible.
    if (!account_source().update_token_present())
        throw UpdateAuthError(QStringLiteral("업데이트 인증키가 없어 서버에 연결할 수 없습니다."));
    auto client = std::make_unique<PromptSyncClient>(*baseUrl, version);
    if (identity.is_object()) {
        try {
            assert_identity(identity);
        } catch (const PromptIdentityUnavailable&) {
            throw UpdateAuthError(QStringLiteral("로그인 계정이 변경되었습니다. 창을 다시 열어 주세요."));
        }
        // Address and token fingerprint must both match; the same login against a different server
        // is refused too.
        if (textOf(identity, "endpoint") != *baseUrl ||
            textOf(identity, "credential") != fingerprint(client->token()).value_or(QString()))
            throw UpdateAuthError(QStringLiteral("로그인 계정이 변경되었습니다. 창을 다시 열어 주세요."));
        client->identity = identity;
    }
    return client;
}

// Uses the stored binding where there is one, which costs no request, and otherwise asks the
// server and stores a new one. Setting client.identity makes later requests carry the account
// header.
Json ensure_identity(PromptSyncClient& client)
{
    Json identity = current_identity(client.base_url());
    if (!identity.is_object()) {
        const Json account = client.request("GET", QStringLiteral("/v1/prompts/account"));
        identity = bind_identity(account, client.base_url(), client.token());
    }
    client.identity = identity;
    return identity;
}

// Takes over the official pack after checking schema, required app version and content id. An
// answer without a pack leaves the store as it is.
void check_official(PromptProfiles& store, PromptSyncClient& client)
{
    const Json answer = client.request("GET", QStringLiteral("/v1/prompts/official"));
    const Json entry = field(answer, "official");
    if (!entry.is_object())
        return;
    const Json schema = entry.value("schema_version", Json());
    const auto required = versionParts(textOf(entry, "min_app_version"));
    // An unreadable minimum has a first part of -1 and would sort below real versions, so it is
    // refused explicitly. A minimum of 1.10.0 with app 1.4.2 compares {1, 10, 0} with {1, 4, 2}
    // and is refused as well.
    if (schema != Json(1) || required[0] < 0 || required > versionParts(client.version()))
        throw PromptSyncError(QStringLiteral("공식 프롬프트 적용 전에 앱을 업데이트하세요."));
    if (!entry.contains("prompts") || !entry.contains("sequence") || !entry["sequence"].is_number_integer())
        throw MissingKeyError(QStringLiteral("공식 프롬프트 형식 오류"));
    const Json pack = validate_pack(entry["prompts"]);
    // The id is computed again from the validated pack, so content that does not belong to the
    // announced id is not accepted.
    if (textOf(entry, "id") != official_revision_id(pack))
        throw PromptSyncError(QStringLiteral("공식 프롬프트 식별자가 일치하지 않습니다."));
    store.accept_official(pack, entry["sequence"].get<qint64>());
}

// Asks for what happened after the generation the store has recorded: with 5 recorded the request
// says after=5, and with nothing recorded after=0.
void apply_server_lifecycle(PromptProfiles& store, PromptSyncClient& client)
{
    const qint64 generation = json::intValue(snapshotSync(store.snapshot()), "generation", 0);
    const Json lifecycle =
        client.request("GET", QStringLiteral("/v1/prompts/personal/lifecycle?after=%1").arg(generation));
    store.apply_lifecycle(lifecycle);
}

// Decides from the snapshot and the given time alone, without a request. The order of the tests
// matters: blocks, start-up upload, retry time, used-up retries, then ordinary work. An empty
// result means nothing is due.
QString scheduled_action(const Json& snapshot, double now, bool startup)
{
    const Json sync = snapshotSync(snapshot);
    const Json lockUntil = sync.value("lock_until", Json(0));
    const QString blocked = textOf(sync, "blocked");
    // An unconfirmed deletion or restore, a lock time still ahead, or a recorded login or conflict
    // block stops automatic work, even at start-up.
    if (field(sync, "pending_management").is_object() || (lockUntil.is_number() && lockUntil.get<double>() > now) ||
        blocked == QLatin1String("auth") || blocked == QLatin1String("conflict"))
        return {};
    const Json lastCheck = sync.value("last_check_attempt", Json(0));
    // A store without a recorded check counts from 0 and is therefore due at once.
    const bool daily = now >= (lastCheck.is_number() ? lastCheck.get<double>() : 0) + SYNC_DAY_SECONDS;
    const bool uploadWanted = field(sync, "pending_upload").is_object() || sync.value("dirty", Json(false)) == Json(true);
    // Tested before the retry time, so edits left over from an earlier run go out at start-up even
    // while a retry is waiting or the retries are used up.
    if (startup && uploadWanted)
        return QStringLiteral("upload");
    const Json retryAt = sync.value("retry_at", Json(0));
    // A set retry time decides alone. Before it nothing runs, not even a due daily check; after it
    // the kind of round that failed is repeated.
    if (retryAt.is_number() && retryAt.get<double>() > 0) {
        if (now < retryAt.get<double>())
            return {};
        return sync.value("retry_check", Json(false)) == Json(true) ? QStringLiteral("check") : QStringLiteral("upload");
    }
    // Reached with a count of 4 or more, where `retry_at` is 0. Waiting edits are then no longer
    // pushed from here, and the daily check remains.
    if (json::intValue(sync, "retry_count", 0) > 3)
        return daily ? QStringLiteral("check") : QString();
    if (uploadWanted)
        return QStringLiteral("upload");
    if (daily || sync.value("initialized", Json(false)) != Json(true))
        return QStringLiteral("check");
    return {};
}

// Runs one round. With `receive` false it uploads without looking for new revisions, unless the
// store is not yet initialized. If the lease is held elsewhere it returns without doing anything,
// and the caller gets no sign of that.
void sync_once(PromptProfiles& store, PromptSyncClient& client, bool receive, std::optional<double> nowGiven)
{
    const double now = nowGiven ? *nowGiven : sync_now();
    const QString owner = newOwner();
    if (!store.claim_sync(owner, now))
        return;
    // Declared after the claim, so the early return above does not release a lease this call does
    // not hold. The returns and exceptions below do release it.
    struct Release {
        PromptProfiles& store;
        const QString& owner;
        ~Release()
        {
            try {
                store.release_sync(owner);
            } catch (const std::exception&) {
                QO_LOG_WARNING(QStringLiteral("Prompt synchronization lease could not be released"));
            }
        }
    } release{store, owner};

    // The release object lies outside this try, so a failure is recorded while the lease is still
    // held.
    try {
        Json snap = store.snapshot();
        Json sync = snapshotSync(snap);
        if (field(sync, "pending_management").is_object())
            throw PromptConflict(QStringLiteral("미확인 삭제·복원 작업을 먼저 확인하세요."));

        const Json identity = ensure_identity(client);
        // Having no linked account is not treated as a failure: no retry is recorded and the edits
        // stay local.
        if (textOf(identity, "account_id").isEmpty()) {
            store.set_sync({{"status", "계정 미연결 · 개인 설정은 이 PC에 보관"}});
            return;
        }
        // Client and store are opened separately, and this keeps one account's edits from being
        // uploaded to another.
        if (!values_equal(identity, store.identity()))
            throw PromptConflict(QStringLiteral("다른 계정의 저장소에는 동기화할 수 없습니다."));
        const QString recordedAccount = textOf(sync, "account_id");
        if (!recordedAccount.isEmpty() && recordedAccount != textOf(identity, "account_id"))
            throw PromptConflict(QStringLiteral("연결 계정이 변경되었습니다. 기존 수정본은 보관됩니다."));
        store.set_sync({{"account_id", identity["account_id"]}, {"label", identity.value("label", Json(""))}});

        // The preflight: deletions and restores made elsewhere come first.
        const Json preflight = client.request("GET", QStringLiteral("/v1/prompts/versions"));
        // A differing generation means deletions or restores the store has not seen. Applying them
        // can itself leave a conflict, and the round then ends without an exception.
        if (json::intValue(preflight, "generation", 0) != json::intValue(sync, "generation", 0)) {
            apply_server_lifecycle(store, client);
            if (textOf(snapshotSync(store.snapshot()), "blocked") == QLatin1String("conflict"))
                return;
        }

        // Read again because the lifecycle step may have changed the record this round goes on
        // with.
        snap = store.snapshot();
        sync = snapshotSync(snap);
        if (field(sync, "remote").is_object())
            throw PromptConflict(QStringLiteral("다른 기기 수정본과 비교한 뒤 적용할 내용을 선택하세요."));
        // No recorded conflict stands in the way at this point. A leftover `blocked` would keep
        // scheduled_action from starting later rounds.
        store.set_sync({{"blocked", nullptr}});
        // A store that has not completed a first receive must look at the server before new edits
        // are prepared, even if an upload was asked for.
        if (sync.value("initialized", Json(false)) != Json(true))
            receive = true;

        const Json pending = field(sync, "pending_upload");
        if (pending.is_object()) {
            const Json server = field(client.request("GET", QStringLiteral("/v1/prompts/personal")), "revision");
            // An equal id is not enough. Prompts and baseline are compared too, and a difference
            // stops the round instead of acknowledging content the server does not hold.
            if (server.is_object() && field(server, "id") == field(pending, "id")) {
                // The earlier PUT arrived; only its answer was lost.
                if (canonical(field(server, "prompts")) != canonical(field(pending, "prompts")) ||
                    canonical(field(server, "baseline")) != canonical(field(pending, "baseline")))
                    throw PromptSyncError(QStringLiteral("서버 수정본 내용이 일치하지 않습니다."));
                store.acknowledge(pending, now);
            } else {
                upload(store, client, pending, now);
            }
        }

        if (receive) {
            // Written before the requests below, so a check that fails also counts as an attempt
            // and does not leave the daily check due at once.
            store.set_sync({{"last_check_attempt", now}});
            snap = store.snapshot();
            sync = snapshotSync(snap);
            // Settling a pending upload may have moved the server's head, which makes the
            // preflight answer outdated. Otherwise that answer is reused and a request is saved.
            const Json versions =
                pending.is_object() ? client.request("GET", QStringLiteral("/v1/prompts/versions")) : preflight;
            Json revision;
            if (field(versions, "head") != field(sync, "head"))
                revision = field(client.request("GET", QStringLiteral("/v1/prompts/personal")), "revision");
            // The head comes from the fetched revision when there is one, because that is the
            // content about to be applied and it may be newer than the versions answer.
            const Json serverHead = revision.is_object() ? field(revision, "id") : field(versions, "head");
            if (serverHead != field(sync, "head")) {
                const Json current = field(snap, "current");
                const bool localEdits = current != field(sync, "ack");
                // A `current` that differs from `ack` counts as a local edit, except that with no
                // `ack` yet a `current` equal to `base` does not. So ack A with current B goes to
                // comparison, while a null ack with current equal to base goes on to receive.
                if (localEdits && (!field(sync, "ack").is_null() || current != field(snap, "base"))) {
                    store.set_sync({{"remote", revision}, {"blocked", "conflict"}, {"status", "다른 기기 수정본과 비교 필요"}});
                    return;
                }
                if (revision.is_object()) {
                    // Even without local edits, receiving an Auto without modules would replace
                    // the modular one, so the choice is left to the user.
                    if (isModularAuto(field(snap, "effective")) && !isModularAuto(field(revision, "prompts"))) {
                        store.set_sync({{"remote", revision},
                                        {"blocked", "conflict"},
                                        {"status", "다른 기기의 구형 Auto 수정본 · 모듈 원본 보존을 위해 비교 필요"}});
                        return;
                    }
                    store.receive_remote(revision, text::str(current));
                }
            }
            // The conflict returns above skip this, so a first receive that ended in a conflict
            // leaves the store uninitialized and the next round receives again.
            store.set_sync({{"initialized", true}, {"last_receive_check", now}});

            const Json official = field(versions, "official");
            const Json officialId = field(official, "id");
            if (officialId.is_string() && officialId != field(store.snapshot(), "server_latest")) {
                // These three kinds of failure are noted in `official_error` and do not fail the
                // personal round. Other exceptions still reach the outer handler.
                try {
                    check_official(store, client);
                    store.set_sync({{"official_error", nullptr}});
                } catch (const UpdateError&) {
                    store.set_sync({{"official_error", "공식 업데이트 확인 실패 · 개인 동기화와 별도"}});
                } catch (const InvalidValueError&) {
                    store.set_sync({{"official_error", "공식 업데이트 확인 실패 · 개인 동기화와 별도"}});
                } catch (const MissingKeyError&) {
                    store.set_sync({{"official_error", "공식 업데이트 확인 실패 · 개인 동기화와 별도"}});
                }
            }
        }

        // The second round covers a save made while the first was uploading.
        for (int round = 0; round < 2; ++round) {
            const Json next = store.prepare_upload();
            if (!next.is_object())
                break;
            upload(store, client, next, now);
        }
        if (store.finish_sync())
            wake_sync();
    } catch (const Error& error) {
        // Update failures, value errors and missing fields are recorded;
        // a store or file failure is only passed on.
        if (dynamic_cast<const UpdateError*>(&error) || dynamic_cast<const InvalidValueError*>(&error) ||
            dynamic_cast<const MissingKeyError*>(&error)) {
            // If recording fails as well, that second failure is logged and dropped, so that the
            // rethrow below passes on the original error.
            try {
                recordFailure(store, error, receive, now);
            } catch (const std::exception&) {
                QO_LOG_WARNING(QStringLiteral("Prompt synchronization failure could not be recorded"));
            }
        }
        throw;
    }
}

// Reports changes that were not in the list at the last call. It uses the administrator's token
// and its own session, and without such a token it returns quietly.
void notify_admin_changes(PromptProfiles& store, const QString& baseUrl, const SyncNotify& notify)
{
    const std::optional<QString> adminToken = account::read_update_admin_token();
    if (!adminToken || adminToken->isEmpty())
        return;
    relay::HttpSession session;
    const QUrl url(baseUrl + QStringLiteral("/admin/prompts/changes"));
    const relay::HttpOutcome outcome =
        session.send("GET", url,
                     {{"Accept", "application/json"},
                      {"X-Quillorbit-Device-ID", account::get_update_device_id().toUtf8()},
                      {"Authorization", "Bearer " + adminToken->toUtf8()}},
                     std::nullopt, SYNC_CONNECT_TIMEOUT_MS, SYNC_READ_TIMEOUT_MS);
    if (!outcome.reply || outcome.reply->status != 200)
        throw PromptSyncError(QStringLiteral("관리자 변경 목록을 확인하지 못했습니다."));
    const auto parsed = json::tryParse(outcome.reply->body);
    const Json changes = parsed ? field(*parsed, "changes") : Json();
    if (!changes.is_array())
        throw PromptSyncError(QStringLiteral("프롬프트 서버 응답 형식 오류"));
    const Json seen = field(snapshotSync(store.snapshot()), "admin_seen");
    Json ids = Json::array();
    int fresh = 0;
    for (const Json& row : changes) {
        const Json id = field(row, "id");
        if (!id.is_string())
            continue;
        ids.push_back(id);
        // With a and b seen and an answer of b, c and d, two changes are new. When nothing has
        // been recorded yet, every listed id counts as new.
        if (!seen.is_array() || std::find(seen.begin(), seen.end(), id) == seen.end())
            ++fresh;
    }
    if (fresh > 0 && notify)
        notify(QStringLiteral("사용자 프롬프트 변경"),
               QStringLiteral("새 변경 %1건 · 사용자 관리에서 확인하세요.").arg(fresh));
    // Replaces the list instead of extending it, so it does not outgrow the server's answer. An id
    // that drops out and later returns counts as new again.
    store.set_sync({{"admin_seen", ids}});
}

// ---- the monitor ----------------------------------------------------------------

PromptSyncMonitor::PromptSyncMonitor(QString version, SyncNotify notify)
    : m_version(std::move(version)), m_notify(std::move(notify))
{
}

PromptSyncMonitor::~PromptSyncMonitor() { stop(5000); }

// Does nothing while a thread is attached. After a stop the flags are reset, so the monitor can be
// started again.
void PromptSyncMonitor::start()
{
    if (m_thread.joinable())
        return;
    m_stop = false;
    m_finished = false;
    m_thread = std::thread([this] {
        fatal::run_thread_guarded(QStringLiteral("QuillorbitPromptSync"), [this] { run(); });
        m_finished = true;
    });
}

bool PromptSyncMonitor::stop(int timeoutMs)
{
    if (!m_thread.joinable())
        return true;
    // The flag is set before the wake, so the loop finds it when its wait ends.
    m_stop = true;
    wake_sync();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Joining a thread has no time limit, so m_finished is polled every 20 ms until the deadline.
    while (!m_finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!m_finished) {
        // A request still running: the thread ends on its own within the read limit.
        m_thread.detach();
        return false;
    }
    m_thread.join();
    return true;
}

// Ends when a wake was requested, the wake file changed since the turn began, the deadline passed,
// the snapshot's schedule is due, or the monitor is stopping. A null snapshot leaves the schedule
// out.
void PromptSyncMonitor::waitTurn(qint64 wakeStart, std::optional<double> deadline, const Json& snapshot)
{
    // One poll a second; the schedule is asked only after the first, so a
    // schedule still due after a failed turn never spins.
    while (!m_stop) {
        // Tested before the first sleep too, so a wake that came during the turn starts the next
        // one without a second's delay.
        if (wake_requested() || wake_file_time_ns() != wakeStart)
            return;
        wait_for_wake(std::chrono::milliseconds(1000));
        if (m_stop || wake_requested() || wake_file_time_ns() != wakeStart)
            return;
        if (deadline && sync_now() >= *deadline)
            return;
        if (snapshot.is_object() && !scheduled_action(snapshot, sync_now(), false).isEmpty())
            return;
    }
}

void PromptSyncMonitor::run()
{
    if (!sync_runs_here()) {
        QO_LOG_INFO(QStringLiteral("Prompt synchronization runs only in the installed application"));
        return;
    }
    QO_LOG_INFO(QStringLiteral("Prompt synchronization monitor started"));
    std::optional<QString> lastCredential;
    std::optional<Json> lastGeneration; // of the binding last seen; a new one counts as a start-up
    double backoffUntil = 0;

    while (!m_stop) {
        // The file time is taken and the request cleared before the work starts. A wake arriving
        // during the turn is then still visible to waitTurn; clearing afterwards would lose it.
        const qint64 wakeStart = wake_file_time_ns();
        clear_wake_request();

        const std::optional<QString> token = memberTokenNow();
        if (!token || token->isEmpty()) {
            // Forgetting credential and generation makes the next login count as a start-up, with
            // no waiting time left over.
            lastCredential.reset();
            lastGeneration.reset();
            backoffUntil = 0;
            waitTurn(wakeStart, std::nullopt, Json());
            continue;
        }
        const std::optional<QString> credential = fingerprint(token);
        // A new login must not sit out the waiting time earned by the previous one.
        if (credential != lastCredential) {
            lastCredential = credential;
            backoffUntil = 0;
        }
        if (sync_now() < backoffUntil) {
            // Waits in short steps instead of until `backoffUntil`, so the loop keeps reading the
            // token and notices a new login soon.
            waitTurn(wakeStart, sync_now() + 1, Json());
            continue;
        }

        std::unique_ptr<PromptSyncClient> client;
        // Whether this holds a value tells the handler below how far the turn got: failures before
        // it concern the binding, later ones the sync record.
        std::optional<PromptProfiles> store;
        Json snapshot;
        std::optional<double> deadline;
        try {
            client = client_from_config(m_version);
            if (!current_identity(client->base_url()).is_object()) {
                // A login without a binding waits until the time given for this server and token
                // before it asks the server for its account.
                const double bindAt = bootstrap_deadline(client->base_url(), token);
                if (sync_now() < bindAt) {
                    waitTurn(wakeStart, bindAt, Json());
                    continue;
                }
            }
            const Json identity = ensure_identity(*client);
            store.emplace(std::nullopt, std::nullopt, identity);
            const Json generation = field(identity, "generation");
            const bool startup = !lastGeneration || *lastGeneration != generation;
            lastGeneration = generation;
            snapshot = store->snapshot();
            // A login block is lifted at start-up because the login may work again; otherwise
            // scheduled_action would keep returning nothing. A conflict block stays, since it
            // waits for the user's choice.
            if (startup && textOf(snapshotSync(snapshot), "blocked") == QLatin1String("auth")) {
                store->set_sync({{"blocked", nullptr}});
                snapshot = store->snapshot();
            }
            const QString action = scheduled_action(snapshot, sync_now(), startup);
            if (!action.isEmpty()) {
                const bool check = action == QLatin1String("check");
                sync_once(*store, *client, check);
                if (check) {
                    // Kept apart from the round itself: a failing administrator list is logged and
                    // does not count as a failed synchronization.
                    try {
                        notify_admin_changes(*store, client->base_url(), m_notify);
                    } catch (const std::exception&) {
                        QO_LOG_WARNING(QStringLiteral("Prompt administrator inbox unavailable"));
                    }
                }
                snapshot = store->snapshot();
                // sync_once can record a conflict and still return normally, so the conflict is
                // looked for here and not just in the handler.
                if (textOf(snapshotSync(snapshot), "blocked") == QLatin1String("conflict") && m_notify)
                    m_notify(QStringLiteral("프롬프트 동기화"), QStringLiteral("다른 기기 수정본과 비교가 필요합니다."));
            }
        } catch (const std::exception& error) {
            // Without a store there is no sync record to hold a retry time, so the loop keeps it:
            // the time record_bootstrap_failure returns, or 60 seconds when not even the client
            // could be made.
            if (!store) {
                if (client)
                    backoffUntil = record_bootstrap_failure(client->base_url(), token, sync_now());
                else
                    backoffUntil = sync_now() + 60;
                deadline = backoffUntil;
                snapshot = Json();
            } else {
                try {
                    snapshot = store->snapshot();
                    const Json sync = snapshotSync(snapshot);
                    // The flag keeps a series of failed turns from notifying again while it
                    // remains set.
                    if (sync.value("failure_notified", Json(false)) != Json(true)) {
                        const QString status = textOf(sync, "status");
                        if (m_notify)
                            m_notify(QStringLiteral("프롬프트 동기화"),
                                     status.isEmpty() ? QStringLiteral("서버 동기화 실패") : status);
                        store->set_sync({{"failure_notified", true}});
                        snapshot = store->snapshot();
                    }
                } catch (const std::exception&) {
                    // The store cannot be read, so no schedule can be judged from it; a fixed wait
                    // of 60 seconds takes its place.
                    snapshot = Json();
                    deadline = sync_now() + 60;
                }
            }
            const auto* typed = dynamic_cast<const Error*>(&error);
            QO_LOG_WARNING(QStringLiteral("Prompt synchronization failed (") +
                           QString::fromLatin1(typed ? typed->typeName() : "exception") + QLatin1Char(')'));
        }
        // After a failed round the snapshot already holds the new `retry_at`, so the wait ends
        // when that retry is due.
        waitTurn(wakeStart, deadline, snapshot);
    }
    QO_LOG_INFO(QStringLiteral("Prompt synchronization monitor stopped"));
}

} // namespace qo::prompts
