// The assistant window's pages and its side windows.
#include "ui/assistant/assistant_window.h"
#include "ui/assistant/assistant_window_parts.h"

#include "core/assistant/prompt_trace.h"
#include "core/assistant_runner/module_trials.h"
#include "core/assistant_runner/prompt_analysis.h"
#include "core/assistant_runner/prompt_sample.h"
#include "core/member/member_access.h"
#include "core/prompts/auto_composition.h"
#include "core/prompts/auto_module_profiles.h"
#include "ui/assistant/assistant_material.h"
#include "ui/assistant/previous_work_part.h"
#include "ui/assistant/assistant_workspace.h"
#include "ui/prompt_compare/prompt_comparison_dialog.h"
#include "ui/prompt_forms/auto_prompt_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/model_selector.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/smooth_spinner.h"
#include "ui/toolkit/tk_compat.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/app_identity.h"
#include "utils/hotkey_display.h"
#include "utils/model_catalog.h"
#include "utils/storage_policy.h"
#include "utils/desktop_open.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImageReader>
#include <QPointer>
#include <QScrollBar>
#include <QShortcut>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QDir>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace qo::ui::assistant {

namespace qa = qo::assistant;
using namespace qo::ui::hub;
using qo::identity::window_title;
using namespace window_parts;
namespace prompts_ui = qo::ui::prompts;
using qo::hotkey_display::format_hotkey;

