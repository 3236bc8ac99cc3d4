/*
 * Runs outside programs through QProcess in three ways: blocking with captured output, detached,
 * or driven by the event loop with a callback. A CommandResult begins as a failure and is filled
 * in as steps succeed, so an untouched one means the program never started. Callers reach the
 * runner through the slot at the end.
 */
#include "platform/command_runner.h"

#include "platform/service_slot.h"

#include <QProcess>

namespace qo::platform {

namespace {

class ProcessCommandRunner : public CommandRunner {
public:
    CommandResult run(const QString& program, const QStringList& arguments, int timeoutMs) override
    {
        CommandResult result;
        QProcess process;
        // The null device gives end-of-file at once, so a tool that asks a question cannot hang
        // waiting for an answer.
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(program, arguments);
        // Starting has its own limit of 30 s, counted apart from timeoutMs.
        if (!process.waitForStarted(30000)) {
            process.kill();
            return result;
        }
        result.started = true;
        // Any negative limit becomes -1, which QProcess takes as no limit.
        if (!process.waitForFinished(timeoutMs < 0 ? -1 : timeoutMs)) {
            result.timedOut = true;
            process.kill();
            // kill() does not wait for the end; this does, so that output written before the kill
            // can still be collected below.
            process.waitForFinished(5000);
        } else if (process.exitStatus() == QProcess::NormalExit) {
            // After a crash exitCode stays -1, so succeeded() is false.
            result.exitCode = process.exitCode();
        }
        result.output = process.readAllStandardOutput();
        result.errorOutput = process.readAllStandardError();
        return result;
    }

    bool startDetached(const QString& program, const QStringList& arguments, const QString& workingDirectory) override
    {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        if (!workingDirectory.isEmpty())
            process.setWorkingDirectory(workingDirectory);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        return process.startDetached();
    }

    void start(const QString& program, const QStringList& arguments,
               std::function<void(const CommandResult&)> finished) override
    {
        // No parent: nothing ends it with the window, and it deletes itself once it has ended.
        auto* process = new QProcess;
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        // Shared because report is copied into both connections below, and the copies must see the
        // same flag for finished to run at most once.
        auto done = std::make_shared<bool>(false);
        const auto report = [process, done, finished = std::move(finished)](const CommandResult& result) {
            if (*done)
                return;
            *done = true;
            // Deferred, since this runs inside a signal of the process itself.
            process->deleteLater();
            if (finished)
                finished(result);
        };
        QObject::connect(process, &QProcess::finished, process, [process, report](int code, QProcess::ExitStatus status) {
            CommandResult result;
            result.started = true;
            result.exitCode = status == QProcess::NormalExit ? code : -1;
            report(result);
        });
        // A program that fails to start emits no finished signal, so it is reported here. A crash
        // emits both signals and is left to the handler above, which gives -1.
        QObject::connect(process, &QProcess::errorOccurred, process, [report](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                report(CommandResult{});
        });
        // Started after both connections are made, so neither signal can be missed.
        process->start(program, arguments);
    }
};

ServiceSlot<CommandRunner, ProcessCommandRunner> g_runner;

} // namespace

CommandRunner& commandRunner() { return g_runner.get(); }

std::unique_ptr<CommandRunner> installCommandRunner(std::unique_ptr<CommandRunner> runner)
{
    return g_runner.install(std::move(runner));
}

} // namespace qo::platform
