#pragma once
// The tray's notifications and alerts: the blocking primitives, the
// fire-and-forget notice used throughout the tray, the registration that
// lets the system show our notifications under the product's name, the
// elevation check and the macOS input-monitoring warning.

#include <QImage>
#include <QString>
#include <functional>
#include <optional>

namespace qo::notifications {

// The button of a notice about a work job, and its URL.
inline constexpr const char* TASK_ACTION_LABEL = "작업 기록 열기";
QString task_url(const QString& task_id); // "quillorbit://task/<id>"

// Shows one notification now and returns once the system accepted it.
// duration: "short" or "long". A later notice with the same request id
// replaces this one. Throws when no notification could be shown; callers
// that must not wait use show_simple_toast.
void show_notification(const QString& title, const QString& message, const QString& duration = QStringLiteral("short"),
                       const QString& thumbnail_path = {}, const QString& action_label = {},
                       const QString& action_protocol = {}, bool play_sound = false, const QString& request_id = {});
// The same with the picture sent inline in the notification: it is never
// written to a file.
void show_image_notification(const QString& title, const QString& message, const QString& duration,
                             const QImage& thumbnail, const QString& action_label = {},
                             const QString& action_protocol = {}, bool play_sound = false,
                             const QString& request_id = {});

// A blocking alert for start-up and fatal problems.
void show_message_box(const QString& title, const QString& message);

// A blocking question; true means yes. Throws when no question can be asked.
bool ask_yes_no(const QString& title, const QString& message);

// The tray's notification call: returns at once and shows the notice on a
// background thread. With a work-job id the notice opens that job's entry
// in the work history (click and the button "작업 기록 열기"). Silent unless
// play_sound is given true. Failures are logged ("Failed to show toast: ..."),
// never raised.
void show_simple_toast(const QString& title, const QString& msg, const QString& duration = QStringLiteral("short"),
                        const QString& request_id = {}, std::optional<bool> play_sound = std::nullopt,
                        const QString& task_id = {});

// Registers the application with the desktop (the notification identity and
// the quillorbit URL scheme). Prints the outcome to standard output; never throws.
void register_app_for_notifications();

// True except on Windows without administrator rights (false when the
// question itself fails).
bool is_admin();

// On Windows without administrator rights: starts the tray again elevated
// with the same arguments and ends this process with status 0 (through
// exitProcess, by default std::exit).
void request_admin(const std::function<void(int)>& exitProcess = {});

// On macOS with hotkeys that need input monitoring: warns (log and a message
// box on its own thread) when the permission is missing.
void check_hotkey_permissions(bool carbon_hotkeys_active);

} // namespace qo::notifications
