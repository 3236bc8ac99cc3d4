#pragma once
// Lines from a pipe between our processes (a child's output, the tray's
// commands on a child's input), read on a thread of the caller's.

#include <QByteArray>
#include <functional>

namespace qo::child_io {

struct PipeLines {
    // Stop as soon as this descriptor becomes readable; -1: only the end of
    // input or a read error stops.
    int wake = -1;
    // More than this many bytes without a newline are dropped, so that an
    // endless line is not kept; 0: no limit (a line may be a whole image).
    qsizetype maxPending = 0;
    // Whether text after the last newline is handed over at the end.
    bool lastUnterminated = false;
};

// Calls onLine with each line, without its '\n', until the end of input, a
// read error or the wake.
void read_pipe_lines(int fd, const std::function<void(const QByteArray&)>& onLine, const PipeLines& options = {});

} // namespace qo::child_io
