#pragma once
// A test signing in and out as the account page would, through qo_member_tool
// (member_tool.cpp): one JSON request on its standard input, the answer its
// last output line. The test is built with QO_MEMBER_TOOL_EXE
// (qo_add_e2e_test ... KEYRING).

#include "utils/json.h"

#include <QByteArray>
#include <QDebug>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>

#include <functional>

namespace qo::test {

// The tool's answer to `request`; an empty object when it gave none (its
// output is then in the test's output). `whileRunning` is called about every
// 100 ms until the tool ends (to look at the processes meanwhile).
inline Json memberTool(const Json& request, const std::function<void()>& whileRunning = {})
{
    QProcess tool;
    tool.start(QStringLiteral(QO_MEMBER_TOOL_EXE), QStringList());
    if (!tool.waitForStarted(30000))
        return Json();
    tool.write(json::dumpsBytes(request, json::compact(false)));
    tool.closeWriteChannel();
    const QDeadlineTimer deadline(60000);
    while (!tool.waitForFinished(100) && !deadline.hasExpired())
        if (whileRunning)
            whileRunning();
    const QByteArray output = tool.readAllStandardOutput().trimmed();
    const auto answer = json::tryParse(output.mid(output.lastIndexOf('\n') + 1));
    if (answer && answer->is_object())
        return *answer;
    qWarning() << "member tool:" << output << tool.readAllStandardError();
    return Json::object();
}

// The loopback server's tester signed in (its account and prompt services
// are `serverUrl`, for this process and the children it starts), with prompt
// synchronization on as in a development run.
[[nodiscard]] inline bool signInTester(const QString& serverUrl)
{
    qputenv("QUILLORBIT_ACCOUNT_ENDPOINT", serverUrl.toUtf8());
    qputenv("QUILLORBIT_UPDATE_ENDPOINT", serverUrl.toUtf8());
    qputenv("QUILLORBIT_DEV_PROMPT_SYNC", "1");
    const Json answer = memberTool({{"action", "login"}, {"username", "tester"}, {"password", "correct-horse-battery"}});
    if (answer.is_object() && answer.contains("ok") && answer.at("ok") == Json(true))
        return true;
    qWarning("The tester could not sign in: %s", answer.dump().c_str());
    return false;
}

} // namespace qo::test
