#include "ui/prompt_forms/custom_auto_dialog.h"

#include "core/assistant_runner/auto_assessment.h"
#include "ui/prompt_forms/form_window.h"
#include "ui/prompt_forms/prompt_form_host.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "utils/model_choice.h"
#include "utils/settings.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <thread>

namespace qo::ui::prompt_forms {

namespace {

std::atomic<int> g_running{0};

QString str(const Json& value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

// The one call into the assessment service: the window's settings with the
// model chosen at this moment. Blocks for one AI call.
Json assess(const settings::Settings& settings, const QString& model, const QString& request, const QString& system,
            const QString& user, bool generate)
{
    return assistant::AutoAssessor().assess_auto(settings.with_model(model), request, system, user, generate);
}

QString statusLabel(const QString& status)
{
    if (status == QLatin1String("compatible"))
        return QStringLiteral("사용 가능");
    if (status == QLatin1String("adjusted"))
        return QStringLiteral("조정 필요 · 표시된 수정안을 확인한 뒤 저장하세요");
    return QStringLiteral("지원 불가");
}

} // namespace

void AssessmentMailbox::put(AssessmentEvent event)
{
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
}

std::optional<AssessmentEvent> AssessmentMailbox::take()
{
    std::lock_guard lock(mutex);
    if (events.empty())
        return std::nullopt;
    AssessmentEvent event = std::move(events.front());
    events.pop_front();
    return event;
}

int CustomAutoDialog::assessments_running() { return g_running.load(); }

CustomAutoDialog::CustomAutoDialog(QWidget* parent, const settings::Settings& settings, PromptFormHost& host)
    : QWidget(nullptr), m_host(host), m_settings(settings), m_mailbox(std::make_shared<AssessmentMailbox>())
{
    setObjectName(QStringLiteral("customAutoDialog"));
    const FormWindow form = setup_form_window(this, parent, QStringLiteral("새 Auto"), QSize(850, 780), QSize(700, 640));
    QWidget* content = form.content;
    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(18, 18, 18, 12);
    auto* panel = new hub::Panel(content);
    outer->addWidget(panel);
    QWidget* area = panel->body();
    auto* body = new QVBoxLayout(area);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);

    body->addWidget(form_label(area, QStringLiteral("새 Auto 만들기"), hub::INK, 16, true));
    body->addSpacing(12);
    body->addWidget(form_label(area, QStringLiteral("이름"), hub::INK));
    body->addSpacing(4);
    m_name = new QLineEdit(area);
    style_entry(m_name);
    body->addWidget(m_name);
    body->addSpacing(10);

    body->addWidget(form_label(area, QStringLiteral("원하는 방식 · 기존 프롬프트 붙여넣기"), hub::INK));
    body->addSpacing(4);
    m_request = form_text_box(area, 4);
    body->addWidget(m_request, 1);
    body->addSpacing(8);
    auto* generateRow = new QHBoxLayout;
    generateRow->addStretch(1);
    m_generate = new hub::Button(QStringLiteral("프롬프트 만들기 / 전체 수정"), area);
    generateRow->addWidget(m_generate);
    body->addLayout(generateRow);
    body->addSpacing(8);

    // One line high, but a multi-line System text is kept as it is.
    m_system = form_text_box(area, 1);
    m_system->setObjectName(QStringLiteral("systemBox"));
    m_system->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_system->setFixedHeight(QFontMetrics(m_system->font()).lineSpacing() + 24);
    body->addSpacing(4);
    body->addWidget(m_system);
    body->addSpacing(8);

    body->addWidget(form_label(area, QStringLiteral("생성된 User 프롬프트 · 직접 수정 가능 (위 입력은 System)"), hub::INK));
    body->addSpacing(4);
    m_user = form_text_box(area, 9);
    body->addWidget(m_user, 3);

    m_status = form_label(area,
                          QStringLiteral("환자 저장을 쓰면 답변과 원본 사진이 원본의 등록번호 환자에게 자동 저장됩니다. 그 환경에 "
                                         "맞게 프롬프트를 다듬으며, 답변 정확성 평가는 포함하지 않습니다."),
                          hub::MUTED);
    m_status->setObjectName(QStringLiteral("customAutoStatus"));
    m_status->setWordWrap(true);
    m_status->setMaximumWidth(730);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body->addSpacing(12);
    body->addWidget(m_status);

