#include "utils/storage_policy.h"

#include "base/errors.h"
#include "utils/settings.h"

namespace qo::storage {

namespace {

thread_local std::optional<bool> t_pin;

} // namespace

QString storage_required_message()
{
    return QStringLiteral("내용 저장 권한과 저장 폴더를 설정 → 단축키·저장에서 확인하세요.");
}

QString work_records_required_message() { return QStringLiteral("로그인과 작업 기록 보관 폴더를 확인하세요."); }

bool storage_configured()
{
    try {
        // The version in place only: while the file is broken nothing is
        // stored, where other readers go on with the last good reading.
        const std::optional<settings::Settings> config = settings::load_config_exact();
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

bool get_save_specimen_enabled()
{
    // The same decision the capture path takes, so the tray never shows
    // saving on while captures would not save.
    return storage_allowed() && settings::load_config().save_specimen();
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

void clear_config_cache() { settings::forget_config_version(); }

} // namespace qo::storage
