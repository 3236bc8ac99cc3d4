#pragma once
// Outside tools (installers, task killers, system utilities) run through one
// interface, so that a test can stand in for them and check the exact
// arguments. The real runner starts the program through QProcess (a bare
// name is looked up on PATH); tests install fake::FakeCommandRunner.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace qo::platform {

struct CommandResult {
    bool started = false;  // false: the program could not be started at all
    bool timedOut = false; // the limit passed; the program was killed
    int exitCode = -1;     // -1 unless it ended normally
    QByteArray output;     // standard output
    QByteArray errorOutput;

    bool succeeded() const { return started && !timedOut && exitCode == 0; }
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs the program without a console window and waits for it, at most
    // `timeoutMs` (negative: no limit). Standard input is closed.
    virtual CommandResult run(const QString& program, const QStringList& arguments, int timeoutMs = -1) = 0;
    // Starts the program detached from this process (it outlives it), with
    // standard input, output and error discarded. False when it did not start.
    virtual bool startDetached(const QString& program, const QStringList& arguments,
                               const QString& workingDirectory = {}) = 0;
    // Starts the program without waiting and, on the calling thread's event
    // loop, hands `finished` its result once it has ended (or failed to
    // start). It is never killed: it may outlive the window that asked (a
    // desktop opener can stay as long as what it opened). Standard input,
    // output and error are the null device: what it starts in turn inherits
    // nothing of ours to write into.
    virtual void start(const QString& program, const QStringList& arguments,
                       std::function<void(const CommandResult&)> finished) = 0;
};

// The command runner of this process: the real one unless a test installed another.
CommandRunner& commandRunner();
// Installs a runner (tests install fake::FakeCommandRunner). Returns the old one.
std::unique_ptr<CommandRunner> installCommandRunner(std::unique_ptr<CommandRunner> runner);

} // namespace qo::platform
