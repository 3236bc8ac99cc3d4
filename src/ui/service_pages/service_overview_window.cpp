/*
 * Shows the AI connection state in a small window of its own, or leaves that to an already running
 * hub when it accepts the page request. Each refresh runs one query on a detached thread, which
 * puts two texts into a mutex-guarded mailbox. A timer on the window's thread empties the mailbox
 * and fills the labels, so the worker never touches a widget. Closing the window stops the timer,
 * and a result that comes later is not shown.
 */
#include "ui/service_pages/service_overview_window.h"

#include "core/dictation/speech_preferences.h"
#include "core/hub/hub_ipc.h"
#include "core/relay/relay_client.h"
#include "core/status/service_overview.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/logging_application.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/app_identity.h"
#include "utils/logging.h"
#include "utils/settings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <thread>

namespace qo::ui::service_pages {

namespace {

// Shared family at the given size without platform scaling.
QLabel* plainLabel(QWidget* parent, const QString& text, int size, const char* color)
{
    auto* label = new QLabel(text, parent);
    QFont f = hub::font(size);
    // Sets the point size outright, whatever size hub::font chose for it.
    f.setPointSize(size);
    label->setFont(f);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(color)));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setMaximumWidth(550);
    return label;
}

} // namespace

settings::Settings load_settings_strict()
{
    // Never an older reading: a file that cannot be read is told in its own words.
    if (const std::optional<settings::ConfigProblem> problem = settings::config_problem())
        throw InvalidValueError(problem->message());
    // When the exact load yields no settings although no problem was reported, the defaults are
    // used.
    return settings::load_config_exact().value_or(settings::Settings());
}

std::unique_ptr<relay::RelayClient> OverviewSources::client() { return std::make_unique<relay::RelayClient>(); }

settings::Settings OverviewSources::config() { return load_settings_strict(); }

dictation::SpeechPreferences OverviewSources::speech() { return dictation::load_preferences(); }

// Runs on the worker thread, where an escaping exception would end the program. Failures of the
// client, the settings or the relay are therefore turned into a title and a detail text here.
OverviewResult ServiceOverview::query(OverviewSources& sources)
{
    std::unique_ptr<relay::RelayClient> client;
    try {
        client = sources.client();
    } catch (...) {
        client.reset();
    }
    // Without a client there is nothing to ask or to close, so the answer is the same as for an
    // unavailable service.
    if (!client) {
        const auto failure = status::connection_failure(QStringLiteral("service_unavailable"));
        return {failure.reason, failure.advice};
    }
    OverviewResult result;
    try {
        const settings::Settings config = sources.config();
        const dictation::SpeechPreferences speech = sources.speech();
        // No stored outcome is passed, so the summary rests on the relay's capabilities and the
        // local settings alone.
        const Json summary = status::summarize_connection(client->capabilities(), config, speech, std::nullopt);
        result = {toQ(summary["title"].get<std::string>()), toQ(summary["detail"].get<std::string>())};
    } catch (const relay::RelayError& e) {
        const auto failure = status::connection_failure(e.code());
        result = {failure.reason, failure.advice};
    } catch (...) {
        // Reached for anything but a relay error, such as settings that cannot be read or a
        // summary without the expected texts.
        result = {QStringLiteral("현재 설정을 확인하지 못했어요"), QStringLiteral("앱을 다시 열어 확인해 주세요.")};
    }
    // The result is already decided here; a failing close must not replace it.
    try {
        client->close();
    } catch (...) {
    }
    return result;
}

