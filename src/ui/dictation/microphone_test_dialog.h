#pragma once
// The small window of the microphone check: 5-second recording with a dBFS
// reading, a verdict on the signal, and playback. It owns the test; the
// recording is forgotten when the window goes.

#include "core/dictation/microphone_test.h"
#include "core/dictation/speech_preferences.h"

#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace qo::ui {

using dictation::DEFAULT_MIC_LABEL;

class MicrophoneTestDialog : public QDialog {
    Q_OBJECT
public:
    // `parent`: the dictation window; `onClose` runs once when the window is destroyed.
    MicrophoneTestDialog(QWidget* parent, const QString& microphone, std::function<void()> onClose);
    ~MicrophoneTestDialog() override;

    void focus();
    void toggle_record();
    void toggle_play();
    // Hides at once; destroyed as soon as the audio thread has ended.
    void close_test();
    // Destroys at once without waiting for the audio thread.
    void dispose();

    std::shared_ptr<dictation::MicrophoneTest> test() const { return m_test; }
    QPushButton* recordButton() const { return m_record; }
    QPushButton* playButton() const { return m_play; }
    QLabel* statusLabel() const { return m_status; }
    QLabel* readingLabel() const { return m_reading; }

    // Escape ends the test as the close button does (a plain hide would leave it running).
    void reject() override { close_test(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void tick();
    void destroyNow();

    std::shared_ptr<dictation::MicrophoneTest> m_test;
    std::function<void()> m_onClose;
    bool m_closing = false;
    bool m_destroyed = false;
    QString m_mode;
    std::optional<Json> m_pendingEnd;
    QLabel* m_status = nullptr;
    QLabel* m_reading = nullptr;
    QProgressBar* m_meter = nullptr;
    QPushButton* m_record = nullptr;
    QPushButton* m_play = nullptr;
    QTimer* m_timer = nullptr;
};

} // namespace qo::ui
