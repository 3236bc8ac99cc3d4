/*
 * Builds the two cards of the updates page and keeps their text current. paint() writes the
 * version and update state from the hub snapshot it is given, while refresh_registration() reads
 * the token and device id in a background job and fills the second card from the outcome. update()
 * also sends its command in a job, yet shows nothing itself on success; the new state becomes
 * visible with a later paint(). The worker parts capture the shared sources and not the page, and
 * m_fullId carries the registration result over to copy_id().
 */
#include "ui/service_pages/updates_page.h"

#include "core/account/update_credentials.h"
#include "core/hub/hub_ipc.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "utils/clipboard_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace qo::ui::service_pages {

namespace {

QLabel* label(QWidget* parent, const QString& text, int size, const char* color, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(size, bold));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(color)));
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

// Yields an empty string for a value that is absent or not a string, so callers can test isEmpty()
// alone instead of telling these cases apart.
QString textOf(const Json& object, const char* key)
{
    const Json& value = json::member(object, key);
    return value.is_string() ? toQ(value.get<std::string>()) : QString();
}

// Hands back two things: the returned panel, whose body() must be the parent of widgets added
// later, and through `body` the layout that stacks them below the title. The panel is owned by its
// Qt parent.
hub::Panel* card(QWidget* parent, QVBoxLayout* into, const QString& title, QVBoxLayout** body)
{
    auto* panel = new hub::Panel(parent);
    into->addWidget(panel);
    into->addSpacing(12);
    *body = new QVBoxLayout(panel->body());
    (*body)->setContentsMargins(0, 0, 0, 0);
    (*body)->setSpacing(0);
    (*body)->addWidget(label(panel->body(), title, 12, hub::INK, true));
    (*body)->addSpacing(10);
    return panel;
}

} // namespace

// Keeps four characters from each end, so "1234567890ab" becomes "1234…90ab". This is for display;
// copying uses the full id.
QString UpdatesPage::short_id(const QString& id)
{
    if (id.isEmpty())
        return QStringLiteral("확인할 수 없음");
    return id.left(4) + QStringLiteral("…") + id.right(4);
}

std::optional<QString> UpdateSources::update_token() { return account::read_update_token(); }

QString UpdateSources::device_id() { return account::get_update_device_id(); }

Json UpdateSources::send_update(bool install)
{
    return hub_ipc::request(Json{{"command", "update"}, {"install", install}});
}

void UpdateSources::copy(const QString& text) { clipboard_text::copy_content(text); }

