#pragma once
// Global hotkeys on X11: passive key grabs on the root window, one listener
// thread per listener with its own display connection.

#include "platform/hotkeys.h"

namespace qo::platform::linux_backend {

class X11HotkeyBackend : public HotkeyBackend {
public:
    std::unique_ptr<HotkeyListener> startChordListener(const std::vector<ChordBinding>& bindings) override;
    std::unique_ptr<HotkeyListener> startKeyListener(const QList<int>& virtualKeys, KeyHandler onPress,
                                                     KeyHandler onRelease) override;
};

} // namespace qo::platform::linux_backend
