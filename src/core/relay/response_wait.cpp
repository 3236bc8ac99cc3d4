/*
 * Computes the time limit of an AI request and runs a one-shot timer that reports a late answer.
 * The timer's state is shared between the DelayNotice and its thread, with one mutex guarding the
 * flags and the thread pointer. start() launches the thread, which sleeps until the deadline or
 * until finish() wakes it; finish() then joins it and tells whether the wait was late.
 */
#include "core/relay/response_wait.h"

#include "base/sha256_hex.h"
#include "base/errors.h"
#include "utils/logging.h"

#include <QThread>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace qo::relay {

namespace {

[[noreturn]] void invalidTimeout() { throw InvalidValueError("Invalid API timeout"); }

qint64 wholeSeconds(const settings::WrittenNumber& value)
{
    using Form = settings::WrittenNumber::Form;
    if (value.form == Form::Integer)
        return value.integer;
    if (value.form == Form::Real) {
        // Converting a NaN, an infinity or a double beyond the qint64 range is undefined, so these
        // are rejected before the cast.
        if (!std::isfinite(value.real) || std::fabs(value.real) > 1e15)
            invalidTimeout();
        return qint64(std::trunc(value.real));
    }
    if (value.form == Form::Text) {
        // int("  90 ") and int("-5") read; "90.5" and "abc" do not.
        bool ok = false;
        const qint64 n = value.text.trimmed().toLongLong(&ok, 10);
        if (!ok)
            invalidTimeout();
        return n;
    }
    // A boolean, null, a list or a mapping.
    invalidTimeout();
}

} // namespace

int provider_timeout(const settings::Settings& config, int imageCount, int fallback)
{
    const settings::WrittenNumber value = config.number_as_written(settings::Key::ApiTimeoutSeconds);
    const qint64 seconds = value.form == settings::WrittenNumber::Form::Absent ? fallback : wholeSeconds(value);
    // Checked after truncation, so 0.9 becomes 0 and is refused.
    if (seconds < 1)
        invalidTimeout();
    // With 90 seconds, two images give 90 + 60 = 150; with 120 seconds, three give 240, cut to
    // 180. Zero images add nothing.
    const qint64 extra = 60LL * std::max(0, imageCount - 1);
    return int(std::min<qint64>(MAX_PROVIDER_TIMEOUT, seconds + extra));
}

struct DelayNotice::State {
    std::function<void()> notify;
    std::chrono::duration<double> seconds;
    std::chrono::steady_clock::time_point made;
    std::mutex mutex;
    std::condition_variable wake;
    bool started = false;
    bool delayed = false;
    bool finished = false;
    QThread* thread = nullptr;

    // The timer thread: wait for the deadline or finish(), then the fire step.
    void run(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups and a finish() that came before this thread took
        // the lock.
        wake.wait_until(lock, deadline, [this] { return finished; });
        if (finished || delayed)
            return;
        // Set before the call, so a throwing `notify` still counts as delayed. The mutex stays
        // held during the call, so `notify` must not call finish() or delayed() on this notice.
        delayed = true;
        try {
            notify();
        } catch (const std::exception& e) {
            QO_LOG_EXCEPTION(QStringLiteral("Delay notification failed"), log::describe_exception(e));
        } catch (...) {
            // An exception leaving the thread function would terminate the program.
            QO_LOG_EXCEPTION(QStringLiteral("Delay notification failed"), QStringLiteral("unknown failure"));
        }
    }
};

DelayNotice::DelayNotice(std::function<void()> notify, double seconds) : m_state(std::make_shared<State>())
{
    m_state->notify = std::move(notify);
    m_state->seconds = std::chrono::duration<double>(seconds);
    m_state->made = std::chrono::steady_clock::now();
}

DelayNotice::~DelayNotice() { finish(); }

DelayNotice& DelayNotice::start()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->started || m_state->finished)
        return *this;
    m_state->started = true;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_state->seconds);
    // The thread holds its own reference, so the state outlives its last use there.
    std::shared_ptr<State> state = m_state;
    m_state->thread = QThread::create([state, deadline] { state->run(deadline); });
    m_state->thread->setObjectName(QStringLiteral("QuillorbitDelayNotice"));
    m_state->thread->start();
    return *this;
}

bool DelayNotice::finish()
{
    QThread* thread = nullptr;
    bool result = false;
    {
        // Waits here while `notify` is being shown.
        std::lock_guard lock(m_state->mutex);
        m_state->finished = true;
        // Elapsed time counts from construction, not from start(), so a notice that was never
        // started can still report a delay.
        result = m_state->delayed || std::chrono::steady_clock::now() - m_state->made >= m_state->seconds;
        // Taking the pointer out leaves null behind, so a later finish(), such as the
        // destructor's, does not join or delete twice.
        std::swap(thread, m_state->thread);
    }
    m_state->wake.notify_all();
    if (thread) {
        // Joined outside the lock, because the waking thread must take the mutex again before it
        // can return.
        thread->wait();
        delete thread;
    }
    return result;
}

bool DelayNotice::delayed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->delayed;
}

std::optional<NotificationTag> request_notification_tag(const QString& requestId)
{
    // The hash of an empty id is the same every time, so unrelated requests would replace each
    // other's notifications.
    if (requestId.isEmpty())
        return std::nullopt;
    return NotificationTag{sha256_hex(requestId).left(16), QStringLiteral("QuillorbitCapture")};
}

} // namespace qo::relay
