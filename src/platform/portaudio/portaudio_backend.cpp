#include "platform/portaudio/portaudio_backend.h"

#include <portaudio.h>

#include <dlfcn.h>
#include <pthread.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace qo::platform {

namespace {

// PortAudio's device list and the opening and closing of streams are not
// thread-safe: one such call at a time. The calls of one open stream (reads,
// writes, stopping it) need no lock. A call stuck in a driver (a device that
// never opens) cannot be cancelled: a later call waits for it only until it
// is CALL_DEADLINE_MS old and then fails, so that one hung device fails the
// later attempts at once instead of freezing each of them.
class LibraryLock {
public:
    using Clock = std::chrono::steady_clock;

    // For std::lock_guard. Throws AudioError when the call holding the
    // library is past its deadline.
    void lock() { take(true); }
    // For closing a stream, which must happen whenever the library is free.
    void lockPatiently() { take(false); }
    // Without waiting: false while another call holds the library.
    bool try_lock()
    {
        std::lock_guard guard(m_mutex);
        if (m_held)
            return false;
        m_held = true;
        m_since = Clock::now();
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard guard(m_mutex);
            m_held = false;
        }
        m_free.notify_all();
    }

private:
    void take(bool withDeadline)
    {
        std::unique_lock guard(m_mutex);
        while (m_held) {
            if (!withDeadline) {
                m_free.wait(guard);
                continue;
            }
            const Clock::time_point due = m_since + std::chrono::milliseconds(CALL_DEADLINE_MS);
            if (Clock::now() >= due)
                throw AudioError(QStringLiteral("the sound system is stuck in an earlier call"));
            m_free.wait_until(guard, due);
        }
        m_held = true;
        m_since = Clock::now();
    }

    std::mutex m_mutex;
    std::condition_variable m_free;
    bool m_held = false;
    Clock::time_point m_since;
};

// Never destroyed: a backend going away at the process's end still takes it.
LibraryLock& library()
{
    static auto* lock = new LibraryLock;
    return *lock;
}

struct PatientLock {
    PatientLock() { library().lockPatiently(); }
    ~PatientLock() { library().unlock(); }
    PatientLock(const PatientLock&) = delete;
    PatientLock& operator=(const PatientLock&) = delete;
};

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

// ALSA and JACK print their own complaints on standard error while PortAudio
// probes them ("cannot find card '0'" on a PC without a sound card, "jack
// server is not running"): noise that tells the user nothing, and what
// matters reaches the user and our log as our own failure. Both libraries
// come in with PortAudio; they are silenced before it probes any device.
void quietAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
void quietJackMessage(const char*) {}

void silenceSoundLibraries()
{
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using JackHandler = void (*)(const char*);
    if (void* alsa = ::dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD)) {
        if (auto set = reinterpret_cast<int (*)(AlsaHandler)>(::dlsym(alsa, "snd_lib_error_set_handler")))
            set(quietAlsaMessage);
        ::dlclose(alsa);
    }
    if (void* jack = ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
            if (auto set = reinterpret_cast<void (*)(JackHandler)>(::dlsym(jack, name)))
                set(quietJackMessage);
        }
        ::dlclose(jack);
    }
}

// Under library(). Throws when the library or one of its functions is missing.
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
    silenceSoundLibraries();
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

// Streams not yet closed, among them those given up on while stuck in the
// driver: the library stays initialized until every one of them is closed.
std::atomic<int> g_openStreams{0};

// The blocking reads of one input stream run on a reader thread of their
// own, so that read() can give up on a device that stopped delivering: a
// blocking read inside the driver has no deadline of its own (a hung driver,
// a device that vanished without an error, a stalled pipe behind ALSA). The
// state is shared with the reader, which closes the stream when it ends;
// after a stall that is whenever the driver lets its read go.
struct InputReader {
    std::mutex mutex;
    std::condition_variable wake;
    PaStream* stream = nullptr;
    int channels = 1;
    int wanted = 0;          // samples asked for, 0 when nothing is asked
    bool reading = false;    // the reader is inside the driver
    bool answered = false;
    QByteArray block;
    PaError error = paNoError;
    bool closing = false;    // the stream's owner let it go
    bool finished = false;   // the stream is closed and the reader gone

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return wanted > 0 || closing; });
            if (closing)
                break;
            const int samples = std::exchange(wanted, 0);
            reading = true;
            lock.unlock();
            QByteArray data;
            PaError result = paInsufficientMemory;
            try {
                data = QByteArray(qsizetype(samples) * 2 * channels, Qt::Uninitialized);
                result = pa().ReadStream(stream, data.data(), unsigned(samples));
            } catch (...) {
                // Out of memory: the read fails with that, the thread lives on.
            }
            lock.lock();
            reading = false;
            block = std::move(data);
            error = result;
            answered = true;
            wake.notify_all();
        }
        lock.unlock();
        pa().AbortStream(stream);
        {
            PatientLock library;
            pa().CloseStream(stream);
        }
        --g_openStreams;
        lock.lock();
        finished = true;
        wake.notify_all();
    }
};

class PaInput : public AudioInputStream {
public:
    PaInput(PaStream* stream, int channels, int rate, std::chrono::steady_clock::time_point opened)
        : m_reader(std::make_shared<InputReader>()), m_rate(rate), m_opened(opened)
    {
        m_reader->stream = stream;
        m_reader->channels = channels;
        std::thread([reader = m_reader] {
            ::pthread_setname_np(::pthread_self(), "audio-input");
            reader->run();
        }).detach();
    }
    ~PaInput() override { close(); }

