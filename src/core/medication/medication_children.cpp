/*
 * Moves medication work across a process boundary and back. A starter serialises its request to
 * JSON, runInOwnGroup writes it to the child's standard input, and the child's standard output
 * comes back to be parsed and checked. In the verifier child, exceptions become an error answer
 * with an exit code, and _run_verification_subprocess turns that answer back into exceptions for
 * its caller. Whichever child produced it, research is handed on only after
 * _medication_research_matches accepts it for the names it came with.
 */
#include "core/medication/medication_children.h"

#include "base/errors.h"
#include "core/ai/worker_streams.h"
#include "core/medication/medication_english.h"
#include "core/medication/medication_state.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/prompt_profiles.h"
#include "platform/process_control.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/window_start.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

#include <unistd.h>

namespace qo::medication {

namespace {

constexpr char kDialogWindow[] = "비급여 약제 검증";

QString programOrSelf(const QString& program)
{
    return program.isEmpty() ? QCoreApplication::applicationFilePath() : program;
}

// Outcome of one runInOwnGroup call. Check started first, then timedOut, then exitCode: after a
// failed start only startError is filled, and after a forced stop exitCode and ranMs keep their 0,
// so a 0 there does not mean success.
struct GroupRun {
    bool started = false;
    bool timedOut = false;
    int exitCode = 0;
    qint64 ranMs = 0; // from the start to the end
    QByteArray out;
    QByteArray err;
    QString startError;
};

// One child in its own process group: the input written, both outputs
// read, the whole group stopped at the limit.
GroupRun runInOwnGroup(const QString& program, const QStringList& arguments, const QString& workingDir,
                       const QByteArray& input, int timeoutSeconds, const std::atomic<bool>* cancel = nullptr)
{
    // A null cancel pointer means the run cannot be cancelled. The flag is polled, so the
    // pointed-to atomic must outlive this call.
    const auto goOn = [cancel] { return !cancel || !cancel->load(); };
    GroupRun run;
    QProcess child;
    child.setProgram(program);
    child.setArguments(arguments);
    child.setWorkingDirectory(workingDir);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    // Has to come before start(), because it settles how the child is launched. The later
    // stopGroup calls count on the child having a group of its own.
    platform::endWithParentInOwnGroup(child);
    child.start(QIODevice::ReadWrite);
    // Starting has its own allowance of 30 seconds. The clock for timeoutSeconds begins only after
    // this wait, so a slow start does not eat into the child's working time.
    if (!child.waitForStarted(30000)) {
        run.startError = child.errorString();
        platform::stopGroup(child);
        return run;
    }
    run.started = true;
    QElapsedTimer clock;
    clock.start();
    const qint64 limit = qint64(timeoutSeconds) * 1000;
    // Milliseconds left, never negative. The loops cut this to slices of 1 to 100 ms so that a
    // cancel is noticed quickly: with 5000 ms left they wait 100, with 40 left they wait 40, and
    // with 0 left they wait 1.
    const auto remaining = [&] { return int(std::clamp<qint64>(limit - clock.elapsed(), 0, 1000)); };
    child.write(input);
    // Writing is under the same limit and cancel as the run itself, so a child that never reads
    // its input cannot hold the caller here.
    while (child.bytesToWrite() > 0 && child.state() == QProcess::Running && clock.elapsed() < limit && goOn())
        child.waitForBytesWritten(std::max(std::min(remaining(), 100), 1));
    // Closing the channel gives the child its end of file. The verifier's readAll returns only on
    // that, so without this line it would wait until the limit.
    if (child.state() == QProcess::Running)
        child.closeWriteChannel();
    // QProcess collects both output channels while it waits, so a child with much to print does
    // not block on a full pipe.
    while (child.state() != QProcess::NotRunning && clock.elapsed() < limit && goOn())
        child.waitForFinished(std::max(std::min(remaining(), 100), 1));
    // Still running means that either the limit passed or cancel was set. Both are reported as
    // timedOut, and callers that pass a cancel flag must look at it themselves to tell the two
    // apart. Output gathered so far is kept.
    if (child.state() != QProcess::NotRunning) {
        run.timedOut = true;
        platform::stopGroup(child);
        run.out = child.readAllStandardOutput();
        run.err = child.readAllStandardError();
        return run;
    }
    // Whatever the child left behind in its group goes with it.
    platform::stopGroup(child);
    run.out = child.readAllStandardOutput();
    run.err = child.readAllStandardError();
    // After a crash QProcess gives no meaningful exit code, so -1 stands in and the callers' test
    // for a non-zero code catches crashes too.
    run.exitCode = child.exitStatus() == QProcess::CrashExit ? -1 : child.exitCode();
    run.ranMs = clock.elapsed();
    return run;
}

// Reads until end of file, in pieces of up to 64 KiB. A read interrupted by a signal is repeated,
// since EINTR is no failure; other errors throw with errno.
QByteArray readAll(int fd)
{
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw OsError(QStringLiteral("요청을 읽지 못했습니다."), errno);
        if (n == 0)
            return data;
        data.append(buffer, n);
    }
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OsError(QStringLiteral("요청 파일을 읽지 못했습니다: ") + path);
    return file.readAll();
}

} // namespace