ServiceOverview::ServiceOverview(std::shared_ptr<OverviewSources> sources, QWidget* parent)
    : QWidget(parent), m_sources(sources ? std::move(sources) : std::make_shared<OverviewSources>()),
      m_mailbox(std::make_shared<Mailbox>())
{
    setObjectName(QStringLiteral("ServiceOverview"));
    setWindowTitle(identity::window_title(QStringLiteral("연결 상태")));
    hub::initialize_window(this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(28, 24, 28, 24);
    outer->setSpacing(0);
    outer->addWidget(plainLabel(this, QStringLiteral("Quillorbit 서비스 상태"), 9, hub::PURPLE));
    outer->addSpacing(8);
    outer->addWidget(plainLabel(this, QStringLiteral("AI 연결 상태"), 22, hub::INK));
    outer->addSpacing(20);

    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("StatePanel"));
    panel->setAttribute(Qt::WA_StyledBackground, true);
    // The id selector keeps the background on the panel itself, so the labels inside do not
    // inherit the rule.
    panel->setStyleSheet(QStringLiteral("#StatePanel { background: %1; }").arg(QLatin1String(hub::SOFT)));
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(18, 16, 18, 16);
    panelLayout->setSpacing(6);
    m_title = plainLabel(panel, QStringLiteral("연결 상태를 확인하고 있어요"), 14, hub::INK);
    // Lifts the 550 pixel cap set by plainLabel, so the title can use the panel's full width.
    m_title->setMaximumWidth(QWIDGETSIZE_MAX);
    m_detail = plainLabel(panel, QString(), 10, hub::INK);
    m_detail->setMaximumWidth(QWIDGETSIZE_MAX);
    panelLayout->addWidget(m_title);
    panelLayout->addWidget(m_detail);
    outer->addWidget(panel);
    outer->addSpacing(10);

    auto* queryRow = new QHBoxLayout;
    m_query = plainLabel(this, QString(), 9, hub::MUTED);
    queryRow->addWidget(m_query, 1);
    m_check = new hub::Button(QStringLiteral("연결 확인"), this);
    m_check->setObjectName(QStringLiteral("CheckButton"));
    connect(m_check, &QPushButton::clicked, this, &ServiceOverview::refresh);
    queryRow->addWidget(m_check, 0, Qt::AlignRight);
    outer->addLayout(queryRow);
    outer->addSpacing(20);
    outer->addStretch(1);
    outer->addSpacing(18);
    outer->addWidget(plainLabel(this, QStringLiteral("연결 문제의 상세 내용은 관리자가 확인합니다."), 9, hub::MUTED));
    outer->addSpacing(10);
    auto* closeButton = new hub::Button(QStringLiteral("닫기"), this);
    closeButton->setObjectName(QStringLiteral("CloseButton"));
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    outer->addWidget(closeButton, 0, Qt::AlignRight);
    // Escape closes it as it closes every other window.
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);
    place_window(this, QSize(690, 780), QSize(520, 480));

    // The timer must exist before refresh, which starts it. refresh also writes to the labels and
    // the button, so it comes last in the constructor.
    m_poll = new QTimer(this);
    m_poll->setInterval(80);
    connect(m_poll, &QTimer::timeout, this, &ServiceOverview::poll);
    refresh();
}

ServiceOverview::~ServiceOverview() { m_closed = true; }

void ServiceOverview::refresh()
{
    // One query at a time: the flag stays set until poll has shown the result, so the mailbox
    // never holds results of two queries.
    if (m_busy || m_closed)
        return;
    m_busy = true;
    m_check->setEnabled(false);
    m_query->setText(QStringLiteral("중앙 서버의 연결 검사 기록을 확인하는 중…"));
    m_title->setText(QStringLiteral("연결 상태를 확인하고 있어요"));
    m_detail->setText(QString());
    // The thread shares ownership of the mailbox and the sources and captures nothing of the
    // window, so it can finish its query after the window is gone.
    std::thread([mailbox = m_mailbox, sources = m_sources] {
        OverviewResult result = query(*sources);
        std::lock_guard lock(mailbox->mutex);
        mailbox->result = std::move(result);
    }).detach();
    m_poll->start();
}

void ServiceOverview::poll()
{
    std::optional<OverviewResult> result;
    {
        std::lock_guard lock(m_mailbox->mutex);
        // The swap takes the result and leaves the mailbox empty, so each result is shown once.
        // The lock ends with this block, before any widget is updated.
        result.swap(m_mailbox->result);
    }
    // An empty mailbox means the query is still running; the timer keeps going and looks again 80
    // ms later.
    if (!result || m_closed)
        return;
    m_poll->stop();
    m_busy = false;
    m_check->setEnabled(true);
    m_title->setText(result->title);
    m_detail->setText(result->detail);
    // The time is when the result was shown here, not when the connection was last checked, as the
    // text in brackets tells the reader.
    m_query->setText(QStringLiteral("상태 조회 · ") + QTime::currentTime().toString(QStringLiteral("HH:mm")) +
                     QStringLiteral(" (최근 연결 검사 기준)"));
    Q_EMIT resultShown();
}

void ServiceOverview::closeEvent(QCloseEvent* event)
{
    // From here on refresh returns at once, so no new query starts for a closed window.
    m_closed = true;
    m_poll->stop();
    QWidget::closeEvent(event);
}

void ServiceOverview::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Leaves 100 pixels for margins but never goes below 380: a width of 690 gives 590, and 450
    // gives 380 instead of 350.
    m_detail->setMaximumWidth(std::max(380, width() - 100));
}

QString ServiceOverview::title_text() const { return m_title->text(); }
QString ServiceOverview::detail_text() const { return m_detail->text(); }
QString ServiceOverview::query_text() const { return m_query->text(); }

int run_service_overview(int& argc, char** argv)
{
    // Asked before any application object exists, so when the hub takes the request this process
    // ends without creating a window.
    if (hub_ipc::show_page(QStringLiteral("connection")))
        return 0;
    // Qt needs the application object before fonts and widgets. The window is declared after it
    // and so is destroyed first.
    qo::ui::LoggingApplication app(argc, argv, QStringLiteral("Service overview callback failed"));
    install_application_font();
    install_qt_korean_translations();
    ServiceOverview window;
    window.show();
    window.raise();
    window.activateWindow();
    app.exec();
    return 0;
}

} // namespace qo::ui::service_pages
