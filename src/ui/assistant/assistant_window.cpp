#include "ui/assistant/assistant_window.h"

#include "core/assistant/prompt_scope.h"
#include "core/assistant/prompt_trace.h"
#include "core/assistant_runner/module_trials.h"
#include "core/assistant_runner/prompt_analysis.h"
#include "core/assistant_runner/prompt_sample.h"
#include "core/member/member_access.h"
#include "core/prompts/auto_composition.h"
#include "core/prompts/auto_module_profiles.h"
#include "ui/assistant/assistant_material.h"
#include "ui/assistant/assistant_workspace.h"
#include "ui/prompt_forms/auto_prompt_dialog.h"
#include "ui/prompts/prompt_comparison_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/model_selector.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/smooth_spinner.h"
#include "ui/toolkit/tk_compat.h"
#include "utils/app_identity.h"
#include "utils/hotkey_display.h"
#include "utils/model_catalog.h"
#include "utils/storage_policy.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImageReader>
#include <QScrollBar>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace qo::ui::assistant {

namespace qa = qo::assistant;
namespace prompts_ui = qo::ui::prompts;
using namespace qo::ui::hub;
using qo::identity::window_title;
using qo::hotkey_display::format_hotkey;
using qo::models::model_label;

namespace {

const QString kTitle = QStringLiteral("AI 프롬프트 도우미");
const QString kApprovalLabel = QStringLiteral("이 출력을 정답 기준으로 고정 (선택)");
const QString kDefaultModel = QStringLiteral("gemini-3.7-flash");

QString s(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

QLabel* label(QWidget* parent, const QString& text, int size = 10, bool bold = false, const char* color = INK)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(size, bold));
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, qcolor(color));
    l->setPalette(p);
    return l;
}

Button* button(QWidget* parent, const QString& text, const QString& kind = QStringLiteral("Secondary"))
{
    QString style = QStringLiteral("Hub.TButton");
    if (kind == QLatin1String("Primary"))
        style = QStringLiteral("HubPrimary.TButton");
    else if (kind == QLatin1String("Plain"))
        style = QStringLiteral("HubPlain.TButton");
    auto* b = new Button(text, parent, style);
    if (kind == QLatin1String("Notice")) {
        QPalette p = b->palette();
        p.setColor(QPalette::Button, qcolor(WARN_SOFT));
        b->setPalette(p);
    }
    return b;
}

QString trimmed(const QPlainTextEdit* box) { return box ? box->toPlainText().trimmed() : QString(); }

// The message log's rendering of Markdown-like text as plain lines.
QString strip_inline(const QString& line)
{
    static const QRegularExpression marks(QStringLiteral("`([^`\\n]*)`|\\*\\*([^*\\n]+)\\*\\*|__([^_\\n]+)__|\\*([^*\\n]+)\\*|_([^_\\n]+)_"));
    QString out;
    qsizetype pos = 0;
    auto it = marks.globalMatch(line);
    while (it.hasNext()) {
        const auto m = it.next();
        out += line.mid(pos, m.capturedStart() - pos);
        for (int i = 1; i <= 5; ++i)
            if (m.capturedStart(i) >= 0) {
                out += m.captured(i);
                break;
            }
        pos = m.capturedEnd();
    }
    return out + line.mid(pos);
}

QString render_message(const QString& text)
{
    static const QRegularExpression heading(QStringLiteral("^#{1,4}\\s+(.*)$"));
    static const QRegularExpression bullet(QStringLiteral("^\\s*[-+*•]\\s+(.*)$"));
    static const QRegularExpression numbered(QStringLiteral("^\\s*(\\d+)[.)]\\s+(.*)$"));
    static const QRegularExpression quote(QStringLiteral("^\\s*> ?(.*)$"));
    static const QRegularExpression divider(QStringLiteral("^\\s*(?:-{3,}|\\*{3,}|_{3,})\\s*$"));
    QString out;
    bool code = false;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.trimmed().startsWith(QLatin1String("```"))) {
            code = !code;
            continue;
        }
        if (code) {
            out += line + QLatin1Char('\n');
            continue;
        }
        QRegularExpressionMatch m;
        if ((m = heading.match(line)).hasMatch())
            out += strip_inline(m.captured(1).trimmed());
        else if ((m = bullet.match(line)).hasMatch())
            out += QStringLiteral("• ") + strip_inline(m.captured(1).trimmed());
        else if ((m = numbered.match(line)).hasMatch())
            out += m.captured(1) + QStringLiteral(". ") + strip_inline(m.captured(2).trimmed());
        else if ((m = quote.match(line)).hasMatch())
            {
            QString quoted = m.captured(1);
            while (!quoted.isEmpty() && quoted.back().isSpace())
                quoted.chop(1);
            out += strip_inline(quoted);
        }
        else if (divider.match(line).hasMatch()) {
            out += QString(24, QChar(0x2500)) + QLatin1Char('\n');
            continue;
        } else
            out += strip_inline(line);
        out += QLatin1Char('\n');
    }
    return out;
}

// The account's role from the access record the server verified; else the
// storage policy. Read by every run that decides whether to keep texts.
bool verified_content_test()
{
    try {
        account::MemberClient client;
        if (account::is_administrator(client.administrator_access()))
            return true;
    } catch (...) {
    }
    try {
        return storage::storage_allowed();
    } catch (...) {
        return false;
    }
}

} // namespace

PromptAssistantDialog::PromptAssistantDialog(QWidget* parent, AssistantOptions options)
    : QWidget(parent, Qt::Window), m_options(std::move(options)), m_results(std::make_shared<ResultQueue>())
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    qa::trace::set_content_test(&verified_content_test);
    m_config = m_options.config;
    m_modeId = m_options.mode_id;
    m_modeName = m_options.mode_name;
    m_originalSystem = m_workingSystem = m_options.system;
    m_originalUser = m_workingUser = m_options.user;
    m_context = m_options.prompt_context.is_object() ? m_options.prompt_context : Json::object();
    m_modular = m_context.contains("auto_modules");
    m_modeOptions = m_options.mode_options.is_object() ? m_options.mode_options : Json::object();
    m_modeOptions[m_modeId.toStdString()] = Json{{"name", m_modeName.toStdString()},
                                                 {"system", m_originalSystem.toStdString()},
                                                 {"user", m_originalUser.toStdString()},
                                                 {"context", m_context}};
    for (auto it = m_modeOptions.begin(); it != m_modeOptions.end(); ++it)
        m_modeKeys << QString::fromStdString(it.key());
    m_clock = &monotonic_seconds;
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    m_attachments = new AttachmentModel(this);

    setWindowTitle(window_title(kTitle));
    setWindowModality(Qt::WindowModal);
    const QScreen* screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1366, 768);
    const int width = std::min(1280, area.width() - 80);
    const int height = std::min(900, area.height() - 100);
    setMinimumSize(std::min(1000, width), std::min(780, height));
    resize(width, height);
    move(area.center() - QPoint(width / 2, height / 2));
    build();
    set_status(QStringLiteral("원하는 변경을 자연어로 입력하세요."));
    if (!m_options.instruction.isEmpty())
        set_text(m_instruction, m_options.instruction);
    sync_action_states();
    if (m_modeId == QLatin1String("default")) {
        const QString notice = qo::prompts::auto_scope_notice(m_context);
        if (!notice.isEmpty())
            append_chat(QStringLiteral("안내"), notice);
    }
    m_poll = new QTimer(this);
    m_poll->setInterval(100);
    connect(m_poll, &QTimer::timeout, this, &PromptAssistantDialog::poll_results);
    m_poll->start();
    m_spinnerTimer = new QTimer(this);
    m_spinnerTimer->setInterval(16);
    connect(m_spinnerTimer, &QTimer::timeout, this, [this] {
        const double elapsed = m_clock() - m_loadingStarted;
        m_spinner->set_phase(elapsed);
        const QString text = QStringLiteral("%1초 경과 · 완료되면 결과를 표시합니다").arg(int(elapsed));
        if (m_elapsed->text() != text) {
            m_elapsed->setText(text);
            show_calls();
        }
    });
    show();
    raise();
    activateWindow();
    m_instruction->setFocus();
}

