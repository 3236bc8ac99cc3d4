#pragma once
// Response-wait timing: the deadline of the work (how long the relay and the
// worker process around it may take) kept apart from the moment the user is
// told that the answer is late. The delay notice never cancels anything; it
// fires at most once, and never after the request finished.

#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace qo::relay {

inline constexpr int NOTICE_SECONDS = 30;       // a response still missing after this is "delayed"
inline constexpr int READ_GRACE_SECONDS = 15;   // provider limit + this = the relay client's read limit
inline constexpr int WORKER_GRACE_SECONDS = 30; // provider limit + this = the AI worker's time limit
inline constexpr int MAX_PROVIDER_TIMEOUT = 180;

// The provider time limit of one AI request in whole seconds:
// api.timeout_seconds of the settings (else `fallback`), truncated to a whole
// number (a text of digits is read as a number), at least 1, plus 60 for
// every image beyond the first, at most 180. A boolean, a value below 1 or
// anything unreadable throws InvalidValueError("Invalid API timeout").
int provider_timeout(const settings::Settings& config, int imageCount, int fallback = 120);

// Calls `notify` once after `seconds` unless finish() came first.
//
//   auto notice = DelayNotice([&] { show_delay_notification(); });
//   notice.start();
//   ... wait for the answer ...
//   const bool delayed = notice.finish();
//
// `notify` runs on the notice's own thread while the notice's lock is held,
// so a finish() that arrives meanwhile waits until showing returns. A
// failure inside `notify` is logged ("Delay notification failed") and the
// wait still counts as delayed.
class DelayNotice {
public:
    explicit DelayNotice(std::function<void()> notify, double seconds = NOTICE_SECONDS);
    ~DelayNotice(); // finishes the notice; never leaves its thread behind
    DelayNotice(const DelayNotice&) = delete;
    DelayNotice& operator=(const DelayNotice&) = delete;

    // Starts the timer (once); returns the notice itself.
    DelayNotice& start();
    // Stops the timer and answers whether the wait counted as delayed: the
    // notice fired, or at least `seconds` passed since the notice was made.
    bool finish();
    bool delayed() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Windows notifications with the same tag and group replace each other, so
// the final notification of a request replaces its delay notice: the tag is
// the first 16 hex characters of SHA-256 of the request id, the group
// "QuillorbitCapture". Nothing without a request id.
struct NotificationTag {
    QString tag;
    QString group;
};
std::optional<NotificationTag> request_notification_tag(const QString& requestId);

// Sets `tag` and `group` of a notification object that has those members.
template <class Notification>
void tag_request_notification(Notification& notification, const QString& requestId)
{
    if (auto t = request_notification_tag(requestId)) {
        notification.tag = t->tag;
        notification.group = t->group;
    }
}

} // namespace qo::relay
