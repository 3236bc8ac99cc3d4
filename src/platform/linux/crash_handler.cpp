/*
 * Reports thread stacks through signals, since a thread can only walk its own stack here. The
 * thread that crashed or called dumpAllThreads() writes its stack first, then goes through the
 * task list and signals the other threads one at a time, waiting for each to write before it asks
 * the next. Requests and answers pass through one set of atomics, so only one dump may run at a
 * time. A fatal signal ends with the default action restored and the signal raised again, so the
 * process still dies from it.
 */
#include "platform/linux/crash_handler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qo::platform::linux_backend::crash {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
constexpr int kMaxFrames = 128;
// How long one thread may take to write its stack before the dump moves on.
constexpr int kAnswerWaitMs = 1000;
constexpr int kAnswerPollMs = 5;

// Handlers and normal code share these values, so they are atomics: a handler that took a mutex
// could deadlock with the very thread it interrupted.
std::atomic<int> g_crashFd{-1};
std::atomic<int> g_dumpFd{-1};
std::atomic<pid_t> g_dumpTarget{0};
std::atomic<int> g_dumpDone{0};
std::atomic<pid_t> g_crashingTid{0};
std::atomic<int> g_dumpSignal{0};

std::mutex g_installMutex;
bool g_dumpHandlerInstalled = false;
bool g_fatalHandlersInstalled = false;
// The stack the fatal handlers run on, so that a stack overflow can still be reported.
alignas(16) char g_altStack[64 * 1024];

// Record layout that getdents64 fills in. d_name is declared with one byte but runs on to its
// terminating zero, and d_reclen gives the distance to the next record. Reading raw records avoids
// opendir(), which allocates.
struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void writeBytes(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            // A signal arriving before any byte was written is no failure, so the write is tried
            // again; a short write goes on from where it stopped.
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void writeText(int fd, const char* text) { writeBytes(fd, text, std::strlen(text)); }

// Decimal digits of a non-negative number into `out` (at least 21 bytes); returns the length.
std::size_t formatNumber(char* out, long value)
{
    char digits[24];
    std::size_t count = 0;
    unsigned long v = value < 0 ? 0UL : static_cast<unsigned long>(value);
    // Digits come out lowest first, so 405 is stored as 5, 0, 4 and reversed below. The body runs
    // once even for 0, which gives "0".
    do {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && count < sizeof digits);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = digits[count - 1 - i];
    out[count] = '\0';
    return count;
}

void writeNumber(int fd, long value)
{
    char buf[24];
    writeBytes(fd, buf, formatNumber(buf, value));
}

// The kernel's name of the thread (/proc/self/task/<tid>/comm), without its newline.
void writeThreadName(int fd, pid_t tid)
{
    char path[64] = "/proc/self/task/";
    std::size_t len = std::strlen(path);
    // The length excludes the terminating zero, so the suffix overwrites it and brings its own:
    // thread 1234 gives "/proc/self/task/1234/comm".
    len += formatNumber(path + len, tid);
    const char suffix[] = "/comm";
    std::memcpy(path + len, suffix, sizeof suffix);
    const int nameFd = ::open(path, O_RDONLY | O_CLOEXEC);
    // The thread may have ended since it was listed; the header then shows "?" for its name.
    if (nameFd < 0) {
        writeText(fd, "?");
        return;
    }
    char name[64];
    ssize_t n = ::read(nameFd, name, sizeof name);
    ::close(nameFd);
    if (n <= 0) {
        writeText(fd, "?");
        return;
    }
    while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == '\0'))
        --n;
    writeBytes(fd, name, static_cast<std::size_t>(n));
}

void writeThreadHeader(int fd, pid_t tid, bool current)
{
    writeText(fd, current ? "Current thread " : "Thread ");
    writeNumber(fd, tid);
    writeText(fd, " (");
    writeThreadName(fd, tid);
    writeText(fd, "), most recent call first:\n");
}

void writeOwnStack(int fd)
{
    void* frames[kMaxFrames];
    // Deeper stacks are cut at kMaxFrames. Called from a handler, the list begins with the
    // handler's own frames.
    const int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
}

const char* fatalSignalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGABRT: return "SIGABRT (aborted)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (floating-point exception)";
    default: return "fatal signal";
    }
}

// Runs on the thread that was asked; writes only when it is the one expected.
void onDumpSignal(int, siginfo_t*, void*)
{
    // The handler can interrupt code that is about to read errno, and the calls below may change
    // it.
    const int savedErrno = errno;
    const pid_t self = currentTid();
    // A thread that answers after its wait ran out no longer finds its id here, so it does not
    // write into a later part of the dump.
    if (g_dumpTarget.load() == self) {
        const int fd = g_dumpFd.load();
        if (fd >= 0) {
            writeText(fd, "\n");
            writeThreadHeader(fd, self, false);
            writeOwnStack(fd);
        }
        // Set even when there was no descriptor to write to, so the asking thread does not wait
        // out its full time.
        g_dumpDone.store(1);
    }
    errno = savedErrno;
}

