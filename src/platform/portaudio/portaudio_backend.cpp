#include "platform/portaudio/portaudio_backend.h"

#include <portaudio.h>

#include <mutex>

namespace qo::platform {

namespace {

// PortAudio's device list and stream opening are not thread-safe; the
// blocking reads and writes of one open stream need no lock.
std::mutex& libraryMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString paText(PaError error)
{
    return QString::fromUtf8(Pa_GetErrorText(error));
}

std::optional<PaStreamParameters> parameters(std::optional<int> device, int channels, bool input)
{
    PaStreamParameters p{};
    p.device = device ? PaDeviceIndex(*device) : (input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice());
    if (p.device == paNoDevice || p.device < 0 || p.device >= Pa_GetDeviceCount())
        return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(p.device);
    if (!info)
        return std::nullopt;
    p.channelCount = channels;
    p.sampleFormat = paInt16;
    p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

class PaInput : public AudioInputStream {
public:
    explicit PaInput(PaStream* stream, int channels) : m_stream(stream), m_channels(channels) {}
    ~PaInput() override { close(); }

    QByteArray read(int samples, bool& overflowed) override
    {
        if (!m_stream)
            throw AudioError(QStringLiteral("audio input stream is closed"));
        QByteArray block(qsizetype(samples) * 2 * m_channels, Qt::Uninitialized);
        const PaError error = Pa_ReadStream(m_stream, block.data(), unsigned(samples));
        overflowed = error == paInputOverflowed;
        if (error != paNoError && error != paInputOverflowed)
            throw AudioError(paText(error));
        return block;
    }

    void close() override
    {
        if (!m_stream)
            return;
        std::lock_guard lock(libraryMutex());
        Pa_AbortStream(m_stream);
        Pa_CloseStream(m_stream);
        m_stream = nullptr;
    }

private:
    PaStream* m_stream;
    int m_channels;
};

class PaOutput : public AudioOutputStream {
public:
    explicit PaOutput(PaStream* stream, int channels) : m_stream(stream), m_channels(channels) {}
    ~PaOutput() override { abort(); }

    bool write(const QByteArray& pcm) override
    {
        if (!m_stream)
            throw AudioError(QStringLiteral("audio output stream is closed"));
        const unsigned long frames = unsigned(pcm.size() / (2 * m_channels));
        const PaError error = Pa_WriteStream(m_stream, pcm.constData(), frames);
        if (error == paOutputUnderflowed)
            return false;
        if (error != paNoError)
            throw AudioError(paText(error));
        return true;
    }

    void abort() override { end(false); }
    void close() override { end(true); }

private:
    void end(bool drain)
    {
        if (!m_stream)
            return;
        std::lock_guard lock(libraryMutex());
        if (drain)
            Pa_StopStream(m_stream);
        else
            Pa_AbortStream(m_stream);
        Pa_CloseStream(m_stream);
        m_stream = nullptr;
    }

    PaStream* m_stream;
    int m_channels;
};

} // namespace

PortAudioBackend::PortAudioBackend() = default;

PortAudioBackend::~PortAudioBackend()
{
    std::lock_guard lock(libraryMutex());
    if (m_initialized)
        Pa_Terminate();
}

void PortAudioBackend::ensureInitialized()
{
    if (m_initialized)
        return;
    const PaError error = Pa_Initialize();
    if (error != paNoError)
        throw AudioError(paText(error));
    m_initialized = true;
}

QList<AudioDevice> PortAudioBackend::devices()
{
    std::lock_guard lock(libraryMutex());
    ensureInitialized();
    QList<AudioDevice> result;
    const int count = Pa_GetDeviceCount();
    if (count < 0)
        throw AudioError(paText(count));
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info)
            continue;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
        result.append({i, QString::fromUtf8(info->name), api ? QString::fromUtf8(api->name) : QString(),
                       info->maxInputChannels, info->maxOutputChannels});
    }
    return result;
}

bool PortAudioBackend::supportsInput(std::optional<int> device, int rate, int channels)
{
    std::lock_guard lock(libraryMutex());
    ensureInitialized();
    const auto p = parameters(device, channels, true);
    return p && Pa_IsFormatSupported(&*p, nullptr, rate) == paFormatIsSupported;
}

bool PortAudioBackend::supportsOutput(std::optional<int> device, int rate, int channels)
{
    std::lock_guard lock(libraryMutex());
    ensureInitialized();
    const auto p = parameters(device, channels, false);
    return p && Pa_IsFormatSupported(nullptr, &*p, rate) == paFormatIsSupported;
}

std::unique_ptr<AudioInputStream> PortAudioBackend::openInput(std::optional<int> device, int rate, int channels,
                                                              int blockSamples)
{
    std::lock_guard lock(libraryMutex());
    ensureInitialized();
    const auto p = parameters(device, channels, true);
    if (!p)
        throw AudioError(QStringLiteral("no such input device"));
    PaStream* stream = nullptr;
    PaError error = Pa_OpenStream(&stream, &*p, nullptr, rate, unsigned(blockSamples), paClipOff, nullptr, nullptr);
    if (error == paNoError)
        error = Pa_StartStream(stream);
    if (error != paNoError) {
        if (stream)
            Pa_CloseStream(stream);
        throw AudioError(paText(error));
    }
    return std::make_unique<PaInput>(stream, channels);
}

std::unique_ptr<AudioOutputStream> PortAudioBackend::openOutput(std::optional<int> device, int rate, int channels,
                                                                int blockSamples)
{
    std::lock_guard lock(libraryMutex());
    ensureInitialized();
    const auto p = parameters(device, channels, false);
    if (!p)
        throw AudioError(QStringLiteral("no such output device"));
    PaStream* stream = nullptr;
    PaError error = Pa_OpenStream(&stream, nullptr, &*p, rate, unsigned(blockSamples), paClipOff, nullptr, nullptr);
    if (error == paNoError)
        error = Pa_StartStream(stream);
    if (error != paNoError) {
        if (stream)
            Pa_CloseStream(stream);
        throw AudioError(paText(error));
    }
    return std::make_unique<PaOutput>(stream, channels);
}

} // namespace qo::platform
