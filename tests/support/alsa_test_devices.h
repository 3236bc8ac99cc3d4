#pragma once
// Sound devices without hardware: writes HOME/.asoundrc with two ALSA "file"
// PCMs on a "null" slave. "testmic" (the default input) hands out the raw
// s16le samples of `micSamples` (a WAV's data, not its header), then
// silence; "testspk" writes a WAV of exactly the samples played into
// `speakerWav`; "default" captures from testmic and plays into testspk.
// A FIFO as `micSamples` paces the reads in real time and can stop
// delivering (see PacedMicrophone). Install a fresh PortAudioBackend after
// writing, so that the device list is read again.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qo::test {

inline bool writeAsoundrc(const QString& home, const QString& micSamples, const QString& speakerWav)
{
    QFile file(home + QStringLiteral("/.asoundrc"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = "pcm.testmic { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" +
                            micSamples.toUtf8() + "\"; format \"raw\" }\n"
                            "pcm.testspk { type file; slave.pcm \"null\"; file \"" + speakerWav.toUtf8() +
                            "\"; format \"wav\" }\n"
                            "pcm.!default { type asym; capture.pcm { type plug; slave.pcm \"testmic\" }\n"
                            "  playback.pcm { type plug; slave.pcm \"testspk\" } }\n";
    return file.write(text) == text.size() && file.flush();
}

// 16-bit samples of a tone: `frames` frames of 1,600 samples at amplitude `peak`.
inline QByteArray toneSamples(int frames, int peak = 6000)
{
    QByteArray out(qsizetype(frames) * 3200, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size() / 2; ++i) {
        const qint16 s = qint16((i / 20) % 2 ? peak : -peak); // 400 Hz square wave
        qToLittleEndian(s, out.data() + 2 * i);
    }
    return out;
}

// A FIFO fed with `samples` at 3,200 bytes per 100 ms, then with silence at
// the same pace until stopped (or with nothing, see stallAfterSamples and
// closeAfterSamples). It
// holds both ends open, so that the reader never sees an end while the test
// runs and ALSA's probing open never blocks.
// Each 3,200-byte write takes a page of the pipe's 16, so the pipe holds 16
// frames (1.6 s): a test that needs every frame starts it once its reader reads.
class PacedMicrophone {
public:
    PacedMicrophone(const QString& path, QByteArray samples) : m_path(path), m_samples(std::move(samples))
    {
        ::mkfifo(path.toLocal8Bit().constData(), 0600);
        // Non-blocking, so that a full pipe nobody reads drops frames
        // instead of hanging the writer.
        m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK);
    }
    ~PacedMicrophone() { stop(); }

    bool ok() const { return m_fd >= 0; }
    // Call before start(): after the samples the microphone delivers nothing
    // more, its pipe still open, as a device that stopped without an error.
    void stallAfterSamples() { m_stall = true; }
    // Call before start(): after the samples the writer closes the pipe, so
    // the microphone reaches the end of its input.
    void closeAfterSamples() { m_close = true; }
    // Call before start(): the first audio comes this late, as from a device
    // that is still waking up.
    void delayStart(int ms) { m_delayMs = ms; }
    void start()
    {
        m_thread = std::thread([this] {
            // The late start is the device under test, not a wait for
            // anything: nothing is delivered until it has passed (or stop()).
            auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_delayMs);
            if (stoppedBy(next))
                return;
            qsizetype at = 0;
            while (!m_stop) {
                QByteArray frame = m_samples.mid(at, 3200);
                at += 3200;
                const bool fixture = frame.size() == 3200;
                if (!fixture && m_close) {
                    ::close(m_fd);
                    m_fd = -1;
                    break;
                }
                if (!fixture && m_stall) {
                    // A stalled device delivers nothing until the test stops it.
                    stoppedBy(std::chrono::steady_clock::time_point::max());
                    break;
                }
                if (!fixture)
                    frame.append(QByteArray(3200 - frame.size(), '\0'));
                if (::write(m_fd, frame.constData(), size_t(frame.size())) < 0) {
                    if (errno != EAGAIN)
                        break;
                    if (fixture)
                        ++m_dropped;
                } else if (fixture) {
                    ++m_written;
                }
                // The pace of a real microphone: one frame per 100 ms.
                next += std::chrono::milliseconds(100);
                if (stoppedBy(next))
                    break;
            }
        });
    }
    // Fixture frames written so far, and those a full pipe refused.
    int fixtureFramesWritten() const { return m_written; }
    int fixtureFramesDropped() const { return m_dropped; }
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_stopped.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    // Waits until `deadline` or stop(), whichever comes first; true on stop().
    bool stoppedBy(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        if (deadline == std::chrono::steady_clock::time_point::max())
            m_stopped.wait(lock, [this] { return m_stop.load(); });
        else
            m_stopped.wait_until(lock, deadline, [this] { return m_stop.load(); });
        return m_stop;
    }

    QString m_path;
    QByteArray m_samples;
    int m_fd = -1;
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    std::atomic<bool> m_stop{false};
    bool m_stall = false;
    bool m_close = false;
    int m_delayMs = 0;
    std::atomic<int> m_written{0};
    std::atomic<int> m_dropped{0};
    std::thread m_thread;
};

} // namespace qo::test