// Fills one grid of six rows: header, settings card, workspace, notice button, status card and
// footer. Row 2 alone has a stretch factor, so spare height goes to the pages. The members read
// here, such as m_modular, m_context, m_modeKeys, m_config and m_attachments, must be set before
// the call, because the choice of widgets and the photo list depend on them.
void PromptAssistantDialog::build()
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, qcolor(BG));
    setPalette(pal);
    auto* outer = new QGridLayout(this);
    outer->setContentsMargins(24, 16, 24, 16);
    outer->setVerticalSpacing(0);

    // Header.
    m_header = new QWidget(this);
    auto* headerLayout = new QVBoxLayout(m_header);
    headerLayout->setContentsMargins(0, 0, 0, 10);
    headerLayout->addWidget(label(m_header, m_modular ? QStringLiteral("선택 항목 AI 수정") : QStringLiteral("프롬프트 개선"), 20, true));
    m_description = label(m_header, QStringLiteral("사진이나 이전 작업을 불러와, 바꾸고 싶은 점을 알려주세요."), 10, false, MUTED);
    headerLayout->addWidget(m_description);
    outer->addWidget(m_header, 0, 0);

    // Settings card.
    auto* settingsCard = new RoundedCard(this, 14);
    auto* sc = new QGridLayout(settingsCard->body());
    sc->setContentsMargins(0, 0, 0, 0);
    sc->addWidget(label(settingsCard->body(), m_modular ? QStringLiteral("수정 범위") : QStringLiteral("수정할 프롬프트"), 10, true), 0, 0);
    auto* row1 = new QHBoxLayout;
    // Each branch creates just its own widgets. In the modular window build() leaves m_modePicker
    // null, and in the other it leaves m_scopeLabel and m_backButton null, so code shared by both
    // kinds of window has to test these pointers before using them.
    if (m_modular) {
        m_scopeLabel = label(settingsCard->body(), scope_text(m_context["auto_modules"]));
        m_scopeLabel->setWordWrap(true);
        m_scopeLabel->setMinimumWidth(150);
        row1->addWidget(m_scopeLabel, 1);
        if (m_host->has_selection()) {
            m_backButton = button(settingsCard->body(), QStringLiteral("항목 선택으로 돌아가기"));
            connect(m_backButton, &QPushButton::clicked, this, &PromptAssistantDialog::return_to_selection);
            row1->addWidget(m_backButton);
        }
    } else {
        m_modePicker = new WorkspaceCombobox(settingsCard->body());
        m_modePicker->setObjectName(QStringLiteral("modePicker"));
        // Items are added in the order of m_modeKeys, so a row in the picker is also an index into
        // that list, and the key travels along as item data. If m_modeId is not in the list,
        // indexOf() gives -1 and the picker starts with nothing selected.
        for (const QString& key : m_modeKeys)
            m_modePicker->addItem(s(m_modeOptions[key.toStdString()].value("name", Json())), key);
        m_modePicker->setCurrentIndex(int(m_modeKeys.indexOf(m_modeId)));
        // activated fires when the user picks an entry, not when code calls setCurrentIndex(), so
        // selecting the opening mode above or later from code does not run on_mode_selected().
        connect(m_modePicker, &QComboBox::activated, this, &PromptAssistantDialog::on_mode_selected);
        row1->addWidget(m_modePicker);
        row1->addStretch(1);
    }
    m_compareButton = button(settingsCard->body(), QStringLiteral("공식본과 비교 ↗"), QStringLiteral("Plain"));
    connect(m_compareButton, &QPushButton::clicked, this, [this] {
        // An exception must not leave a slot and unwind through Qt's event loop, so a refusal to
        // open the comparison ends here as a message box.
        try {
            // The live window over the signed-in account's store; it applies its own changes.
            prompts_ui::open_prompt_comparison(this, prompts_ui::ComparisonOptions{});
        } catch (const std::exception& error) {
            message(int(QMessageBox::Critical), QString::fromUtf8(error.what()));
        }
    });
    if (m_modular) {
        auto* total = button(settingsCard->body(), QStringLiteral("이 구성의 총 프롬프트"), QStringLiteral("Plain"));
        connect(total, &QPushButton::clicked, this, [this] { show_module_total(m_context["auto_modules"], false); });
        // Index 1 puts this button right after the scope label. With a back button present the row
        // reads label, total, back, compare; without it, label, total, compare.
        row1->insertWidget(1, total);
    }
    row1->addWidget(m_compareButton);
    sc->addLayout(row1, 0, 1);
    m_modelStatus = new ModelStatus(settingsCard->body(), m_config.current_model(),
                                    [this](const QString& model) { on_model_changed(model); }, true, true,
                                    m_options.base_dir);
    sc->addWidget(m_modelStatus, 1, 0, 1, 2);
    sc->setColumnStretch(1, 1);
    outer->addWidget(settingsCard, 1, 0);
    outer->addItem(new QSpacerItem(0, 12), 1, 0, Qt::AlignBottom);

    // Workspace: page bar and pages.
    auto* workspace = new QWidget(this);
    auto* wl = new QVBoxLayout(workspace);
    wl->setContentsMargins(0, 12, 0, 0);
    auto* bar = new QHBoxLayout;
    m_segInput = button(workspace, QStringLiteral("01  입력과 출력"), QStringLiteral("Plain"));
    m_segResult = button(workspace, QStringLiteral("02  수정·시험"), QStringLiteral("Plain"));
    connect(m_segInput, &QPushButton::clicked, this, [this] { show_page(0); });
    connect(m_segResult, &QPushButton::clicked, this, [this] { show_page(1); });
    bar->addWidget(m_segInput);
    bar->addWidget(m_segResult);
    bar->addStretch(1);
    // Sits in the page bar, outside the stacked pages, so the trial picker belongs to both pages.
    // As with the mode picker, activated reports the user's own choice and not a row set by code.
    m_roundPicker = new WorkspaceCombobox(workspace);
    connect(m_roundPicker, &QComboBox::activated, this, &PromptAssistantDialog::select_round);
    bar->addWidget(m_roundPicker);
    wl->addLayout(bar);
    m_pages = new QStackedWidget(workspace);
    // The order of these two calls fixes the page numbers: the input page becomes index 0 and the
    // result page index 1, the same numbers the two bar buttons pass to show_page().
    m_pages->addWidget(build_input_page());
    m_pages->addWidget(build_result_page());
    wl->addWidget(m_pages, 1);
    // Starts empty and takes no room. It lies below the stack and therefore outside the scrolling
    // page, so a request area moved here stays in view while the page scrolls.
    m_requestPin = new QVBoxLayout;
    m_requestPin->setContentsMargins(0, 0, 0, 0);
    wl->addLayout(m_requestPin);
    // Lets eventFilter() see the events of the stack itself, including resizes that come from
    // other rows of the window growing or shrinking and not from the window's own size.
    m_pages->installEventFilter(this);
    outer->addWidget(workspace, 2, 0);
    outer->setRowStretch(2, 1);

    m_messagesButton = button(this, QStringLiteral("처리 안내 보기"), QStringLiteral("Notice"));
    m_messagesButton->hide();
    connect(m_messagesButton, &QPushButton::clicked, this, &PromptAssistantDialog::show_messages);
    outer->addWidget(m_messagesButton, 3, 0, Qt::AlignLeft);

    // Status card.
    m_statusCard = new RoundedCard(this, 12);
    auto* st = new QGridLayout(m_statusCard->body());
    st->setContentsMargins(0, 0, 0, 0);
    SpinnerOptions spin;
    spin.track = qcolor(SOFT);
    spin.accent = qcolor(PURPLE);
    m_spinner = new SmoothSpinner(m_statusCard->body(), spin);
    m_spinner->hide();
    // The spinner spans the rows of the status and elapsed labels. It starts hidden like the
    // elapsed label, the call label and the stop button, and a layout gives hidden widgets no
    // space, so at rest the card holds the status line alone.
    st->addWidget(m_spinner, 0, 0, 2, 1);
    m_status = label(m_statusCard->body(), QString(), 10);
    m_status->setWordWrap(true);
    // As wide as its column: a word-wrapped label aligned in its cell gets its
    // own size hint, a narrow strip that shows half of two lines.
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    st->addWidget(m_status, 0, 1, Qt::AlignVCenter);
    m_elapsed = label(m_statusCard->body(), QString(), 9, false, MUTED);
    m_elapsed->hide();
    st->addWidget(m_elapsed, 1, 1, Qt::AlignLeft);
    m_calls = label(m_statusCard->body(), QString(), 9, false, MUTED);
    m_calls->hide();
    st->addWidget(m_calls, 2, 1, Qt::AlignLeft);
    st->setColumnStretch(1, 1);
    m_stopButton = button(m_statusCard->body(), QStringLiteral("실행 취소"));
    m_stopButton->hide();
    connect(m_stopButton, &QPushButton::clicked, this, &PromptAssistantDialog::stop);
    st->addWidget(m_stopButton, 0, 2, 2, 1);
    outer->addWidget(m_statusCard, 4, 0);
    fit_status_card();

    // Footer.
    auto* footer = new QHBoxLayout;
    footer->setSpacing(4);
    footer->addStretch(1);
    m_resetButton = button(this, QStringLiteral("초기화"), QStringLiteral("Plain"));
    m_traceButton = button(this, QStringLiteral("진단 기록 열기"), QStringLiteral("Plain"));
    // Retry, like the trace button, is created hidden but already has its place in the footer, so
    // showing it later needs no change to the layout. The leading stretch keeps whatever is
    // visible at the right edge.
    m_traceButton->hide();
    m_retryButton = button(this, QStringLiteral("해당 단계 다시 시도"), QStringLiteral("Primary"));
    m_retryButton->hide();
    m_applyButton = button(this, QStringLiteral("검토한 수정안 적용"), QStringLiteral("Primary"));
    m_closeButton = button(this, QStringLiteral("닫기"), QStringLiteral("Plain"));
    connect(m_resetButton, &QPushButton::clicked, this, &PromptAssistantDialog::reset);
    connect(m_traceButton, &QPushButton::clicked, this, &PromptAssistantDialog::open_trace_folder);
    connect(m_retryButton, &QPushButton::clicked, this, &PromptAssistantDialog::retry_stage);
    connect(m_applyButton, &QPushButton::clicked, this, &PromptAssistantDialog::apply);
    connect(m_closeButton, &QPushButton::clicked, this, &PromptAssistantDialog::close_window);
    for (QWidget* w : {static_cast<QWidget*>(m_resetButton), static_cast<QWidget*>(m_traceButton),
                       static_cast<QWidget*>(m_retryButton), static_cast<QWidget*>(m_applyButton),
                       static_cast<QWidget*>(m_closeButton)})
        footer->addWidget(w);
    outer->addLayout(footer, 5, 0);
    // Comes last, when both pages, the bar buttons and the footer exist, so the window opens on
    // the input page with all its widgets in place.
    show_page(0);
}

