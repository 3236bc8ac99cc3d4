#include "core/prompts/store_binding.h"

#include "base/durable_file.h"
#include "base/sha256_hex.h"
#include "core/account/endpoint_rule.h"
#include "core/account/update_credentials.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/text_util.h"
#include "base/errors.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/state_file.h"
#include "utils/settings.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QUuid>

#include <algorithm>

namespace qo::prompts {

namespace {

class DefaultAccountSource : public AccountSource {
public:
    std::optional<QString> member_token() override
    {
        try {
            return account::read_member_token();
        } catch (const Error& e) {
            // An unreadable credential store proves no member: the store stays unbound.
            QO_LOG_WARNING(QStringLiteral("Member token unavailable for the prompt store (%1)")
                               .arg(QString::fromLatin1(e.typeName())));
            return std::nullopt;
        }
    }

    std::optional<QString> update_base_url() override
    {
        QString url = QString::fromLocal8Bit(qgetenv("QUILLORBIT_UPDATE_ENDPOINT")).trimmed();
        if (url.isEmpty()) {
            if (const auto configured = settings::load_config().updates_endpoint())
                url = configured->trimmed();
        }
        if (url.isEmpty())
            url = account::builtin_update_base_url();
        try {
            return account::require_https_endpoint(url);
        } catch (const Error&) {
            return std::nullopt;
        }
    }

    bool update_token_present() override
    {
        try {
            const auto token = account::read_update_token();
            return token && !token->trimmed().isEmpty();
        } catch (const Error&) {
            return false;
        }
    }
};

QMutex g_sourceMutex;
std::unique_ptr<AccountSource> g_source;

const QString kAccountChanged = QStringLiteral("로그인 계정이 변경되었습니다. 창을 다시 열어 주세요.");

// The text of a JSON value that may be a string or a whole number.
QString idText(const Json& value)
{
    if (value.is_string())
        return text::str(value);
    if (value.is_number_integer())
        return QString::fromStdString(value.dump());
    return {};
}

// Sign-in state: replaced atomically and readable by the owner only.
void writeOwnerOnly(const QString& path, const Json& value)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    try {
        durable::write_file(path, json::dumpsBytes(value, json::DumpOptions{.ensureAscii = false}),
                            durable::Place{{}, true});
    } catch (const durable::WriteError& e) {
        throw OsError(QStringLiteral("계정 연결 정보를 저장하지 못했습니다: %1").arg(e.message()), e.errnoValue());
    }
}

// sha256 of the JSON array text ["<a>", <b>] (", " separator, non-ASCII escaped).
QString pairDigest(const Json& first, const Json& second)
{
    return sha256_hex(json::dumpsBytes(Json::array({first, second})));
}

QString backoffKey(const QString& endpoint, const std::optional<QString>& token)
{
    const auto credential = fingerprint(token);
    return pairDigest(Json(endpoint.toStdString()), credential ? Json(credential->toStdString()) : Json());
}

} // namespace

namespace {

// The member token read ahead for this thread (MemberTokenAhead), answered
// in place of the source's own read; everything else goes to the source.
class TokenAheadSource : public AccountSource {
public:
    TokenAheadSource(AccountSource& source, std::optional<QString> token) : m_source(source), m_token(std::move(token))
    {
    }
    std::optional<QString> member_token() override { return m_token; }
    std::optional<QString> update_base_url() override { return m_source.update_base_url(); }
    bool update_token_present() override { return m_source.update_token_present(); }

private:
    AccountSource& m_source;
    std::optional<QString> m_token;
};

thread_local TokenAheadSource* t_tokenAhead = nullptr;

} // namespace

MemberTokenAhead::MemberTokenAhead(const std::optional<QString>& token)
{
    if (t_tokenAhead)
        return;
    m_source = std::make_unique<TokenAheadSource>(account_source(), token);
    t_tokenAhead = static_cast<TokenAheadSource*>(m_source.get());
}

MemberTokenAhead::~MemberTokenAhead()
{
    if (m_source && t_tokenAhead == m_source.get())
        t_tokenAhead = nullptr;
}

namespace {

AccountSource& installedSource()
{
    QMutexLocker lock(&g_sourceMutex);
    if (!g_source)
        g_source = std::make_unique<DefaultAccountSource>();
    return *g_source;
}

} // namespace

AccountSource& account_source()
{
    if (t_tokenAhead)
        return *t_tokenAhead;
    return installedSource();
}

std::unique_ptr<AccountSource> install_account_source(std::unique_ptr<AccountSource> source)
{
    QMutexLocker lock(&g_sourceMutex);
    std::unique_ptr<AccountSource> old = std::move(g_source);
    g_source = std::move(source);
    return old;
}

QString identity_root()
{
    const QString root = QDir(paths::get_user_data_dir()).filePath(QStringLiteral("prompt_profiles"));
    QDir().mkpath(root);
    return root;
}

