#pragma once
// The document picker as the tray runs it today: a one-shot picker child
// (--internal-document-picker --result <file> --order-file <file>) per
// document key press. The child writes the chosen key to the result file,
// nothing when closed; the tray waits up to the selection limit.

#include "core/capture/document_session.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>

namespace qo::capture {

inline constexpr int PICKER_SELECTION_LIMIT_SECONDS = 300;

class OneShotDocumentPicker : public DocumentPickerService {
public:
    // `program` and `leading` default to this executable and the role flag;
    // `orderFile` to the user data directory's document_order.json.
    explicit OneShotDocumentPicker(QString program = {}, QStringList leading = {}, QString orderFile = {},
                                   int limitSeconds = PICKER_SELECTION_LIMIT_SECONDS);

    // Throws DocumentPickerTimeout at the limit (the child is ended), Error
    // "Document picker closed unexpectedly" when the child fails, and
    // OsError when it cannot start; nothing after shutdown().
    QString choose(double started) override;
    // Asks the open picker's endpoint to raise its window; false when no
    // picker answers.
    bool focus() override;

    // Ends a picker still open (the tray's quit and exit clean-up).
    void shutdown();
    // The process id of the running picker, 0 when none.
    qint64 running_pid() const { return m_pid.load(); }

private:
    QString m_program;
    QStringList m_leading;
    QString m_orderFile;
    int m_limitSeconds;
    std::atomic<bool> m_stopping{false};
    std::atomic<qint64> m_pid{0};
};

} // namespace qo::capture