UpdatesPage::UpdatesPage(PageJobs& jobs, std::shared_ptr<UpdateSources> sources, QWidget* parent)
    : QWidget(parent), m_jobs(jobs), m_sources(sources ? std::move(sources) : std::make_shared<UpdateSources>())
{
    setObjectName(QStringLiteral("UpdatesPage"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    QVBoxLayout* body = nullptr;
    hub::Panel* updates = card(this, outer, QStringLiteral("업데이트"), &body);
    m_version = label(updates->body(), QStringLiteral("현재 버전 확인 중"), 15, hub::INK);
    body->addWidget(m_version);
    body->addSpacing(12);
    m_status = label(updates->body(), QString(), 10, hub::INK);
    m_status->setObjectName(QStringLiteral("UpdateStatus"));
    body->addWidget(m_status);
    body->addSpacing(12);
    m_buttonRow = new QHBoxLayout;
    m_buttonRow->setSpacing(8);
    m_check = new hub::Button(QStringLiteral("업데이트 확인"), updates->body());
    m_check->setObjectName(QStringLiteral("UpdateCheck"));
    connect(m_check, &QPushButton::clicked, this, [this] { update(false); });
    m_buttonRow->addWidget(m_check);
    m_install = new hub::Button(QStringLiteral("새 버전 설치"), updates->body(), QStringLiteral("HubPrimary.TButton"));
    m_install->setObjectName(QStringLiteral("UpdateInstall"));
    connect(m_install, &QPushButton::clicked, this, [this] { update(true); });
    m_install->hide();
    m_buttonRow->addWidget(m_install);
    m_buttonRow->addStretch(1);
    body->addLayout(m_buttonRow);

    hub::Panel* registration = card(this, outer, QStringLiteral("자동 업데이트 등록"), &body);
    m_registration = label(registration->body(), QStringLiteral("등록 상태를 확인하고 있습니다."), 10, hub::PURPLE);
    m_registration->setObjectName(QStringLiteral("RegistrationStatus"));
    body->addSpacing(8);
    body->addWidget(m_registration);
    body->addSpacing(8);
    m_info = new hub::Button(QStringLiteral("문제 해결용 정보"), registration->body(), QStringLiteral("HubPlain.TButton"));
    m_info->setObjectName(QStringLiteral("RegistrationInfo"));
    m_info->setIcon(QIcon(hub::status_icon(this, QStringLiteral("chevron"), 16, hub::qcolor(hub::PURPLE))));
    m_info->setIconSize(QSize(16, 16));
    connect(m_info, &QPushButton::clicked, this, &UpdatesPage::toggle_info);
    body->addWidget(m_info, 0, Qt::AlignLeft);
    body->addSpacing(8);
    m_infoArea = new QWidget(registration->body());
    auto* info = new QVBoxLayout(m_infoArea);
    info->setContentsMargins(0, 0, 0, 0);
    info->setSpacing(0);
    info->addWidget(label(m_infoArea, QStringLiteral("지원용 PC ID"), 9, hub::MUTED));
    auto* idRow = new QHBoxLayout;
    idRow->setContentsMargins(0, 8, 0, 8);
    idRow->setSpacing(12);
    m_id = label(m_infoArea, QStringLiteral("확인 중…"), 11, hub::INK);
    m_id->setObjectName(QStringLiteral("SupportId"));
    // label() turns wrapping on; off again here keeps the shortened id on one line beside the copy
    // button.
    m_id->setWordWrap(false);
    idRow->addWidget(m_id);
    idRow->addStretch(1);
    m_copy = new hub::Button(QStringLiteral("PC ID 복사"), m_infoArea);
    m_copy->setObjectName(QStringLiteral("CopyId"));
    // Nothing to copy yet: refresh_registration() enables the button once a non-empty id has
    // arrived.
    m_copy->setEnabled(false);
    connect(m_copy, &QPushButton::clicked, this, &UpdatesPage::copy_id);
    idRow->addWidget(m_copy);
    info->addLayout(idRow);
    m_hint = label(m_infoArea, QStringLiteral("업데이트 문의 시 관리자에게 전달하세요."), 9, hub::MUTED);
    info->addWidget(m_hint);
    body->addWidget(m_infoArea);
    // The explicit hide() sets the flag that toggle_info() reads, so the first click opens the
    // area.
    m_infoArea->hide();
    outer->addStretch(1);

    // Both calls write to labels created above and therefore come last. A null state makes each
    // field read as missing, which gives the placeholder texts and keeps the install button hidden
    // until a snapshot offers a version.
    paint(nullptr);
    refresh_registration();
}

// Keeps no earlier value: a snapshot without a version goes back to "확인 중", and one without
// available_version hides the install button again.
void UpdatesPage::paint(const Json& state)
{
    const QString version = textOf(state, "version");
    m_version->setText(QStringLiteral("현재 버전 ") + (version.isEmpty() ? QStringLiteral("확인 중") : version));
    const Json& update = json::member(state, "update");
    const QString message = textOf(update, "message");
    const QString checked = textOf(update, "checked_at");
    m_status->setText((message.isEmpty() ? QStringLiteral("아직 확인하지 않았습니다") : message) +
                      QStringLiteral("\n마지막 확인: ") + (checked.isEmpty() ? QStringLiteral("없음") : checked));
    const bool available = !textOf(state, "available_version").isEmpty();
    m_install->setVisible(available);
    // Only a boolean true disables installing. The type check comes first because get<bool>() on a
    // missing or differently typed value would throw.
    const Json& busy = json::member(update, "busy");
    m_install->setEnabled(!(busy.is_boolean() && busy.get<bool>()));
}

void UpdatesPage::refresh_registration()
{
    // A local copy of the pointer goes into the job, so the sources stay alive while it runs even
    // if the page is destroyed.
    const std::shared_ptr<UpdateSources> sources = m_sources;
    m_jobs.start(
        QStringLiteral("registration"),
        [sources] {
            // Reduced to yes or no at once, so the token itself never enters the job's result.
            const bool stored = sources->update_token().has_value();
            return Json{{"stored", stored}, {"device_id", sources->device_id().toStdString()}};
        },
        [this](const JobOutcome& outcome) {
            if (!outcome.ok) {
                m_registration->setText(QStringLiteral("등록 상태 확인 실패 · 다시 시도하세요."));
                // Drops an id from an earlier successful run; with it empty, the lines below show
                // "확인할 수 없음" and disable copying.
                m_fullId.clear();
            } else {
                m_registration->setText(json::boolValue(outcome.value, "stored")
                                            ? QStringLiteral("이 PC의 자동 업데이트 등록 정보가 저장되어 있습니다.")
                                            : QStringLiteral("아직 등록되지 않았습니다. 로그인하면 이 PC가 자동 등록됩니다."));
                m_fullId = textOf(outcome.value, "device_id");
            }
            // Reached by both outcomes: a successful job can also bring an empty device id, which
            // is then shown like a missing one.
            m_id->setText(short_id(m_fullId));
            m_copy->setEnabled(!m_fullId.isEmpty());
            m_hint->setText(QStringLiteral("업데이트 문의 시 관리자에게 전달하세요."));
        });
}

// `install` false asks for a check, true for an installation, and both go out under the same job
// key.
void UpdatesPage::update(bool install)
{
    const std::shared_ptr<UpdateSources> sources = m_sources;
    m_jobs.start(
        QStringLiteral("update"),
        [sources, install] {
            const Json answer = sources->send_update(install);
            // The hub can answer and still refuse. Throwing turns such an answer into a failed
            // outcome, so it reaches failed() the same way as an error while sending.
            if (!json::boolValue(answer, "ok"))
                throw Error(QStringLiteral("처리하지 못했습니다. 다시 시도해 주세요."));
            return answer;
        },
        [this](const JobOutcome& outcome) {
            if (!outcome.ok)
                Q_EMIT failed();
        });
}

void UpdatesPage::copy_id()
{
    if (m_fullId.isEmpty())
        return;
    try {
        m_sources->copy(m_fullId);
        m_hint->setText(QStringLiteral("전체 PC ID를 복사했습니다. 관리자에게 전달하세요."));
    } catch (...) {
        // Caught here because an exception must not leave a slot called from Qt's event loop; the
        // hint line reports the failure instead.
        m_hint->setText(QStringLiteral("복사하지 못했습니다. 다시 시도해 주세요."));
    }
}

void UpdatesPage::toggle_info()
{
    // isHidden() tells whether the area itself was hidden, whereas isVisible() would also be false
    // while the page or a parent is not shown.
    const bool show = m_infoArea->isHidden();
    m_infoArea->setVisible(show);
    m_info->setIcon(QIcon(hub::status_icon(this, show ? QStringLiteral("chevron_up") : QStringLiteral("chevron"), 16,
                                           hub::qcolor(hub::PURPLE))));
}

QString UpdatesPage::version_text() const { return m_version->text(); }
QString UpdatesPage::status_text() const { return m_status->text(); }
QString UpdatesPage::registration_text() const { return m_registration->text(); }
QString UpdatesPage::id_text() const { return m_id->text(); }
QString UpdatesPage::hint_text() const { return m_hint->text(); }
bool UpdatesPage::install_placed() const { return !m_install->isHidden(); }
bool UpdatesPage::info_shown() const { return !m_infoArea->isHidden(); }

} // namespace qo::ui::service_pages
