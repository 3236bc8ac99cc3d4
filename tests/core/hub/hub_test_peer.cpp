// A separate process for the hub tests: a client, a server, an owner-pipe
// child and a stand-in main window that polls the hub's snapshot.
//   client <path> <json> [timeout]   prints the answer, or "ERROR <errno> <message>" (status 1)
//   request <suffix> <json>          the same, finding the endpoint as every window does
//   raw-client <path> <json>        sends without checking the server; prints what came back
//   serve <path>                     serves {"ok": true} until killed
//   owner-watch <fd> <finish 0|1>    prints "lost" once the owner is gone
//   main-window --parent-pid <pid> [--hidden]
//       appends "<pid> <page> <sequence>" to $QO_CHILD_LOG on every change;
//       with $QO_CHILD_EXIT_AT_ONCE it appends "start <ticks>" (when it was
//       forked, in clock ticks since boot) and ends at once.
//   idle <words...>                  sleeps (a process to find by its words)
#include "core/hub/hub_ipc.h"
#include "core/hub/owner_watch.h"
#include "hub_testing.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <unistd.h>

using namespace qo;

namespace {

void appendLine(const QByteArray& line)
{
    QFile log(QString::fromLocal8Bit(qgetenv("QO_CHILD_LOG")));
    if (log.open(QIODevice::Append))
        log.write(line + '\n');
}

// Field 22 of /proc/self/stat: the time the process was forked, so the gap
// between two starts does not include how long each took to load.
QByteArray forkTicks()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(22 - 3);
}

int mainWindow(const QStringList& args)
{
    if (qEnvironmentVariableIsSet("QO_CHILD_EXIT_AT_ONCE")) {
        appendLine("start " + forkTicks());
        return 1;
    }
    const qint64 parent = args.value(args.indexOf(QStringLiteral("--parent-pid")) + 1).toLongLong();
    const QString suffix = qEnvironmentVariable("QO_HUB_SUFFIX", QStringLiteral("main"));
    qint64 lastSequence = -1;
    int failures = 0;
    for (;;) {
        try {
            const Json state = hub_ipc::request(Json{{"command", "snapshot"}}, suffix);
            if (state.value("parent_pid", qint64(0)) != parent)
                return 0;
            failures = 0;
            const qint64 sequence = state.value("sequence", qint64(0));
            if (sequence != lastSequence) {
                lastSequence = sequence;
                appendLine(QByteArray::number(::getpid()) + ' ' +
                           QByteArray::fromStdString(state.value("page", std::string())) + ' ' +
                           QByteArray::number(sequence));
            }
        } catch (const std::exception&) {
            // The tray is gone, or its hub has stopped for good.
            if (::kill(static_cast<pid_t>(parent), 0) != 0 || ++failures > 30)
                return 0;
        }
        QThread::msleep(100); // the stand-in window's poll cadence
    }
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("client") || mode == QLatin1String("request")) {
        try {
            const Json request = json::parse(args.value(3).toUtf8());
            const double timeout = args.size() > 4 ? args.value(4).toDouble() : 2.0;
            const Json answer = mode == QLatin1String("client") ? hub_ipc::request_at(args.value(2), request, timeout)
                                                                 : hub_ipc::request(request, args.value(2), timeout);
            std::printf("%s\n", json::dumps(answer, json::compact(false)).c_str());
            return 0;
        } catch (const OsError& e) {
            std::printf("ERROR %d %s\n", e.errnoValue(), e.what());
        } catch (const std::exception& e) {
            std::printf("ERROR 0 %s\n", e.what());
        }
        return 1;
    }
    if (mode == QLatin1String("raw-client")) {
        const test::RawReply reply = test::rawExchange(args.value(2), args.value(3).toUtf8());
        std::printf("%s %s\n", reply.connected ? "connected" : "refused",
                    reply.answer.isEmpty() ? "no-answer" : reply.answer.constData());
        return 0;
    }
    if (mode == QLatin1String("serve")) {
        auto server = hub_ipc::PipeServer::at_path([](const Json&) { return Json{{"ok", true}}; }, args.value(2));
        server->start();
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    if (mode == QLatin1String("owner-watch")) {
        hub_ipc::OwnerWatch watch(args.value(2).toInt());
        const bool finish = args.value(3) == QLatin1String("1");
        if (!watch.wait_lost(30000))
            return 4;
        std::printf("lost\n");
        std::fflush(stdout);
        if (finish) {
            watch.set_finished();
            return 3;
        }
        QThread::sleep(10); // the watch ends the process first
        return 5;
    }
    if (mode == QLatin1String("main-window"))
        return mainWindow(args);
    if (mode == QLatin1String("idle")) {
        QThread::sleep(60); // an idle stand-in child, killed by the test
        return 0;
    }
    return 2;
}
