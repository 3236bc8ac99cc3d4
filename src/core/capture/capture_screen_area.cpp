/*
 * Gets one selected region from a separate overlay process and turns each outcome into a
 * CaptureAnswer. capture_screen_area goes to the prewarm pool if there is one and hands it the
 * cold start as a callback. The cold start runs a child, waits for its exit and gives its standard
 * output to parseOverlayOutput, which reports anything it does not recognise as a process failure,
 * so a broken child is not taken for a user's cancel.
 */
#include "core/capture/capture_screen_area.h"

#include "core/capture/overlay_prewarm.h"
#include "core/child_io/memory_transport.h"
#include "core/hub/hub_jobs.h"
#include "platform/process_control.h"

#include <QProcess>

#include <utility>

namespace qo::capture {

namespace {

CaptureAnswer parseOverlayOutput(const QByteArray& output)
{
    const std::optional<Json> parsed = json::tryParse(output);
    if (!parsed || !parsed->is_object())
        return overlay_process_failed("output is not one JSON object");
    const Json& line = *parsed;
    const auto status = line.find("status");
    if (status == line.end() || !status->is_string())
        return overlay_process_failed("result without status");
    const std::string statusText = status->get<std::string>();

    if (statusText == OVERLAY_STATUS_OK)
        return answer_from_ok_line(line, [](const char* reason) { return overlay_process_failed(reason); });

    if (statusText != OVERLAY_STATUS_CANCEL && statusText != OVERLAY_STATUS_ERROR)
        return overlay_process_failed("unknown status");
    // Cancel and error share this path. A missing or null error text is accepted, while another
    // type, such as a number, is malformed. A cancel without text therefore returns the empty
    // answer that callers read as a cancel.
    CaptureAnswer answer;
    const auto error = line.find("error");
    if (error != line.end() && error->is_string())
        answer.error = QString::fromStdString(error->get<std::string>());
    else if (error != line.end() && !error->is_null())
        return overlay_process_failed("malformed error");
    // A failure must never read as a cancel.
    if (statusText == OVERLAY_STATUS_ERROR && !answer.error)
        answer.error = QString::fromLatin1(OVERLAY_CAPTURE_FAILED);
    return answer;
}

} // namespace

CaptureAnswer capture_screen_area(const QString& promptModeName, const QString& promptModeKey)
{
    // A local object, so the selection counts as a live job until this call returns, by the
    // prewarmed or the cold way.
    const hub_jobs::JobCount selecting(QString::fromUtf8(hub_jobs::REGION_SELECTION));
    // A prewarmed child shows at once; without one the capture starts cold.
    if (OverlayPrewarmPool* pool = overlay_prewarm_pool()) {
        return pool->capture_screen_area_with_prewarm(
            promptModeName, promptModeKey,
            [](const QString& name, const QString& key) { return capture_screen_area_cold(name, key); });
    }
    return capture_screen_area_cold(promptModeName, promptModeKey);
}

CaptureAnswer capture_screen_area_cold(const QString& promptModeName, const QString& promptModeKey,
                                       const OverlayCommand& command)
{
    // Exceptions end here as a failed answer, because callers are promised an answer and no throw.
    try {
        QStringList arguments = command.arguments;
        arguments << QStringLiteral("--memory");
        if (!promptModeName.isEmpty())
            arguments << QStringLiteral("--name") << promptModeName;
        if (!promptModeKey.isEmpty())
            arguments << QStringLiteral("--key") << promptModeKey;

        QProcess child;
        child.setProgram(command.program);
        child.setArguments(arguments);
        child.setStandardInputFile(QProcess::nullDevice());
        // A full-screen overlay must not outlive a tray that was killed.
        platform::endWithParent(child);
        child.start();
        if (!child.waitForStarted(-1))
            return overlay_process_failed("child did not start");
        // Called between start and wait, so its work overlaps with the user's selection.
        run_while_selecting();
        // The user may take as long as needed.
        child.waitForFinished(-1);
        // Even without a time limit the wait can fail and leave the child running. Its output
        // could then be incomplete, so the child is ended and the output is not parsed.
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(-1);
            return overlay_process_failed("child did not finish");
        }
        return parseOverlayOutput(child.readAllStandardOutput());
    } catch (...) {
        return overlay_process_failed("unexpected failure");
    }
}

} // namespace qo::capture
