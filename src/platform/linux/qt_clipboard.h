#pragma once
// The clipboard through QClipboard. QClipboard belongs to the GUI thread, so
// calls from other threads are posted there and waited for (bounded).

#include "platform/clipboard.h"

namespace qo::platform::linux_backend {

class QtClipboard : public ClipboardService {
public:
    // Clipboard managers (Klipper and others) skip data carrying this type.
    static constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";
    // How long a caller waits for the GUI thread to take the text.
    static constexpr int kGuiWaitMs = 5000;

    bool supportsHistoryExclusion() const override { return true; }
    void setText(const QString& text, bool excludeFromHistory) override;
    QString text() override;
};

} // namespace qo::platform::linux_backend
