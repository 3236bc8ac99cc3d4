// A windowless stand-in for the resident history child: the same command
// line, owner watch and host, and a 40 ms loop that confirms every show.
// QO_STUB_NO_CONFIRM=1 takes shows without confirming them; --hold-on-show
// stops the child (SIGSTOP) as it takes a show, before confirming it, as a
// loaded machine can hold it.

#include "core/hub/owner_watch.h"
#include "core/residents/resident_hosts.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace qo;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto value = [&](const char* name) {
        const int at = int(args.indexOf(QString::fromLatin1(name)));
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : QString();
    };
    const QString token = value("--ipc-token");
    bool ok = false;
    const int fd = value("--owner-fd").toInt(&ok);
    if (!args.contains(QStringLiteral("--resident")) || token.isEmpty() || !ok || fd < 0) {
        std::fputs("usage: history_child_stub --resident --parent-pid P --ipc-token T --owner-fd N\n", stderr);
        return 2;
    }
    auto watch = std::make_shared<hub_ipc::OwnerWatch>(fd);
    residents::HistoryHost host(token, watch, ::getpid());
    host.start();
    const bool confirm = qgetenv("QO_STUB_NO_CONFIRM") != "1";
    const bool hold = args.contains(QStringLiteral("--hold-on-show"));
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (host.owner_lost()) {
            QCoreApplication::quit();
            return;
        }
        const auto sequence = host.take();
        if (sequence && hold)
            ::raise(SIGSTOP);
        if (sequence && confirm)
            host.shown(*sequence);
    });
    tick.start(40);
    app.exec();
    host.close();
    return 0;
}
