#include "platform/portaudio/portaudio_backend.h"

#include <portaudio.h>

#include <dlfcn.h>
#include <mutex>
#include <type_traits>

namespace qo::platform {

namespace {

// PortAudio's device list and stream opening are not thread-safe; the
// blocking reads and writes of one open stream need no lock.
std::mutex& libraryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// PortAudio (with ALSA and JACK under it) is opened on first use: only the
// dictation process records or plays, and every other process of the
// program would map the libraries' writable pages for nothing.
struct PortAudioApi {
    decltype(&::Pa_Initialize) Initialize;
    decltype(&::Pa_Terminate) Terminate;
    decltype(&::Pa_GetErrorText) GetErrorText;
    decltype(&::Pa_GetDefaultInputDevice) GetDefaultInputDevice;
    decltype(&::Pa_GetDefaultOutputDevice) GetDefaultOutputDevice;
    decltype(&::Pa_GetDeviceCount) GetDeviceCount;
    decltype(&::Pa_GetDeviceInfo) GetDeviceInfo;
    decltype(&::Pa_GetHostApiInfo) GetHostApiInfo;
    decltype(&::Pa_IsFormatSupported) IsFormatSupported;
    decltype(&::Pa_OpenStream) OpenStream;
    decltype(&::Pa_StartStream) StartStream;
    decltype(&::Pa_StopStream) StopStream;
    decltype(&::Pa_AbortStream) AbortStream;
    decltype(&::Pa_CloseStream) CloseStream;
    decltype(&::Pa_ReadStream) ReadStream;
    decltype(&::Pa_WriteStream) WriteStream;
};

const PortAudioApi* g_api = nullptr;
// A library that lacks a function will not gain it while we run: later calls
// fail with the same message instead of opening it again.
QString g_lacking;

// Under libraryMutex(). Throws when the library or one of its functions is missing.
const PortAudioApi& loadApi()
{
    if (g_api)
        return *g_api;
    if (!g_lacking.isEmpty())
        throw AudioError(g_lacking);
    void* library = ::dlopen("libportaudio.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw AudioError(QStringLiteral("PortAudio could not be loaded: ") + QString::fromLocal8Bit(::dlerror()));
    static PortAudioApi api;
    QString missing;
    auto resolve = [&](auto& pointer, const char* name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(::dlsym(library, name));
        if (!pointer)
            missing = QString::fromLatin1(name);
    };
    resolve(api.Initialize, "Pa_Initialize");
    resolve(api.Terminate, "Pa_Terminate");
    resolve(api.GetErrorText, "Pa_GetErrorText");
    resolve(api.GetDefaultInputDevice, "Pa_GetDefaultInputDevice");
    resolve(api.GetDefaultOutputDevice, "Pa_GetDefaultOutputDevice");
    resolve(api.GetDeviceCount, "Pa_GetDeviceCount");
    resolve(api.GetDeviceInfo, "Pa_GetDeviceInfo");
    resolve(api.GetHostApiInfo, "Pa_GetHostApiInfo");
    resolve(api.IsFormatSupported, "Pa_IsFormatSupported");
    resolve(api.OpenStream, "Pa_OpenStream");
    resolve(api.StartStream, "Pa_StartStream");
    resolve(api.StopStream, "Pa_StopStream");
    resolve(api.AbortStream, "Pa_AbortStream");
    resolve(api.CloseStream, "Pa_CloseStream");
    resolve(api.ReadStream, "Pa_ReadStream");
    resolve(api.WriteStream, "Pa_WriteStream");
    if (!missing.isEmpty()) {
        ::dlclose(library);
        g_lacking = QStringLiteral("PortAudio lacks ") + missing;
        throw AudioError(g_lacking);
    }
    g_api = &api;
    return api;
}

// Only once the library is loaded (every caller below runs after ensureInitialized()).
const PortAudioApi& pa() { return *g_api; }

QString paText(PaError error)
{
    return QString::fromUtf8(pa().GetErrorText(error));
}

std::optional<PaStreamParameters> parameters(std::optional<int> device, int channels, bool input)
{
    PaStreamParameters p{};
    p.device = device ? PaDeviceIndex(*device) : (input ? pa().GetDefaultInputDevice() : pa().GetDefaultOutputDevice());
    if (p.device == paNoDevice || p.device < 0 || p.device >= pa().GetDeviceCount())
        return std::nullopt;
    const PaDeviceInfo* info = pa().GetDeviceInfo(p.device);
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
        const PaError error = pa().ReadStream(m_stream, block.data(), unsigned(samples));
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
        pa().AbortStream(m_stream);
        pa().CloseStream(m_stream);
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
        const PaError error = pa().WriteStream(m_stream, pcm.constData(), frames);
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
            pa().StopStream(m_stream);
        else
            pa().AbortStream(m_stream);
        pa().CloseStream(m_stream);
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
        pa().Terminate();
}

void PortAudioBackend::ensureInitialized()
{
    if (m_initialized)
        return;
    loadApi();
    const PaError error = pa().Initialize();
    if (error != paNoError)
        throw AudioError(paText(error));
    m_initialized = true;
}

QList<AudioDevice> PortAudioBackend::devices()
{
    std::lock_guard lock(libraryMutex());
    ensureInitialized();
    QList<AudioDevice> result;
    const int count = pa().GetDeviceCount();
    if (count < 0)
        throw AudioError(paText(count));
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* info = pa().GetDeviceInfo(i);
        if (!info)
            continue;
        const PaHostApiInfo* api = pa().GetHostApiInfo(info->hostApi);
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
    return p && pa().IsFormatSupported(&*p, nullptr, rate) == paFormatIsSupported;
}

bool PortAudioBackend::supportsOutput(std::optional<int> device, int rate, int channels)
{
    std::lock_guard lock(libraryMutex());
    ensureInitialized();
    const auto p = parameters(device, channels, false);
    return p && pa().IsFormatSupported(nullptr, &*p, rate) == paFormatIsSupported;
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
    PaError error = pa().OpenStream(&stream, &*p, nullptr, rate, unsigned(blockSamples), paClipOff, nullptr, nullptr);
    if (error == paNoError)
        error = pa().StartStream(stream);
    if (error != paNoError) {
        if (stream)
            pa().CloseStream(stream);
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
    PaError error = pa().OpenStream(&stream, nullptr, &*p, rate, unsigned(blockSamples), paClipOff, nullptr, nullptr);
    if (error == paNoError)
        error = pa().StartStream(stream);
    if (error != paNoError) {
        if (stream)
            pa().CloseStream(stream);
        throw AudioError(paText(error));
    }
    return std::make_unique<PaOutput>(stream, channels);
}

} // namespace qo::platform
