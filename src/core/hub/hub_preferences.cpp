#include "core/hub/hub_preferences.h"

#include "base/errors.h"
#include "utils/settings.h"
#include "utils/settings_writer.h"
#include "utils/storage_policy.h"

namespace qo::hub {

namespace {

const char* const kSwitches[] = {"save_history",         "save_specimen",           "show_notification",
                                 "remote_clipboard_sync", "content_storage_enabled", "document_patient_record_save",
                                 "history_quick_copy"};
// Switching one of these on stores patient content, which needs a folder first.
const char* const kNeedFolder[] = {"save_history", "save_specimen", "content_storage_enabled",
                                   "document_patient_record_save"};

bool isSwitch(const std::string& key)
{
    for (const char* known : kSwitches)
        if (key == known)
            return true;
    return false;
}

bool needsFolder(const std::string& key)
{
    for (const char* known : kNeedFolder)
        if (key == known)
            return true;
    return false;
}

} // namespace

void save_storage(const QString& path, const Json& changes)
{
    if (!changes.is_object())
        throw InvalidValueError("지원하지 않는 설정입니다.");
    // The request's `document_save` is stored as document_patient_record_save.
    std::vector<std::pair<std::string, bool>> writes;
    for (const auto& [key, value] : changes.items()) {
        const std::string stored = key == "document_save" ? std::string("document_patient_record_save") : key;
        if (!isSwitch(stored))
            throw InvalidValueError("지원하지 않는 설정입니다.");
        if (!value.is_boolean())
            throw InvalidValueError("설정 값이 올바르지 않습니다.");
        writes.emplace_back(stored, value.get<bool>());
    }
    if (writes.empty())
        return;
    const Json current = settings::load_config();
    for (const auto& [key, enabled] : writes)
        if (enabled && needsFolder(key) && !storage::storage_enabled(current))
            throw InvalidValueError("저장을 켜기 전에 저장 폴더를 선택하세요.");

    // All changes in one replacement: either every line changes or none.
    settings::ConfigWriteLock lock(path);
    settings::ConfigText text = settings::read_config_text(path, /*missingOk=*/true);
    const QByteArray nl = text.newline();
    for (const auto& [key, enabled] : writes) {
        const QByteArray name = QByteArray::fromStdString(key);
        const QByteArray line = name + ": " + (enabled ? QByteArrayLiteral("true") : QByteArrayLiteral("false"));
        bool matched = false;
        for (QByteArray& existing : text.lines) {
            if (settings::is_top_level_key_line(existing, name)) {
                existing = line + settings::line_break_of(existing);
                matched = true;
            }
        }
        if (!matched) {
            if (!text.lines.isEmpty() && settings::line_break_of(text.lines.last()).isEmpty())
                text.lines.last() += nl;
            text.lines.append(line + nl);
        }
    }
    const QByteArray bytes = text.join();
    const Json check = settings::parse_config_for_check(bytes);
    for (const auto& [key, enabled] : writes) {
        const auto it = check.find(key);
        if (it == check.end() || !it->is_boolean() || it->get<bool>() != enabled)
            throw InvalidValueError("설정 값이 올바르지 않습니다.");
    }
    settings::replace_config_file(path, bytes);
}

} // namespace qo::hub