// Builds the page inside a scroller and returns the outer wrapper, which the caller hands to the
// stack. PreviousWorkPart is created first because a button below connects to it, and it adds its
// own widgets later, once both cards have their layouts.
QWidget* PromptAssistantDialog::build_input_page()
{
    // Scrolls only when the window is lower than the page (a 200 % screen).
    m_work = new PreviousWorkPart(*this);
    auto* scroller = new ScrollablePage;
    QWidget* page = scroller->body();
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(0, 8, 0, 8);
    grid->setHorizontalSpacing(20);
    // The columns share the width 2 to 3 as far as their minimum sizes allow. With 1020 pixels
    // inside the margins, 20 go to the spacing, 400 to the material and 600 to the wanted output.
    grid->setColumnStretch(0, 2);
    grid->setColumnStretch(1, 3);

    // Left: test material.
    auto* left = new QVBoxLayout;
    auto* lbar = new QHBoxLayout;
    lbar->addWidget(label(page, QStringLiteral("입력 자료"), 11, true));
    lbar->addStretch(1);
    m_photoCount = label(page, QStringLiteral("사진 없음"), 9, false, MUTED);
    lbar->addWidget(m_photoCount);
    left->addLayout(lbar);
    auto* sourceCard = new RoundedCard(page);
    auto* sl = new QVBoxLayout(sourceCard->body());
    sl->setContentsMargins(0, 0, 0, 0);
    m_sourceText = new WorkspaceText(sourceCard->body(), 4);
    m_sourceText->setObjectName(QStringLiteral("sourceText"));
    sl->addWidget(with_slim_scrollbar(m_sourceText, sourceCard->body()), 1);
    // The hint is a child of the text box's viewport and in no layout, so it is placed by hand. It
    // ignores the mouse, which lets a click on the hint reach the box and focus it.
    m_sourcePlaceholder = label(m_sourceText->viewport(), QStringLiteral("원문을 여기에 붙여넣으세요.\n사진과 텍스트를 함께 넣을 수 있습니다."), 10, false, MUTED);
    m_sourcePlaceholder->move(4, 4);
    m_sourcePlaceholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_photoView = new PhotoStrip(sourceCard->body());
    m_photoView->setObjectName(QStringLiteral("photos"));
    // The view shows the window's own attachment model and does not take ownership of it. A row
    // number here is the same index that remove_image() and show_image_preview() expect.
    m_photoView->setModel(m_attachments);
    auto* cards = new PhotoCardDelegate(m_photoView);
    m_photoView->setItemDelegate(cards);
    m_photoView->setCursor(Qt::PointingHandCursor);
    // The delegate paints the cards and is no widget, so it reports a removal through a signal. A
    // plain click on a card goes through the view's clicked signal instead and opens the preview.
    connect(cards, &PhotoCardDelegate::remove_requested, this, &PromptAssistantDialog::remove_image);
    connect(m_photoView, &QListView::clicked, this, [this](const QModelIndex& i) { show_image_preview(i.row()); });
    sl->addWidget(with_slim_scrollbar(m_photoView, sourceCard->body()), 1);
    sl->addWidget(label(sourceCard->body(), QStringLiteral("사진을 누르면 크게 볼 수 있습니다."), 9, false, MUTED));
    auto* photoButtons = new QHBoxLayout;
    m_addPhotos = button(sourceCard->body(), QStringLiteral("＋  사진 추가"), QStringLiteral("Plain"));
    connect(m_addPhotos, &QPushButton::clicked, this, &PromptAssistantDialog::add_images);
    photoButtons->addWidget(m_addPhotos);
    m_previousWork = button(sourceCard->body(), QStringLiteral("이전 작업 불러오기"));
    connect(m_previousWork, &QPushButton::clicked, m_work, &PreviousWorkPart::open);
    photoButtons->addWidget(m_previousWork);
    photoButtons->addStretch(1);
    photoButtons->addWidget(label(sourceCard->body(), format_hotkey(QStringLiteral("ctrl+v")) + QStringLiteral(" 붙여넣기"), 8, false, MUTED));
    sl->addLayout(photoButtons);
    left->addWidget(sourceCard, 1);
    grid->addLayout(left, 0, 0);

    // Right: wanted output and request.
    auto* right = new QVBoxLayout;
    auto* rbar = new QHBoxLayout;
    rbar->addWidget(label(page, QStringLiteral("출력 · 원하는 결과"), 11, true));
    rbar->addStretch(1);
    m_currentOutput = button(page, QStringLiteral("현재 프롬프트로 생성"));
    connect(m_currentOutput, &QPushButton::clicked, this, &PromptAssistantDialog::draft_expected_output);
    rbar->addWidget(m_currentOutput);
    m_largeView = button(page, QStringLiteral("크게 보기  ↗"), QStringLiteral("Plain"));
    connect(m_largeView, &QPushButton::clicked, this, &PromptAssistantDialog::open_large_editor);
    rbar->addWidget(m_largeView);
    right->addLayout(rbar);
    auto* outputCard = new RoundedCard(page);
    auto* ol = new QVBoxLayout(outputCard->body());
    ol->setContentsMargins(0, 0, 0, 0);
    m_expectedOutput = new WorkspaceText(outputCard->body(), 7);
    m_expectedOutput->setObjectName(QStringLiteral("expectedOutput"));
    ol->addWidget(with_slim_scrollbar(m_expectedOutput, outputCard->body()), 1);
    m_outputNoticeButton = button(outputCard->body(), QStringLiteral("이 출력의 확인사항"), QStringLiteral("Notice"));
    m_outputNoticeButton->hide();
    connect(m_outputNoticeButton, &QPushButton::clicked, this, [this] {
        // The list is read at the click, so the dialog shows the notices of that moment. Two
        // notices a and b become "1. a", a blank line and "2. b". The notice text is inserted
        // last, so a percent marker inside it is not replaced.
        QStringList lines;
        for (int i = 0; i < m_outputNotices.size(); ++i)
            lines << QStringLiteral("%1. %2").arg(i + 1).arg(m_outputNotices[i]);
        show_notice_dialog(QStringLiteral("이 출력의 확인사항"), lines.join(QStringLiteral("\n\n")));
    });
    ol->addWidget(m_outputNoticeButton);
    right->addWidget(outputCard, 1);
    // Both card layouts are passed after their own widgets were added, so whatever the part
    // appends lands below the photo buttons and below the notice button. The approval box and the
    // request widgets do not exist yet at this point, so the part's build() cannot use them.
    m_work->build(sl, ol);
    auto* approvalRow = new QHBoxLayout;
    m_approval = new QCheckBox(kApprovalLabel, page);
    // toggled also fires when code changes the box, not just on a click, so on_approval_toggled()
    // has to cope with a tick that was removed by the window itself.
    connect(m_approval, &QCheckBox::toggled, this, &PromptAssistantDialog::on_approval_toggled);
    approvalRow->addWidget(m_approval);
    approvalRow->addStretch(1);
    m_outputKind = label(page, QStringLiteral("참고용 · 정답 미확정"), 9, false, PURPLE);
    approvalRow->addWidget(m_outputKind);
    right->addLayout(approvalRow);
    // The request (its title and card) moves under the page where the step
    // area is too short for all of it: it is what the clinician acts on.
    m_requestArea = new QWidget(page);
    auto* requestLayout = new QVBoxLayout(m_requestArea);
    requestLayout->setContentsMargins(0, 0, 0, 0);
    requestLayout->addWidget(label(m_requestArea, QStringLiteral("어떻게 바꾸면 좋을까요?"), 11, true));
    m_requestCard = new RoundedCard(m_requestArea);
    // The fixed height keeps the card the same size in the right column and under the pages, so
    // moving it does not change how much text it shows.
    m_requestCard->setFixedHeight(140);
    requestLayout->addWidget(m_requestCard);
    auto* rl = new QVBoxLayout(m_requestCard->body());
    rl->setContentsMargins(0, 0, 0, 0);
    m_instruction = new WorkspaceText(m_requestCard->body(), 2);
    m_instruction->setObjectName(QStringLiteral("instruction"));
    m_instruction->setAccessibleName(QStringLiteral("어떻게 바꾸면 좋을까요?"));
    m_instruction->installEventFilter(this);
    rl->addWidget(with_slim_scrollbar(m_instruction, m_requestCard->body()), 1);
    auto* hintRow = new QHBoxLayout;
    hintRow->addWidget(label(m_requestCard->body(),
                             QStringLiteral("Enter 줄바꿈 · ") + format_hotkey(QStringLiteral("ctrl+enter")) + QStringLiteral(" 수정·시험 시작"),
                             8, false, MUTED));
    hintRow->addStretch(1);
    m_start = button(m_requestCard->body(), QStringLiteral("수정·시험 시작  ↑"), QStringLiteral("Primary"));
    connect(m_start, &QPushButton::clicked, this, [this] { send(); });
    hintRow->addWidget(m_start);
    rl->addLayout(hintRow);
    // This inner layout stays in the right column even when the request area has moved out. It
    // marks the spot below the approval row, so the area can return there without disturbing its
    // neighbours.
    m_requestColumn = new QVBoxLayout;
    m_requestColumn->setContentsMargins(0, 0, 0, 0);
    m_requestColumn->addWidget(m_requestArea);
    right->addLayout(m_requestColumn);
    grid->addLayout(right, 0, 1);
    // Without this floor the scroller could squeeze the text boxes and cards together on a low
    // window; with it the body keeps its height and scrolls.
    page->setMinimumHeight(kInputPageHeight);
    m_inputPage = page;

    // The hint is updated before the guard because it has to follow text set by code as well. It
    // shows only while the box holds nothing but blanks and has no focus, so it is gone as soon as
    // someone starts typing.
    connect(m_sourceText, &QPlainTextEdit::textChanged, this, [this] {
        m_sourcePlaceholder->setVisible(m_sourceText->text().trimmed().isEmpty() && !m_sourceText->hasFocus());
        if (m_settingText)
            return;
        // New source text makes everything derived from the old text stale: the notices about the
        // drafted output, the approval of the example and the evaluation are dropped together. The
        // action states are recomputed last, so the buttons reflect all three changes.
        m_outputNotices.clear();
        untick_approval();
        clear_evaluation();
        sync_action_states();
    });
    m_sourceText->installEventFilter(this);
    connect(m_expectedOutput, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_settingText)
            on_expected_changed();
    });
    // A changed request outdates the evaluation but leaves the approval and the output notices
    // alone, since those concern the example and the source and not the wish.
    connect(m_instruction, &QPlainTextEdit::textChanged, this, [this] {
        if (m_settingText)
            return;
        clear_evaluation();
        sync_action_states();
    });
    for (QWidget* box : {static_cast<QWidget*>(m_sourceText), static_cast<QWidget*>(m_expectedOutput),
                         static_cast<QWidget*>(m_instruction)}) {
        // The cast down is valid because all three boxes are WorkspaceText, which is used as a
        // QPlainTextEdit throughout. Adding another kind of widget to the list would break it.
        auto* edit = static_cast<QPlainTextEdit*>(box);
        // paste_clipboard() gets the first chance at the clipboard. The box does its ordinary
        // paste only when that returns false, so one key press is never handled twice.
        bind_paste(edit, [this, edit] {
            if (!paste_clipboard())
                edit->paste();
        });
    }
    return with_slim_scrollbar(scroller);
}

