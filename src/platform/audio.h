#pragma once
// Microphone capture and playback of raw 16-bit mono PCM. The real backend
// is PortAudio (portaudio/); tests install the scripted fake (fake/).
// Streams are blocking and belong to the thread that opened them.

#include "base/errors.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace qo::platform {

struct AudioDevice {
    int index = -1;
    QString name;
    QString hostApi; // the name of the driver layer the device belongs to
    int maxInputChannels = 0;
    int maxOutputChannels = 0;
};

// A device that cannot be opened, refuses the format or fails mid-stream.
QO_DECLARE_ERROR(AudioError, Error);
// A device that stopped delivering: a read waited past its deadline. The
// stream is of no further use.
QO_DECLARE_ERROR(AudioStalledError, AudioError);
// A device whose source has ended (a file or pipe behind the driver, a
// device gone without an error): it hands out audio faster than time passes,
// the same buffer again and again. The blocks of that last burst are not
// audio; the stream is of no further use.
class AudioSourceEndedError : public AudioStalledError {
public:
    AudioSourceEndedError(const QString& message, qint64 aheadMs) : AudioStalledError(message), m_aheadMs(aheadMs) {}
    // How much of the audio already handed out lies beyond the time since the
    // stream was opened: the repeated end of the recording, not sound.
    qint64 aheadMs() const { return m_aheadMs; }
    const char* typeName() const override { return "AudioSourceEndedError"; }

private:
    qint64 m_aheadMs;
};

// How long a read of one block may wait for the device: a block is at most a
// few hundred milliseconds of audio, so a device silent for this long has
// stopped (unplugged without an error, a hung driver, a stalled pipe).
inline constexpr int READ_DEADLINE_MS = 2000;
// The first block of a stream also waits for the device to start: a Bluetooth
// headset switching to its headset profile or a sound server waking its source
// takes seconds before the first audio.
inline constexpr int FIRST_READ_DEADLINE_MS = 6000;
// Any other call into the sound system (listing, probing, opening, closing,
// playing one block): one that has not returned in this time is stuck in the
// driver. It cannot be cancelled; calls that would have to wait behind it
// fail with AudioError instead.
inline constexpr int CALL_DEADLINE_MS = 5000;
// How far a stream's audio may run ahead of the time since it was opened: a
// live device cannot deliver sound before it happens, and its buffers hold a
// fraction of this. A stream this far ahead has lost its source.
inline constexpr int AHEAD_LIMIT_MS = 2000;

class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    // Reads exactly `samples` int16 samples, waiting at most `deadlineMs`.
    // `overflowed` tells whether input was lost before this block. Throws
    // AudioError, AudioStalledError once the deadline passed, and
    // AudioSourceEndedError once the audio runs AHEAD_LIMIT_MS ahead of time.
    virtual QByteArray read(int samples, bool& overflowed, int deadlineMs = READ_DEADLINE_MS) = 0;
    // Ends the stream. A stream whose read is still stuck in the device is
    // let go here and closed by the backend once the device returns.
    virtual void close() = 0;
};

class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;
    // Plays the samples (blocking until buffered). Returns false when the
    // device ran dry before this write (underflow). Throws AudioError.
    virtual bool write(const QByteArray& pcm) = 0;
    // Drops whatever is still buffered and ends at once.
    virtual void abort() = 0;
    // Lets the buffered samples play out, then ends.
    virtual void close() = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Every device in the system's order. Throws AudioError when audio
    // support is missing altogether.
    virtual QList<AudioDevice> devices() = 0;
    // nullopt device: the system's default input / output.
    virtual bool supportsInput(std::optional<int> device, int rate, int channels) = 0;
    virtual std::unique_ptr<AudioInputStream> openInput(std::optional<int> device, int rate, int channels,
                                                        int blockSamples) = 0;
    virtual bool supportsOutput(std::optional<int> device, int rate, int channels) = 0;
    virtual std::unique_ptr<AudioOutputStream> openOutput(std::optional<int> device, int rate, int channels,
                                                          int blockSamples) = 0;
};

AudioBackend& audio();
std::unique_ptr<AudioBackend> installAudio(std::unique_ptr<AudioBackend> backend);

} // namespace qo::platform