    QByteArray read(int samples, bool& overflowed, int deadlineMs) override
    {
        std::unique_lock lock(m_reader->mutex);
        if (m_reader->closing)
            throw AudioError(QStringLiteral("audio input stream is closed"));
        if (m_stalled)
            throw AudioStalledError(QStringLiteral("audio input stopped delivering"));
        m_reader->answered = false;
        m_reader->wanted = samples;
        m_reader->wake.notify_all();
        if (!m_reader->wake.wait_for(lock, std::chrono::milliseconds(deadlineMs),
                                     [this] { return m_reader->answered; })) {
            m_stalled = true;
            throw AudioStalledError(QStringLiteral("audio input delivered nothing for %1 ms").arg(deadlineMs));
        }
        const PaError error = m_reader->error;
        overflowed = error == paInputOverflowed;
        if (error != paNoError && error != paInputOverflowed)
            throw AudioError(paText(error));
        m_delivered += samples;
        const auto since = std::chrono::steady_clock::now() - m_opened;
        const qint64 aheadMs = m_delivered * 1000 / std::max(1, m_rate) -
                               std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        if (aheadMs > AHEAD_LIMIT_MS) {
            m_stalled = true;
            // This block is not handed out: the ahead of the ones that were.
            const qint64 handedAheadMs = std::max<qint64>(0, aheadMs - qint64(samples) * 1000 / std::max(1, m_rate));
            throw AudioSourceEndedError(QStringLiteral("audio input ran %1 ms ahead of time").arg(aheadMs), handedAheadMs);
        }
        return std::move(m_reader->block);
    }

    void close() override
    {
        std::unique_lock lock(m_reader->mutex);
        if (m_reader->closing)
            return;
        m_reader->closing = true;
        m_reader->wake.notify_all();
        // Stuck in the driver: the reader closes the stream when it returns.
        if (m_reader->reading)
            return;
        // Closed before returning, so that the device can be opened again at
        // once; a close that hangs in the driver is left to the reader too.
        m_reader->wake.wait_for(lock, std::chrono::milliseconds(READ_DEADLINE_MS), [this] { return m_reader->finished; });
    }

private:
    std::shared_ptr<InputReader> m_reader;
    bool m_stalled = false;
    int m_rate;
    std::chrono::steady_clock::time_point m_opened;
    qint64 m_delivered = 0; // samples handed out
};

class PaOutput : public AudioOutputStream {
public:
    explicit PaOutput(PaStream* stream, int channels) : m_stream(stream), m_channels(channels) { ++g_openStreams; }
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
        PaStream* stream = std::exchange(m_stream, nullptr);
        // Only this stream: a drain stuck in the driver holds up no other call.
        if (drain)
            pa().StopStream(stream);
        else
            pa().AbortStream(stream);
        {
            PatientLock library;
            pa().CloseStream(stream);
        }
        --g_openStreams;
    }

    PaStream* m_stream;
    int m_channels;
};

} // namespace

PortAudioBackend::PortAudioBackend() = default;

PortAudioBackend::~PortAudioBackend()
{
    // A stream still open (perhaps stuck in the driver) would be closed under
    // its thread's feet, and a call in progress would be cut off: the library
    // stays up then (the process's end reclaims it).
    std::unique_lock lock(library(), std::try_to_lock);
    if (lock.owns_lock() && m_initialized && g_openStreams == 0)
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
    std::lock_guard lock(library());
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
    std::lock_guard lock(library());
    ensureInitialized();
    const auto p = parameters(device, channels, true);
    return p && pa().IsFormatSupported(&*p, nullptr, rate) == paFormatIsSupported;
}

bool PortAudioBackend::supportsOutput(std::optional<int> device, int rate, int channels)
{
    std::lock_guard lock(library());
    ensureInitialized();
    const auto p = parameters(device, channels, false);
    return p && pa().IsFormatSupported(nullptr, &*p, rate) == paFormatIsSupported;
}

std::unique_ptr<AudioInputStream> PortAudioBackend::openInput(std::optional<int> device, int rate, int channels,
                                                              int blockSamples)
{
    std::lock_guard lock(library());
    ensureInitialized();
    const auto p = parameters(device, channels, true);
    if (!p)
        throw AudioError(QStringLiteral("no such input device"));
    PaStream* stream = nullptr;
    // Before the stream opens: no audio it delivers can be older.
    const auto opened = std::chrono::steady_clock::now();
    PaError error = pa().OpenStream(&stream, &*p, nullptr, rate, unsigned(blockSamples), paClipOff, nullptr, nullptr);
    if (error == paNoError)
        error = pa().StartStream(stream);
    if (error != paNoError) {
        if (stream)
            pa().CloseStream(stream);
        throw AudioError(paText(error));
    }
    try {
        ++g_openStreams;
        return std::make_unique<PaInput>(stream, channels, rate, opened);
    } catch (const std::exception&) {
        --g_openStreams;
        // No reader thread could be started.
        pa().AbortStream(stream);
        pa().CloseStream(stream);
        throw AudioError(QStringLiteral("audio input reader could not start"));
    }
}

std::unique_ptr<AudioOutputStream> PortAudioBackend::openOutput(std::optional<int> device, int rate, int channels,
                                                                int blockSamples)
{
    std::lock_guard lock(library());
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