    // Below the scrolling form: in view however far the form is scrolled.
    QHBoxLayout* buttons = form.actions;
    buttons->setContentsMargins(18, 0, 18, 18);
    buttons->setSpacing(10);
    buttons->addStretch(1);
    m_check = new hub::Button(QStringLiteral("저장 환경 확인"), form.bar);
    m_save = new hub::Button(QStringLiteral("확인한 내용으로 저장"), form.bar, QStringLiteral("HubPrimary.TButton"));
    m_save->setEnabled(false);
    m_close = new hub::Button(QStringLiteral("닫기"), form.bar);
    buttons->addWidget(m_check);
    buttons->addWidget(m_save);
    buttons->addWidget(m_close);

    connect(m_generate, &QPushButton::clicked, this, [this] { run(true); });
    connect(m_check, &QPushButton::clicked, this, [this] { run(false); });
    connect(m_save, &QPushButton::clicked, this, &CustomAutoDialog::persist);
    connect(m_close, &QPushButton::clicked, this, &QWidget::close);
    connect(m_system, &QPlainTextEdit::textChanged, this, &CustomAutoDialog::changed);
    connect(m_user, &QPlainTextEdit::textChanged, this, &CustomAutoDialog::changed);

    m_poll = new QTimer(this);
    m_poll->setInterval(POLL_MS);
    connect(m_poll, &QTimer::timeout, this, &CustomAutoDialog::poll);
    m_poll->start();
    m_name->setFocus();
}

CustomAutoDialog::~CustomAutoDialog() { m_poll->stop(); }

QString CustomAutoDialog::status_text() const { return m_status->text(); }

void CustomAutoDialog::setStatus(const QString& text) { m_status->setText(text); }

std::pair<QString, QString> CustomAutoDialog::fields() const
{
    return {box_text(m_system), box_text(m_user)};
}

void CustomAutoDialog::run(bool generate)
{
    if (m_busy)
        return;
    m_busy = true;
    m_assessment.reset();
    m_checked.reset();
    m_save->setEnabled(false);
    m_generate->setEnabled(false);
    m_check->setEnabled(false);
    setStatus(generate ? QStringLiteral("프롬프트 작성 중…") : QStringLiteral("저장 환경 확인 중…"));
    m_submitted = {box_text(m_system), box_text(m_user), box_text(m_request)};

    const QString model = models::read_model();
    ++g_running;
    std::thread([mailbox = m_mailbox, settings = m_settings, model, submitted = m_submitted, generate] {
        AssessmentEvent event;
        try {
            event.assessment = assess(settings, model, submitted.request, submitted.system, submitted.user, generate);
            event.ok = true;
        } catch (const std::exception& error) {
            event.error = QString::fromUtf8(error.what());
        } catch (...) {
            event.error = QStringLiteral("알 수 없는 오류");
        }
        mailbox->put(std::move(event));
        --g_running;
    }).detach();
}

void CustomAutoDialog::poll()
{
    std::optional<AssessmentEvent> event = m_mailbox->take();
    if (!event)
        return;
    m_busy = false;
    m_generate->setEnabled(true);
    m_check->setEnabled(true);
    const Submitted now{box_text(m_system), box_text(m_user), box_text(m_request)};
    if (!m_host.account_current()) {
        setStatus(QStringLiteral("로그인 계정이 변경되었습니다. 창을 다시 열어 주세요."));
    } else if (!(now == m_submitted)) {
        setStatus(QStringLiteral("확인 중 입력이 변경되었습니다. 다시 확인하세요."));
    } else if (!event->ok) {
        setStatus(QStringLiteral("확인 실패: ") + event->error);
    } else {
        const Json& result = event->assessment;
        const QString status = str(result.value("status", Json()));
        setStatus(QStringList{statusLabel(status), str(result.value("reason", Json())), str(result.value("change", Json()))}
                      .join(u'\n'));
        if (status != QLatin1String("unsupported")) {
            m_system->setPlainText(str(result.value("system", Json())));
            m_user->setPlainText(str(result.value("user", Json())));
            m_assessment = result;
            m_checked = fields();
        }
    }
    changed();
}

void CustomAutoDialog::changed()
{
    m_user->document()->setModified(false);
    m_save->setEnabled(!m_busy && m_assessment && m_checked && fields() == *m_checked);
}

void CustomAutoDialog::persist()
{
    if (m_busy || !m_assessment || !m_checked || fields() != *m_checked)
        return;
    try {
        m_host.save_custom_auto(m_name->text(), Json(*m_assessment));
    } catch (const std::exception& error) {
        show_error(this, QStringLiteral("Auto 저장"), QString::fromUtf8(error.what()));
        return;
    }
    close();
}

CustomAutoDialog* open_custom_auto_dialog(QWidget* parent, PromptFormHost& host)
{
    auto* dialog = new CustomAutoDialog(parent, settings::load_config(), host);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

} // namespace qo::ui::prompt_forms
