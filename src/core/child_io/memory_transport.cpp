#include "core/child_io/memory_transport.h"

#include "base/errors.h"

#include <QBuffer>
#include <cstdio>
#include <unistd.h>

namespace qo::child_io {

namespace {

bool writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

} // namespace

bool write_result(const Json& result)
{
    // The line feed added in place: the line may hold images.
    QByteArray line = json::dumpsBytes(result);
    line.append('\n');
    return write_line(line);
}

bool write_line(const QByteArray& line)
{
    // Straight to the descriptor: nothing buffered in stdio can be lost or
    // interleaved when the process ends right after. One write, so that a
    // reader never sees the line without its end.
    std::fflush(stdout);
    if (line.endsWith('\n'))
        return writeAll(STDOUT_FILENO, line);
    QByteArray bytes = line;
    bytes.append('\n');
    return writeAll(STDOUT_FILENO, bytes);
}

} // namespace qo::child_io
