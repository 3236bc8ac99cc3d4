#pragma once
// A command runner for unit tests: records every call (program, arguments,
// detached or not) and answers from results set per program; a program with
// no result set "runs" and exits 0 with no output.

#include "platform/command_runner.h"

#include <QHash>
#include <QList>
#include <QTimer>
#include <functional>
#include <mutex>

namespace qo::platform::fake {

struct RecordedCommand {
    QString program;
    QStringList arguments;
    bool detached = false;
    bool operator==(const RecordedCommand&) const = default;
};

class FakeCommandRunner : public CommandRunner {
public:
    // Called for a run of `program`; may touch files to act as the tool would.
    using Script = std::function<CommandResult(const QStringList& arguments)>;

    void setResult(const QString& program, const CommandResult& result)
    {
        setScript(program, [result](const QStringList&) { return result; });
    }
    void setScript(const QString& program, Script script)
    {
        std::lock_guard lock(m_mutex);
        m_scripts.insert(program, std::move(script));
    }
    QList<RecordedCommand> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    CommandResult run(const QString& program, const QStringList& arguments, int) override
    {
        Script script;
        {
            std::lock_guard lock(m_mutex);
            m_calls.append({program, arguments, false});
            script = m_scripts.value(program);
        }
        if (script)
            return script(arguments);
        CommandResult ok;
        ok.started = true;
        ok.exitCode = 0;
        return ok;
    }
    bool startDetached(const QString& program, const QStringList& arguments, const QString&) override
    {
        std::lock_guard lock(m_mutex);
        m_calls.append({program, arguments, true});
        return !m_refusedDetached.contains(program);
    }
    // Answers as run() would, from the event loop.
    void start(const QString& program, const QStringList& arguments,
               std::function<void(const CommandResult&)> finished) override
    {
        const CommandResult result = run(program, arguments, -1);
        QTimer::singleShot(0, [result, finished = std::move(finished)] {
            if (finished)
                finished(result);
        });
    }
    void refuseDetached(const QString& program)
    {
        std::lock_guard lock(m_mutex);
        m_refusedDetached.append(program);
    }

private:
    mutable std::mutex m_mutex;
    QHash<QString, Script> m_scripts;
    QList<RecordedCommand> m_calls;
    QStringList m_refusedDetached;
};

} // namespace qo::platform::fake