// Stacks the model line, the assumption card, the two text panes, the note, the actions and the
// feedback card. The panes take the spare height. Parts that need a result, such as the assumption
// card, start hidden, and the rename area and the total button exist only in the modular window.
QWidget* PromptAssistantDialog::build_result_page()
{
    auto* page = new ScrollablePage;
    QWidget* body = page->body();
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(0, 8, 0, 8);
    m_modelLine = label(body, QString(), 9, false, MUTED);
    v->addWidget(m_modelLine);
    m_assumptionCard = new QFrame(body);
    // A child widget does not paint its own background by default, so without this the palette
    // colour set below would not show.
    m_assumptionCard->setAutoFillBackground(true);
    QPalette ap = m_assumptionCard->palette();
    ap.setColor(QPalette::Window, qcolor(SOFT));
    m_assumptionCard->setPalette(ap);
    auto* al = new QVBoxLayout(m_assumptionCard);
    al->setContentsMargins(14, 10, 14, 10);
    al->addWidget(label(m_assumptionCard, m_modular ? QStringLiteral("AI가 제안한 처리") : QStringLiteral("AI가 이렇게 해석했습니다"), 11, true, PURPLE));
    m_assumptions = label(m_assumptionCard, QString(), 11);
    m_assumptions->setWordWrap(true);
    al->addWidget(m_assumptions);
    // The rename area is left empty here and filled by show_module_names() for the revision on
    // display. In the other window its layout stays null, which that method tests before touching
    // it.
    if (m_modular) {
        m_moduleNames = new QWidget(m_assumptionCard);
        m_moduleNamesLayout = new QGridLayout(m_moduleNames);
        m_moduleNamesLayout->setContentsMargins(0, 5, 0, 0);
        al->addWidget(m_moduleNames);
    }
    m_assumptionCard->hide();
    v->addWidget(m_assumptionCard);

    auto* compare = new QHBoxLayout;
    // Makes one read-only text card and hands its title and text box back through the two
    // reference parameters. It returns the title row so that a caller can add a control there, as
    // the left pane does with its toggle. Both cards get the same stretch, so they share the width
    // evenly.
    auto makePane = [&](QLabel*& title, WorkspaceText*& text, const QString& titleText) {
        auto* card = new RoundedCard(body);
        card->setMinimumHeight(210);
        auto* cl = new QVBoxLayout(card->body());
        cl->setContentsMargins(0, 0, 0, 0);
        auto* head = new QHBoxLayout;
        title = label(card->body(), titleText, 11, true);
        head->addWidget(title);
        head->addStretch(1);
        cl->addLayout(head);
        auto* box = new WorkspaceText(card->body(), 7);
        // Has to come before the interaction flags, because setReadOnly() sets those flags itself
        // and would take keyboard selection away again.
        box->setReadOnly(true);
        // Select all and copy from the keyboard too: an answer may be longer than a screen.
        box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        text = box;
        cl->addWidget(with_slim_scrollbar(box, card->body()), 1);
        compare->addWidget(card, 1);
        return head;
    };
    QHBoxLayout* leftHead = makePane(m_leftTitle, m_leftText, QStringLiteral("요청사항 · 평가 기준"));
    m_leftToggle = button(body, QStringLiteral("요청사항 보기"), QStringLiteral("Plain"));
    m_leftToggle->hide();
    connect(m_leftToggle, &QPushButton::clicked, this, [this] {
        // Both flags change before the redraw, so render_left() already sees the new side and the
        // fact that it was picked by hand.
        m_leftShowsBefore = !m_leftShowsBefore;
        m_leftPinned = true;
        render_left();
    });
    leftHead->addWidget(m_leftToggle);
    makePane(m_rightTitle, m_rightText, QStringLiteral("수정 후 결과"));
    m_rightText->setObjectName(QStringLiteral("rightText"));
    v->addLayout(compare, 1);
    m_note = label(body, QStringLiteral("입력 자료와 요청사항을 준비하고 시작하세요."), 10, false, MUTED);
    m_note->setWordWrap(true);
    v->addWidget(m_note);
    m_resultNoticeButton = button(body, QStringLiteral("수정안의 확인사항"), QStringLiteral("Notice"));
    m_resultNoticeButton->hide();
    connect(m_resultNoticeButton, &QPushButton::clicked, this, [this] {
        show_notice_dialog(QStringLiteral("이 수정안의 확인사항"), m_resultNotices.join(QStringLiteral("\n\n")));
    });
    v->addWidget(m_resultNoticeButton, 0, Qt::AlignLeft);
    auto* actions = new QHBoxLayout;
    m_retest = button(body, QStringLiteral("선택 회차 다시 시험"));
    m_judge = button(body, QStringLiteral("평가만 다시"));
    m_diff = button(body, QStringLiteral("변경 내용"), QStringLiteral("Plain"));
    // Retesting and regrading share one path. False runs the chosen trial again and then grades
    // it, while true asks for the grading alone.
    connect(m_retest, &QPushButton::clicked, this, [this] { evaluate(false); });
    connect(m_judge, &QPushButton::clicked, this, [this] { evaluate(true); });
    connect(m_diff, &QPushButton::clicked, this, &PromptAssistantDialog::show_diff);
    actions->addWidget(m_retest);
    actions->addWidget(m_judge);
    actions->addWidget(m_diff);
    if (m_modular) {
        m_moduleTotal = button(body, QStringLiteral("적용할 총 프롬프트"), QStringLiteral("Plain"));
        connect(m_moduleTotal, &QPushButton::clicked, this, [this] {
            // Names still being edited are written into the revision first, so the total shows
            // what would be applied. If a name is refused, the message replaces the view and
            // nothing opens.
            try {
                commit_module_names();
            } catch (const std::exception& error) {
                message(int(QMessageBox::Critical), QString::fromUtf8(error.what()), false, QStringLiteral("총 프롬프트"));
                return;
            }
            // Tested after the commit, since that may have replaced m_revision. Without a
            // displayed revision, or with one that carries no module state, the button does
            // nothing.
            if (m_revision && m_revision->module_state)
                show_module_total(*m_revision->module_state, true);
        });
        actions->addWidget(m_moduleTotal);
    }
    actions->addStretch(1);
    v->addLayout(actions);
    auto* feedbackCard = new RoundedCard(body, 12);
    feedbackCard->setMinimumHeight(104);
    auto* fl = new QGridLayout(feedbackCard->body());
    fl->setContentsMargins(0, 0, 0, 0);
    fl->addWidget(label(feedbackCard->body(), QStringLiteral("추가로 바꿀 점"), 10, true), 0, 0, 1, 2);
    m_feedback = new WorkspaceText(feedbackCard->body(), 2);
    m_feedback->setObjectName(QStringLiteral("feedback"));
    fl->addWidget(with_slim_scrollbar(m_feedback, feedbackCard->body()), 1, 0);
    m_feedbackButton = button(feedbackCard->body(), QStringLiteral("피드백 반영해 다시 수정·시험"), QStringLiteral("Primary"));
    connect(m_feedbackButton, &QPushButton::clicked, this, &PromptAssistantDialog::continue_from_feedback);
    fl->addWidget(m_feedbackButton, 1, 1, Qt::AlignBottom);
    fl->setColumnStretch(0, 1);
    v->addWidget(feedbackCard);
    // m_settingText marks text put in by the window itself. Ignoring those changes keeps a cleared
    // or restored feedback box from being treated as new feedback from the clinician.
    connect(m_feedback, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_settingText)
            on_feedback_changed();
    });
    return with_slim_scrollbar(page);
}

