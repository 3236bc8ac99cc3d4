#pragma once
// A scriptable stand-in for the tray's `main` endpoint. It is a real pipe
// server on the endpoint of the current XDG_RUNTIME_DIR, so child processes
// of the built executable (main window, history window…) reach it exactly as
// they reach a running tray. Set XDG_RUNTIME_DIR to a private folder before
// constructing it (TempHome does) and pass the same environment to children.
//
// Answers are scripted per command:
//   server.reply("snapshot", Json{{"ok", true}, …});           // always this
//   server.queue("tasks", {first, second});                      // in order, the last repeats
//   server.on("storage", [](const Json& request) { … });         // computed
//   server.delay("snapshot", 3000);                               // a stalled tray
// A command with no script is answered {"ok": false, "error": "invalid_command"}
// as the tray answers an unknown command. Every request is recorded.

#include "core/hub/hub_ipc.h"
#include "utils/json.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qo::test {

class MainTestServer {
public:
    using Handler = std::function<Json(const Json& request)>;

    explicit MainTestServer(const QString& suffix = QStringLiteral("main"))
        : m_state(std::make_shared<State>())
    {
        std::shared_ptr<State> state = m_state;
        m_server = std::make_unique<hub_ipc::PipeServer>([state](const Json& request) { return state->answer(request); },
                                                         suffix);
        m_server->start();
    }
    ~MainTestServer() { stop(); }
    MainTestServer(const MainTestServer&) = delete;
    MainTestServer& operator=(const MainTestServer&) = delete;

    // The same answer to every request of this command.
    void reply(const QString& command, const Json& answer)
    {
        on(command, [answer](const Json&) { return answer; });
    }
    // Answers in order; the last one repeats once the others are used.
    void queue(const QString& command, const QList<Json>& answers)
    {
        std::lock_guard guard(m_state->lock);
        Script& script = m_state->scripts[command];
        script.handler = nullptr;
        script.answers.assign(answers.begin(), answers.end());
    }
    // A computed answer. The handler runs on a connection thread; throwing
    // InvalidValueError answers "invalid_command", anything else
    // "request_failed", as the tray does.
    void on(const QString& command, Handler handler)
    {
        std::lock_guard guard(m_state->lock);
        Script& script = m_state->scripts[command];
        script.answers.clear();
        script.handler = std::move(handler);
    }
    // Holds each answer of this command for `ms` milliseconds (0 ends it).
    void delay(const QString& command, int ms)
    {
        std::lock_guard guard(m_state->lock);
        m_state->scripts[command].delayMs = ms;
    }
    // Forgets the script of one command (it then answers as unknown).
    void forget(const QString& command)
    {
        std::lock_guard guard(m_state->lock);
        m_state->scripts.erase(command);
    }

    // The requests received so far, in order; of one command when given.
    QList<Json> requests(const QString& command = QString()) const
    {
        std::lock_guard guard(m_state->lock);
        QList<Json> found;
        for (const Json& request : m_state->received) {
            if (command.isEmpty() || commandOf(request) == command)
                found << request;
        }
        return found;
    }
    // Waits until at least `count` requests of the command (any command when
    // empty) have come; false at the time-out. Keeps the Qt event loop of the
    // calling thread running meanwhile. The limit is a deadline for a loaded
    // machine, not a guess of how soon a child asks: it costs nothing when
    // the requests come early.
    bool waitForRequests(const QString& command, int count, int timeoutMs = 60000) const
    {
        QElapsedTimer clock;
        clock.start();
        while (requests(command).size() < count) {
            if (clock.elapsed() >= timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5); // the poll step of this condition wait, events handled between
        }
        return true;
    }
    void clearRequests()
    {
        std::lock_guard guard(m_state->lock);
        m_state->received.clear();
    }

    QString path() const { return m_server->path(); }
    // Ends serving; a child then sees the tray gone. Idempotent.
    void stop()
    {
        if (m_server)
            m_server->stop();
    }

    static QString commandOf(const Json& request)
    {
        if (!request.is_object() || !request.contains("command") || !request["command"].is_string())
            return QString();
        return QString::fromStdString(request["command"].get<std::string>());
    }

private:
    struct Script {
        Handler handler;
        std::deque<Json> answers;
        int delayMs = 0;
    };
    struct State {
        mutable std::mutex lock;
        std::map<QString, Script> scripts;
        QList<Json> received;

        Json answer(const Json& request)
        {
            const QString command = commandOf(request);
            Handler handler;
            Json fixed;
            bool scripted = false;
            int delayMs = 0;
            {
                std::lock_guard guard(lock);
                received << request;
                const auto it = scripts.find(command);
                if (it != scripts.end()) {
                    Script& script = it->second;
                    delayMs = script.delayMs;
                    if (script.handler) {
                        handler = script.handler;
                        scripted = true;
                    } else if (!script.answers.empty()) {
                        fixed = script.answers.front();
                        if (script.answers.size() > 1)
                            script.answers.pop_front();
                        scripted = true;
                    }
                }
            }
            if (delayMs > 0)
                QThread::msleep(static_cast<unsigned long>(delayMs)); // deliberate: the scripted answer's delay
            if (!scripted)
                return Json{{"ok", false}, {"error", "invalid_command"}};
            return handler ? handler(request) : fixed;
        }
    };

    std::shared_ptr<State> m_state;
    std::unique_ptr<hub_ipc::PipeServer> m_server;
};

} // namespace qo::test
