/*
 * Turns one read of the prompt store into a usable snapshot or an empty result: the read failures
 * handled here and a malformed snapshot each end in a toast and nullopt, while a fallback still
 * counts as success.
 */
#include "core/capture/capture_auto.h"

#include "core/prompts/prompt_profiles.h"
#include "core/prompts/store_binding.h"
#include "utils/background_tasks.h"
#include "utils/logging.h"
#include "utils/notifications.h"

namespace qo::capture {

Json capture_auto_setup() { return prompts::capture_auto_setup(); }

std::optional<Json> resolve_capture_auto(const std::function<Json()>& read)
{
    Json snapshot;
    try {
        // A passed-in read may rethrow a failure caught earlier, as pinAuto's does, so it must run
        // inside this try; exceptions of other types go on to the caller.
        snapshot = read ? read() : capture_auto_setup();
    } catch (const prompts::PromptStoreError& e) {
        // Only the exception type is logged and the toast text is fixed; the two handlers below
        // show the error's own message.
        QO_LOG_ERROR(QStringLiteral("Could not read saved prompts for capture; exception=") +
                     background::exception_type(e));
        notifications::show_simple_toast(QStringLiteral("Auto 선택 확인"),
                                          QStringLiteral("저장된 프롬프트를 읽지 못했습니다. 잠시 후 다시 캡처하세요."),
                                          QStringLiteral("long"));
        return std::nullopt;
    } catch (const InvalidValueError& e) {
        notifications::show_simple_toast(QStringLiteral("Auto 선택 확인"), e.message(), QStringLiteral("long"));
        return std::nullopt;
    } catch (const OsError& e) {
        notifications::show_simple_toast(QStringLiteral("Auto 선택 확인"), e.message(), QStringLiteral("long"));
        return std::nullopt;
    }
    if (!snapshot.is_object() || !snapshot.contains("prompts")) {
        notifications::show_simple_toast(QStringLiteral("Auto 선택 확인"),
                                          QStringLiteral("저장된 프롬프트를 읽지 못했습니다. 잠시 후 다시 캡처하세요."),
                                          QStringLiteral("long"));
        return std::nullopt;
    }
    // A missing key reads as null, which skips the notice.
    const Json fallback = snapshot.value("fallback", Json());
    if (fallback.is_object())
        notifications::show_simple_toast(QStringLiteral("기본 Auto로 처리"), prompts::fallback_message(fallback),
                                         QStringLiteral("long"));
    return snapshot;
}

} // namespace qo::capture
