/*
 * Gives the callers that run an overlay child one way to start it, to read its ok answer and to
 * report its failure. Two thread-local slots pass scope state down to code deeper in the same
 * capture: WhileSelecting leaves a job that run_while_selecting() takes, and DeferImageDecode
 * makes answer_from_ok_line() put off the decode until settle_deferred_answer(). Both scopes put
 * back the value they found, so they nest, and other threads do not see them.
 */
#include "core/capture/overlay_child.h"

#include "platform/platform.h"
#include "utils/logging.h"
#include "utils/notifications.h"

#include <QCoreApplication>

#include <utility>

namespace qo::capture {

namespace {

thread_local std::function<void()>* t_whileSelecting = nullptr;
thread_local bool t_deferDecode = false;

} // namespace

OverlayCommand overlay_command()
{
    return {QCoreApplication::applicationFilePath(), {QStringLiteral("--internal-capture-overlay")}};
}

CaptureAnswer overlay_process_failed(const char* reason, const char* what)
{
    // Only the kind of failure is logged: the child's output may hold screen content.
    QO_LOG_WARNING(QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(reason)));
    CaptureAnswer answer;
    answer.error = QString::fromLatin1(CAPTURE_PROCESS_FAILED);
    return answer;
}

void notify_capture_failure(const QString& error)
{
    // The errors are the overlay caller's English kinds: the notice says what they mean.
    QString text;
    if (error == QLatin1String(OVERLAY_CAPTURE_FAILED)) {
        text = QStringLiteral("화면을 가져오지 못해 캡처하지 못했습니다. 다시 캡처하세요.");
        if (platform::current().screenCaptureNeedsPermission())
            text += QStringLiteral(" 계속되면 화면 기록 권한을 확인하세요.");
    } else if (error == QLatin1String(CAPTURE_PROCESS_FAILED)) {
        text = QStringLiteral("화면 선택 창이 중간에 끝나 캡처하지 못했습니다. 다시 캡처하세요.");
    } else {
        text = QStringLiteral("캡처를 시작하지 못했습니다. 다시 캡처하세요.");
    }
    notifications::show_simple_toast(QStringLiteral("캡처 시작 실패"), text);
}

// The slot holds the address of m_work, so the scope must end on the thread that opened it, and
// inner scopes before outer ones.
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
    // Emptied before the call, so a second or nested run_while_selecting() in the same scope finds
    // nothing to run.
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
        // The whole answer is replaced, so a rectangle that was read correctly goes with the
        // image.
        answer = overlay_process_failed("image does not decode");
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
    // A missing or null rectangle is still a success and leaves answer.rect empty; one that is
    // present but unreadable fails the answer.
    if (rect != line.end() && !rect->is_null()) {
        answer.rect = rect_from_json(*rect);
        if (!answer.rect)
            return failed("malformed rectangle");
    }
    return answer;
}

} // namespace qo::capture
