#include "core/capture/capture_screen_area.h"

#include "core/capture/overlay_prewarm.h"
#include "core/child_io/memory_transport.h"
#include "core/hub/hub_jobs.h"
#include "platform/process_control.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QProcess>

#include <utility>

namespace qo::capture {

namespace {

CaptureAnswer processFailed(const char* reason)
{
    // Only the kind of failure is logged: the child's output may hold screen content.
    QO_LOG_WARNING(QStringLiteral("Capture overlay process failed: %1").arg(QLatin1String(reason)));
    CaptureAnswer answer;
    answer.error = QString::fromLatin1(CAPTURE_PROCESS_FAILED);
    return answer;
}

CaptureAnswer parseOverlayOutput(const QByteArray& output)
{
    const std::optional<Json> parsed = json::tryParse(output);
    if (!parsed || !parsed->is_object())
        return processFailed("output is not one JSON object");
    const Json& line = *parsed;
    const auto status = line.find("status");
    if (status == line.end() || !status->is_string())
        return processFailed("result without status");
    const std::string statusText = status->get<std::string>();

    if (statusText == OVERLAY_STATUS_OK)
        return answer_from_ok_line(line, processFailed);

    if (statusText != OVERLAY_STATUS_CANCEL && statusText != OVERLAY_STATUS_ERROR)
        return processFailed("unknown status");
    CaptureAnswer answer;
    const auto error = line.find("error");
    if (error != line.end() && error->is_string())
        answer.error = QString::fromStdString(error->get<std::string>());
    else if (error != line.end() && !error->is_null())
        return processFailed("malformed error");
    // A failure must never read as a cancel.
    if (statusText == OVERLAY_STATUS_ERROR && !answer.error)
        answer.error = QString::fromLatin1(OVERLAY_CAPTURE_FAILED);
    return answer;
}

thread_local std::function<void()>* t_whileSelecting = nullptr;
thread_local bool t_deferDecode = false;

} // namespace

WhileSelecting::WhileSelecting(std::function<void()> work) : m_previous(t_whileSelecting), m_work(std::move(work))
{
    t_whileSelecting = &m_work;
}

WhileSelecting::~WhileSelecting() { t_whileSelecting = m_previous; }

void run_while_selecting()
{
    std::function<void()>* pending = t_whileSelecting;
    if (!pending || !*pending)
        return;
    const std::function<void()> work = std::exchange(*pending, nullptr);
    try {
        work();
    } catch (...) {
        // Only a head start lost; the capture goes on.
    }
}

DeferImageDecode::DeferImageDecode() : m_previous(t_deferDecode) { t_deferDecode = true; }

DeferImageDecode::~DeferImageDecode() { t_deferDecode = m_previous; }

void settle_deferred_answer(CaptureAnswer& answer)
{
    if (!answer.decodeLater)
        return;
    if (answer.image.pixels().isNull()) {
        answer = processFailed("image does not decode");
        return;
    }
    answer.decodeLater = false;
}

CaptureAnswer answer_from_ok_line(const Json& line, const std::function<CaptureAnswer(const char*)>& failed)
{
    const auto image = line.find("image");
    if (image == line.end() || !image->is_string())
        return failed("result without image");
    CaptureAnswer answer;
    // The text is kept: it is the PNG the request sends, so the image is
    // never encoded a second time.
    answer.image = CapturedImage::from_png_base64(QByteArray::fromStdString(image->get<std::string>()));
    if (t_deferDecode)
        answer.decodeLater = true;
    else if (answer.image.pixels().isNull())
        return failed("image does not decode");
    const auto rect = line.find("rect");
    if (rect != line.end() && !rect->is_null()) {
        answer.rect = rect_from_json(*rect);
        if (!answer.rect)
            return failed("malformed rectangle");
    }
    return answer;
}

OverlayCommand overlay_command()
{
    return {QCoreApplication::applicationFilePath(), {QStringLiteral("--internal-capture-overlay")}};
}

CaptureAnswer capture_screen_area(const QString& promptModeName, const QString& promptModeKey)
{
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
            return processFailed("child did not start");
        run_while_selecting();
        // The user may take as long as needed.
        child.waitForFinished(-1);
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(-1);
            return processFailed("child did not finish");
        }
        return parseOverlayOutput(child.readAllStandardOutput());
    } catch (...) {
        return processFailed("unexpected failure");
    }
}

} // namespace qo::capture
