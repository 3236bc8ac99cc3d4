#pragma once
// A scripted audio backend for tests: a fixed device list, input frames
// handed out in order (then silence), an overflow or a read failure at a
// chosen block, and every played sample recorded.

#include "platform/audio.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>

namespace qo::platform {

struct FakeAudioScript {
    QList<AudioDevice> devices{{0, QStringLiteral("Fake Mic"), QStringLiteral("Fake"), 1, 0},
                               {1, QStringLiteral("Fake Speaker"), QStringLiteral("Fake"), 0, 2}};
    bool refuseFormat = false;
    bool refuseOpen = false;
    QByteArray input;          // raw s16le handed out block by block, then silence
    int overflowAtBlock = -1;  // 0-based block whose read reports an overflow
    int failAtBlock = -1;      // 0-based block whose read throws
    int underflowAtWrite = -1; // 0-based write that reports an underflow
    int blockDelayMs = 0;      // pacing of each read and write (0: unpaced)
    int holdAtBlock = -1;      // this read waits until releaseHold() (a speaker pausing)
    int holdAtWrite = -1;      // this write waits until releaseHold() (a stalled output)
    bool holdOpen = false;     // probing and opening an input wait until releaseHold() (a hung driver)
};

class FakeAudioBackend : public AudioBackend {
public:
    using Script = FakeAudioScript;

    explicit FakeAudioBackend(Script script = FakeAudioScript()) : m_script(std::move(script)) {}

    QList<AudioDevice> devices() override { return m_script.devices; }
    bool supportsInput(std::optional<int>, int, int) override
    {
        Inside inside(this);
        holdWhile(m_script.holdOpen);
        return !m_script.refuseFormat;
    }
    bool supportsOutput(std::optional<int>, int, int) override { return !m_script.refuseFormat; }

    std::unique_ptr<AudioInputStream> openInput(std::optional<int> device, int, int, int) override
    {
        Inside inside(this);
        holdWhile(m_script.holdOpen);
        if (m_script.refuseOpen)
            throw AudioError(QStringLiteral("refused"));
        ++inputsOpened;
        lastInputDevice = device;
        return std::make_unique<Input>(this);
    }

    std::unique_ptr<AudioOutputStream> openOutput(std::optional<int>, int, int, int) override
    {
        if (m_script.refuseOpen)
            throw AudioError(QStringLiteral("refused"));
        return std::make_unique<Output>(this);
    }

    void releaseHold() { m_released = true; }

    QByteArray played() const
    {
        std::lock_guard lock(m_mutex);
        return m_played;
    }

    // No thread is in a call that can be held, and every stream is gone: a
    // thread let go of a hold is through with this backend.
    bool idle() const { return m_inside == 0 && m_streams == 0; }

    std::atomic<int> inputsOpened{0};
    std::atomic<int> blocksRead{0};
    std::optional<int> lastInputDevice;
    std::atomic<bool> m_released{false};

private:
    struct Inside {
        explicit Inside(FakeAudioBackend* owner) : m_owner(owner) { ++m_owner->m_inside; }
        ~Inside() { --m_owner->m_inside; }
        FakeAudioBackend* m_owner;
    };

    void holdWhile(bool hold) const
    {
        while (hold && !m_released)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    class Input : public AudioInputStream {
    public:
        explicit Input(FakeAudioBackend* owner) : m_owner(owner) { ++m_owner->m_streams; }
        ~Input() override { --m_owner->m_streams; }
        QByteArray read(int samples, bool& overflowed, int) override
        {
            const int block = m_owner->blocksRead++;
            while (block == m_owner->m_script.holdAtBlock && !m_owner->m_released)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (m_owner->m_script.blockDelayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_owner->m_script.blockDelayMs));
            if (block == m_owner->m_script.failAtBlock)
                throw AudioError(QStringLiteral("device gone"));
            overflowed = block == m_owner->m_script.overflowAtBlock;
            const qsizetype bytes = qsizetype(samples) * 2;
            QByteArray out = m_owner->m_script.input.mid(qsizetype(block) * bytes, bytes);
            out.append(QByteArray(bytes - out.size(), '\0'));
            return out;
        }
        void close() override {}

    private:
        FakeAudioBackend* m_owner;
    };

    class Output : public AudioOutputStream {
    public:
        explicit Output(FakeAudioBackend* owner) : m_owner(owner) { ++m_owner->m_streams; }
        ~Output() override { --m_owner->m_streams; }
        bool write(const QByteArray& pcm) override
        {
            if (m_owner->m_script.blockDelayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_owner->m_script.blockDelayMs));
            const int index = [&] {
                std::lock_guard lock(m_owner->m_mutex);
                return m_owner->m_writes++;
            }();
            while (index == m_owner->m_script.holdAtWrite && !m_owner->m_released)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(m_owner->m_mutex);
            if (index == m_owner->m_script.underflowAtWrite)
                return false;
            m_owner->m_played += pcm;
            return true;
        }
        void abort() override {}
        void close() override {}

    private:
        FakeAudioBackend* m_owner;
    };

    Script m_script;
    std::atomic<int> m_inside{0};
    std::atomic<int> m_streams{0};
    mutable std::mutex m_mutex;
    QByteArray m_played;
    int m_writes = 0;
};

} // namespace qo::platform
