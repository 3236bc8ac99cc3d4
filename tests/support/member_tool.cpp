// Signs in or out the way the account page will: one JSON request on stdin
// ({"action": "login", "username": ..., "password": ...}, {"action": "logout"}
// or {"action": "snapshot"}), one JSON line on stdout ({"ok": true, ...} or
// {"ok": false, "error": <Korean message>}). The password never goes on the
// command line. Logs go to the base directory's log files like the
// application's own, so a test can check them.
#include "core/member/account_view.h"
#include "core/member/member_access.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/storage_policy.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

using namespace qo;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    log::set_content_permission(&storage::storage_allowed);
    log::setup_logger();
    QFile input;
    input.open(stdin, QIODevice::ReadOnly);
    QByteArray bytes = input.readAll();
    Json request = json::tryParse(bytes).value_or(Json::object());
    bytes.fill('\0');

    Json answer = {{"ok", true}};
    try {
        account::MemberClient client;
        const QString action = json::stringValue(request, "action");
        if (action == QLatin1String("login")) {
            QString password = json::stringValue(request, "password");
            request.erase("password");
            const Json reply = client.login(json::stringValue(request, "username"), password);
            answer["access"] = json::member(reply, "access");
        } else if (action == QLatin1String("logout")) {
            client.logout();
        } else if (action == QLatin1String("snapshot")) {
            answer["snapshot"] = account::read_account_snapshot(client);
        } else {
            answer = {{"ok", false}, {"error", "unknown action"}};
        }
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Account action failed: %1").arg(log::describe_exception(e)));
        answer = {{"ok", false}, {"error", e.what()}};
    }
    const QByteArray line = json::dumpsBytes(answer, json::compact(false)) + '\n';
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    return answer["ok"].get<bool>() ? 0 : 1;
}
