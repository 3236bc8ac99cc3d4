/*
 * Cuts the bytes read from a descriptor into lines and hands them to the callback on the calling
 * thread, keeping an unfinished line between reads.
 */
#include "core/child_io/pipe_lines.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace qo::child_io {

void read_pipe_lines(int fd, const std::function<void(const QByteArray&)>& onLine, const PipeLines& options)
{
    QByteArray pending;
    char buffer[65536];
    for (;;) {
        if (options.wake >= 0) {
            // A helper the child left behind may hold the pipe open long
            // after the child ended: the wake ends the wait.
            pollfd fds[2] = {{fd, POLLIN, 0}, {options.wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            // Tested before the read, so the wake wins when both descriptors are ready, and bytes
            // still in the pipe stay unread.
            if (fds[1].revents)
                break;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, n);
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(newline);
            pending.remove(0, newline + 1);
            onLine(line);
        }
        // Complete lines are already taken out here, so only the unfinished one is measured; one
        // read may overshoot the limit before this check.
        if (options.maxPending > 0 && pending.size() > options.maxPending)
            pending.clear();
    }
    if (options.lastUnterminated && !pending.isEmpty())
        onLine(pending);
}

} // namespace qo::child_io
