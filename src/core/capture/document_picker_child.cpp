/*
 * Runs the document picker as a child process and brings the chosen key back through a file in a
 * temporary folder. choose() blocks its thread and polls the child until it exits, the limit
 * passes or a stop is requested. shutdown() only sets the atomic flag that choose() watches, and
 * focus() talks to the picker's endpoint without touching the process object.
 */
#include "core/capture/document_picker_child.h"

#include "base/durable_file.h"
#include "core/documents/document_catalog.h"
#include "core/hub/hub_ipc.h"
#include "platform/process_control.h"
#include "utils/background_tasks.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace qo::capture {

namespace {

// Also the longest a stop request goes unnoticed while the picker is open.
constexpr int kPollMs = 100;
constexpr double kFocusTimeoutSeconds = 0.3;

// Asks the child to close first and kills it only after 1.5 s, then waits up to 2 s more, so a
// stubborn child can hold the caller for about 3.5 s.
void endChild(QProcess& child)
{
    if (child.state() == QProcess::NotRunning)
        return;
    child.terminate();
    if (!child.waitForFinished(1500)) {
        child.kill();
        child.waitForFinished(2000);
    }
}

} // namespace

OneShotDocumentPicker::OneShotDocumentPicker(QString program, QStringList leading, QString orderFile, int limitSeconds)
    : m_program(std::move(program))
    , m_leading(std::move(leading))
    , m_orderFile(std::move(orderFile))
    , m_limitSeconds(limitSeconds)
{
    // The role flag is added only when this executable is used and no leading arguments were
    // given. A caller's own program keeps its arguments as they are, even when empty.
    if (m_program.isEmpty()) {
        m_program = QCoreApplication::applicationFilePath();
        if (m_leading.isEmpty())
            m_leading = {QStringLiteral("--internal-document-picker")};
    }
}

QString OneShotDocumentPicker::choose(double started)
{
    Q_UNUSED(started);
    // The flag is never cleared, so after shutdown() each later call returns empty without
    // starting a child.
    if (m_stopping.load())
        return {};
    QTemporaryDir folder; // owner-only, removed with the choice
    if (!folder.isValid())
        throw OsError(QStringLiteral("Document picker result folder could not be created"));
    const QString resultPath = folder.filePath(QStringLiteral("choice.txt"));

    QString orderFile = m_orderFile;
    if (orderFile.isEmpty()) {
        try {
            orderFile = documents::resolve_document_order_path();
        } catch (const std::exception& e) {
            // The picker still works in the default order.
            QO_LOG_WARNING(QStringLiteral("Document order file unavailable: ") + log::describe_exception(e));
        }
    }
    QStringList arguments = m_leading;
    arguments << QStringLiteral("--result") << resultPath;
    if (!orderFile.isEmpty())
        arguments << QStringLiteral("--order-file") << orderFile;

    QProcess child;
    child.setProgram(m_program);
    child.setArguments(arguments);
    child.setStandardInputFile(QProcess::nullDevice());
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The choice travels only through the result file, so standard output is dropped.
    child.setStandardOutputFile(QProcess::nullDevice());
    platform::endWithParent(child);
    child.start();
    if (!child.waitForStarted(10000))
        throw OsError(QStringLiteral("Document picker could not be started"));
    m_pid.store(child.processId());
    QO_LOG_INFO(QStringLiteral("Document picker started PID=%1").arg(child.processId()));

    const QDeadlineTimer deadline{std::chrono::seconds(m_limitSeconds)};
    while (child.state() != QProcess::NotRunning) {
        if (m_stopping.load() || deadline.hasExpired())
            break;
        child.waitForFinished(kPollMs);
    }
    // Noted before endChild, since afterwards a child that was ended and one that closed by itself
    // would both read NotRunning.
    const bool running = child.state() != QProcess::NotRunning;
    if (running)
        endChild(child);
    m_pid.store(0);
    // Checked before the timeout and the exit code, so that a child ended by shutdown() gives an
    // empty choice and not an error.
    if (m_stopping.load())
        return {};
    if (running)
        throw DocumentPickerTimeout(QStringLiteral("Document picker selection timed out"));
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        throw Error(QStringLiteral("Document picker closed unexpectedly"));
    if (!QFile::exists(resultPath))
        return {}; // closed without a choice
    const QByteArray line = durable::read_regular_file(resultPath, 4096);
    return QString::fromUtf8(line).trimmed();
}

bool OneShotDocumentPicker::focus()
{
    try {
        // Sent to a fixed endpoint and limited to 0.3 s, so a missing or hung picker holds the
        // caller only briefly. A failed request and an answer without a true "ok" both give false.
        const Json answer = hub_ipc::request(Json{{"command", "show"}}, QString::fromLatin1(documents::ONE_SHOT_PICKER_ENDPOINT),
                                             kFocusTimeoutSeconds);
        return json::truthy(json::member(answer, "ok"));
    } catch (const std::exception& e) {
        QO_LOG_INFO(QStringLiteral("Document picker did not answer the raise request: ") + background::exception_type(e));
        return false;
    }
}

// Returns before the picker has closed: choose() sees the flag at its next poll and ends the child
// on its own thread, which keeps the QProcess on a single thread.
void OneShotDocumentPicker::shutdown() { m_stopping.store(true); }

} // namespace qo::capture