// ---------------------------------------------------------------- side windows

void PromptAssistantDialog::open_trace_folder()
{
    // The trace path may name a file or a folder. For a file the folder around it is opened, so
    // runs/a/trace.json leads to runs/a in absolute form; anything else is used as it stands.
    QString folder = m_tracePath;
    if (QFileInfo(folder).isFile())
        folder = QFileInfo(folder).absolutePath();
    if (folder.isEmpty()) {
        set_status(QStringLiteral("진단 기록 폴더: ") + folder);
        return;
    }
    // The result arrives through a callback, and the window may have closed and deleted itself by
    // then. The guarded pointer turns null in that case, and the folder is captured by value so
    // that the message does not depend on the member.
    QPointer<PromptAssistantDialog> self(this);
    desktop_open::open(folder, QStringLiteral("trace folder"), [self, folder](bool opened) {
        if (self && !opened)
            self->set_status(QStringLiteral("진단 기록 폴더를 열지 못했습니다: ") + QString::fromUtf8(desktop_open::FOLDER_FAILED)
                             + QStringLiteral(" 진단 기록 폴더: ") + QDir::toNativeSeparators(folder));
    });
}

namespace {

// A side window of the assistant: placed on the screen with the window
// manager's frame counted (shrunk to fit a small or 200 % screen), and
// closed by Escape as by its own "닫기" or "취소".
QWidget* side_window(QWidget* owner, const QString& title, const QSize& preferred, const QSize& minimum)
{
    // With the owner as parent and the dialog flag this is a separate window that stays above its
    // owner and is destroyed with it at the latest.
    auto* dialog = new QWidget(owner, Qt::Dialog);
    // Closing also deletes the window, so callers that remember it keep a QPointer, which becomes
    // null by itself. A plain pointer would be left dangling.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(window_title(title));
    place_window(dialog, preferred, minimum);
    // A plain QWidget lacks the Escape handling of QDialog, so the key is bound here. It calls
    // close(), the same way out as the buttons, and the deletion on close applies too.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), dialog);
    QObject::connect(escape, &QShortcut::activated, dialog, &QWidget::close);
    return dialog;
}

// A read-only text of any length for a side window.
WorkspaceText* side_text(QWidget* dialog, const QString& content, int lines)
{
    auto* text = new WorkspaceText(dialog, lines);
    // Read-only comes first because it resets the interaction flags; the next call then adds
    // selection by keyboard.
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->set_text(content);
    return text;
}

} // namespace

