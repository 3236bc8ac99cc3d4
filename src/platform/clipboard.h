#pragma once
// The system clipboard (text only). Linux: QClipboard, always used on the
// GUI thread; tests: fake/.

#include <QString>
#include <memory>

namespace qo::platform {

class ClipboardService {
public:
    virtual ~ClipboardService() = default;

    // Whether the system lets a copy ask to be kept out of clipboard
    // history and clipboard managers.
    virtual bool supportsHistoryExclusion() const = 0;

    // Puts plain text on the clipboard; with excludeFromHistory the copy asks
    // clipboard managers not to record it. Throws qo::OsError on failure.
    virtual void setText(const QString& text, bool excludeFromHistory) = 0;

    // The clipboard's plain text (empty when none).
    virtual QString text() = 0;
};

ClipboardService& clipboard();
std::unique_ptr<ClipboardService> installClipboard(std::unique_ptr<ClipboardService> service);

} // namespace qo::platform