QString active_binding_path() { return QDir(identity_root()).filePath(QStringLiteral("active.json")); }
QString bootstrap_path() { return QDir(identity_root()).filePath(QStringLiteral("bootstrap.json")); }

std::optional<QString> fingerprint(const std::optional<QString>& token)
{
    if (!token || token->isEmpty())
        return std::nullopt;
    return sha256_hex(*token);
}

Json current_identity(const std::optional<QString>& endpoint)
{
    const auto record = json::readObjectFile(active_binding_path());
    if (!record)
        return Json();
    const auto userId = record->find("user_id");
    if (userId == record->end() || idText(*userId).isEmpty())
        return Json();
    const auto credential = fingerprint(account_source().member_token());
    const auto stored = record->find("credential");
    if (!credential || stored == record->end() || !stored->is_string() || text::str(*stored) != *credential)
        return Json();
    if (endpoint) {
        const auto recorded = record->find("endpoint");
        if (recorded == record->end() || !recorded->is_string() || text::str(*recorded) != *endpoint)
            return Json();
    }
    return *record;
}

Json bind_identity(const Json& account, const QString& endpoint, const QString& token)
{
    const auto now = account_source().member_token();
    if (token.isEmpty() || !now || *now != token)
        throw InvalidValueError(QStringLiteral("로그인 계정이 변경되었습니다. 다시 동기화하세요."));
    const QString userId = account.is_object() ? idText(account.value("user_id", Json())) : QString();
    const QString accountId = account.is_object() ? idText(account.value("account_id", Json())) : QString();
    if (userId.isEmpty() || accountId.isEmpty())
        throw InvalidValueError(QStringLiteral("서버에서 회원 프롬프트 계정을 확인하지 못했습니다."));

    const Json current = current_identity(endpoint);
    if (current.is_object() && idText(current.value("user_id", Json())) == userId &&
        idText(current.value("account_id", Json())) == accountId)
        return current;

    Json record = Json::object();
    record["user_id"] = userId.toStdString();
    record["account_id"] = accountId.toStdString();
    record["label"] = account.value("label", Json()).is_string() ? account["label"] : Json("");
    record["endpoint"] = endpoint.toStdString();
    record["credential"] = fingerprint(token)->toStdString();
    record["generation"] = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    writeOwnerOnly(active_binding_path(), record);
    return record;
}

void assert_identity(const Json& identity)
{
    if (!identity.is_object())
        throw PromptIdentityUnavailable(kAccountChanged);
    const auto endpoint = identity.find("endpoint");
    const std::optional<QString> expected =
        endpoint != identity.end() && endpoint->is_string() ? std::optional(text::str(*endpoint)) : std::nullopt;
    const Json current = current_identity(expected);
    if (!current.is_object() || !values_equal(current, identity))
        throw PromptIdentityUnavailable(kAccountChanged);
}

QString account_directory(const QString& root, const Json& identity)
{
    const Json endpoint = identity.is_object() ? identity.value("endpoint", Json("")) : Json("");
    const Json userId = identity.is_object() ? identity.value("user_id", Json()) : Json();
    return QDir(root).filePath(QStringLiteral("accounts/") + pairDigest(endpoint, userId));
}

double bootstrap_deadline(const QString& endpoint, const std::optional<QString>& token)
{
    const auto record = json::readObjectFile(bootstrap_path());
    if (!record || !record->contains("key") || (*record)["key"] != Json(backoffKey(endpoint, token).toStdString()))
        return 0;
    const Json& retryAt = json::member(*record, "retry_at");
    return retryAt.is_number() ? retryAt.get<double>() : 0;
}

double record_bootstrap_failure(const QString& endpoint, const std::optional<QString>& token, double now)
{
    const QString key = backoffKey(endpoint, token);
    qint64 count = 1;
    if (const auto old = json::readObjectFile(bootstrap_path());
        old && old->contains("key") && (*old)["key"] == Json(key.toStdString()))
        count = std::max<qint64>(json::intValue(*old, "count", 0), 0) + 1;
    static constexpr double kDelays[] = {60, 300, 1800};
    const double delay = count <= 3 ? kDelays[count - 1] : 86400;
    const double retryAt = now + delay;
    writeOwnerOnly(bootstrap_path(),
                   Json{{"key", key.toStdString()}, {"count", count}, {"retry_at", retryAt}});
    return retryAt;
}

bool bootstrap_failed(const QString& endpoint, const std::optional<QString>& token)
{
    const auto record = json::readObjectFile(bootstrap_path());
    return record && record->contains("key") && (*record)["key"] == Json(backoffKey(endpoint, token).toStdString()) &&
           json::intValue(*record, "count", 0) >= 1;
}

void clear_bootstrap_failures() { QFile::remove(bootstrap_path()); }

} // namespace qo::prompts
