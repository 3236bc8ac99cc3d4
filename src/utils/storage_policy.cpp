#include "utils/storage_policy.h"

#include "base/errors.h"
#include "utils/model_catalog.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <deque>
#include <memory>
#include <mutex>

#include <sys/stat.h>

namespace qo::storage {

namespace {

thread_local std::optional<bool> t_pin;

// Parsed config.yaml files by path, modification time and size. An entry
// holds the parsed mapping, or null when that version of the file is unusable
// (so a broken file is not parsed again for every log line).
struct CacheEntry {
    QByteArray path;
    qint64 mtimeNs = 0;
    qint64 size = 0;
    std::shared_ptr<const settings::Settings> config;
};
constexpr std::size_t kCacheLimit = 8;
std::mutex g_cacheMutex;
std::deque<CacheEntry> g_cache;

std::shared_ptr<const settings::Settings> parseConfig(const QString& path)
{
    try {
        Json parsed = yaml::load(yaml::read_file(path));
        if (parsed.is_null())
            parsed = Json::object(); // an empty file is an empty mapping
        if (!parsed.is_object())
            return nullptr;
        return std::make_shared<const settings::Settings>(settings::parse(parsed));
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<const settings::Settings> cachedConfig()
{
    const QString path = models::config_path();
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st {};
    if (::stat(encoded.constData(), &st) != 0)
        return nullptr;
    const qint64 mtimeNs = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    const qint64 size = static_cast<qint64>(st.st_size);
    {
        std::lock_guard lock(g_cacheMutex);
        for (const CacheEntry& entry : g_cache) {
            if (entry.path == encoded && entry.mtimeNs == mtimeNs && entry.size == size)
                return entry.config;
        }
    }
    std::shared_ptr<const settings::Settings> parsed = parseConfig(path);
    std::lock_guard lock(g_cacheMutex);
    g_cache.push_back({encoded, mtimeNs, size, parsed});
    while (g_cache.size() > kCacheLimit)
        g_cache.pop_front();
    return parsed;
}

} // namespace

QString storage_required_message()
{
    return QStringLiteral("내용 저장 권한과 저장 폴더를 설정 → 단축키·저장에서 확인하세요.");
}

QString work_records_required_message() { return QStringLiteral("로그인과 작업 기록 보관 폴더를 확인하세요."); }

bool storage_enabled(const settings::Settings& config) { return !config.storage_folder().isEmpty(); }

bool valid_storage_root(const settings::Settings& config)
{
    const QString folder = config.storage_folder();
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        return false;
    return QFileInfo(folder).isDir();
}

bool storage_configured()
{
    try {
        const std::shared_ptr<const settings::Settings> config = cachedConfig();
        return config && storage_enabled(*config) && valid_storage_root(*config);
    } catch (...) {
        return false;
    }
}

bool storage_allowed()
{
    if (t_pin.has_value() && !*t_pin)
        return false;
    return storage_configured();
}

ContentScope::ContentScope() : m_previous(t_pin)
{
    m_pinned = storage_allowed();
    t_pin = m_pinned;
}

ContentScope::ContentScope(std::optional<bool> adoptedPin) : m_previous(t_pin)
{
    // The operation's own decision carries over; a false pin already on this thread stays false.
    const bool narrowedHere = t_pin.has_value() && !*t_pin;
    m_pinned = adoptedPin.has_value() ? (*adoptedPin && !narrowedHere) : storage_allowed();
    t_pin = m_pinned;
}

ContentScope::~ContentScope() { t_pin = m_previous; }

std::optional<bool> current_pin() { return t_pin; }

void require_storage()
{
    if (!storage_allowed())
        throw PermissionDeniedError(storage_required_message());
}

settings::Settings effective_config(const settings::Settings& config)
{
    if (storage_allowed())
        return config;
    Json copy = config.tree();
    for (const char* flag : CONTENT_FLAGS)
        copy[flag] = false;
    return settings::parse(copy);
}

bool storage_setup_required(const settings::Settings& config) { return !storage_enabled(config); }

bool work_records_allowed() { return storage_configured(); }

bool work_records_allowed(const settings::Settings& config) { return valid_storage_root(config); }

void require_work_records()
{
    if (!work_records_allowed())
        throw PermissionDeniedError(work_records_required_message());
}

void require_work_records(const settings::Settings& config)
{
    if (!work_records_allowed(config))
        throw PermissionDeniedError(work_records_required_message());
}

void clear_config_cache()
{
    std::lock_guard lock(g_cacheMutex);
    g_cache.clear();
}

} // namespace qo::storage
