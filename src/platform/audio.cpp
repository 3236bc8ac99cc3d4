/*
 * Keeps the process's audio backend in one slot and passes lookups and replacements on to it.
 */
#include "platform/audio.h"

#include "platform/portaudio/portaudio_backend.h"
#include "platform/service_slot.h"

namespace qo::platform {

namespace {
ServiceSlot<AudioBackend, PortAudioBackend>& slot()
{
    // Function-local, so the slot is constructed on first use.
    static ServiceSlot<AudioBackend, PortAudioBackend> instance;
    return instance;
}
} // namespace

AudioBackend& audio()
{
    return slot().get();
}

std::unique_ptr<AudioBackend> installAudio(std::unique_ptr<AudioBackend> backend)
{
    return slot().install(std::move(backend));
}

} // namespace qo::platform
