#pragma once
// Multi-capture: the user collects several screen regions and sends them as
// one AI request. The toggle switches the mode on (pins the Auto, opens the
// first capture) or ends it (sends the batch, or waits for overlays still
// open, with a watchdog). An idle batch ends by itself after the inactivity
// period and is discarded. Feedback: notifications, the tray icon and, when
// chosen, the capture badge child.
//
// The state lives in CaptureState (buffer_lock); the capture flow takes and
// gives back the in-flight slots. This class adds the toggle, the timers and
// the feedback; the capture flow reaches the installed mode for a batch
// capture's slot, timer and badge, and opens the batch's first capture when
// the toggle started one. What it needs of the tray it asks the capture host.

#include "core/capture/capture_host.h"
#include "core/capture/capture_state.h"
#include "core/capture/multi_badge.h"
#include "core/capture/one_shot_timers.h"

#include <QImage>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>

namespace qo::capture {

inline constexpr int MULTI_TIMEOUT_SECONDS_DEFAULT = 300;
inline constexpr int MULTI_END_WATCHDOG_SECONDS = 120;

// A batch the toggle started: the window in front at the start, which the
// batch's first capture returns to.
struct BatchStart {
    std::optional<platform::WindowSnapshot> restore_window;
};

class MultiCaptureMode {
public:
    // `timeoutSeconds` ≤ 0 switches the inactivity end off.
    MultiCaptureMode(CaptureState& state, OneShotTimers& timers, int timeoutSeconds = MULTI_TIMEOUT_SECONDS_DEFAULT);
    ~MultiCaptureMode();
    MultiCaptureMode(const MultiCaptureMode&) = delete;
    MultiCaptureMode& operator=(const MultiCaptureMode&) = delete;

    // Switches the mode; a started batch is returned for its first capture
    // to open (capture::toggle_multi_mode does).
    std::optional<BatchStart> toggle_multi_mode();
    void release_capture_slot();
    void end_multi_mode_and_submit();

    void arm_multi_timeout();
    void cancel_multi_timeout();
    void on_multi_timeout();
    void arm_multi_end_watchdog();
    void cancel_multi_end_watchdog();
    void on_multi_end_watchdog();

    // The tray menu's "마지막 캡처 제거" and "버퍼 전부 비우기".
    void remove_last_capture();
    void clear_capture_buffer();

    // Feedback after an image joined the batch: true when the badge was
    // started, false when the caller shows the notice.
    bool show_add_badge(int count, const std::optional<CaptureRect>& rect);

    // Cancels both timers (the tray's shutdown).
    void shutdown();

    int timeout_seconds() const { return m_timeoutSeconds; }

private:
    void notify(const QString& title, const QString& message);
    void refreshTray();

    CaptureState& m_state;
    OneShotTimers& m_timers;
    int m_timeoutSeconds;

    std::mutex m_timerMutex;
    OneShotTimers::Id m_timeoutTimer = 0;
    OneShotTimers::Id m_watchdog = 0;
};

// The capture badge, only with the "subprocess" backend (the batch's and the
// document collections'); without a rectangle the last selected one.
void show_multi_badge_async(const QString& state, int count, const std::optional<CaptureRect>& rect = {},
                            const QString& document_name = {});

// Sends a finished batch as one request, on the calling thread.
void submit_multi_buffer(const QList<QImage>& images, const std::optional<platform::WindowSnapshot>& restore_window,
                         const Json& auto_snapshot);

// The tray's mode, once its start-up made one (null before and after).
MultiCaptureMode* multi_capture_mode();
void install_multi_capture_mode(MultiCaptureMode* mode);

} // namespace qo::capture
