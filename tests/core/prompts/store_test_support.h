#pragma once
// Helpers of the prompt store tests: small neutral packs, pack files in the
// temporary base directory, a stand-in for the member token and update
// server base URL, and the packaged/run-from-source switch.

#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/store_binding.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "prompt_fixtures.h"
#include "utils/json.h"
#include "utils/paths.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>
#include <functional>
#include <memory>
#include <optional>

namespace qo::test {

// The string of a value; empty for anything else.
inline QString s(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

inline constexpr const char* kEndpoint = "https://account.example.test";

// The member token and update base URL the binding reads. `switchAfterReads`
// hands out `nextToken` from that read on, to model a sign-in as someone else
// in the middle of an operation.
class FakeAccountSource : public prompts::AccountSource {
public:
    std::optional<QString> token;
    std::optional<QString> url = QString::fromLatin1(kEndpoint);
    int reads = 0;
    int switchAfterReads = -1;
    std::optional<QString> nextToken;

    std::optional<QString> member_token() override
    {
        ++reads;
        if (switchAfterReads >= 0 && reads > switchAfterReads)
            token = nextToken;
        return token;
    }
    std::optional<QString> update_base_url() override { return url; }
    bool updateToken = true;
    bool update_token_present() override { return updateToken; }
};

// Installs a FakeAccountSource and a FakePlatform (packaged or not) for the
// lifetime of the object.
class StoreEnvironment {
public:
    explicit StoreEnvironment(bool packaged)
    {
        auto source = std::make_unique<FakeAccountSource>();
        account = source.get();
        m_oldSource = prompts::install_account_source(std::move(source));
        auto fake = std::make_unique<platform::fake::FakePlatform>();
        fake->packaged = packaged;
        platform = fake.get();
        m_oldPlatform = platform::install(std::move(fake));
        paths::reset_base_dir_cache();
        prompts::clear_read_cache();
    }
    ~StoreEnvironment()
    {
        prompts::install_account_source(std::move(m_oldSource));
        platform::install(std::move(m_oldPlatform));
        paths::reset_base_dir_cache();
    }
    FakeAccountSource* account = nullptr;
    platform::fake::FakePlatform* platform = nullptr;

private:
    std::unique_ptr<prompts::AccountSource> m_oldSource;
    std::unique_ptr<platform::Platform> m_oldPlatform;
};

// A modular default Auto built from the fixture module source.
inline Json modularAuto(const QStringList& selected = {"pft", "feno"})
{
    return prompts::prompt_data(prompts::create_state(selected, fixtureSource()));
}

inline Json entry(const char* system, const char* user)
{
    Json e = Json::object();
    e["system"] = system;
    e["user"] = user;
    return e;
}

// A small official pack: the modular default Auto and two built-in purposes.
inline Json officialPack()
{
    Json pack = Json::object();
    pack["default"] = modularAuto();
    pack["document_discharge"] = entry("퇴원 요약 시스템 (테스트)", "퇴원 요약 사용자 (테스트)");
    pack["document_opinion"] = entry("소견서 시스템 (테스트)", "소견서 사용자 (테스트)");
    return pack;
}

inline Json customAutoEntry(const char* name, const char* user = "요약 사용자 지시 (테스트)")
{
    Json e = entry("요약 시스템 (테스트)", user);
    e["auto"] = {{"version", 1}, {"name", name}};
    return e;
}

inline void writePack(const QString& path, const Json& pack)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(yaml::dump(pack));
    QVERIFY(f.commit());
}

inline void writeInstalledPack(const Json& pack)
{
    writePack(QDir(paths::get_base_dir()).filePath("_defaults/prompts.yaml"), pack);
}
inline void writeLegacyPack(const Json& pack) { writePack(QDir(paths::get_base_dir()).filePath("prompts.yaml"), pack); }

// Rows of a table, read straight from the database file.
inline QList<QVariantList> rows(const QString& dbPath, const QString& sql)
{
    QList<QVariantList> out;
    const QString name = QStringLiteral("test_reader_%1").arg(quintptr(&out));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dbPath);
        if (!db.open())
            qFatal("cannot open %s", qPrintable(dbPath));
        QSqlQuery q(db);
        if (!q.exec(sql))
            qFatal("query failed: %s", qPrintable(sql));
        while (q.next()) {
            QVariantList row;
            for (int i = 0; i < q.record().count(); ++i)
                row << q.value(i);
            out << row;
        }
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

inline Json storedState(const QString& dbPath)
{
    const auto r = rows(dbPath, QStringLiteral("SELECT value FROM state WHERE id = 1"));
    return r.isEmpty() ? Json() : json::parse(r.first().first().toString().toUtf8());
}

inline int revisionCount(const QString& dbPath)
{
    return rows(dbPath, QStringLiteral("SELECT COUNT(*) FROM revisions")).first().first().toInt();
}

template <class E>
bool throwsType(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

} // namespace qo::test
