// The assistant window's test material: photos, pasted screenshots and the keys.
#include "ui/assistant/assistant_window.h"
#include "ui/assistant/assistant_window_parts.h"

#include "core/assistant/prompt_trace.h"
#include "ui/assistant/assistant_material.h"
#include "ui/assistant/previous_work_part.h"
#include "ui/assistant/assistant_workspace.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/model_selector.h"
#include "ui/toolkit/smooth_spinner.h"
#include "ui/toolkit/tk_compat.h"
#include "utils/app_identity.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QScrollBar>
#include <QGridLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTimer>

namespace qo::ui::assistant {

namespace qa = qo::assistant;
using namespace qo::ui::hub;
using qo::identity::window_title;
using namespace window_parts;

// ---------------------------------------------------------------- material

QStringList AssistantHost::choose_files(QWidget* parent)
{
    // A cancelled dialog gives an empty list, which add_images takes as nothing to do. The second
    // filter lets through files of every type, so the image check is left to add_images.
    return QFileDialog::getOpenFileNames(parent, QStringLiteral("프롬프트 평가용 이미지 선택"), QString(),
                                         QStringLiteral("이미지 파일 (*.png *.jpg *.jpeg *.bmp *.tif *.tiff *.webp);;모든 파일 (*)"));
}

// Takes the picked files in order and gathers a note for each unsupported one, so that a mixed
// pick ends in a single message. A pick in which every file was skipped still reaches the resets
// after the loop, so it drops the evaluation and the approval too.
void PromptAssistantDialog::add_images()
{
    if (m_busy)
        return;
    const QStringList chosen = m_host->choose_files(this);
    if (chosen.isEmpty())
        return;
    QStringList notes;
    for (const QString& path : chosen) {
        if (m_attachments->contains(path))
            continue;
        // Stops the loop instead of skipping, so the limit is noted once however many files are
        // left. The duplicate test comes before it: picking an attached image again at the limit
        // gives no note.
        if (m_attachments->count() >= MAX_PHOTOS) {
            notes << QStringLiteral("이미지는 최대 8장까지 첨부할 수 있습니다.");
            break;
        }
        if (!is_supported_image(path)) {
            notes << QFileInfo(path).fileName() + QStringLiteral(": 지원되는 이미지가 아닙니다.");
            continue;
        }
        m_attachments->append(path, false);
    }
    clear_evaluation();
    untick_approval();
    m_outputNotices.clear();
    update_photo_count();
    sync_action_states();
    if (!notes.isEmpty())
        message(int(QMessageBox::Warning), notes.join(QLatin1Char('\n')));
}

// The result tells keyPressEvent whether the paste is dealt with. False passes the key on, as for
// a clipboard holding only text; true also covers the full list and a failed attach, since the
// user has already been told.
bool PromptAssistantDialog::paste_clipboard()
{
    if (m_busy)
        return false;
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    if (!mime || !mime->hasImage())
        return false;
    if (m_attachments->count() >= MAX_PHOTOS) {
        message(int(QMessageBox::Warning), QStringLiteral("이미지는 최대 8장까지 첨부할 수 있습니다."));
        return true;
    }
    try {
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        // A clipboard can announce an image that converts to a null QImage. Throwing sends that
        // case down the same path as a failing attach, which returns before the evaluation and
        // approval are touched.
        if (image.isNull())
            throw std::runtime_error("클립보드 이미지가 비어 있습니다.");
        m_attachments->attach_pasted(image);
    } catch (const std::exception& error) {
        message(int(QMessageBox::Critical), QStringLiteral("클립보드 이미지를 첨부하지 못했습니다:\n") + QString::fromUtf8(error.what()));
        return true;
    }
    clear_evaluation();
    untick_approval();
    m_outputNotices.clear();
    update_photo_count();
    set_status(QStringLiteral("클립보드 스크린샷을 첨부했습니다. 현재 %1장").arg(m_attachments->count()));
    sync_action_states();
    return true;
}

void PromptAssistantDialog::remove_image(int index)
{
    if (m_busy || index < 0 || index >= m_attachments->count())
        return;
    // The preview closes before the removal, whichever image it shows, so it cannot stay open on
    // one that is gone.
    if (m_preview)
        m_preview->close();
    m_attachments->remove(index);
    untick_approval();
    clear_evaluation();
    m_outputNotices.clear();
    update_photo_count();
    sync_action_states();
}

void PromptAssistantDialog::on_expected_changed()
{
    // An approval and a verdict hold only for the text they were given for, so each edit takes
    // both back after the new text is remembered.
    m_work->remember_output();
    untick_approval();
    clear_evaluation();
    sync_action_states();
}

void PromptAssistantDialog::on_approval_toggled(bool on)
{
    // Text of spaces alone counts as empty here. The tick is taken back before the warning, so the
    // box is already right while the message is up.
    if (on && trimmed(m_expectedOutput).isEmpty()) {
        untick_approval();
        message(int(QMessageBox::Warning), QStringLiteral("먼저 기대 출력을 입력하거나 AI 초안을 만들어 주세요."));
        return;
    }
    // Ticking and unticking both change what the output is measured against, a fixed answer or
    // mere context, so an earlier verdict falls either way.
    clear_evaluation();
    m_approval->setText(on ? QStringLiteral("✓ 평가 기준 확정") : kApprovalLabel);
    set_status(on ? QStringLiteral("기대 출력이 승인되었습니다. 수정안을 만들고 실제 입력으로 평가할 수 있습니다.")
                  : QStringLiteral("이 출력은 보완 요청의 맥락으로 사용합니다. 정답 확정 없이 개선할 수 있습니다."));
    sync_action_states();
}

void PromptAssistantDialog::on_feedback_changed()
{
    const int index = m_roundPicker->currentIndex();
    if (!trimmed(m_feedback).isEmpty() && index >= 0 && index < m_rounds.size()) {
        // A rejection is permanent: erasing the text does not bring the trial back.
        m_feedbackTarget = index;
        // One character that is not a space is enough. apply() refuses the indexes in this set,
        // and select_round uses the target to empty the box when another round is picked.
        m_rejected.insert(index);
        clear_evaluation();
    }
    sync_action_states();
}

bool PromptAssistantDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_pages && event->type() == QEvent::Resize)
        fit_request();
    if (watched == m_instruction && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && (key->modifiers() & Qt::ControlModifier)) {
            if (!m_busy && !m_timedOut && m_start->isEnabled())
                send();
            // Ctrl+Enter is swallowed even when nothing can be sent; otherwise the text box would
            // handle the key itself.
            return true;
        }
    }
    // Focus coming in hides the placeholder whatever the text is; focus going out shows it only
    // over blank text. The event is then passed on, so the box still handles its own focus.
    if (watched == m_sourceText && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        m_sourcePlaceholder->setVisible(m_sourceText->text().trimmed().isEmpty() && event->type() == QEvent::FocusOut);
    return QWidget::eventFilter(watched, event);
}

void PromptAssistantDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close_window();
        return;
    }
    if (event->matches(QKeySequence::Paste) && paste_clipboard())
        return;
    QWidget::keyPressEvent(event);
}

} // namespace qo::ui::assistant