Json verify_medication_request(const Json& request, const settings::Settings& config, const Json& pack,
                               const ResearchHost& host)
{
    if (!request.is_object())
        throw InvalidValueError(QStringLiteral("검증 요청이 JSON 객체가 아닙니다."));
    // Names are settled before the research is looked at, because the match test below compares
    // the given research with exactly this list.
    const QStringList names = medication_names(json::member(request, "medications"));
    if (names.isEmpty())
        throw InvalidValueError(QStringLiteral("검색할 약제명이 없습니다."));
    Json research = json::member(request, "medication_research");
    // Reuse is decided by this test alone. Research that fails it is replaced as a whole, not
    // completed, and the new research then goes through the same English step as reused research.
    if (!_medication_research_matches(research, names)) {
        const Json& prompt = json::member(pack, prompts::NONCOVERED_RESEARCH_KEY);
        research = _research_noncovered_medications(names, prompt.is_object() ? prompt : Json::object(), config,
                                                    host);
    }
    // The lambda holds config and host by reference. That works because enrich_english_ingredients
    // calls it before returning, and only when some label still lacks English.
    return enrich_english_ingredients(research, [&](const QStringList& labels) {
        return translate_ingredient_labels(labels, config, host);
    });
}

int _run_noncovered_medication_verify(bool memory, const QString& inputPath, const QString& outputPath)
{
    // First of all: standard output carries the result line alone.
    const ai::ProtocolStreams streams = ai::protocol_streams();
    const bool files = !memory;
    Json result;
    int code = 0;
    // Memory mode skips this test and ignores both paths. A refusal leaves no JSON answer, just
    // the line on standard error and code 2.
    if (files && (!storage::storage_allowed() || inputPath.isEmpty() || outputPath.isEmpty())) {
        // The file forms put medication research on disk: only with a storage folder.
        std::fprintf(stderr, "medication verifier: --input and --output need a storage folder; use --memory\n");
        return 2;
    }
    try {
        const QByteArray text = files ? readFile(inputPath) : readAll(streams.input);
        const std::optional<Json> request = json::tryParse(text);
        if (!request || !request->is_object())
            throw InvalidValueError(QStringLiteral("검증 요청이 JSON 객체가 아닙니다."));
        const settings::Settings config = settings::load_config();
        Json pack;
        // A prompt store that cannot be read does not end the request: verification goes on with
        // an empty pack, so research gets an empty prompt object. Research that is already
        // complete does not need the prompt.
        try {
            pack = prompts::runtime_prompts();
        } catch (const std::exception& e) {
            QO_LOG_WARNING(QStringLiteral("Prompt store unavailable for medication verification: ")
                           + QString::fromUtf8(e.what()));
            pack = Json::object();
        }
        result = Json{{"status", "ok"}, {"medication_research", verify_medication_request(*request, config, pack)}};
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what());
        QO_LOG_EXCEPTION(QStringLiteral("Medication verification failed: ") + message, log::describe_exception(e));
        // The failure is still written as a normal answer below, so the parent receives the words
        // as well as exit code 2.
        result = Json{{"status", "error"}, {"error", message.toStdString()}};
        // Whose failure it was travels with the words: a failed AI request is not the names'.
        if (const auto* failed = dynamic_cast<const MedicationRequestError*>(&e)) {
            result["error_kind"] = "request";
            if (!failed->code().isEmpty())
                result["error_code"] = failed->code().toStdString();
        }
        code = 2;
    }
    // Kept apart from the work above, because a result that cannot be delivered must end with 3
    // whether the work succeeded or not. In that case the parent cannot count on any answer text.
    try {
        if (files) {
            QFile out(outputPath);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(ai::result_line(result)) < 0)
                throw OsError(QStringLiteral("결과 파일을 쓰지 못했습니다: ") + outputPath);
        } else {
            ai::write_result(result, streams.output);
        }
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Could not write medication verification result: ") + QString::fromUtf8(e.what()));
        return 3;
    }
    return code;
}