// Shows a titled read-only text. One notice window exists at a time: an open one is closed first,
// and m_noticeWindow then points to its successor.
void PromptAssistantDialog::show_notice_dialog(const QString& title, const QString& content)
{
    if (m_noticeWindow)
        m_noticeWindow->close();
    QWidget* dialog = side_window(this, title, QSize(820, 550), QSize(550, 350));
    // Set before show(), because a change of modality has no effect on a window that is already
    // visible.
    dialog->setWindowModality(Qt::WindowModal);
    auto* v = new QVBoxLayout(dialog);
    v->addWidget(label(dialog, title, 16, true));
    v->addWidget(label(dialog, QStringLiteral("AI의 확인 질문·주의사항 또는 처리 설명입니다. 출력 본문이나 확정된 사실은 아닙니다."), 10, false, MUTED));
    v->addWidget(with_slim_scrollbar(side_text(dialog, content, 12), dialog), 1);
    auto* close = button(dialog, QStringLiteral("닫기"), QStringLiteral("Plain"));
    connect(close, &QPushButton::clicked, dialog, &QWidget::close);
    v->addWidget(close, 0, Qt::AlignRight);
    m_noticeWindow = dialog;
    dialog->show();
}

void PromptAssistantDialog::show_messages() { show_notice_dialog(QStringLiteral("처리 안내"), m_chat.trimmed()); }

