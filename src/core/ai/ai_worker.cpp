/*
 * Runs one AI request in a child process and reports it as a single result. worker_main takes over
 * the protocol streams and arms the last-resort handlers, then parses the options and reads the
 * request from the input stream or, in runFileMode, from files. The runner it was given fills a
 * Json that starts out as an error, and that Json goes to the output stream or to the output file.
 * The normal writer and the last-resort writer share g_resultClaimed: whichever sets it first is
 * the only one that may write the line. The exit code tells success, a reported error, a failed
 * write and a usage error apart.
 */
#include "core/ai/ai_worker.h"

#include "base/durable_file.h"

#include "core/account/update_credentials.h"
#include "core/ai/worker_streams.h"
#include "core/child_io/memory_transport.h"
#include "base/errors.h"
#include "utils/storage_policy.h"
#include "utils/yaml.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <unistd.h>

namespace qo::ai {

namespace {

// ---- last-resort result line ---------------------------------------------------
// Whatever ends the worker before its result is written (an exception that
// escapes a thread, a fatal signal), the tray still gets one error line. The
// line is prepared in advance so that writing it needs no allocation.

std::atomic<bool> g_resultClaimed{false};
// Negative until prepareFallback has run; the last-resort writer then exits without writing.
int g_resultFd = -1;
char g_fallbackLine[512];
// Zero means that no line is ready, which also makes the last-resort writer skip the write.
std::size_t g_fallbackLength = 0;

// May run inside a signal handler, so it keeps to an atomic exchange, write() and _exit(). Locks,
// allocation or buffered output could hang there if the signal interrupted the same facility.
// _exit() also skips destructors and exit handlers, which a broken process may not survive.
void writeFallbackAndExit() noexcept
{
    // exchange returns the previous value: if emitResult has already claimed the result, even
    // halfway through its write, nothing is added and the reader never gets a second line.
    if (!g_resultClaimed.exchange(true) && g_resultFd >= 0 && g_fallbackLength > 0) {
        std::size_t done = 0;
        while (done < g_fallbackLength) {
            // write() may accept only part of the line. If 120 of 200 bytes are taken, the next
            // round starts at offset 120 with 80 left.
            const ssize_t n = ::write(g_resultFd, g_fallbackLine + done, g_fallbackLength - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }
    ::_exit(WORKER_EXIT_ERROR);
}

void onFatalSignal(int) { writeFallbackAndExit(); }

// Does all the work that allocates, so it must run in normal code before a failure happens.
// worker_main calls it twice: first without an id, then again once the options have supplied one.
void prepareFallback(int fd, const QString& requestId)
{
    Json line = Json::object();
    line["status"] = "error";
    line["text"] = "";
    line["error"] = "AI worker exception: the worker stopped unexpectedly";
    line["request_id"] = requestId.isEmpty() ? Json() : Json(requestId.toStdString());
    const QByteArray bytes = result_line(line);
    // At most 511 bytes are accepted. A longer line is not copied, and a line prepared earlier
    // stays in use together with its length.
    if (static_cast<std::size_t>(bytes.size()) < sizeof g_fallbackLine) {
        std::memcpy(g_fallbackLine, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        g_fallbackLength = static_cast<std::size_t>(bytes.size());
    }
    g_resultFd = fd;
}

void installLastResort()
{
    // Reached when an exception escapes a thread or a noexcept function; the process then ends
    // with the worker's error code instead of abort().
    std::set_terminate([] { writeFallbackAndExit(); });
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // Restores the default action as the handler is entered, so a second signal of the same kind
    // ends the process instead of running the handler again.
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        ::sigaction(signal, &action, nullptr);
    // A tray that went away must make the result write fail (exit 2), not kill us silently.
    std::signal(SIGPIPE, SIG_IGN);
}

// Writes the result once; false when it could not be written.
bool emitResult(const Json& result, int fd)
{
    // Claimed before writing, not after: if the write breaks off partway, the flag stays set and
    // the fallback line cannot be appended to a partial one. A result that was already claimed
    // also gives false.
    if (g_resultClaimed.exchange(true))
        return false;
    try {
        write_result(result, fd);
        return true;
    } catch (...) {
        return false;
    }
}

// Writes to standard error, since standard output is kept for the result line, and returns the
// exit code for worker_main to pass on.
int usage(const QString& message)
{
    const QByteArray text =
        QByteArrayLiteral("usage: quillorbit --internal-worker --memory --specimen-stage {prepare,registration,save} "
                          "[--request-timeout SECONDS] [--request-id UUID]\n"
                          "       quillorbit --internal-worker --specimen-stage STAGE --prompt FILE --config FILE "
                          "--output FILE [--image FILE ...] [--candidate FILE] [--text-only]\n"
                          "error: ")
        + message.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
    std::fflush(stderr);
    return WORKER_EXIT_USAGE;
}

struct WorkerArguments {
    bool memory = false;
    bool textOnly = false;
    // Optional only while parsing. parseArguments reports a problem when it is missing, so later
    // code dereferences it without a test.
    std::optional<SpecimenStage> stage;
    std::optional<int> requestTimeout;
    QString requestId;
    QStringList images;
    QString prompt, config, output, candidate;
};

// Parses the worker's options; returns the usage problem, empty when fine.
QString parseArguments(const QStringList& tokens, WorkerArguments& out)
{
    const QStringList valued{QStringLiteral("--specimen-stage"), QStringLiteral("--request-timeout"),
                             QStringLiteral("--request-id"),     QStringLiteral("--image"),
                             QStringLiteral("--prompt"),         QStringLiteral("--config"),
                             QStringLiteral("--output"),         QStringLiteral("--candidate")};
    for (int i = 0; i < tokens.size(); ++i) {
        QString name = tokens.at(i);
        std::optional<QString> value;
        // Splits at the first equals sign only, so "--prompt=a=b.yaml" gives the name "--prompt"
        // and the value "a=b.yaml". A token without leading dashes is left whole and refused
        // below.
        if (const int eq = name.indexOf(u'='); eq > 0 && name.startsWith(QLatin1String("--"))) {
            value = name.mid(eq + 1);
            name = name.left(eq);
        }
        if (name == QLatin1String("--memory") || name == QLatin1String("--text-only")) {
            // A switch takes no value, so "--memory=1" is a usage error and not a way to turn it
            // on or off.
            if (value)
                return QStringLiteral("argument %1: ignored explicit argument '%2'").arg(name, *value);
            (name == QLatin1String("--memory") ? out.memory : out.textOnly) = true;
            continue;
        }
        if (!valued.contains(name))
            return QStringLiteral("unrecognized arguments: %1").arg(tokens.at(i));
        if (!value) {
            if (i + 1 >= tokens.size())
                return QStringLiteral("argument %1: expected one argument").arg(name);
            // Advancing i here keeps the loop from reading the value as an option of its own:
            // "--request-timeout 30" uses up two tokens.
            value = tokens.at(++i);
        }
        if (name == QLatin1String("--specimen-stage")) {
            out.stage = parse_stage(*value);
            if (!out.stage)
                return QStringLiteral("argument --specimen-stage: invalid choice: '%1' (choose from 'prepare', "
                                      "'registration', 'save')")
                    .arg(*value);
        } else if (name == QLatin1String("--request-timeout")) {
            bool ok = false;
            const int seconds = value->toInt(&ok);
            // Both ends are allowed: 1 and 180 pass, while 0, 181 and "30s" are refused.
            if (!ok || seconds < 1 || seconds > 180)
                return QStringLiteral("argument --request-timeout: must be an integer from 1 to 180");
            out.requestTimeout = seconds;
        } else if (name == QLatin1String("--request-id")) {
            // Kept in canonical form, so the same id is spelled alike in the fallback line and the
            // result however it was typed.
            const auto canonical = account::canonical_uuid(*value);
            if (!canonical)
                return QStringLiteral("argument --request-id: invalid UUID: '%1'").arg(*value);
            out.requestId = *canonical;
        } else if (name == QLatin1String("--image")) {
            // Repeated --image options add up in the order given; for the other options with a
            // value the last one wins.
            out.images << *value;
        } else if (name == QLatin1String("--prompt")) {
            out.prompt = *value;
        } else if (name == QLatin1String("--config")) {
            out.config = *value;
        } else if (name == QLatin1String("--output")) {
            out.output = *value;
        } else if (name == QLatin1String("--candidate")) {
            out.candidate = *value;
        }
    }
    if (!out.memory && (out.prompt.isEmpty() || out.config.isEmpty() || out.output.isEmpty()))
        return QStringLiteral("--memory or --prompt/--config/--output is required");
    // No pass is implied: the same entry means very different requests per pass.
    if (!out.stage)
        return QStringLiteral("the following arguments are required: --specimen-stage");
    return {};
}

// Starts as an error, so a path that ends without setting the status reports a failure. A missing
// id is written as null, not as an empty string.
Json startResult(const QString& requestId)
{
    Json result = Json::object();
    result["status"] = "error";
    result["text"] = "";
    result["error"] = "";
    result["request_id"] = requestId.isEmpty() ? Json() : Json(requestId.toStdString());
    return result;
}

// Throws when the file cannot be opened, so a missing prompt or config is reported instead of
// being taken for an empty one.
QByteArray readFileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OsError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

// The AI worker's own QCoreApplication (the relay client runs local event loops).
std::unique_ptr<QCoreApplication> ensureApplication(const QStringList& arguments)
{
    // An application that already exists belongs to someone else; the null result leaves the
    // caller nothing to destroy.
    if (QCoreApplication::instance())
        return nullptr;
    // QCoreApplication keeps referring to argc and argv for as long as it lives, so they are
    // static and outlast this call.
    static std::vector<QByteArray> storage;
    static std::vector<char*> pointers;
    static int argc = 0;
    storage.clear();
    pointers.clear();
    for (const QString& a : arguments)
        storage.push_back(a.toLocal8Bit());
    // The pointers are collected in a second pass, once storage is complete, and end with a null
    // that argc does not count: three arguments give argc 3 and four pointers.
    for (QByteArray& b : storage)
        pointers.push_back(b.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(storage.size());
    return std::make_unique<QCoreApplication>(argc, pointers.data());
}

// A result without a status counts as an error.
int exitFor(const Json& result)
{
    return result.value("status", std::string()) == "ok" ? WORKER_EXIT_OK : WORKER_EXIT_ERROR;
}

// File mode: images, prompt and settings from files, the result to a JSON
// file. It writes patient content to disk, so it runs only while storing
// content is allowed.
int runFileMode(const WorkerArguments& args, int outputFd, WorkerRequestRunner runner)
{
    Json result = startResult(args.requestId);
    // Tested before any input file is read. The refusal goes to the output stream, not to
    // args.output, so this path puts nothing on disk.
    if (!storage::storage_allowed()) {
        result["error"] = storage::storage_required_message().toStdString();
        result["error_code"] = "storage_not_allowed";
        return emitResult(result, outputFd) ? WORKER_EXIT_ERROR : WORKER_EXIT_WRITE_FAILED;
    }
    WorkerRequest request;
    bool readOk = false;
    try {
        for (const QString& path : args.images) {
            // The image data travels in request.images as shared, constant base64 text; the
            // document's own "images" array is therefore left empty below.
            const QByteArray b64 = readFileBytes(path).toBase64();
            request.images.push_back(std::make_shared<const std::string>(b64.constData(), static_cast<std::size_t>(b64.size())));
        }
        request.document["images"] = Json::array();
        request.document["prompt"] = yaml::load(readFileBytes(args.prompt));
        request.document["config"] = yaml::load(readFileBytes(args.config));
        request.document["candidate"] = args.candidate.isEmpty() ? Json() : json::parse(readFileBytes(args.candidate));
        request.document["text_only"] = args.textOnly;
        readOk = true;
    } catch (const std::exception& e) {
        result["error"] = QString(QStringLiteral("AI worker exception: ") + QString::fromUtf8(e.what())).toStdString();
    }
    // After a read failure the runner is skipped, but the result file is still written and carries
    // the error. An exception from the runner is not caught here: worker_main answers it on the
    // output stream.
    if (readOk)
        runner(request, *args.stage, args.requestTimeout, args.requestId, result);
    try {
        durable::write_file(args.output, result_line(result), durable::patient({}));
    } catch (const std::exception&) {
        return WORKER_EXIT_WRITE_FAILED;
    }
    // Set only once the file is written. Until then a crash can still produce the fallback line;
    // afterwards a crash during shutdown must not add an error to a result already delivered.
    g_resultClaimed = true;
    return exitFor(result);
}


} // namespace

// The order matters: the fallback line and its descriptor must exist before the handlers that use
// them are installed, and both come before the first callback. Each of the three callbacks may be
// null. The return value is the process's exit code.
int worker_main(const QStringList& arguments, WorkerRequestRunner runner, void (*started)(),
                void (*applicationReady)(), bool (*applicationMayEnd)())
{
    // First of all: standard output belongs to the result line alone.
    const ProtocolStreams streams = protocol_streams();
    prepareFallback(streams.output, {});
    installLastResort();
    if (started)
        started();

    WorkerArguments args;
    if (const QString problem = parseArguments(arguments.mid(1), args); !problem.isEmpty()) {
        g_resultClaimed = true; // a usage error answers with nothing on standard output
        return usage(problem);
    }
    // Prepared again now that the id is known, so a crash from here on can be matched to its
    // request.
    prepareFallback(streams.output, args.requestId);

    try {
        // Declared before the scope guard, so the guard runs first on every way out and can still
        // release the application before its destructor would run.
        auto app = ensureApplication(arguments);
        if (applicationReady)
            applicationReady();
        // Work still using the application on another thread when the
        // request is done: the object is left to the process's end.
        const auto ending = qScopeGuard([&app, applicationMayEnd] {
            if (applicationMayEnd && !applicationMayEnd())
                (void)app.release();
        });
        if (!args.memory)
            return runFileMode(args, streams.output, runner);

        Json result = startResult(args.requestId);
        WorkerRequest request;
        bool readOk = false;
        try {
            // A request that cannot be read becomes an error result and still goes out through
            // emitResult below; the runner is not called.
            request = read_worker_request(streams.input);
            readOk = true;
        } catch (const std::exception& e) {
            result["error"] = QString(QStringLiteral("AI worker exception: ") + QString::fromUtf8(e.what())).toStdString();
        }
        if (readOk)
            runner(request, *args.stage, args.requestTimeout, args.requestId, result);
        if (!emitResult(result, streams.output))
            return WORKER_EXIT_WRITE_FAILED;
        return exitFor(result);
    } catch (const std::exception& e) {
        // Built afresh, so nothing the runner had half filled in is sent. If the result was
        // already claimed, emitResult returns false and the exit code is that of a failed write.
        Json result = startResult(args.requestId);
        result["error"] = QString(QStringLiteral("AI worker exception: ") + QString::fromUtf8(e.what())).toStdString();
        return emitResult(result, streams.output) ? WORKER_EXIT_ERROR : WORKER_EXIT_WRITE_FAILED;
    } catch (...) {
        // Something thrown that is not a std::exception has no what() to quote, so the text is
        // fixed.
        Json result = startResult(args.requestId);
        result["error"] = "AI worker exception: unknown failure";
        return emitResult(result, streams.output) ? WORKER_EXIT_ERROR : WORKER_EXIT_WRITE_FAILED;
    }
}

} // namespace qo::ai
