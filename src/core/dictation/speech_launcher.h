#pragma once
// The tray's end of the dictation child: starts it on first use, writes later
// requests to its standard input as command lines, and runs a callback for
// each reload marker the child writes to its standard output. Callable from
// any tray thread.

#include "base/errors.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace qo::dictation {

inline constexpr const char* SPEECH_ROLE = "--internal-speech-dialog";
inline constexpr const char* RELOAD_MARKER = "__QUILLORBIT_SPEECH_RELOAD__";
inline constexpr const char* SPEECH_LINK_FAILED_TEXT = "음성 창과 연결할 수 없습니다. Quillorbit를 다시 시작하세요.";
inline constexpr const char* SPEECH_OPEN_FAILED_TEXT = "음성 받아쓰기 창을 열지 못했습니다. Quillorbit를 다시 시작하세요.";

class SpeechLauncher {
public:
    // `program`: the executable to start (this one by default).
    // `onEndedAtStart` gets the words to show when a started child fails
    // before its window could show, or ends later with an error rather than
    // a stop from outside (called on the child's watcher thread).
    explicit SpeechLauncher(std::function<void()> onReload, QString program = {},
                            std::function<void(const QString&)> onEndedAtStart = {});
    ~SpeechLauncher();
    SpeechLauncher(const SpeechLauncher&) = delete;
    SpeechLauncher& operator=(const SpeechLauncher&) = delete;

    // "SHOW", "TOGGLE" or "SETTINGS" (else InvalidValueError "Unknown speech
    // command"): written to the running child, or the child is started with
    // it. A child that no longer reads fails with SPEECH_LINK_FAILED_TEXT.
    // Returns the child's process id.
    qint64 open(const QString& command = QStringLiteral("SHOW"));
    // "HOTKEYS" to a running child; never starts one; failures are ignored.
    void refresh_hotkey();
    // "CLOSE" and end of input to a running child; does not wait.
    void close();

    // The running child's process id, 0 when none.
    qint64 child_pid() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace qo::dictation