// Rebuilds the rename fields for one revision. An item gets a field when the revision's custom
// modules contain it and the opener's catalog does not. With a and b in the catalog and a and c
// among the custom modules, a single row for c appears.
void PromptAssistantDialog::show_module_names(const qa::PromptRevision& revision)
{
    // takeAt() hands the layout item over, so it is deleted here. Its widget is a separate object
    // and is deleted through the event loop, which is safe even if one of its own signals led to
    // this call.
    while (m_moduleNamesLayout && m_moduleNamesLayout->count()) {
        QLayoutItem* item = m_moduleNamesLayout->takeAt(0);
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    // These pointers refer to the widgets just scheduled for deletion, and commit_module_names()
    // reads them. The list is emptied before the early return below, so a revision without module
    // state leaves no old field behind.
    m_moduleNameFields.clear();
    if (!m_modular || !revision.module_state || !m_moduleNamesLayout)
        return;
    QSet<QString> known;
    // A catalog that cannot be read does not stop the display. The set of known ids then stays
    // incomplete, and items missing from it are offered as new ones.
    try {
        for (const Json& module : qo::prompts::catalog(m_context["auto_modules"]))
            known.insert(s(module.value("id", Json())));
    } catch (const std::exception&) {
    }
    int row = 0;
    for (const Json& module : revision.module_state->value("custom_modules", Json::array())) {
        const QString id = s(module.value("id", Json()));
        // An item without an id is skipped because the rename finds its target by id. The row
        // counter moves on only for items that are shown, so skipped ones leave no gap.
        if (id.isEmpty() || known.contains(id))
            continue;
        m_moduleNamesLayout->addWidget(label(m_moduleNames, QStringLiteral("새 항목 이름 · 변경 가능")), row, 0);
        auto* field = new QLineEdit(s(module.value("label", Json())), m_moduleNames);
        field->setFont(hub::font(10));
        // The id is stored on the field itself, so commit_module_names() can match a name to its
        // item without relying on the order of the rows.
        field->setProperty("module_id", id);
        m_moduleNamesLayout->addWidget(field, row++, 1);
        m_moduleNameFields << field;
    }
    m_moduleNamesLayout->setColumnStretch(1, 1);
}

// Works on copies until all names are accepted and the prompts are compiled. If rename_new() or
// compile_state() throws, the exception reaches the caller while the revision, the rounds and the
// working texts are still unchanged.
void PromptAssistantDialog::commit_module_names()
{
    if (m_moduleNameFields.isEmpty() || !m_revision || !m_revision->module_state)
        return;
    Json state = *m_revision->module_state;
    // The result of one rename is the input of the next, so several edited names end up in one
    // state.
    for (QLineEdit* field : std::as_const(m_moduleNameFields))
        state = qo::prompts::rename_new(state, field->property("module_id").toString(), field->text());
    // Unchanged names end the call here. Otherwise merely opening the total view would throw away
    // a valid evaluation.
    if (state == *m_revision->module_state)
        return;
    // The system and user texts are compiled from the renamed state, so the three parts of the
    // revision always agree with one another.
    const auto compiled = qo::prompts::compile_state(state);
    qa::PromptRevision revision = *m_revision;
    revision.module_state = state;
    revision.system = s(compiled.fields.value("system", Json()));
    revision.user = s(compiled.fields.value("user", Json()));
    const int index = m_roundPicker->currentIndex();
    // The change is also written to the stored round, so that selecting this trial again brings
    // back the new name. The picker's row serves as the index into m_rounds; with nothing selected
    // it is -1 and the rounds are left alone.
    if (index >= 0 && index < m_rounds.size()) {
        m_rounds[index].trial.revision = revision;
        m_rounds[index].trial.module_validation.reset(); // a renamed item must be tried again
    }
    // The displayed revision and the working texts move together, so a following run starts from
    // the renamed prompts. The evaluation judged the earlier text and is cleared.
    m_revision = revision;
    m_workingSystem = revision.system;
    m_workingUser = revision.user;
    clear_evaluation();
    set_note(QStringLiteral("항목 이름이 바뀌었습니다. 현재 구성으로 다시 시험하세요."));
    sync_action_states();
}

// Shows the full prompt composed from a module state. The settings card passes the opener's state
// with pending false, and the result page passes the revision's state with pending true. An
// exception from preparing the data or building the view becomes a message.
void PromptAssistantDialog::show_module_total(const Json& state, bool pending)
{
    try {
        auto* view = new prompt_forms::AutoPromptDialog(this, qo::prompts::prompt_data(state), nullptr, true, pending);
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->show();
    } catch (const std::exception& error) {
        message(int(QMessageBox::Critical), QString::fromUtf8(error.what()), false, QStringLiteral("총 프롬프트"));
    }
}

void PromptAssistantDialog::show_diff()
{
    if (!m_revision)
        return;
    QWidget* dialog = side_window(this, QStringLiteral("프롬프트 변경 내용"), QSize(900, 700), QSize(680, 520));
    auto* v = new QVBoxLayout(dialog);
    // The comparison is made against m_originalSystem and m_originalUser, not the working texts,
    // so changes from several rounds appear together. The text is computed once; a window left
    // open does not follow a later revision.
    auto* text = new QPlainTextEdit(qa::build_prompt_diff(m_originalSystem, m_originalUser, *m_revision), dialog);
    text->setReadOnly(true);
    // Diff lines are read by their first character and their columns, so long lines scroll
    // sideways and the font has a fixed pitch.
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    v->addWidget(text, 1);
    auto* close = button(dialog, QStringLiteral("닫기"), QStringLiteral("Plain"));
    connect(close, &QPushButton::clicked, dialog, &QWidget::close);
    v->addWidget(close, 0, Qt::AlignRight);
    dialog->show();
}

// Reads the size first and decodes afterwards, so that a large photo can be loaded directly at the
// size it will be shown. An index outside the attachment list is ignored, and an unreadable file
// ends in a message with the reader's own error text.
void PromptAssistantDialog::show_image_preview(int index)
{
    if (index < 0 || index >= m_attachments->count())
        return;
    const QString path = m_attachments->paths()[index];
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize original = reader.size();
    // Without a screen a size of 1366 by 768 is assumed, so the scaling below always has an area
    // to work with.
    const QRect area = screen() ? screen()->geometry() : QRect(0, 0, 1366, 768);
    if (!original.isValid()) {
        message(int(QMessageBox::Critical), QStringLiteral("이미지를 열지 못했습니다:\n") + reader.errorString());
        return;
    }
    // The scaled size must be set before read() to have an effect. When the picture needs no
    // scaling the reader is left alone and delivers the original pixels.
    const QSize shown = preview_size(original, area.size());
    if (shown != original)
        reader.setScaledSize(shown);
    const QImage image = reader.read();
    if (image.isNull()) {
        message(int(QMessageBox::Critical), QStringLiteral("이미지를 열지 못했습니다:\n") + reader.errorString());
        return;
    }
    // The old preview is closed only after the new picture has been decoded, so a photo that fails
    // to load leaves the one on screen untouched.
    if (m_preview)
        m_preview->close();
    auto* dialog = new QWidget(this, Qt::Dialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(window_title(QStringLiteral("첨부 이미지 크게 보기")));
    auto* v = new QVBoxLayout(dialog);
    v->setContentsMargins(14, 14, 14, 8);
    auto* picture = new QLabel(dialog);
    picture->setPixmap(QPixmap::fromImage(image));
    v->addWidget(picture);
    auto* footer = new QHBoxLayout;
    footer->addWidget(label(dialog, QStringLiteral("원본 %1 × %2 px").arg(original.width()).arg(original.height()), 10, false, MUTED));
    footer->addStretch(1);
    auto* close = button(dialog, QStringLiteral("닫기"), QStringLiteral("Plain"));
    connect(close, &QPushButton::clicked, dialog, &QWidget::close);
    footer->addWidget(close);
    v->addLayout(footer);
    // The size hint is taken after the picture and the footer are in the layout, and the window is
    // fixed to it. Using the same size as preferred and minimum below asks for placement without
    // another size.
    dialog->setFixedSize(dialog->sizeHint());
    // As the side windows: on the screen with the frame counted, closed by Escape.
    place_window(dialog, dialog->size(), dialog->size());
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), dialog);
    connect(escape, &QShortcut::activated, dialog, &QWidget::close);
    m_preview = dialog;
    dialog->show();
    dialog->raise();
}