void askThread(int fd, pid_t tid)
{
    // The order matters: the old answer is cleared and the target named before the signal goes
    // out, because the handler may run at once.
    g_dumpDone.store(0);
    g_dumpTarget.store(tid);
    if (::syscall(SYS_tgkill, static_cast<long>(::getpid()), static_cast<long>(tid),
                  static_cast<long>(g_dumpSignal.load())) != 0) {
        g_dumpTarget.store(0); // the thread ended meanwhile
        return;
    }
    // Polls in steps of 5 ms up to 1000 ms, so at most 200 rounds. A thread that blocks the signal
    // costs the dump that full wait.
    for (int waited = 0; waited < kAnswerWaitMs && g_dumpDone.load() == 0; waited += kAnswerPollMs)
        ::poll(nullptr, 0, kAnswerPollMs);
    if (g_dumpDone.load() == 0) {
        writeText(fd, "\n");
        writeThreadHeader(fd, tid, false);
        writeText(fd, "  (no stack: the thread did not answer)\n");
    }
    g_dumpTarget.store(0);
}

void dumpOtherThreads(int fd, pid_t self)
{
    g_dumpFd.store(fd);
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        writeText(fd, "(the thread list could not be read)\n");
        return;
    }
    alignas(8) char buf[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0)
            break;
        // One call returns several records of varying length packed into the buffer; 0 marks the
        // end of the directory and a negative result an error.
        for (long offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buf + offset);
            offset += entry->d_reclen;
            long tid = 0;
            // Only names made wholly of digits are threads, which skips "." and "..".
            bool numeric = entry->d_name[0] != '\0';
            for (const char* c = entry->d_name; *c; ++c) {
                if (*c < '0' || *c > '9') {
                    numeric = false;
                    break;
                }
                tid = tid * 10 + (*c - '0');
            }
            if (numeric && tid > 0 && tid != self)
                askThread(fd, static_cast<pid_t>(tid));
        }
    }
    ::close(dir);
}

void resetAndRaise(int sig)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // Blocked while this handler runs; delivered with the default action on return.
    ::raise(sig);
}

void onFatalSignal(int sig, siginfo_t*, void*)
{
    const int savedErrno = errno;
    const pid_t self = currentTid();
    pid_t expected = 0;
    // The first crashing thread claims the report. On failure the exchange puts the holder's id
    // into `expected`, which tells a second fault in this thread from a crash in another one.
    if (!g_crashingTid.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A fault inside our own report: give up at once.
            resetAndRaise(sig);
            errno = savedErrno;
            return;
        }
        // Another thread is writing the crash record and will end the process;
        // stay answerable to its dump request meanwhile.
        for (;;)
            ::pause();
    }
    const int fd = g_crashFd.load();
    if (fd >= 0) {
        writeText(fd, "Fatal error: ");
        writeText(fd, fatalSignalName(sig));
        writeText(fd, ", signal ");
        writeNumber(fd, sig);
        writeText(fd, "\n\n");
        writeThreadHeader(fd, self, true);
        writeOwnStack(fd);
        dumpOtherThreads(fd, self);
        writeText(fd, "\n");
        ::fsync(fd);
    }
    // Also reached without a descriptor, so after remove() a fatal signal still ends the process,
    // just without a record.
    resetAndRaise(sig);
    errno = savedErrno;
}

// Requires g_installMutex.
void ensureDumpHandler()
{
    if (g_dumpHandlerInstalled)
        return;
    // The first backtrace() loads the unwinder, which allocates; never let that
    // happen inside a handler.
    void* warm[4];
    ::backtrace(warm, 4);
    g_dumpSignal.store(SIGRTMIN + 6);
    struct sigaction action {};
    action.sa_sigaction = onDumpSignal;
    // SA_RESTART lets restartable system calls in the asked threads resume, so a dump on request
    // disturbs the running program less.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(g_dumpSignal.load(), &action, nullptr);
    g_dumpHandlerInstalled = true;
}

} // namespace

bool install(int fd)
{
    std::lock_guard lock(g_installMutex);
    // Comes before the fatal handlers, which need the dump signal and the loaded unwinder to
    // report the other threads.
    ensureDumpHandler();
    g_crashFd.store(fd);
    // A later call only swaps the descriptor, stored just above; the handlers stay in place.
    if (g_fatalHandlersInstalled)
        return true;
    stack_t stack {};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    ::sigaltstack(&stack, nullptr);
    for (const int sig : kFatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        // SA_ONSTACK moves the handler to the alternate stack. The empty mask below leaves the
        // dump signal deliverable, so a thread parked in the fatal handler can still answer.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        // On failure the installed flag stays false, so the next install() goes through all the
        // signals again.
        if (::sigaction(sig, &action, nullptr) != 0)
            return false;
    }
    g_fatalHandlersInstalled = true;
    return true;
}

void remove() { g_crashFd.store(-1); }

void dumpAllThreads(int fd)
{
    static std::mutex dumpMutex;
    {
        std::lock_guard lock(g_installMutex);
        ensureDumpHandler();
    }
    // Keeps two callers from overwriting each other's target and answer. The install mutex is
    // already released here, so a long dump does not hold up install().
    std::lock_guard lock(dumpMutex);
    const pid_t self = currentTid();
    writeThreadHeader(fd, self, true);
    writeOwnStack(fd);
    dumpOtherThreads(fd, self);
}

} // namespace qo::platform::linux_backend::crash
