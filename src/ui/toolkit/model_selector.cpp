/*
 * Shows in one strip which AI model is in use and where to change it. The model shown lives in
 * m_active: the constructor fills it, refresh() replaces it when the setting differs, and
 * update_note() turns it into the two label texts. A refresh comes from the activation of the
 * surrounding window, which the strip watches through an event filter, or from a resume after a
 * pause. New text and a new width both end in placeHint(), which decides whether the hint sits
 * beside the note or below it.
 */
#include "ui/toolkit/model_selector.h"

#include "core/assistant/prompt_assistant.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/prompt_assistant_theme.h"
#include "utils/model_choice.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>

namespace qo::ui {

ModelStatus::ModelStatus(QWidget* parent, std::optional<QString> currentModel, ChangeHandler onChange, bool assistant,
                         bool currentTheme, const QString& baseDir)
    : QFrame(parent), m_onChange(std::move(onChange)), m_assistant(assistant), m_baseDir(baseDir),
      m_note(new QLabel(this)), m_hint(new QLabel(this)), m_grid(new QGridLayout(this))
{
    // A given model wins even when it is an empty string; the setting is read only when none was
    // passed.
    m_active = currentModel ? *currentModel : models::read_model(m_baseDir);

    QColor back, noteColor, hintColor;
    QFont labelFont;
    if (currentTheme) {
        back = hub::qcolor(hub::WHITE);
        noteColor = hintColor = hub::qcolor(hub::MUTED);
        labelFont = hub::font(9);
        m_grid->setContentsMargins(0, 0, 0, 0);
    } else {
        back = prompt_theme::color(QStringLiteral("accent_soft"));
        noteColor = prompt_theme::color(QStringLiteral("text"));
        hintColor = QColor(QStringLiteral("#70657E"));
        install_korean_font_fallback();
        labelFont = QFont(FONT_FAMILY());
        labelFont.setPointSize(9);
        m_grid->setContentsMargins(12, 9, 12, 9);
    }
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, back);
    setPalette(palette);
    for (QLabel* label : {m_note, m_hint}) {
        label->setFont(labelFont);
        // The label's own sheet: a window whose theme gives every label the
        // window colour would otherwise paint a box of it on the strip.
        label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; }")
                                 .arg(back.name(), (label == m_note ? noteColor : hintColor).name()));
    }
    m_grid->setHorizontalSpacing(0);
    m_grid->setVerticalSpacing(0);
    m_grid->setColumnStretch(0, 1);
    // This first placement matches m_wrapped being false, so placeHint() moves the hint only if
    // the texts do not fit side by side.
    m_grid->addWidget(m_note, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    m_grid->addWidget(m_hint, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
    m_hint->setContentsMargins(16, 0, 0, 0);
    update_note();
}

ModelStatus::~ModelStatus()
{
    // The QPointer is null when the window was destroyed first, so there is nothing to detach from
    // then.
    if (m_window)
        m_window->removeEventFilter(this);
}

QString ModelStatus::note() const { return m_note->text(); }
QString ModelStatus::hint() const { return m_hint->text(); }

void ModelStatus::update_note()
{
    const QString shown = models::display_model(m_active);
    const QString dot = QStringLiteral(" · ");
    if (!m_assistant) {
        m_note->setText(QStringLiteral("사용 모델") + dot + shown);
        m_hint->setText(QStringLiteral("모델 변경: 설정 → AI·프롬프트"));
    } else if (assistant::keeps_capture_model(m_active)) {
        m_note->setText(QStringLiteral("사용 모델") + dot + shown +
                        QStringLiteral(" · 병원보안·국내 리전 모델이라 수정·평가도 이 모델로 합니다"));
        m_hint->setText(QStringLiteral("모델 변경: 설정 → AI·프롬프트"));
    } else {
        m_note->setText(QStringLiteral("수정·평가 · ") +
                        models::display_model(QString::fromLatin1(assistant::ASSISTANT_MODEL)) +
                        QStringLiteral(" (고정)   ·   시험 실행 · ") + shown + QStringLiteral(" (캡처 모델)"));
        m_hint->setText(QStringLiteral("시험 모델 변경: 설정 → AI·프롬프트"));
    }
    // The new texts have other widths, so the hint's place has to be decided again.
    placeHint();
}

// A paused strip returns false without reading the setting. The labels and m_active are already up
// to date when the handler runs, so it may call active() or note() and see the new model.
bool ModelStatus::refresh()
{
    if (!m_enabled)
        return false;
    // A missing or unreadable file keeps what is shown.
    const QString model = models::read_model(m_baseDir, m_active);
    if (model == m_active)
        return false;
    m_active = model;
    update_note();
    if (m_onChange)
        m_onChange(model);
    return true;
}

void ModelStatus::set_enabled(bool enabled)
{
    // Only a change from paused to enabled schedules a read, and the pending flag folds several
    // quick toggles into one. If the strip is paused again before the timer fires, refresh() does
    // nothing, but the flag is cleared so that the next resume can schedule again.
    const bool resumed = enabled && !m_enabled;
    m_enabled = enabled;
    if (resumed && !m_refreshPending) {
        m_refreshPending = true;
        // `this` as context: a strip destroyed before the loop is idle cancels it.
        QTimer::singleShot(0, this, [this] {
            m_refreshPending = false;
            refresh();
        });
    }
}

// Runs at each show because the strip may have been put into another window since the last one;
// the filter then moves from the old window to the new.
void ModelStatus::watchWindow()
{
    QWidget* top = window();
    if (top == m_window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = top;
    // A strip without a parent is its own window and installs no filter on itself.
    if (m_window && m_window != this)
        m_window->installEventFilter(this);
}

void ModelStatus::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    watchWindow();
}

bool ModelStatus::eventFilter(QObject* watched, QEvent* event)
{
    // Only the window coming to the front re-reads: focus moving between the
    // window's own fields does not.
    if (watched == m_window && event->type() == QEvent::WindowActivate)
        refresh();
    // The event is only observed; the base class's answer lets it go on to the window.
    return QFrame::eventFilter(watched, event);
}

void ModelStatus::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    placeHint();
}

void ModelStatus::placeHint()
{
    // With a note 300 pixels wide and a hint of 180, 528 are needed: a strip of 527 wraps, one of
    // 528 does not.
    const int needed = m_note->fontMetrics().horizontalAdvance(m_note->text()) +
                       m_hint->fontMetrics().horizontalAdvance(m_hint->text()) + 48;
    const bool wrap = width() < needed;
    // Resizing calls this constantly, so the grid is touched only when the side changes.
    if (wrap == m_wrapped && m_grid->indexOf(m_hint) >= 0)
        return;
    m_wrapped = wrap;
    // This takes the label out of the grid but not out of the strip, so it can be added again in
    // another cell.
    m_grid->removeWidget(m_hint);
    if (wrap) {
        m_hint->setContentsMargins(0, 5, 0, 0);
        m_grid->addWidget(m_hint, 1, 0, Qt::AlignLeft | Qt::AlignVCenter);
    } else {
        m_hint->setContentsMargins(16, 0, 0, 0);
        m_grid->addWidget(m_hint, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
    }
}

} // namespace qo::ui
