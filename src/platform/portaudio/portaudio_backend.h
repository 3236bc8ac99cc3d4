/*
 * Lists devices, checks formats and opens streams; these calls run one at a time under a
 * process-wide lock and start the library on first use.
 */
#pragma once
// The audio backend over PortAudio (blocking read/write streams, int16).

#include "platform/audio.h"

namespace qo::platform {

class PortAudioBackend : public AudioBackend {
public:
    PortAudioBackend();
    ~PortAudioBackend() override;

    QList<AudioDevice> devices() override;
    bool supportsInput(std::optional<int> device, int rate, int channels) override;
    std::unique_ptr<AudioInputStream> openInput(std::optional<int> device, int rate, int channels,
                                                int blockSamples) override;
    bool supportsOutput(std::optional<int> device, int rate, int channels) override;
    std::unique_ptr<AudioOutputStream> openOutput(std::optional<int> device, int rate, int channels,
                                                  int blockSamples) override;

private:
    // Called with the library lock held. A failed start throws AudioError and leaves the flag
    // false, so the next call tries again.
    void ensureInitialized();
    bool m_initialized = false;
};

} // namespace qo::platform
