#pragma once
// Window frames as a test sets them: whether a manager runs, the frame it
// has stated per window (a request answers with it), and the windows that
// asked for theirs.

#include "platform/window_frames.h"

#include <QHash>
#include <QList>

namespace qo::platform::fake {

class FakeWindowFrames : public WindowFrames {
public:
    bool manager = false;
    QHash<quint64, QMargins> stated;
    QList<quint64> requests;

    bool managed() override { return manager; }
    std::optional<QMargins> extents(quint64 window) override
    {
        const auto found = stated.constFind(window);
        return found == stated.constEnd() ? std::nullopt : std::optional<QMargins>(*found);
    }
    std::optional<QMargins> requestExtents(quint64 window, int) override
    {
        requests << window;
        return extents(window);
    }

    // The manager states the frame around `window`, as it does once it manages it.
    void state(quint64 window, const QMargins& frame)
    {
        stated[window] = frame;
        Q_EMIT extentsChanged(window);
    }
};

} // namespace qo::platform::fake
