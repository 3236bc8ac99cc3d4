/*
 * Supplies the prompts one capture runs with, each tagged with an identity, and the notice shown
 * when the default Auto stands in for the chosen one. capture_auto_setup ties the steps together:
 * it asks uses_installed_pack first, then either answers through runtime_prompts, which compiles
 * what runtime_snapshot read, or lets PromptProfiles answer from the bound store. The outcome
 * rests on the account source, the current identity and the active binding file, so it can differ
 * from call to call. The fallback object built on the first path has the name and reason that
 * fallback_message reads.
 */
#include "core/prompts/prompt_profiles.h"

#include "core/prompts/auto_migration.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/store_binding.h"
#include "core/prompts/text_util.h"
#include "platform/platform.h"
#include "utils/paths.h"
#include "utils/state_file.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

// What a request reads: the pack the capture runs and which Auto it pins,
// from the store of the bound member or, while there is none to use, from
// the installed pack.

namespace qo::prompts {

bool uses_installed_pack()
{
    // An unpackaged run, or one that already has an identity object, reads the store, so the token
    // checks below matter only to a packaged run without a binding.
    if (!platform::current().isPackaged() || current_identity().is_object())
        return false;
    const auto token = account_source().member_token();
    if (!token || token->isEmpty())
        return true;
    // A signed-in member whose binding cannot be made now: without this the
    // bind back-off (up to a day) would leave the member unable to capture.
    const auto endpoint = account_source().update_base_url();
    // Each of these rules the binding out: no endpoint, no update token, or a failed bootstrap.
    // The order matters because *endpoint may be read only after the first test has shown it is
    // set.
    return !endpoint || !account_source().update_token_present() || bootstrap_failed(*endpoint, token);
}

Json runtime_snapshot(const std::optional<QString>& baseDir)
{
    const QString base = baseDir ? *baseDir : paths::get_base_dir();
    if (uses_installed_pack()) {
        const Json pack = read_yaml(QDir(base).filePath(QStringLiteral("_defaults/prompts.yaml")));
        const std::string id = official_revision_id(pack).toStdString();
        // One id, computed from the pack just read, stands for both base and current. Callers get
        // the same members that runtime_prompts reads from a store snapshot.
        return Json{{"base", id}, {"current", id}, {"effective", pack}};
    }
    return PromptProfiles(base, std::nullopt, Json(), false).runtime_snapshot();
}

Json runtime_prompts(const std::optional<QString>& baseDir)
{
    const Json snap = runtime_snapshot(baseDir);
    Json prompts = snap.value("effective", Json::object());
    if (!prompts.is_object())
        prompts = Json::object();
    const Json base = snap.value("base", Json());
    const std::optional<QString> baseId = base.is_string() ? std::optional(text::str(base)) : std::nullopt;
    const QString revision = text::str(snap.value("current", Json()));
    // Taken before anything is compiled or tagged, so the hash names the pack as it was read.
    // Below the loops it would also cover compiled texts and the tags themselves.
    const QString effectiveHash = digest(prompts);

    if (prompts.contains(DEFAULT_KEY) && prompts[DEFAULT_KEY].is_object() && prompts[DEFAULT_KEY].contains("user") &&
        prompts[DEFAULT_KEY]["user"].is_string()) {
        try {
            prompts[DEFAULT_KEY] = compile_default_auto(prompts[DEFAULT_KEY]);
        } catch (const AutoMigrationRequired&) {
            // An entry that needs migration is dropped rather than passed on uncompiled.
            // capture_auto_setup then finds no DEFAULT_KEY and throws its message.
            prompts.erase(DEFAULT_KEY);
        }
    }
    for (auto it = prompts.begin(); it != prompts.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        if (!is_custom_auto_key(key))
            continue;
        try {
            it.value() = compile_custom_auto(key, it.value());
        } catch (const InvalidValueError&) {
            // A broken custom Auto stays as stored; captures fall back from it.
        }
    }
    // A separate, later pass, so the compilers above never receive an entry with a tag added here.
    // Entries without both texts, and plain string values, get no tag.
    for (auto it = prompts.begin(); it != prompts.end(); ++it) {
        Json& entry = it.value();
        if (entry.is_object() && entry.contains("system") && entry.contains("user"))
            entry["_prompt_identity"] = prompt_identity(baseId, revision, effectiveHash, QString::fromStdString(it.key()));
    }
    return prompts;
}

namespace {

// The custom Auto this PC chose in the store of the last bound account
// ({key, name}), read without opening that store for use: while the store
// falls back to the installed pack the capture must say what it did not run.
std::optional<Json> chosenCustomAutoOfLastBinding()
{
    // An early return here or below means that no earlier choice is known, and the capture then
    // carries no fallback notice.
    const auto record = json::readObjectFile(active_binding_path());
    if (!record || !record->contains("user_id") || !record->contains("endpoint"))
        return std::nullopt;
    const QString db = QDir(account_directory(identity_root(), *record)).filePath(QString::fromLatin1(PROFILES_DB_NAME));
    if (!QFileInfo(db).isFile() || QFileInfo(db).isSymLink())
        return std::nullopt;
    // Qt keeps connections in a process-wide table by name, and adding a name again replaces the
    // earlier connection. The serial gives each call a name of its own, so overlapping calls do
    // not disturb each other.
    static QAtomicInteger<quint64> serial;
    const QString name = QStringLiteral("qo-chosen-auto-%1").arg(serial.fetchAndAddRelaxed(1));
    std::optional<Json> chosen;
    {
        // The inner block ends the life of connection and q before removeDatabase runs. Qt
        // requires this order: a connection must not be removed while objects still use it.
        QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        connection.setDatabaseName(db);
        // Opening read-only neither creates nor alters the file. A lock held by a writer is waited
        // out for up to 2000 ms.
        connection.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (connection.open()) {
            QSqlQuery q(connection);
            QString key;
            if (q.exec(QStringLiteral("SELECT value FROM local_preferences WHERE key = 'active_auto'")) && q.next())
                key = q.value(0).toString();
            if (is_custom_auto_key(key)) {
                Json entry;
                if (q.exec(QStringLiteral("SELECT value FROM state WHERE id = 1")) && q.next()) {
                    const auto state = json::tryParse(q.value(0).toString().toUtf8());
                    const Json current = state && state->is_object() ? state->value("current", Json()) : Json();
                    q.prepare(QStringLiteral("SELECT content FROM revisions WHERE id = ?"));
                    q.addBindValue(text::str(current));
                    // The state row holds the current revision id, and that revision's content
                    // holds the pack. A break in this chain only leaves entry null: the choice is
                    // still reported by its key, with a null name if auto_name finds none.
                    if (current.is_string() && q.exec() && q.next()) {
                        const auto pack = json::tryParse(q.value(0).toString().toUtf8());
                        if (pack && pack->is_object())
                            entry = pack->value(key.toStdString(), Json());
                    }
                }
                const auto autoName = auto_name(key, entry);
                chosen = Json{{"key", key.toStdString()}, {"name", autoName ? Json(autoName->toStdString()) : Json()}};
            }
        }
        connection.close();
    }
    QSqlDatabase::removeDatabase(name);
    return chosen;
}

} // namespace

QString fallback_message(const Json& fallback)
{
    const QString name = text::str(json::member(fallback, "name"));
    const QString who = name.isEmpty() ? QStringLiteral("사용 중이던 Auto")
                                       : QStringLiteral("사용 중이던 Auto(") + name + QLatin1Char(')');
    const QString reason = text::str(json::member(fallback, "reason"));
    if (reason == QLatin1String(FALLBACK_UNBOUND))
        return QStringLiteral("계정 프롬프트를 아직 불러오지 못해 ") + who + QStringLiteral(" 대신 기본 Auto로 처리합니다.");
    if (reason == QLatin1String(FALLBACK_BIND_FAILED))
        return QStringLiteral("계정 프롬프트 연결에 실패해 ") + who +
               QStringLiteral(" 대신 기본 Auto로 처리합니다. 내 계정에서 로그인 상태를 확인하세요.");
    // Any reason other than the two binding ones and "deleted" is worded as an empty name or body.
    const QString why = reason == QLatin1String("deleted") ? QStringLiteral("삭제되어")
                                                           : QStringLiteral("이름이나 본문이 비어 있어");
    return who + QStringLiteral("가 ") + why +
           QStringLiteral(" 기본 Auto로 처리합니다. 프롬프트 화면에서 다시 선택할 수 있습니다.");
}

Json capture_auto_setup(const std::optional<QString>& baseDir)
{
    const QString base = baseDir ? *baseDir : paths::get_base_dir();
    bool runtimePack = uses_installed_pack();
    // A signed-in member whose store cannot be used yet: the default Auto
    // runs instead of the one this PC chose, and the capture says so.
    Json fallback;
    if (runtimePack) {
        const auto token = account_source().member_token();
        if (token && !token->isEmpty()) {
            if (auto chosen = chosenCustomAutoOfLastBinding()) {
                const auto endpoint = account_source().update_base_url();
                const bool failed = endpoint && bootstrap_failed(*endpoint, token);
                fallback = std::move(*chosen);
                fallback["reason"] = failed ? FALLBACK_BIND_FAILED : FALLBACK_UNBOUND;
            }
        }
    }
    // Concerns a signed-out, unpackaged run. It takes the runtime path too, but runtime_snapshot
    // still reads through PromptProfiles there, because uses_installed_pack stays false; fallback
    // stays null.
    if (!runtimePack && current_identity().is_null()) {
        const auto token = account_source().member_token();
        runtimePack = !token || token->isEmpty();
    }
    if (runtimePack) {
        Json prompts = runtime_prompts(base);
        if (!prompts.contains(DEFAULT_KEY))
            throw PromptConflict(QStringLiteral("기본 Auto를 찾을 수 없습니다. 프롬프트 화면에서 다시 불러오세요."));
        Json result = Json::object();
        result["key"] = DEFAULT_KEY;
        result["name"] = default_auto_name().toStdString();
        result["prompts"] = std::move(prompts);
        result["fallback"] = fallback;
        result["identity"] = nullptr;
        return result;
    }
    PromptProfiles store(base);
    // On this path the store decides about key, prompts and fallback itself; only identity is
    // added, which the runtime path leaves null.
    Json result = store.capture_auto_snapshot();
    result["identity"] = store.identity();
    return result;
}

} // namespace qo::prompts
