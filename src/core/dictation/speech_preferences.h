#pragma once
// The dictation window's durable preferences (speech_preferences.json in the
// user data folder) and the hotkey rules every hotkey of the program follows.

#include "base/errors.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qo::dictation {

inline constexpr const char* DEFAULT_HOTKEY = "ctrl+alt+shift+v";
inline constexpr const char* PREFERENCES_FILENAME = "speech_preferences.json";

inline constexpr const char* HOTKEY_COMBINE_HINT = "Ctrl/Alt/Shift/Win과 문자 또는 F키를 조합하세요.";
inline constexpr const char* HOTKEY_EXAMPLE_HINT = "예: Ctrl + Alt + Shift + V";
inline constexpr const char* HOTKEY_IN_USE_MESSAGE = "다른 Quillorbit 기능에서 사용하는 단축키입니다.";

// What the dictation window's microphone list shows for the system default input.
#if defined(Q_OS_WIN)
inline constexpr const char* DEFAULT_MIC_LABEL = "Windows 기본 마이크";
#else
inline constexpr const char* DEFAULT_MIC_LABEL = "시스템 기본 마이크";
#endif

// Every preference with its default. The file holds them in this order.
struct SpeechPreferences {
    QString hotkey = QString::fromLatin1(DEFAULT_HOTKEY);
    QString microphone;
    bool compare_enabled = true;
    QString comparison_model = QStringLiteral("openai/whisper-large-v3");
    bool comparison_enabled = false;
    bool gemini_enabled = true;
    bool scribe_enabled = true;
    bool realtime_enabled = true;
    QString gemini_project;
    QString gemini_credentials;
    bool scribe_allow_logging = true;
    QString language = QStringLiteral("auto");
    bool always_on_top = true;
    QString geometry;
    qint64 window_layout_version = 0;

    bool operator==(const SpeechPreferences&) const = default;
};

// A partial update: the fields that are set replace the stored ones.
struct SpeechChanges {
    std::optional<QString> hotkey;
    std::optional<QString> microphone;
    std::optional<bool> compare_enabled;
    std::optional<QString> comparison_model;
    std::optional<bool> comparison_enabled;
    std::optional<bool> gemini_enabled;
    std::optional<bool> scribe_enabled;
    std::optional<bool> realtime_enabled;
    std::optional<QString> gemini_project;
    std::optional<QString> gemini_credentials;
    std::optional<bool> scribe_allow_logging;
    std::optional<QString> language;
    std::optional<bool> always_on_top;
    std::optional<QString> geometry;
    std::optional<qint64> window_layout_version;

    bool operator==(const SpeechChanges&) const = default;
    void apply_to(SpeechPreferences& preferences) const;
    // The names of the set fields whose value differs from `current`.
    QStringList differing(const SpeechPreferences& current) const;
};

// The file and channel form: every field, in file order.
Json to_json(const SpeechPreferences& preferences);
// Defaults overlaid with the values of the right type; anything else is ignored.
SpeechPreferences preferences_from_json(const Json& value);
// The set fields only.
Json to_json(const SpeechChanges& changes);
// The known members of the right type. Known members of another type are
// left unset and named in `mistyped` when given.
SpeechChanges changes_from_json(const Json& value, QStringList* mistyped = nullptr);

// The keys the settings channel may change, and those it shows (EDITABLE
// plus compare_enabled and always_on_top).
const QStringList& EDITABLE();
const QStringList& VISIBLE();

// speech_preferences.json in the user data folder.
QString preferences_path();

// The canonical hotkey string of typed text: parts split on "+", trimmed and
// lower-cased; modifiers in the order ctrl, alt, shift, win, then one letter,
// digit or f1..f24. Throws InvalidValueError with one of the two hints.
QString normalize_hotkey(const QString& value);

// normalize_hotkey, refused with HOTKEY_IN_USE_MESSAGE when the result equals
// the capture, multi-capture, document or history hotkey of `config`
// (defaults when absent) or any Stream Deck alias that normalises.
QString validate_hotkey(const QString& value, const settings::Settings& config);

// The complete preferences: defaults overlaid with the file's values of the
// right type. With no path given, a valid non-empty `speech_hotkey` in
// config.yaml replaces `hotkey`. Never fails.
SpeechPreferences load_preferences(const QString& path = {});

// Merges the changes into the stored file and writes it
// atomically. With no path given, the returned `hotkey` is the effective one
// (config.yaml's override applied). Throws OsError when the file cannot be written.
SpeechPreferences save_preferences(const SpeechChanges& changes, const QString& path = {});

inline constexpr const char* SETTINGS_BUSY_TEXT = "음성 창이 처리 중입니다. 잠시 후 다시 저장하세요.";
inline constexpr const char* SETTINGS_INVALID_TEXT = "설정 값이 올바르지 않습니다.";
inline constexpr const char* SETTINGS_LOCKED_TEXT =
    "음성 작업과 결과를 보존하기 위해 모델 변경을 잠갔습니다. 새로 시작 후 변경하세요.";
inline constexpr const char* SETTINGS_MODEL_TEXT = "지원하지 않는 비교 모델입니다.";
inline constexpr const char* SETTINGS_LANGUAGE_TEXT = "지원하지 않는 전사 옵션입니다.";

// What the settings channel asks of the running dictation window; called on
// the window's thread only.
class SpeechSettingsOwner {
public:
    virtual ~SpeechSettingsOwner() = default;
    // A session runs, a microphone test is open, or the window holds results.
    virtual bool settings_locked() const = 0;
    virtual const SpeechPreferences& current_preferences() const = 0;
    // Stores the changes; the stored preferences (save_preferences by default).
    virtual SpeechPreferences persist_changes(const SpeechChanges& changes) = 0;
    // Takes the stored preferences as the window's own, refreshes what shows
    // them and writes the reload marker.
    virtual void preferences_saved(const SpeechPreferences& stored) = 0;
};

// The `speech-settings` channel's two halves: the pipe threads check a
// request's shape and queue it (at most 8 waiting), the window's timer
// answers them. A request the pipe thread gave up on after the wait was
// answered "busy" already, so it is dropped rather than applied later.
class SpeechSettingsBridge {
public:
    static constexpr int QUEUE_LIMIT = 8;
    static constexpr int WAIT_MS = 1500;

    explicit SpeechSettingsBridge(int waitMs = WAIT_MS) : m_waitMs(waitMs) {}

    // Pipe thread. Throws InvalidValueError for a request of another shape
    // (the transport answers "invalid_command") and OsError for a full queue
    // ("request_failed").
    Json handle_request(const Json& request);

    // Window thread: answers up to QUEUE_LIMIT waiting requests.
    void process(SpeechSettingsOwner& owner);

    // Wakes every waiting pipe thread with the busy answer (the window is going).
    void close();

    // Requests waiting for the window.
    int waiting()
    {
        std::lock_guard lock(m_mutex);
        return int(m_queue.size());
    }

    // The answer to one request, on the window thread.
    static Json answer(const Json& request, SpeechSettingsOwner& owner);

private:
    struct Pending {
        Json request;
        Json reply;
        bool done = false;
        bool abandoned = false;
    };
    int m_waitMs;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Pending>> m_queue;
    bool m_closed = false;
};

} // namespace qo::dictation
