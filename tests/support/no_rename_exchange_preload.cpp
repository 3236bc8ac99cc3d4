// Preloaded into a process by the update installer's tests. renameat2 with
// RENAME_EXCHANGE fails as it does on a file system without it, and with
// QO_TEST_KILL_AT_RENAME=N the process is killed just before its N-th
// rename (rename, renameat or renameat2), as a kill or a power cut would
// stop it there; with QO_TEST_KILL_AFTER_RENAME=N just after it. Nothing of
// the program is changed for the test.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>

namespace {

std::atomic<int> g_renames{0};

int numberOf(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : 0;
}

void beforeRename()
{
    static const int killAt = numberOf("QO_TEST_KILL_AT_RENAME");
    if (++g_renames == killAt)
        std::raise(SIGKILL);
}

int afterRename(int result)
{
    static const int killAfter = numberOf("QO_TEST_KILL_AFTER_RENAME");
    if (g_renames == killAfter)
        std::raise(SIGKILL);
    return result;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int rename(const char* from, const char* to)
{
    beforeRename();
    return afterRename(next<int (*)(const char*, const char*)>("rename")(from, to));
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    beforeRename();
    return afterRename(next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to));
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    if (flags & RENAME_EXCHANGE) {
        errno = EINVAL;
        return -1;
    }
    beforeRename();
    return afterRename(
        next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(fromDir, from, toDir, to, flags));
}