Json _run_verification_subprocess(const QStringList& names, const Json& cached_research, const QString& program,
                                  int timeoutSeconds, const std::atomic<bool>* cancel)
{
    const QString executable = programOrSelf(program);
    // Anything but an object is sent as null, and the child decides again whether the cached
    // research is good enough for the names.
    const Json request{{"medications", json::stringArray(names)},
                       {"medication_research", cached_research.is_object() ? cached_research : Json()}};
    const GroupRun run = runInOwnGroup(executable,
                                       {QStringLiteral("--internal-noncovered-medication-verify"), QStringLiteral("--memory")},
                                       QFileInfo(executable).absolutePath(), ai::result_line(request), timeoutSeconds,
                                       cancel);
    if (!run.started)
        throw OsError(QStringLiteral("검증 프로세스를 시작하지 못했습니다: ") + run.startError);
    if (run.timedOut)
        throw TimeoutError(QStringLiteral("인터넷 검증이 %1초 안에 끝나지 않았습니다.").arg(timeoutSeconds));
    // Parsed before the exit code is looked at, since a failing verifier puts its reason in the
    // same JSON. A child that ends without output therefore fails here, as an unreadable result.
    Json answer;
    try {
        answer = json::parse(run.out);
    } catch (const std::exception& e) {
        throw InvalidValueError(QStringLiteral("검증 결과를 읽지 못했습니다: ") + QString::fromUtf8(e.what()));
    }
    // Both signs must agree for success. For example, exit code 2 with status "error" and
    // error_kind "request" becomes a MedicationRequestError carrying the child's text and code;
    // without that kind it becomes a plain Error.
    if (run.exitCode != 0 || json::stringValue(answer, "status") != QLatin1String("ok")) {
        const QString error = json::stringValue(answer, "error").trimmed();
        if (!error.isEmpty() && json::stringValue(answer, "error_kind") == QLatin1String("request"))
            throw MedicationRequestError(error, json::stringValue(answer, "error_code"));
        throw Error(error.isEmpty() ? QStringLiteral("인터넷 검증에 실패했습니다.") : error);
    }
    const Json& research = json::member(answer, "medication_research");
    // Status "ok" is not enough: the research is tested again against the names asked for here,
    // not against any list the child sends.
    if (!_medication_research_matches(research, names))
        throw InvalidValueError(QStringLiteral("제품명 또는 공식 성분·출처를 확정하지 못했습니다."));
    return research;
}

// Empty output, a non-object, no usable names and incomplete research all give nothing, while text
// that is not JSON throws. On success the object is built anew from the cleaned names, so other
// fields the child printed are dropped.
std::optional<Json> dialog_result_from_output(const QByteArray& output)
{
    const QByteArray trimmed = output.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const Json parsed = json::parse(trimmed); // not JSON at all: the caller's failure
    if (!parsed.is_object())
        return std::nullopt;
    const QStringList names = _clean_name_list(json::member(parsed, "medications"));
    if (names.isEmpty())
        return std::nullopt;
    const Json& research = json::member(parsed, "medication_research");
    if (!_medication_research_matches(research, names)) {
        QO_LOG_WARNING(QStringLiteral("Medication dialog returned incomplete verification data"));
        return std::nullopt;
    }
    return Json{{"medications", json::stringArray(names)},
                {"selection_source", "user_selected"},
                {"medication_research", research}};
}

std::optional<Json> _run_noncovered_medication_dialog(const Json& initial_context, const QString& program,
                                                      int timeoutSeconds)
{
    try {
        QStringList arguments{QStringLiteral("--internal-noncovered-medication-dialog"), QStringLiteral("--memory")};
        // The state option is passed only when there is a path; an empty one would leave the child
        // an option with an empty value.
        if (const QString state = medication_state_path(); !state.isEmpty())
            arguments << QStringLiteral("--state") << state;
        const GroupRun run = runInOwnGroup(programOrSelf(program), arguments, paths::get_base_dir(),
                                           ai::result_line(initial_context.is_object() ? initial_context : Json::object()),
                                           timeoutSeconds);
        if (!run.started) {
            QO_LOG_WARNING(QStringLiteral("Non-covered medication dialog could not be started: ") + run.startError);
            throw window_start::WindowStartError(
                window_start::failure_message(QString::fromUtf8(kDialogWindow), platform::WindowStart::FailedToStart));
        }
        // A failure before the window could show (no display, a start-up fault) is told, not taken for a cancel.
        if (!run.timedOut && run.exitCode != 0 && run.ranMs < window_start::GRACE_MS) {
            QO_LOG_WARNING(QStringLiteral("Non-covered medication dialog ended at its start with code ")
                           + QString::number(run.exitCode));
            throw window_start::WindowStartError(
                window_start::failure_message(QString::fromUtf8(kDialogWindow), platform::WindowStart::EndedAtStart));
        }
        // A timed-out run has exit code 0, so it must be sorted out before the output is read as a
        // result. It counts as no selection and does not throw.
        if (run.timedOut) {
            QO_LOG_WARNING(QStringLiteral("Non-covered medication dialog timed out"));
            return std::nullopt;
        }
        if (run.exitCode != 0) {
            QO_LOG_WARNING(QStringLiteral("Non-covered medication dialog exited with code ")
                           + QString::number(run.exitCode));
            // A cancel ends with status 0: this is a failure (a crash is -1),
            // told even when the start took longer than the grace time.
            throw window_start::WindowStartError(
                window_start::failure_message(QString::fromUtf8(kDialogWindow), platform::WindowStart::EndedWithError));
        }
        return dialog_result_from_output(run.out);
    } catch (const window_start::WindowStartError&) {
        // Passed on untouched, so that the general handler below does not turn a message meant for
        // the user into an empty result.
        throw;
    } catch (const std::exception& e) {
        // Reached, among others, when the output is not JSON. The log gets the exception's type
        // only, not its text.
        QO_LOG_WARNING(QStringLiteral("Non-covered medication dialog failed; exception=") + log::exception_type_name(e));
        return std::nullopt;
    }
}

} // namespace qo::medication