// Edits the example in a larger window on a copy of the text. It does not open while a job runs or
// after a timeout, when the example belongs to a run that is going on or may be retried.
void PromptAssistantDialog::open_large_editor()
{
    if (m_busy || m_timedOut)
        return;
    // A second request raises the open editor instead of creating another, which would start from
    // the old text and compete with the first. The pointer turns null once the editor is closed
    // and deleted.
    if (m_largeEditor) {
        m_largeEditor->raise();
        return;
    }
    QWidget* dialog = side_window(this, QStringLiteral("출력 예시 · 평가 기준 — 크게 편집"), QSize(1100, 850), QSize(600, 420));
    // Being window-modal, the editor blocks typing in the assistant below, so the example cannot
    // be edited in two places at once.
    dialog->setWindowModality(Qt::WindowModal);
    auto* v = new QVBoxLayout(dialog);
    v->addWidget(label(dialog, QStringLiteral("출력 예시 · 평가 기준"), 14, true));
    auto* text = new WorkspaceText(dialog, 20);
    const QString example = m_expectedOutput->text();
    text->set_text(example);
    v->addWidget(with_slim_scrollbar(text, dialog), 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* save = button(dialog, QStringLiteral("편집 내용 반영"), QStringLiteral("Primary"));
    auto* cancel = button(dialog, QStringLiteral("취소"), QStringLiteral("Plain"));
    row->addWidget(save);
    row->addWidget(cancel);
    v->addLayout(row);
    // The text is written back only if it differs from the one the editor opened with. Saving
    // unchanged text therefore does not start the change handling of the example.
    connect(save, &QPushButton::clicked, dialog, [this, dialog, text, example] {
        const QString edited = text->text();
        if (edited != example) {
            m_expectedOutput->set_text(edited); // runs the example's change handling
            // Set after the text, so that loading it cannot clear the mark again and the example
            // counts as edited by hand.
            m_expectedOutput->document()->setModified(true);
        }
        // close() schedules the deletion for later, so the captured pointers stay valid for the
        // rest of this handler. Focus then returns to the box on the page.
        dialog->close();
        m_expectedOutput->setFocus();
    });
    // Nothing is written back here, and Escape or the window's own close button likewise drop the
    // edits, because saving is the one path that touches the example.
    connect(cancel, &QPushButton::clicked, dialog, [this, dialog] {
        dialog->close();
        m_expectedOutput->setFocus();
    });
    m_largeEditor = dialog;
    dialog->show();
    text->setFocus();
}

} // namespace qo::ui::assistant