PromptAssistantDialog::~PromptAssistantDialog()
{
    if (!m_closed) {
        m_closed = true;
        m_cancel->store(true);
        m_attachments->clear();
    }
}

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
    if (m_modular) {
        m_scopeLabel = label(settingsCard->body(), scope_text(m_context["auto_modules"]));
        m_scopeLabel->setWordWrap(true);
        m_scopeLabel->setMinimumWidth(150);
        row1->addWidget(m_scopeLabel, 1);
        if (m_options.on_back) {
            m_backButton = button(settingsCard->body(), QStringLiteral("항목 선택으로 돌아가기"));
            connect(m_backButton, &QPushButton::clicked, this, &PromptAssistantDialog::return_to_selection);
            row1->addWidget(m_backButton);
        }
    } else {
        m_modePicker = new WorkspaceCombobox(settingsCard->body());
        m_modePicker->setObjectName(QStringLiteral("modePicker"));
        for (const QString& key : m_modeKeys)
            m_modePicker->addItem(s(m_modeOptions[key.toStdString()].value("name", Json())), key);
        m_modePicker->setCurrentIndex(int(m_modeKeys.indexOf(m_modeId)));
        connect(m_modePicker, &QComboBox::activated, this, &PromptAssistantDialog::on_mode_selected);
        row1->addWidget(m_modePicker);
        row1->addStretch(1);
    }
    m_compareButton = button(settingsCard->body(), QStringLiteral("공식본과 비교 ↗"), QStringLiteral("Plain"));
    connect(m_compareButton, &QPushButton::clicked, this, [this] {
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
    m_roundPicker = new WorkspaceCombobox(workspace);
    connect(m_roundPicker, &QComboBox::activated, this, &PromptAssistantDialog::select_round);
    bar->addWidget(m_roundPicker);
    wl->addLayout(bar);
    m_pages = new QStackedWidget(workspace);
    m_pages->addWidget(build_input_page());
    m_pages->addWidget(build_result_page());
    wl->addWidget(m_pages, 1);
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
    st->addWidget(m_spinner, 0, 0, 2, 1);
    m_status = label(m_statusCard->body(), QString(), 10);
    m_status->setWordWrap(true);
    st->addWidget(m_status, 0, 1, Qt::AlignLeft | Qt::AlignVCenter);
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
    m_statusCard->setFixedHeight(48);
    outer->addWidget(m_statusCard, 4, 0);

    // Footer.
    auto* footer = new QHBoxLayout;
    footer->setSpacing(4);
    footer->addStretch(1);
    m_resetButton = button(this, QStringLiteral("초기화"), QStringLiteral("Plain"));
    m_traceButton = button(this, QStringLiteral("진단 기록 열기"), QStringLiteral("Plain"));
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
    show_page(0);
}

QWidget* PromptAssistantDialog::build_input_page()
{
    // Scrolls only when the window is lower than the page (a 200 % screen).
    auto* scroller = new ScrollablePage;
    QWidget* page = scroller->body();
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(0, 8, 0, 8);
    grid->setHorizontalSpacing(20);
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
    m_sourcePlaceholder = label(m_sourceText->viewport(), QStringLiteral("원문을 여기에 붙여넣으세요.\n사진과 텍스트를 함께 넣을 수 있습니다."), 10, false, MUTED);
    m_sourcePlaceholder->move(4, 4);
    m_sourcePlaceholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_photoView = new PhotoStrip(sourceCard->body());
    m_photoView->setObjectName(QStringLiteral("photos"));
    m_photoView->setModel(m_attachments);
    auto* cards = new PhotoCardDelegate(m_photoView);
    m_photoView->setItemDelegate(cards);
    m_photoView->setCursor(Qt::PointingHandCursor);
    connect(cards, &PhotoCardDelegate::remove_requested, this, &PromptAssistantDialog::remove_image);
    connect(m_photoView, &QListView::clicked, this, [this](const QModelIndex& i) { show_image_preview(i.row()); });
    sl->addWidget(with_slim_scrollbar(m_photoView, sourceCard->body()), 1);
    sl->addWidget(label(sourceCard->body(), QStringLiteral("사진을 누르면 크게 볼 수 있습니다."), 9, false, MUTED));
    auto* photoButtons = new QHBoxLayout;
    m_addPhotos = button(sourceCard->body(), QStringLiteral("＋  사진 추가"), QStringLiteral("Plain"));
    connect(m_addPhotos, &QPushButton::clicked, this, &PromptAssistantDialog::add_images);
    photoButtons->addWidget(m_addPhotos);
    m_previousWork = button(sourceCard->body(), QStringLiteral("이전 작업 불러오기"));
    m_previousWork->setEnabled(false);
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
        QStringList lines;
        for (int i = 0; i < m_outputNotices.size(); ++i)
            lines << QStringLiteral("%1. %2").arg(i + 1).arg(m_outputNotices[i]);
        show_notice_dialog(QStringLiteral("이 출력의 확인사항"), lines.join(QStringLiteral("\n\n")));
    });
    ol->addWidget(m_outputNoticeButton);
    right->addWidget(outputCard, 1);
    auto* approvalRow = new QHBoxLayout;
    m_approval = new QCheckBox(kApprovalLabel, page);
    connect(m_approval, &QCheckBox::toggled, this, &PromptAssistantDialog::on_approval_toggled);
    approvalRow->addWidget(m_approval);
    approvalRow->addStretch(1);
    m_outputKind = label(page, QStringLiteral("참고용 · 정답 미확정"), 9, false, PURPLE);
    approvalRow->addWidget(m_outputKind);
    right->addLayout(approvalRow);
    right->addWidget(label(page, QStringLiteral("어떻게 바꾸면 좋을까요?"), 11, true));
    m_requestCard = new RoundedCard(page);
    m_requestCard->setFixedHeight(140);
    auto* rl = new QVBoxLayout(m_requestCard->body());
    rl->setContentsMargins(0, 0, 0, 0);
    m_instruction = new WorkspaceText(m_requestCard->body(), 2);
    m_instruction->setObjectName(QStringLiteral("instruction"));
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
    right->addWidget(m_requestCard);
    grid->addLayout(right, 0, 1);
    page->setMinimumHeight(500);

    connect(m_sourceText, &QPlainTextEdit::textChanged, this, [this] {
        m_sourcePlaceholder->setVisible(m_sourceText->toPlainText().trimmed().isEmpty() && !m_sourceText->hasFocus());
        if (m_settingText)
            return;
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
    connect(m_instruction, &QPlainTextEdit::textChanged, this, [this] {
        if (m_settingText)
            return;
        clear_evaluation();
        sync_action_states();
    });
    for (QWidget* box : {static_cast<QWidget*>(m_sourceText), static_cast<QWidget*>(m_expectedOutput),
                         static_cast<QWidget*>(m_instruction)}) {
        auto* edit = static_cast<QPlainTextEdit*>(box);
        bind_paste(edit, [this, edit] {
            if (!paste_clipboard())
                edit->paste();
        });
    }
    return with_slim_scrollbar(scroller);
}

QWidget* PromptAssistantDialog::build_result_page()
{
    auto* page = new ScrollablePage;
    QWidget* body = page->body();
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(0, 8, 0, 8);
    m_modelLine = label(body, QString(), 9, false, MUTED);
    v->addWidget(m_modelLine);
    m_assumptionCard = new QFrame(body);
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
    if (m_modular) {
        m_moduleNames = new QWidget(m_assumptionCard);
        m_moduleNamesLayout = new QGridLayout(m_moduleNames);
        m_moduleNamesLayout->setContentsMargins(0, 5, 0, 0);
        al->addWidget(m_moduleNames);
    }
    m_assumptionCard->hide();
    v->addWidget(m_assumptionCard);

    auto* compare = new QHBoxLayout;
    auto makePane = [&](QLabel*& title, QPlainTextEdit*& text, const QString& titleText) {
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
        box->setReadOnly(true);
        text = box;
        cl->addWidget(with_slim_scrollbar(box, card->body()), 1);
        compare->addWidget(card, 1);
        return head;
    };
    QHBoxLayout* leftHead = makePane(m_leftTitle, m_leftText, QStringLiteral("요청사항 · 평가 기준"));
    m_leftToggle = button(body, QStringLiteral("요청사항 보기"), QStringLiteral("Plain"));
    m_leftToggle->hide();
    connect(m_leftToggle, &QPushButton::clicked, this, [this] {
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
    connect(m_retest, &QPushButton::clicked, this, [this] { evaluate(false); });
    connect(m_judge, &QPushButton::clicked, this, [this] { evaluate(true); });
    connect(m_diff, &QPushButton::clicked, this, &PromptAssistantDialog::show_diff);
    actions->addWidget(m_retest);
    actions->addWidget(m_judge);
    actions->addWidget(m_diff);
    if (m_modular) {
        m_moduleTotal = button(body, QStringLiteral("적용할 총 프롬프트"), QStringLiteral("Plain"));
        connect(m_moduleTotal, &QPushButton::clicked, this, [this] {
            try {
                commit_module_names();
            } catch (const std::exception& error) {
                message(int(QMessageBox::Critical), QString::fromUtf8(error.what()), false, QStringLiteral("총 프롬프트"));
                return;
            }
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
    connect(m_feedback, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_settingText)
            on_feedback_changed();
    });
    return with_slim_scrollbar(page);
}

// ---------------------------------------------------------------- helpers

QString PromptAssistantDialog::scope_text(const Json& state)
{
    QStringList names;
    try {
        const Json selected = state.value("selected", Json::array());
        for (const Json& module : qo::prompts::catalog(state))
            if (std::find(selected.begin(), selected.end(), module.value("id", Json())) != selected.end())
                names << prompt_forms::module_label(module);
    } catch (const std::exception&) {
    }
    return names.join(QStringLiteral(" · "));
}

void PromptAssistantDialog::return_to_selection()
{
    if (m_busy || !m_options.on_back)
        return;
    if (m_preview)
        m_preview->close();
    hide();
    m_options.on_back();
}

void PromptAssistantDialog::resume_module_scope(const Json& entry)
{
    if (m_closed)
        return;
    if (m_modular && entry.is_object() && entry.value("auto_modules", Json()) != m_context.value("auto_modules", Json())) {
        m_context = entry;
        m_originalSystem = s(entry.value("system", Json()));
        m_originalUser = s(entry.value("user", Json()));
        Json& option = m_modeOptions[m_modeId.toStdString()];
        option["system"] = m_originalSystem.toStdString();
        option["user"] = m_originalUser.toStdString();
        option["context"] = m_context;
        clear_revision_state();
        if (m_scopeLabel)
            m_scopeLabel->setText(scope_text(m_context["auto_modules"]));
        set_status(QStringLiteral("선택 항목이 바뀌었습니다. 입력 자료는 유지되며 새 구성으로 다시 시험합니다."));
    }
    sync_action_states();
    show();
    raise();
    activateWindow();
}

void PromptAssistantDialog::set_text(QPlainTextEdit* box, const QString& text)
{
    m_settingText = true;
    box->setPlainText(text);
    box->document()->setModified(false);
    m_settingText = false;
    if (box == m_sourceText)
        m_sourcePlaceholder->setVisible(text.trimmed().isEmpty() && !m_sourceText->hasFocus());
}

void PromptAssistantDialog::set_status(const QString& text) { m_status->setText(text); }
QString PromptAssistantDialog::status_text() const { return m_status->text(); }
void PromptAssistantDialog::set_note(const QString& text) { m_note->setText(text); }
QString PromptAssistantDialog::note_text() const { return m_note->text(); }
QPlainTextEdit* PromptAssistantDialog::instruction() const { return m_instruction; }
QString PromptAssistantDialog::scope_label() const { return m_scopeLabel ? m_scopeLabel->text() : QString(); }
int PromptAssistantDialog::current_page() const { return m_pages->currentIndex(); }
bool PromptAssistantDialog::header_visible() const { return !m_header->isHidden(); }
int PromptAssistantDialog::request_card_height() const { return m_requestCard->height(); }
QWidget* PromptAssistantDialog::start_button() const { return m_start; }
QWidget* PromptAssistantDialog::apply_button() const { return m_applyButton; }

void PromptAssistantDialog::set_right(const QString& title, const QString& text)
{
    m_rightTitle->setText(title);
    m_rightText->setPlainText(text);
}

void PromptAssistantDialog::set_stage_clock(std::function<double()> clock, std::optional<double> limitSeconds)
{
    m_clock = clock ? std::move(clock) : std::function<double()>(&monotonic_seconds);
    m_stageLimit = limitSeconds;
}

void PromptAssistantDialog::set_apply_revision(std::function<void(const qa::PromptRevision&)> callback)
{
    m_options.apply_revision = std::move(callback);
}

int PromptAssistantDialog::message(int icon, const QString& text, bool question, const QString& title)
{
    m_lastMessage = text;
    QMessageBox box(QMessageBox::Icon(icon), window_title(title.isEmpty() ? kTitle : title), text,
                    question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, this);
    box.setWindowModality(Qt::WindowModal);
    return box.exec();
}

void PromptAssistantDialog::untick_approval()
{
    const QSignalBlocker block(m_approval);
    m_approval->setChecked(false);
    m_approval->setText(kApprovalLabel);
}

void PromptAssistantDialog::clear_evaluation()
{
    m_evaluation.reset();
    m_testedSignature.clear();
}

bool PromptAssistantDialog::has_criteria() const
{
    return (m_approval->isChecked() && !trimmed(m_expectedOutput).isEmpty()) || !trimmed(m_instruction).isEmpty();
}

void PromptAssistantDialog::update_photo_count()
{
    const int n = m_attachments->count();
    m_photoCount->setText(n ? QStringLiteral("사진 %1장").arg(n) : QStringLiteral("사진 없음"));
}

std::optional<QList<QByteArray>> PromptAssistantDialog::read_images()
{
    try {
        return m_attachments->read_all();
    } catch (const std::exception& error) {
        handle_error(QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

QString PromptAssistantDialog::case_signature(const std::optional<QList<QByteArray>>& images)
{
    QByteArray data;
    const QString model = m_config.model_as_written().value_or(QString()).trimmed();
    for (const QString& part : {model.isEmpty() ? kDefaultModel : model, m_modeId, m_originalSystem, m_originalUser,
                                trimmed(m_sourceText), trimmed(m_expectedOutput),
                                m_approval->isChecked() ? QStringLiteral("True") : QStringLiteral("False"),
                                trimmed(m_instruction)}) {
        data += part.toUtf8();
        data += '\0';
    }
    json::DumpOptions options;
    options.ensureAscii = false;
    options.sortKeys = true;
    data += json::dumpsBytes(m_context, options);
    if (images) {
        for (const QByteArray& bytes : *images)
            data += QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    } else {
        for (const QString& path : m_attachments->paths()) {
            const auto digest = m_attachments->digests().digest(path);
            if (!digest)
                return {};
            data += *digest;
        }
    }
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

Json PromptAssistantDialog::test_context() const
{
    Json context = m_context;
    if (m_modeId == QLatin1String("default") && context.contains("auto_components") && !context.contains("auto_scope")
        && context.value("user_editable_sections", Json::array()).is_array()
        && !context["user_editable_sections"].empty()) {
        try {
            const QStringList keys = qo::prompts::auto_selection_for_scope(context, context["user_editable_sections"]);
            context["auto_components"] = json::stringArray(keys);
        } catch (const std::exception&) {
        }
    }
    return context;
}

Payload PromptAssistantDialog::operation_payload(const QList<QByteArray>& images)
{
    Payload p;
    p.config = m_config;
    p.mode_id = m_modeId;
    p.context = test_context();
    p.inventory = m_options.prompt_inventory;
    p.image_contents = images;
    p.source = trimmed(m_sourceText);
    const QString example = trimmed(m_expectedOutput);
    if (m_approval->isChecked())
        p.expected = example;
    else
        p.reference = example;
    p.request = trimmed(m_instruction);
    return p;
}

bool PromptAssistantDialog::model_changed() { return m_modelStatus->refresh(); }

// ---------------------------------------------------------------- gates

bool PromptAssistantDialog::scope_is_valid() const
{
    const int index = m_roundPicker->currentIndex();
    if (index < 0 || index >= m_rounds.size())
        return false;
    const qa::PromptTrial& trial = m_rounds[index].trial;
    if (trial.revision.mode_id != m_modeId || !trial.scope_checked || !trial.scope_issues.isEmpty()
        || trial.informational())
        return false;
    try {
        if (m_modular)
            return qa::modular::valid_revision(m_context["auto_modules"], trial.revision);
        qa::PromptRevision original;
        original.mode_id = m_modeId;
        original.system = m_originalSystem;
        original.user = m_originalUser;
        if (m_modeId == QLatin1String("default")) {
            const auto policy = qa::auto_edit_policy(m_modeId, m_originalUser, m_context);
            const auto normalized = qa::normalize_auto_candidate(
                original, trial.revision, policy ? policy->editable_keys : std::nullopt,
                policy ? policy->protect_common : false, policy ? policy->all_keys : QStringList());
            return normalized.revision.system == trial.revision.system && normalized.revision.user == trial.revision.user;
        }
        return qa::scope_violations(original, trial.revision, trial.editable_sections).isEmpty();
    } catch (const std::exception&) {
        return false;
    }
}

void PromptAssistantDialog::sync_action_states()
{
    if (m_closed)
        return;
    const int index = m_roundPicker->currentIndex();
    const bool inHistory = index >= 0 && index < m_rounds.size();
    const QString selectedSignature = inHistory ? m_rounds[index].signature : m_runSignature;
    const QString now = case_signature();
    const QString model = m_config.model_as_written().value_or(QString()).trimmed();
    const QString configured = model.isEmpty() ? kDefaultModel : model;
    GateInput in;
    in.busy = m_busy;
    in.stopped = m_timedOut;
    in.has_revision = m_revision.has_value();
    in.has_input = m_attachments->count() > 0 || !trimmed(m_sourceText).isEmpty();
    in.has_example = !trimmed(m_expectedOutput).isEmpty();
    in.approved = m_approval->isChecked();
    in.request = !trimmed(m_instruction).isEmpty();
    in.feedback = !trimmed(m_feedback).isEmpty();
    in.history = !m_rounds.isEmpty();
    in.launched = !m_operation.isEmpty();
    in.same_input = !selectedSignature.isEmpty() && selectedSignature == now;
    in.same_model = m_signatureModels.value(selectedSignature, configured) == configured;
    in.scope_valid = scope_is_valid();
    in.rejected = m_rejected.contains(index);
    in.evaluation_passed = m_evaluation && m_evaluation->passed;
    in.has_output = inHistory && !m_rounds[index].trial.actual_output.isEmpty();
    in.modular = m_modular;
    in.input_tested = inHistory && m_rounds[index].trial.input_tested;
    in.trial_passed = inHistory && m_rounds[index].trial.passed();
    in.stage_state = m_phaseState.has_value();
    in.retry_same_input = !m_retrySignature.isEmpty() && m_retrySignature == now;
    in.current_operation = m_operation == QLatin1String("current");
    in.result_page = m_pages->currentIndex() == 1;
    m_gates = compute_gates(in);
    const GateState& g = m_gates;

    const bool idle = !m_busy && !m_timedOut;
    if (m_modePicker)
        m_modePicker->setEnabled(idle);
    m_modelStatus->set_enabled(idle);
    m_compareButton->setEnabled(idle);
    m_roundPicker->setVisible(in.result_page);
    update_intro_visibility();
    m_stopButton->setVisible(g.stop_visible);
    m_stopButton->setEnabled(g.stop_visible);
    if (m_busy)
        return;
    m_outputKind->setText(m_approval->isChecked() ? QStringLiteral("확정한 정답 기준") : QStringLiteral("참고용 · 정답 미확정"));
    const bool showOutputNotices = !m_outputNotices.isEmpty() && trimmed(m_expectedOutput) == m_outputNoticeText;
    m_outputNoticeButton->setVisible(showOutputNotices);
    if (showOutputNotices)
        m_outputNoticeButton->setText(QStringLiteral("⚠  이 출력의 확인사항 %1건     보기  ›").arg(m_outputNotices.size()));
    m_resultNoticeButton->setVisible(!m_resultNotices.isEmpty());
    if (!m_resultNotices.isEmpty())
        m_resultNoticeButton->setText(QStringLiteral("⚠  이 수정안의 확인사항 %1건     보기  ›").arg(m_resultNotices.size()));
    m_feedbackButton->setEnabled(g.feedback);
    m_judge->setEnabled(g.judge);
    m_currentOutput->setEnabled(g.current_output);
    m_currentOutput->setText(g.current_output_text);
    m_approval->setVisible(g.approval_visible);
    m_approval->setEnabled(g.approval_visible);
    m_start->setEnabled(g.start);
    m_start->setText(g.start_text);
    m_retest->setEnabled(g.retest);
    m_diff->setEnabled(g.diff);
    if (m_moduleTotal)
        m_moduleTotal->setEnabled(g.module_total);
    m_resetButton->setEnabled(g.reset);
    m_applyButton->setEnabled(g.apply);
    m_applyButton->setVisible(g.apply_visible);
    m_start->setVisible(g.start_visible);
    m_retryButton->setVisible(g.retry_visible);
    m_retryButton->setEnabled(g.retry);
    if (g.retry_visible) {
        m_retryButton->setText(qa::STAGE_NAMES().value(m_phaseStage, QStringLiteral("현재 단계")) + QStringLiteral(" 다시 시도"));
        if (!g.retry)
            set_status(QStringLiteral("입력이나 평가 기준을 확인하세요. 변경한 입력은 이번 실행 취소 후 새로 시작하세요."));
    }
}

void PromptAssistantDialog::set_busy(bool busy, const QString& status)
{
    m_busy = busy;
    if (m_backButton)
        m_backButton->setEnabled(!busy);
    for (QWidget* w : {static_cast<QWidget*>(m_largeView), static_cast<QWidget*>(m_feedback),
                       static_cast<QWidget*>(m_feedbackButton), static_cast<QWidget*>(m_judge),
                       static_cast<QWidget*>(m_start), static_cast<QWidget*>(m_sourceText),
                       static_cast<QWidget*>(m_roundPicker), static_cast<QWidget*>(m_addPhotos),
                       static_cast<QWidget*>(m_currentOutput), static_cast<QWidget*>(m_approval),
                       static_cast<QWidget*>(m_instruction), static_cast<QWidget*>(m_expectedOutput),
                       static_cast<QWidget*>(m_photoView)})
        w->setEnabled(!busy);
    if (busy) {
        for (QWidget* w : {static_cast<QWidget*>(m_retest), static_cast<QWidget*>(m_diff),
                           static_cast<QWidget*>(m_resetButton), static_cast<QWidget*>(m_applyButton)})
            w->setEnabled(false);
        m_start->setText(QStringLiteral("처리 중"));
        set_status(status.isEmpty() ? QStringLiteral("선택한 AI가 수정안을 만드는 중입니다…") : status);
        m_loadingStarted = m_clock();
        m_statusCard->setMinimumHeight(80);
        m_statusCard->setMaximumHeight(QWIDGETSIZE_MAX);
        m_spinner->show();
        m_elapsed->show();
        m_spinnerTimer->start();
    } else {
        m_spinnerTimer->stop();
        m_spinner->hide();
        m_elapsed->hide();
        m_calls->hide();
        m_calls->clear();
        m_statusCard->setFixedHeight(m_timedOut ? 64 : 48);
    }
    sync_action_states();
}

void PromptAssistantDialog::update_intro_visibility()
{
    // The Windows rule: below 800 pixels the header gives its room to the work.
    const int h = height();
    m_header->setVisible(h >= 800);
    m_requestCard->setFixedHeight(h < 850 ? 112 : 140);
    m_description->setVisible(h >= 850 && m_pages->currentIndex() == 0);
    m_roundPicker->setVisible(m_pages->currentIndex() == 1);
}

void PromptAssistantDialog::show_page(int page)
{
    m_pages->setCurrentIndex(page);
    m_segInput->set_style(page == 0 ? QStringLiteral("HubPrimary.TButton") : QStringLiteral("HubPlain.TButton"));
    m_segResult->set_style(page == 1 ? QStringLiteral("HubPrimary.TButton") : QStringLiteral("HubPlain.TButton"));
    sync_action_states();
}

void PromptAssistantDialog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    update_intro_visibility();
    const int wrap = std::max(200, m_statusCard->width() - 180);
    m_status->setMaximumWidth(wrap);
    m_calls->setMaximumWidth(wrap);
}

// ---------------------------------------------------------------- material

void PromptAssistantDialog::add_images()
{
    if (m_busy)
        return;
    QStringList chosen;
    if (m_options.choose_files)
        chosen = m_options.choose_files(this);
    else
        chosen = QFileDialog::getOpenFileNames(this, QStringLiteral("프롬프트 평가용 이미지 선택"), QString(),
                                               QStringLiteral("이미지 파일 (*.png *.jpg *.jpeg *.bmp *.tif *.tiff *.webp);;모든 파일 (*)"));
    if (chosen.isEmpty())
        return;
    QStringList notes;
    for (const QString& path : chosen) {
        if (m_attachments->contains(path))
            continue;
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
    untick_approval();
    clear_evaluation();
    sync_action_states();
}

void PromptAssistantDialog::on_approval_toggled(bool on)
{
    if (on && trimmed(m_expectedOutput).isEmpty()) {
        untick_approval();
        message(int(QMessageBox::Warning), QStringLiteral("먼저 기대 출력을 입력하거나 AI 초안을 만들어 주세요."));
        return;
    }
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
        m_rejected.insert(index);
        clear_evaluation();
    }
    sync_action_states();
}

bool PromptAssistantDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_instruction && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && (key->modifiers() & Qt::ControlModifier)) {
            if (!m_busy && !m_timedOut && m_start->isEnabled())
                send();
            return true;
        }
    }
    if (watched == m_sourceText && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        m_sourcePlaceholder->setVisible(m_sourceText->toPlainText().trimmed().isEmpty() && event->type() == QEvent::FocusOut);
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

// ---------------------------------------------------------------- operations

void PromptAssistantDialog::invalidate_job()
{
    m_cancel->store(true);
    ++m_generation;
}

void PromptAssistantDialog::launch(const QString& operation, Payload payload, std::optional<StageState> resume, bool retry)
{
    invalidate_job();
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    if (!retry) {
        m_operationStartCount = int(m_rounds.size());
        m_retrySignature = case_signature(payload.image_contents);
    }
    m_operation = operation;
    m_callLog = qa::CallLog();
    m_activePayload = payload;
    m_timedOut = false;
    m_phaseState.reset();
    m_phaseStage.clear();
    m_retryButton->hide();
    set_busy(true, retry ? QStringLiteral("완료된 단계는 유지하고 해당 단계부터 다시 시도합니다…") : QString());
    Job job;
    job.operation = operation;
    job.payload = std::move(payload);
    job.resume = std::move(resume);
    job.retry = retry;
    job.generation = m_generation;
    job.cancel = m_cancel;
    job.queue = m_results;
    start_operation(std::move(job));
}

void PromptAssistantDialog::send()
{
    model_changed();
    if (m_busy || m_timedOut)
        return;
    if (!has_criteria()) {
        message(int(QMessageBox::Warning), QStringLiteral("보완할 점 · 수정 요청을 적거나 출력 예시를 정답 기준으로 확정하세요."));
        return;
    }
    const auto images = read_images();
    if (!images)
        return;
    m_runSignature = case_signature(*images);
    clear_evaluation();
    m_revision.reset();
    ++m_runNumber;
    set_text(m_feedback, QString());
    m_feedbackTarget.reset();
    m_leftPinned = false;
    m_leftBefore.clear();
    m_leftRequest = trimmed(m_instruction);
    if (m_approval->isChecked() && !trimmed(m_expectedOutput).isEmpty())
        m_leftRequest += QStringLiteral("\n\n[확정 예시]\n") + trimmed(m_expectedOutput);
    render_left();
    m_assumptionCard->hide();
    set_right(QStringLiteral("수정 후 결과"), QStringLiteral("수정 결과를 기다리고 있습니다…"));
    set_note(m_attachments->count() || !trimmed(m_sourceText).isEmpty()
                 ? QStringLiteral("자동으로 수정·시험합니다.")
                 : QStringLiteral("요청사항에 맞게 프롬프트를 검토합니다. 실제 입력 시험은 하지 않습니다."));
    show_page(1);
    Payload payload = operation_payload(*images);
    payload.system = m_originalSystem;
    payload.user = m_originalUser;
    launch(QStringLiteral("improvement"), std::move(payload), std::nullopt, false);
}

void PromptAssistantDialog::continue_from_feedback()
{
    if (model_changed())
        return;
    const int index = m_roundPicker->currentIndex();
    if (m_busy || index < 0 || index >= m_rounds.size())
        return;
    const QString feedback = trimmed(m_feedback);
    if (feedback.isEmpty())
        return;
    m_rejected.insert(index);
    const qa::PromptTrial starting = m_rounds[index].trial;
    if (m_timedOut || !has_criteria())
        return;
    const auto images = read_images();
    if (!images)
        return;
    m_runSignature = case_signature(*images);
    clear_evaluation();
    m_revision.reset();
    ++m_runNumber;
    set_text(m_feedback, QString());
    m_feedbackTarget.reset();
    set_right(QStringLiteral("수정 후 결과"), QStringLiteral("수정 결과를 기다리고 있습니다…"));
    Payload payload = operation_payload(*images);
    payload.system = m_originalSystem;
    payload.user = m_originalUser;
    payload.starting_trial = starting;
    payload.user_feedback = feedback;
    launch(QStringLiteral("improvement"), std::move(payload), std::nullopt, false);
}

void PromptAssistantDialog::evaluate(bool gradeOnly)
{
    if (model_changed())
        return;
    if (m_busy || m_timedOut || !m_revision || !scope_is_valid())
        return;
    const int index = m_roundPicker->currentIndex();
    if (index < 0 || index >= m_rounds.size())
        return;
    try {
        commit_module_names();
    } catch (const std::exception& error) {
        handle_error(QString::fromUtf8(error.what()));
        return;
    }
    const Round& round = m_rounds[index];
    if ((gradeOnly && round.trial.actual_output.isEmpty()) || !has_criteria())
        return;
    const auto images = read_images();
    if (!images)
        return;
    if (round.signature.isEmpty() || round.signature != case_signature(*images)) {
        message(int(QMessageBox::Warning), QStringLiteral("입력이 변경되었습니다. 자동 수정·시험을 다시 시작하세요."));
        return;
    }
    m_evaluationTarget = index;
    m_evaluationSignature = round.signature;
    m_evaluationRun = round.run;
    m_evaluationRejected = m_rejected.contains(index);
    clear_evaluation();
    Payload payload = operation_payload(*images);
    payload.trial = round.trial;
    if (!round.trial.user_request.isEmpty())
        payload.request = round.trial.user_request;
    payload.reference = round.trial.reference_output;
    launch(gradeOnly ? QStringLiteral("judge") : QStringLiteral("evaluation"), std::move(payload), std::nullopt, false);
}

void PromptAssistantDialog::draft_expected_output()
{
    model_changed();
    if (m_busy || m_timedOut)
        return;
    if (!m_attachments->count() && trimmed(m_sourceText).isEmpty()) {
        message(int(QMessageBox::Warning), QStringLiteral("현재 출력을 볼 입력 이미지 또는 원문을 추가하세요."));
        return;
    }
    const auto images = read_images();
    if (!images)
        return;
    Payload payload = operation_payload(*images);
    payload.system = m_workingSystem;
    payload.user = m_workingUser;
    if (m_revision && m_revision->module_state)
        payload.context["auto_modules"] = *m_revision->module_state;
    clear_evaluation();
    launch(QStringLiteral("current"), std::move(payload), std::nullopt, false);
    set_status(QStringLiteral("기존 결과 확인"));
}

void PromptAssistantDialog::retry_stage()
{
    if (m_busy || !m_timedOut || !m_phaseState || !m_activePayload)
        return;
    if (m_retrySignature != case_signature()) {
        set_status(QStringLiteral("입력이 변경되었습니다. 이번 실행을 취소하고 새로 시작하세요."));
        return;
    }
    if (m_operation != QLatin1String("current") && !has_criteria())
        return;
    launch(m_operation, *m_activePayload, m_phaseState, true);
}

void PromptAssistantDialog::stop()
{
    if (!m_busy && !m_timedOut)
        return;
    invalidate_job();
    while (m_rounds.size() > m_operationStartCount)
        m_rounds.removeLast();
    for (auto it = m_rejected.begin(); it != m_rejected.end();)
        it = *it >= m_operationStartCount ? m_rejected.erase(it) : std::next(it);
    const QString feedback = m_activePayload ? m_activePayload->user_feedback : QString();
    m_timedOut = false;
    m_phaseState.reset();
    m_phaseStage.clear();
    m_activePayload.reset();
    m_revision.reset();
    clear_evaluation();
    m_workingSystem = m_originalSystem;
    m_workingUser = m_originalUser;
    m_busy = false;
    set_busy(false);
    rebuild_round_picker();
    m_roundPicker->setCurrentIndex(-1);
    if (!feedback.isEmpty())
        set_text(m_feedback, feedback);
    set_right(m_rightTitle->text(), QStringLiteral("이번 실행을 취소했습니다."));
    set_note(QStringLiteral("이번 실행 결과는 버렸습니다. 입력 자료와 이전 완료 기록은 유지됩니다."));
    show_page(0);
    set_status(QStringLiteral("이번 실행 취소됨 · 입력을 수정하거나 처음부터 다시 시작하세요."));
}

// ---------------------------------------------------------------- results

void PromptAssistantDialog::poll_results()
{
    if (m_closed)
        return;
    for (const Message& message : m_results->take_all())
        if (message.generation == m_generation)
            handle(message);
    check_stage_clock();
    ++m_polls;
}

void PromptAssistantDialog::check_stage_clock()
{
    if (!m_busy || m_phaseStage.isEmpty())
        return;
    const double elapsed = m_clock() - m_phaseStarted;
    const double limit = m_stageLimit.value_or(qa::STAGE_LIMITS().value(m_phaseStage, 205));
    if (elapsed >= limit) {
        show_timeout(std::nullopt, std::nullopt);
        return;
    }
    if (elapsed >= 30)
        set_status(qa::STAGE_NAMES().value(m_phaseStage, QStringLiteral("현재 단계")) + QStringLiteral(" 응답 지연 · %1초 경과").arg(int(elapsed)));
}

void PromptAssistantDialog::handle(const Message& message)
{
    const QString& kind = message.kind;
    if (kind == QLatin1String("checkpoint")) {
        const auto& checkpoint = std::any_cast<const CheckpointMessage&>(message.value);
        m_phaseState = checkpoint.state;
        m_phaseStage = checkpoint.state.stage;
        m_phaseStarted = m_clock();
        const Json& report = checkpoint.state.checkpoint ? checkpoint.state.checkpoint->module_validation
                                                         : checkpoint.state.module_validation;
        if (report.is_object() && (report.contains("combined_output") || report.contains("local_output"))) {
            const bool combined = report.contains("combined_output");
            m_rightText->setPlainText(s(report[combined ? "combined_output" : "local_output"]));
            set_note(combined ? QStringLiteral("선택 구성 전체 시험 · 평가 진행 중") : QStringLiteral("대상 모듈 시험 결과 · 전체 구성 검증 전"));
        }
        return;
    }
    if (kind == QLatin1String("module_output")) {
        const auto& [phase, text] = std::any_cast<const std::pair<QString, QString>&>(message.value);
        m_rightText->setPlainText(text);
        set_note(phase == QLatin1String("combined") ? QStringLiteral("선택 구성 전체 시험 결과") : QStringLiteral("대상 모듈 시험 결과 · 전체 구성 검증 전"));
        return;
    }
    if (kind == QLatin1String("attempt")) {
        const auto& event = std::any_cast<const qa::AttemptEvent&>(message.value);
        if (!event.seconds)
            m_phaseStarted = m_clock(); // the watchdog times one attempt, not a chain of retries
        m_callLog.add(event);
        show_calls();
        return;
    }
    if (kind == QLatin1String("timeout")) {
        show_timeout(std::any_cast<const StageState&>(message.value), std::nullopt);
        return;
    }
    if (kind == QLatin1String("progress")) {
        set_status(std::any_cast<const QString&>(message.value));
        return;
    }
    if (kind == QLatin1String("trace")) {
        m_tracePath = std::any_cast<const QString&>(message.value);
        m_traceButton->show();
        return;
    }
    if (kind == QLatin1String("trial")) {
        append_trial(std::any_cast<const qa::PromptTrial&>(message.value));
        return;
    }
    // Every other kind ends the job.
    m_phaseStage.clear();
    set_busy(false);
    if (kind == QLatin1String("expected_draft")) {
        const auto& draft = std::any_cast<const qa::ExpectedOutputDraft&>(message.value);
        set_text(m_expectedOutput, draft.text);
        untick_approval();
        show_page(0);
        m_outputNotices = draft.questions + draft.warnings;
        m_outputNoticeText = draft.text.trimmed();
        set_status(QStringLiteral("현재 프롬프트의 실제 출력입니다. 어떻게 바꿀지 아래에 적고 수정·평가를 시작하세요."));
    } else if (kind == QLatin1String("improvement")) {
        const auto& improvement = std::any_cast<const qa::PromptImprovement&>(message.value);
        set_status(improvement.stopped_reason);
        if (improvement.trials.isEmpty())
            append_chat(QStringLiteral("안내"), improvement.stopped_reason);
    } else if (kind == QLatin1String("evaluation") || kind == QLatin1String("module_evaluation")) {
        if (m_evaluationTarget && *m_evaluationTarget < m_rounds.size()) {
            qa::PromptTrial trial = m_rounds[*m_evaluationTarget].trial;
            qa::PromptEvaluation verdict;
            if (kind == QLatin1String("evaluation")) {
                verdict = std::any_cast<const qa::PromptEvaluation&>(message.value);
            } else {
                const auto& pair = std::any_cast<const std::pair<qa::PromptEvaluation, Json>&>(message.value);
                verdict = pair.first;
                trial.module_validation = pair.second;
            }
            trial.actual_output = verdict.actual_output;
            trial.evaluation = verdict;
            trial.error.clear();
            trial.error_kind.clear();
            trial.expected_output = verdict.expected_output;
            const bool rejected = m_evaluationRejected;
            append_trial(trial, m_evaluationSignature, m_evaluationRun,
                         m_operation == QLatin1String("judge") ? QStringLiteral("평가만 다시") : QStringLiteral("재시험"));
            if (rejected) {
                m_rejected.insert(int(m_rounds.size()) - 1);
                clear_evaluation();
            }
            set_status(QStringLiteral("이전 기록을 보존하고 새 평가 결과를 추가했습니다."));
        }
    } else if (kind == QLatin1String("reevaluation_error")) {
        const auto& [info, state] = std::any_cast<const std::pair<FailureInfo, StageState>&>(message.value);
        if (m_evaluationTarget && *m_evaluationTarget < m_rounds.size()) {
            qa::PromptTrial trial = m_rounds[*m_evaluationTarget].trial;
            QString output = info.output.value_or(m_operation == QLatin1String("judge") ? trial.actual_output : QString());
            if (output.isEmpty() && state.module_validation.is_object())
                output = s(state.module_validation.value("combined_output", state.module_validation.value("local_output", Json())));
            trial.actual_output = output;
            trial.evaluation.reset();
            trial.error = info.message;
            trial.error_kind = output.isEmpty() ? QStringLiteral("execution") : QStringLiteral("evaluation");
            if (state.module_validation.is_object() && !state.module_validation.empty())
                trial.module_validation = state.module_validation;
            else
                trial.module_validation.reset();
            const bool rejected = m_evaluationRejected;
            append_trial(trial, m_evaluationSignature, m_evaluationRun,
                         m_operation == QLatin1String("judge") ? QStringLiteral("평가만 다시") : QStringLiteral("재시험"));
            if (rejected)
                m_rejected.insert(int(m_rounds.size()) - 1);
            set_status(QStringLiteral("재시도 오류를 기록했습니다. 이전 결과는 보존됩니다."));
        }
    } else if (kind == QLatin1String("error")) {
        const auto& [info, state] = std::any_cast<const std::pair<FailureInfo, StageState>&>(message.value);
        const bool resumable = (m_operation == QLatin1String("improvement") || m_operation == QLatin1String("current"))
                               && m_phaseState && info.assistant_error
                               && info.error_code != QLatin1String("registration_required")
                               && info.error_code != QLatin1String("service_disabled");
        if (resumable)
            show_timeout(std::nullopt, info);
        else
            handle_error(info.message);
    }
    sync_action_states();
}

void PromptAssistantDialog::show_timeout(std::optional<StageState> state, const std::optional<FailureInfo>& error)
{
    invalidate_job();
    if (state)
        m_phaseState = state;
    m_timedOut = true;
    const QString stage = m_phaseState ? m_phaseState->stage : QString();
    m_phaseStage = stage;
    set_busy(false);
    QString reason = QStringLiteral("응답 대기 시간 초과");
    if (error) {
        QString text = error->message;
        if (text.startsWith(QLatin1String("Error: ")))
            text = text.mid(7);
        reason = QStringLiteral("오류: ") + text;
    }
    const QString action = error ? QStringLiteral("오류") : QStringLiteral("시간 초과");
    if (m_phaseState && m_phaseState->checkpoint) {
        const qa::PromptCheckpoint& cp = *m_phaseState->checkpoint;
        if (cp.candidate && (cp.stage == QLatin1String("execution") || cp.stage == QLatin1String("evaluation"))) {
            qa::PromptTrial trial;
            trial.index = cp.index;
            trial.revision = *cp.candidate;
            const Json& report = cp.module_validation;
            trial.actual_output = cp.actual_output.value_or(
                report.is_object() ? s(report.value("combined_output", report.value("local_output", Json()))) : QString());
            trial.error = reason;
            trial.error_kind = error && cp.stage == QLatin1String("execution") ? QStringLiteral("execution") : QStringLiteral("timeout");
            trial.scope_checked = true;
            if (cp.analysis)
                trial.editable_sections = cp.analysis->editable_sections;
            if (m_activePayload) {
                trial.expected_output = m_activePayload->expected;
                trial.feedback = m_activePayload->user_feedback;
                trial.user_request = m_activePayload->request;
                trial.reference_output = m_activePayload->reference;
                trial.input_tested = !m_activePayload->image_contents.isEmpty() || !m_activePayload->source.trimmed().isEmpty();
            }
            if (report.is_object() && !report.empty())
                trial.module_validation = report;
            append_trial(trial, m_runSignature, m_runNumber, action);
        } else if (!cp.candidate && cp.trials.isEmpty()) {
            m_rightText->setPlainText(QStringLiteral("이 단계가 완료되면 실제 출력을 시험합니다. 아래에서 다시 시도할 수 있습니다."));
        }
    } else if (m_phaseState && (m_operation == QLatin1String("evaluation") || m_operation == QLatin1String("judge"))
               && m_activePayload && m_activePayload->trial) {
        qa::PromptTrial trial = *m_activePayload->trial;
        const Json& report = m_phaseState->module_validation;
        trial.actual_output = m_phaseState->actual_output.value_or(
            report.is_object() ? s(report.value("combined_output", report.value("local_output", Json()))) : QString());
        trial.evaluation.reset();
        trial.error = reason;
        trial.error_kind = QStringLiteral("timeout");
        if (report.is_object() && !report.empty())
            trial.module_validation = report;
        append_trial(trial, m_evaluationSignature, m_evaluationRun, action);
    }
    clear_evaluation();
    const QString label = qa::STAGE_NAMES().value(stage, QStringLiteral("현재 단계"));
    if (!error) {
        set_note(label + QStringLiteral(" 응답 대기 시간이 초과되었습니다. 완료된 결과를 보존했습니다."));
        set_status(label + QStringLiteral(" 시간 초과 · 해당 단계 재시도는 재수정 횟수에 포함되지 않습니다."));
    } else {
        append_chat(QStringLiteral("오류"), with_trace_path(error->message));
        set_note(label + QStringLiteral(" 단계가 실패했습니다. 완료된 결과를 보존했습니다."));
        set_status(label + QStringLiteral(" 실패 · '") + label + QStringLiteral(" 다시 시도'로 이 단계부터 이어서 할 수 있습니다."));
    }
    sync_action_states();
    if (!error)
        set_status(label + QStringLiteral(" 시간 초과 · 해당 단계 재시도는 재수정 횟수에 포함되지 않습니다."));
}

void PromptAssistantDialog::handle_error(const QString& message)
{
    append_chat(QStringLiteral("오류"), with_trace_path(message));
    set_status(QStringLiteral("작업을 완료하지 못했습니다. 오류 안내를 확인하세요."));
    sync_action_states();
}

QString PromptAssistantDialog::with_trace_path(const QString& message) const
{
    QString out = message;
    const QStringList lines = m_callLog.lines(std::nullopt, qa::STAGE_NAMES());
    if (!lines.isEmpty())
        out += QStringLiteral("\n\n이번 실행의 AI 호출:\n") + lines.join(QLatin1Char('\n'));
    if (!m_tracePath.isEmpty())
        out += QStringLiteral("\n\n진단 기록(요청·응답 전문): ") + m_tracePath;
    return out;
}

void PromptAssistantDialog::append_chat(const QString& role, const QString& text)
{
    QString summary = text.simplified().left(42);
    m_messagesButton->setText(QStringLiteral("처리 안내 · ") + summary + QStringLiteral("  → 자세히"));
    m_messagesButton->show();
    QString body = text;
    while (!body.isEmpty() && body.back().isSpace())
        body.chop(1);
    m_chat += role + QLatin1Char('\n') + render_message(body) + QLatin1Char('\n');
}

void PromptAssistantDialog::show_calls()
{
    const QStringList lines = m_callLog.lines(std::nullopt, qa::STAGE_NAMES(), 4);
    m_calls->setText(lines.join(QLatin1Char('\n')));
    m_calls->setVisible(m_busy && !lines.isEmpty());
}

// ---------------------------------------------------------------- review

QString PromptAssistantDialog::trial_label(const qa::PromptTrial& trial) const
{
    const QString name = trial.index == 0 ? QStringLiteral("최초 수정") : QStringLiteral("재수정 %1/3").arg(trial.index);
    if (trial.error_kind == QLatin1String("guidance"))
        return name + QStringLiteral(" · AI 확인 요청 · 수정 없음");
    if (trial.error_kind == QLatin1String("routing"))
        return name + QStringLiteral(" · 입력에 맞는 항목 없음");
    QString verdict;
    if (!trial.scope_issues.isEmpty())
        verdict = QStringLiteral("수정 범위 이탈");
    else if (trial.error_kind == QLatin1String("execution"))
        verdict = QStringLiteral("실행 오류");
    else if (!trial.evaluation)
        verdict = QStringLiteral("평가 오류");
    else if (trial.passed())
        verdict = QStringLiteral("통과");
    else
        verdict = QStringLiteral("보완 필요");
    QString out = name + QStringLiteral(" · ") + verdict;
    if (!trial.input_tested)
        out += QStringLiteral(" · 실제 시험 없음");
    return out;
}

QStringList PromptAssistantDialog::trial_labels() const
{
    QStringList out;
    for (const Round& r : m_rounds) {
        QString entry = QStringLiteral("실행 %1 · ").arg(r.run) + trial_label(r.trial);
        if (!r.action.isEmpty())
            entry += QStringLiteral(" · ") + r.action;
        out << entry;
    }
    return out;
}

void PromptAssistantDialog::rebuild_round_picker()
{
    const QSignalBlocker block(m_roundPicker);
    m_roundPicker->clear();
    m_roundPicker->addItems(trial_labels());
}

void PromptAssistantDialog::append_trial(const qa::PromptTrial& trial, std::optional<QString> signature,
                                         std::optional<int> run, const QString& action)
{
    const QString sig = signature.value_or(m_runSignature);
    if (!m_signatureModels.contains(sig)) {
        const QString model = m_config.model_as_written().value_or(QString()).trimmed();
        m_signatureModels.insert(sig, model.isEmpty() ? kDefaultModel : model);
    }
    m_rounds << Round{trial, sig, run.value_or(m_runNumber), action};
    rebuild_round_picker();
    m_roundPicker->setMinimumContentsLength(38);
    m_roundPicker->setCurrentIndex(int(m_rounds.size()) - 1);
    display_trial(trial);
    sync_action_states();
}

void PromptAssistantDialog::select_round(int index)
{
    if (m_busy || index < 0 || index >= m_rounds.size())
        return;
    m_roundPicker->setCurrentIndex(index);
    if (m_feedbackTarget && *m_feedbackTarget != index) {
        set_text(m_feedback, QString());
        m_feedbackTarget.reset();
    }
    display_trial(m_rounds[index].trial);
    sync_action_states();
}

void PromptAssistantDialog::render_left()
{
    const bool before = !m_leftBefore.isEmpty() && (m_leftPinned ? m_leftShowsBefore : true);
    if (!m_leftPinned)
        m_leftShowsBefore = before;
    m_leftTitle->setText(before ? QStringLiteral("수정 전 출력") : QStringLiteral("요청사항 · 평가 기준"));
    m_leftText->setPlainText(before ? m_leftBefore : m_leftRequest);
    m_leftToggle->setVisible(!m_leftBefore.isEmpty());
    m_leftToggle->setText(before ? QStringLiteral("요청사항 보기") : QStringLiteral("수정 전 출력 보기"));
}

void PromptAssistantDialog::display_trial(const qa::PromptTrial& trial)
{
    m_revision = trial.revision;
    m_revisionRequiresEvaluation = true;
    m_workingSystem = trial.revision.system;
    m_workingUser = trial.revision.user;
    const int index = m_roundPicker->currentIndex();
    const QString signature = index >= 0 && index < m_rounds.size() ? m_rounds[index].signature : m_runSignature;
    m_modelLine->setText(model_label(m_signatureModels.value(signature, m_config.current_model())));
    if (signature == case_signature() && scope_is_valid()) {
        m_evaluation = trial.evaluation;
        m_testedSignature = signature;
    } else {
        clear_evaluation();
    }
    m_leftBefore = trial.baseline_output;
    m_leftRequest = trial.user_request;
    if (!trial.expected_output.isEmpty())
        m_leftRequest += QStringLiteral("\n\n[확정 예시]\n") + trial.expected_output;
    if (!trial.reference_output.isEmpty())
        m_leftRequest += QStringLiteral("\n\n[보완 대상으로 본 출력 · 정답 아님]\n") + trial.reference_output;
    render_left();
    QStringList items = m_modular ? trial.revision.change_summary + trial.revision.assumptions : trial.revision.assumptions;
    QStringList numbered;
    for (const QString& item : items)
        if (!item.trimmed().isEmpty())
            numbered << QStringLiteral("%1. %2").arg(numbered.size() + 1).arg(item.trimmed());
    m_assumptions->setText(numbered.join(QLatin1Char('\n')));
    show_module_names(trial.revision);
    m_assumptionCard->setVisible(!numbered.isEmpty() || !m_moduleNameFields.isEmpty());
    m_resultNotices = trial.revision.warnings;
    if (trial.informational()) {
        const bool guidance = trial.error_kind == QLatin1String("guidance");
        set_right(guidance ? QStringLiteral("AI 확인 요청") : QStringLiteral("시험 결과 · 맞는 항목 없음"), trial.error);
        set_note(guidance ? QStringLiteral("피드백 칸에 답하면 이 회차에서 이어서 수정합니다.")
                          : QStringLiteral("선택한 항목에 맞는 입력으로 바꾸거나, Auto 구성에서 항목을 체크해 다시 시작하세요."));
        return;
    }
    set_right(QStringLiteral("수정 후 결과"),
              trial.input_tested ? trial.actual_output
                                 : QStringLiteral("[프롬프트 검토 · 실제 입력 시험 없음]\n\n[System]\n") + trial.revision.system
                                       + QStringLiteral("\n\n[User]\n") + trial.revision.user);
    QStringList note;
    if (trial.evaluation) {
        if (!trial.input_tested)
            note << QStringLiteral("프롬프트 검토 결과입니다. 실제 입력 시험은 하지 않았습니다.");
        if (trial.module_validation && trial.module_validation->is_object()) {
            if (trial.passed())
                note << QStringLiteral("대상 모듈 통과 → 선택 구성 전체 통과");
            else if (trial.module_validation->value("phase", Json()) == Json("combined"))
                note << QStringLiteral("선택 구성 전체에서 차이 발견");
            else
                note << QStringLiteral("대상 모듈 시험에서 차이 발견 · 전체 구성 시험 전");
        }
        note << trial.evaluation->summary;
        note << trial.evaluation->mismatches;
        if (!trial.passed() && !trial.evaluation->improvement_request.isEmpty())
            note << trial.evaluation->improvement_request;
    } else if (!trial.scope_issues.isEmpty()) {
        note = trial.scope_issues;
    } else {
        note << (trial.error_kind == QLatin1String("execution") ? QStringLiteral("실행 오류") : QStringLiteral("평가 오류"))
                    + QStringLiteral(": ") + trial.error;
    }
    QString text = note.join(QLatin1Char('\n'));
    if (!trial.feedback.isEmpty())
        text = QStringLiteral("반영한 피드백: ") + trial.feedback.left(180) + QLatin1Char('\n') + text;
    set_note(text);
    if (auto* page = m_pages->widget(1)->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly))
        page->verticalScrollBar()->setValue(0);
}

void PromptAssistantDialog::clear_revision_state()
{
    invalidate_job();
    m_timedOut = false;
    m_phaseState.reset();
    m_phaseStage.clear();
    m_activePayload.reset();
    m_retrySignature.clear();
    m_evaluationTarget.reset();
    m_workingSystem = m_originalSystem;
    m_workingUser = m_originalUser;
    m_revision.reset();
    m_evaluation.reset();
    m_resultNotices.clear();
    m_revisionRequiresEvaluation = false;
    show_module_names(qa::PromptRevision());
    m_rounds.clear();
    m_rejected.clear();
    m_runNumber = 0;
    set_text(m_feedback, QString());
    m_feedbackTarget.reset();
    m_runSignature.clear();
    m_testedSignature.clear();
    rebuild_round_picker();
    m_rightText->clear();
    m_leftBefore.clear();
    m_leftRequest.clear();
    m_leftPinned = false;
    render_left();
    m_assumptionCard->hide();
    m_rightTitle->setText(QStringLiteral("수정 후 결과"));
    set_note(QStringLiteral("입력 자료를 준비하고 자동 수정·시험을 시작하세요."));
    show_page(0);
}

void PromptAssistantDialog::on_mode_selected(int index)
{
    if (index < 0 || index >= m_modeKeys.size())
        return;
    if (m_busy || m_timedOut) {
        m_modePicker->setCurrentIndex(int(m_modeKeys.indexOf(m_modeId)));
        return;
    }
    const QString key = m_modeKeys[index];
    if (key == m_modeId)
        return;
    m_modeInputs[m_modeId] = {m_expectedOutput->toPlainText(), m_instruction->toPlainText()};
    const Json option = m_modeOptions[key.toStdString()];
    m_modeId = key;
    m_modeName = s(option.value("name", Json()));
    m_originalSystem = s(option.value("system", Json()));
    m_originalUser = s(option.value("user", Json()));
    m_context = option.value("context", Json::object()).is_object() ? option["context"] : Json::object();
    clear_revision_state();
    const auto saved = m_modeInputs.value(key);
    set_text(m_expectedOutput, saved.first);
    set_text(m_instruction, saved.second);
    untick_approval();
    m_chat.clear();
    m_messagesButton->hide();
    m_outputNotices.clear();
    set_status(m_modeName + QStringLiteral(" 선택 · 사진과 원문은 유지됩니다. 원하는 출력을 확인하고 시험하세요."));
    sync_action_states();
}

void PromptAssistantDialog::on_model_changed(const QString& model)
{
    if (m_busy || m_timedOut)
        return;
    m_config = m_config.with_model(model);
    clear_evaluation();
    m_revision.reset();
    m_workingSystem = m_originalSystem;
    m_workingUser = m_originalUser;
    m_feedbackTarget.reset();
    show_page(0);
    sync_action_states();
    set_status(QStringLiteral("모델 변경됨 · 이전 결과는 회차 기록에서 볼 수 있습니다. 새 모델로 다시 시험하세요."));
}

void PromptAssistantDialog::reset()
{
    if (m_busy)
        return;
    if (message(int(QMessageBox::Question),
                QStringLiteral("이 창의 사진·입력·출력 예시·수정 요청·시험 결과를 모두 비울까요?\n저장된 프롬프트와 선택 구성은 유지됩니다."), true)
        != QMessageBox::Yes)
        return;
    clear_revision_state();
    if (m_preview)
        m_preview->close();
    m_attachments->clear();
    for (QPlainTextEdit* box : {static_cast<QPlainTextEdit*>(m_sourceText), static_cast<QPlainTextEdit*>(m_expectedOutput),
                                static_cast<QPlainTextEdit*>(m_instruction), static_cast<QPlainTextEdit*>(m_feedback)})
        set_text(box, QString());
    m_modeInputs.clear();
    m_signatureModels.clear();
    untick_approval();
    m_outputNotices.clear();
    m_operation.clear();
    m_callLog = qa::CallLog();
    m_chat.clear();
    m_messagesButton->hide();
    update_photo_count();
    sync_action_states();
    set_status(QStringLiteral("초기화했습니다. 사진과 원하는 결과를 입력하세요."));
}

// ---------------------------------------------------------------- apply and close

void PromptAssistantDialog::apply()
{
    if (model_changed())
        return;
    const int index = m_roundPicker->currentIndex();
    if (m_busy || m_timedOut || !m_revision)
        return;
    const bool inHistory = index >= 0 && index < m_rounds.size();
    if (inHistory && m_rounds[index].trial.informational())
        return;
    if (m_revision->module_state) {
        if (!inHistory || !m_rounds[index].trial.input_tested)
            return;
        try {
            commit_module_names();
        } catch (const std::exception& error) {
            message(int(QMessageBox::Critical), QString::fromUtf8(error.what()), false, QStringLiteral("항목 이름"));
            return;
        }
        if (!m_rounds[index].trial.passed()) {
            message(int(QMessageBox::Warning), QStringLiteral("현재 수정안으로 대상 모듈과 선택 구성 전체 시험을 통과한 뒤 적용하세요."),
                    false, QStringLiteral("모듈 시험"));
            sync_action_states();
            return;
        }
    }
    if (m_revisionRequiresEvaluation) {
        if (!has_criteria())
            return;
        if (!m_evaluation || !m_evaluation->passed) {
            message(int(QMessageBox::Warning), QStringLiteral("요청사항 평가를 통과한 뒤 적용할 수 있습니다."));
            return;
        }
    }
    if (m_testedSignature.isEmpty() || m_testedSignature != case_signature()) {
        message(int(QMessageBox::Warning), QStringLiteral("입력이 변경되었습니다. 다시 시험한 결과를 검토하세요."));
        return;
    }
    if (!scope_is_valid() || m_rejected.contains(index)) {
        message(int(QMessageBox::Warning), QStringLiteral("수정 범위 검사를 통과하고 지적한 오류를 수정한 결과만 적용할 수 있습니다."));
        return;
    }
    if (!m_revision->module_state) {
        QString question = QStringLiteral("검토한 수정안을 저장하고 바로 적용할까요?");
        if (!inHistory || !m_rounds[index].trial.input_tested)
            question += QStringLiteral("\n실제 입력 시험은 하지 않은 수정안입니다.");
        question += QStringLiteral("\n\n기존 prompts.yaml은 자동 백업됩니다.");
        if (message(int(QMessageBox::Question), question, true) != QMessageBox::Yes)
            return;
    }
    const qa::PromptRevision revision = *m_revision;
    try {
        if (revision.module_state && m_options.apply_revision)
            m_options.apply_revision(revision);
        else if (m_options.apply)
            m_options.apply(m_modeId, revision.system, revision.user);
    } catch (const std::exception& error) {
        message(int(QMessageBox::Critical), QStringLiteral("수정안을 저장하지 못했습니다:\n") + QString::fromUtf8(error.what()));
        return;
    }
    message(int(QMessageBox::Information), QStringLiteral("프롬프트 수정안이 저장되었습니다."));
    close_window();
}

void PromptAssistantDialog::close_window()
{
    if (m_closed)
        return;
    m_closed = true;
    m_poll->stop();
    m_cancel->store(true);
    ++m_generation;
    m_busy = false;
    m_spinnerTimer->stop();
    if (m_preview)
        m_preview->close();
    m_attachments->clear();
    QPointer<QWidget> parent = parentWidget();
    auto onClose = m_options.on_close;
    hide();
    deleteLater();
    if (onClose)
        onClose();
    if (parent) {
        parent->raise();
        parent->activateWindow();
    }
}

void PromptAssistantDialog::closeEvent(QCloseEvent* event)
{
    event->ignore();
    close_window();
}

// ---------------------------------------------------------------- side windows

void PromptAssistantDialog::open_trace_folder()
{
    QString folder = m_tracePath;
    if (QFileInfo(folder).isFile())
        folder = QFileInfo(folder).absolutePath();
    if (folder.isEmpty() || !QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        set_status(QStringLiteral("진단 기록 폴더: ") + folder);
}

void PromptAssistantDialog::show_notice_dialog(const QString& title, const QString& content)
{
    if (m_noticeWindow)
        m_noticeWindow->close();
    auto* dialog = new QWidget(this, Qt::Dialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(window_title(title));
    const QRect area = screen() ? screen()->availableGeometry() : QRect(0, 0, 1366, 768);
    dialog->resize(std::min(820, area.width() - 80), std::min(550, area.height() - 100));
    dialog->setMinimumSize(std::min(550, area.width() - 80), std::min(350, area.height() - 100));
    auto* v = new QVBoxLayout(dialog);
    v->addWidget(label(dialog, title, 16, true));
    v->addWidget(label(dialog, QStringLiteral("AI의 확인 질문·주의사항 또는 처리 설명입니다. 출력 본문이나 확정된 사실은 아닙니다."), 10, false, MUTED));
    auto* text = new QPlainTextEdit(content, dialog);
    text->setReadOnly(true);
    v->addWidget(text, 1);
    auto* close = button(dialog, QStringLiteral("닫기"), QStringLiteral("Plain"));
    connect(close, &QPushButton::clicked, dialog, &QWidget::close);
    v->addWidget(close, 0, Qt::AlignRight);
    m_noticeWindow = dialog;
    dialog->show();
}

void PromptAssistantDialog::show_messages() { show_notice_dialog(QStringLiteral("처리 안내"), m_chat.trimmed()); }

void PromptAssistantDialog::show_module_names(const qa::PromptRevision& revision)
{
    while (m_moduleNamesLayout && m_moduleNamesLayout->count()) {
        QLayoutItem* item = m_moduleNamesLayout->takeAt(0);
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    m_moduleNameFields.clear();
    if (!m_modular || !revision.module_state || !m_moduleNamesLayout)
        return;
    QSet<QString> known;
    try {
        for (const Json& module : qo::prompts::catalog(m_context["auto_modules"]))
            known.insert(s(module.value("id", Json())));
    } catch (const std::exception&) {
    }
    int row = 0;
    for (const Json& module : revision.module_state->value("custom_modules", Json::array())) {
        const QString id = s(module.value("id", Json()));
        if (id.isEmpty() || known.contains(id))
            continue;
        m_moduleNamesLayout->addWidget(label(m_moduleNames, QStringLiteral("새 항목 이름 · 변경 가능")), row, 0);
        auto* field = new QLineEdit(s(module.value("label", Json())), m_moduleNames);
        field->setFont(hub::font(10));
        field->setProperty("module_id", id);
        m_moduleNamesLayout->addWidget(field, row++, 1);
        m_moduleNameFields << field;
    }
    m_moduleNamesLayout->setColumnStretch(1, 1);
}

void PromptAssistantDialog::commit_module_names()
{
    if (m_moduleNameFields.isEmpty() || !m_revision || !m_revision->module_state)
        return;
    Json state = *m_revision->module_state;
    for (QLineEdit* field : std::as_const(m_moduleNameFields))
        state = qo::prompts::rename_new(state, field->property("module_id").toString(), field->text());
    if (state == *m_revision->module_state)
        return;
    const auto compiled = qo::prompts::compile_state(state);
    qa::PromptRevision revision = *m_revision;
    revision.module_state = state;
    revision.system = s(compiled.fields.value("system", Json()));
    revision.user = s(compiled.fields.value("user", Json()));
    const int index = m_roundPicker->currentIndex();
    if (index >= 0 && index < m_rounds.size()) {
        m_rounds[index].trial.revision = revision;
        m_rounds[index].trial.module_validation.reset(); // a renamed item must be tried again
    }
    m_revision = revision;
    m_workingSystem = revision.system;
    m_workingUser = revision.user;
    clear_evaluation();
    set_note(QStringLiteral("항목 이름이 바뀌었습니다. 현재 구성으로 다시 시험하세요."));
    sync_action_states();
}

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
    auto* dialog = new QWidget(this, Qt::Dialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(window_title(QStringLiteral("프롬프트 변경 내용")));
    dialog->resize(900, 700);
    dialog->setMinimumSize(680, 520);
    auto* v = new QVBoxLayout(dialog);
    auto* text = new QPlainTextEdit(qa::build_prompt_diff(m_originalSystem, m_originalUser, *m_revision), dialog);
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    v->addWidget(text, 1);
    auto* close = button(dialog, QStringLiteral("닫기"), QStringLiteral("Plain"));
    connect(close, &QPushButton::clicked, dialog, &QWidget::close);
    v->addWidget(close, 0, Qt::AlignRight);
    dialog->show();
}

void PromptAssistantDialog::show_image_preview(int index)
{
    if (index < 0 || index >= m_attachments->count())
        return;
    const QString path = m_attachments->paths()[index];
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize original = reader.size();
    const QRect area = screen() ? screen()->geometry() : QRect(0, 0, 1366, 768);
    if (!original.isValid()) {
        message(int(QMessageBox::Critical), QStringLiteral("이미지를 열지 못했습니다:\n") + reader.errorString());
        return;
    }
    const QSize shown = preview_size(original, area.size());
    if (shown != original)
        reader.setScaledSize(shown);
    const QImage image = reader.read();
    if (image.isNull()) {
        message(int(QMessageBox::Critical), QStringLiteral("이미지를 열지 못했습니다:\n") + reader.errorString());
        return;
    }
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
    dialog->setFixedSize(dialog->sizeHint());
    m_preview = dialog;
    dialog->show();
    dialog->raise();
}

void PromptAssistantDialog::open_large_editor()
{
    if (m_busy || m_timedOut)
        return;
    if (m_largeEditor) {
        m_largeEditor->raise();
        return;
    }
    auto* dialog = new QWidget(this, Qt::Dialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(window_title(QStringLiteral("출력 예시 · 평가 기준 — 크게 편집")));
    const QRect area = screen() ? screen()->availableGeometry() : QRect(0, 0, 1366, 768);
    dialog->resize(std::max(600, std::min(1100, area.width() - 80)), std::max(420, std::min(850, area.height() - 100)));
    auto* v = new QVBoxLayout(dialog);
    v->addWidget(label(dialog, QStringLiteral("출력 예시 · 평가 기준"), 14, true));
    auto* text = new QPlainTextEdit(m_expectedOutput->toPlainText(), dialog);
    v->addWidget(text, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* save = button(dialog, QStringLiteral("편집 내용 반영"), QStringLiteral("Primary"));
    auto* cancel = button(dialog, QStringLiteral("취소"), QStringLiteral("Plain"));
    row->addWidget(save);
    row->addWidget(cancel);
    v->addLayout(row);
    connect(save, &QPushButton::clicked, dialog, [this, dialog, text] {
        if (text->toPlainText() != m_expectedOutput->toPlainText())
            m_expectedOutput->setPlainText(text->toPlainText()); // runs the example's change handling
        dialog->close();
        m_expectedOutput->setFocus();
    });
    connect(cancel, &QPushButton::clicked, dialog, [this, dialog] {
        dialog->close();
        m_expectedOutput->setFocus();
    });
    m_largeEditor = dialog;
    dialog->show();
    text->setFocus();
}

AssistantWindow* open_prompt_assistant(QWidget* parent, AssistantOptions options)
{
    return new PromptAssistantDialog(parent, std::move(options));
}

} // namespace qo::ui::assistant
