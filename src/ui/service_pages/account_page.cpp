/*
 * Holds the member's sign-in state and shows the page that changes it. Client calls for sign-in,
 * sign-out and profile reads run as jobs on a copied factory; their handlers give apply_profile
 * one view, from which it sets the flags, the header label and the page's profile line. The page
 * asks controls() what to show whenever it paints. It registers through set_page once its widgets
 * exist and withdraws when destroyed, so the controller can run without a page. A cover lies over
 * the page from login() until its outcome.
 */
#include "ui/service_pages/account_page.h"

#include "core/hub/hub_actions.h"
#include "core/member/account_view.h"
#include "core/member/member_access.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/smooth_spinner.h"
#include "utils/desktop_open.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace qo::ui::service_pages {

namespace {

// Gives an empty string for a member that is not a string, so a null `error`, as the view after a
// sign-in can carry it, reads the same as no error.
QString textOf(const Json& object, const char* key)
{
    const Json& value = json::member(object, key);
    return value.is_string() ? toQ(value.get<std::string>()) : QString();
}

// Counts just a JSON true: null, the number 1 or the string "true" give false, so a value of the
// wrong type never sets a flag or allows access.
bool flag(const Json& object, const char* key)
{
    const Json& value = json::member(object, key);
    return value.is_boolean() && value.get<bool>();
}

QLabel* label(QWidget* parent, const QString& text, int size, const char* color, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(size, bold));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(color)));
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

// The user record of a member profile: `user`, else `account`.
const Json& userRecord(const Json& me)
{
    const Json& user = json::member(me, "user");
    return user.is_object() ? user : json::member(me, "account");
}

} // namespace

// --- AccountController -------------------------------------------------------

AccountController::AccountController(PageJobs& jobs, ClientFactory factory, QObject* parent)
    : QObject(parent), m_jobs(jobs), m_factory(std::move(factory))
{
}

std::unique_ptr<account::MemberClient> AccountController::client() const
{
    return m_factory ? m_factory() : std::make_unique<account::MemberClient>();
}

bool AccountController::usable() const
{
    return flag(m_access, "allowed") && !m_reauthRequired && !m_loggedOut;
}

// Hands the whole sign-in state to the hub's rule in one place. The page's paint and
// can_view_diagnostics both take their answer from here, so they cannot work from different flags.
qo::hub::AccountControls AccountController::controls(bool switchAccount) const
{
    return qo::hub::account_controls(m_access, m_hasMemberToken, switchAccount, m_reauthRequired, m_loggedOut);
}

bool AccountController::can_view_diagnostics() const { return controls(false).administrator; }

// A page made after a profile was read gets the last view replayed, so it does not start blank.
// That reaches set_profile_line and paint at once, so the page must have built its widgets before
// it registers. Null unregisters it.
void AccountController::set_page(AccountPage* page)
{
    m_page = page;
    if (m_page && !m_profileValue.is_null())
        apply_profile(m_profileValue);
}

// Takes a view as complete: a flag it leaves out becomes false rather than keeping its old value.
// The view login() builds from `account_profile` names neither `reauth_required` nor `logged_out`,
// and that is what clears both. A caller that wants a flag kept must pass it again.
void AccountController::apply_profile(const Json& view)
{
    m_profileValue = view;
    m_hasMemberToken = flag(view, "has_token");
    m_reauthRequired = flag(view, "reauth_required");
    m_loggedOut = flag(view, "logged_out");
    m_profileChecked = true;
    const QString error = textOf(view, "error");
    const bool hasError = !error.isEmpty();
    const Json& me = json::member(view, "me");
    // Account data needs a view with a token and a `me` object, and without an error, a due
    // re-sign-in or a sign-out. Otherwise it is dropped, so the header cannot keep a name from an
    // earlier read beside a state it no longer fits.
    m_accountData = (hasError || !m_hasMemberToken || m_reauthRequired || m_loggedOut || !me.is_object()) ? Json(nullptr)
                                                                                                         : me;
    const QString name = m_accountData.is_object() ? textOf(userRecord(m_accountData), "username") : QString();
    // A user name gives the full label, a token without a name asks for a check, and no token
    // leaves the label empty. A failed read with a token held therefore ends in the second case.
    m_headerIdentity = !name.isEmpty()           ? QStringLiteral("로그인 계정  ") + name
                       : m_hasMemberToken        ? QStringLiteral("계정 확인 필요")
                                                 : QString();
    // The state is up to date by now, with or without a page; what follows is display.
    if (!m_page)
        return;
    const QString reauthReason = textOf(view, "reauth_reason");
    const QString keyring = textOf(view, "credential_error");
    if (!keyring.isEmpty()) {
        // The keyring, not the account, is what to fix: a sign-in would fail the same way.
        m_page->set_profile_line(keyring, hub::ERROR);
    } else if (m_reauthRequired && reauthReason == u"credential_damaged") {
        // Tested ahead of the general re-sign-in case, which would match too and would tell the
        // user of an expired sign-in instead of damaged stored data.
        m_page->set_profile_line(QStringLiteral("저장된 로그인 정보가 손상되었습니다. 다시 로그인해 주세요."), hub::ERROR);
    } else if (m_reauthRequired) {
        m_page->set_profile_line(m_hasMemberToken
                                     ? QStringLiteral("로그인 정보가 만료되었거나 해제되었습니다. 다시 로그인해 주세요.")
                                     : QStringLiteral("Quillorbit 계정으로 로그인해 주세요."),
                                 hub::ERROR);
    } else if (hasError) {
        m_page->set_profile_line(QStringLiteral("계정 정보를 확인하지 못했습니다. 잠시 후 다시 시도해 주세요."),
                                 hub::ERROR);
    } else if (m_accountData.is_object()) {
        const QString hospital = textOf(userRecord(m_accountData), "hospital").trimmed();
        m_page->set_profile_line(hospital.isEmpty() ? QStringLiteral("병원 정보 미입력")
                                                    : QStringLiteral("병원: ") + hospital,
                                 hub::MUTED);
    } else {
        // The empty text makes paint hide the line, as after a sign-out with nothing to report.
        m_page->set_profile_line(QString(), hub::MUTED);
    }
    // set_profile_line changes text and colour but not visibility. This repaint shows or hides the
    // line and picks the controls for the new flags.
    m_page->paint();
}

// No read begins during a sign-in or sign-out, since its snapshot could still show the account
// from before the change.
void AccountController::refresh_account()
{
    if (m_loginActive || m_jobs.running(QStringLiteral("member")))
        return;
    const int generation = m_generation;
    // The job captures a copy of the factory and not `this`, so its work reads no member of the
    // controller while that state may be changing.
    const ClientFactory factory = m_factory;
    m_jobs.start(
        QStringLiteral("profile"),
        [factory] {
            auto c = factory ? factory() : std::make_unique<account::MemberClient>();
            Json view = account::read_account_snapshot(*c, false);
            c->close();
            return view;
        },
        [this, generation](const JobOutcome& outcome) {
            // A read begun at generation 3 is dropped here once login() or logout() has raised it
            // to 4. Without the check the older snapshot would overwrite the access and flags that
            // the newer action set.
            if (generation != m_generation || m_loginActive)
                return;
            if (outcome.ok && outcome.value.is_object()) {
                m_access = json::member(outcome.value, "access");
                apply_profile(outcome.value);
            } else {
                // A failed read is not a sign-out. Access stays as it was, and the three flags are
                // passed back unchanged because apply_profile would otherwise reset them to false.
                // The null `me` drops the account data, so the name leaves the header until a read
                // succeeds.
                apply_profile({{"has_token", m_hasMemberToken},
                               {"reauth_required", m_reauthRequired},
                               {"logged_out", m_loggedOut},
                               {"me", nullptr},
                               {"error", outcome.error.toStdString()}});
            }
            Q_EMIT changed();
        });
}

// Once the entries are accepted, the order of the first steps matters: the generation is raised so
// that a profile read under way is dropped, and m_loginActive is set before the signals, so their
// slots already see member_busy() as true.
void AccountController::login(const QString& username, QString password)
{
    if (m_jobs.running(QStringLiteral("member")) || m_loginActive) {
        password.fill(u'\0');
        return;
    }
    const QString user = username.trimmed();
    // The user name is trimmed but the password is not: one made of spaces counts as entered and
    // goes into the sign-in as typed.
    if (user.isEmpty() || password.isEmpty()) {
        password.fill(u'\0');
        if (m_page)
            m_page->account_note(QStringLiteral("아이디와 비밀번호를 입력하세요."));
        return;
    }
    ++m_generation;
    m_loginActive = true;
    Q_EMIT loginBusy(true);
    if (m_page)
        m_page->set_busy(true);
    Q_EMIT changed();
    const ClientFactory factory = m_factory;
    // The one copy of the password now lives in this job and is wiped by the sign-in.
    auto secret = std::make_shared<QString>(std::move(password));
    m_jobs.start(
        QStringLiteral("member"),
        [factory, user, secret] {
            auto c = factory ? factory() : std::make_unique<account::MemberClient>();
            Json reply;
            try {
                reply = c->login(user, *secret);
            } catch (...) {
                secret->fill(u'\0');
                secret->clear();
                // Rethrown so that the job fails; if the error ended here, the code below would
                // look for a profile in a reply that never came.
                throw;
            }
            Json profile;
            const Json& included = json::member(reply, "account_profile");
            // A reply that carries the profile saves a second read. Otherwise the profile is read
            // with the token of this reply, or with no token given when the reply has none.
            if (included.is_object()) {
                profile = {{"has_token", true}, {"me", included}, {"error", nullptr}};
            } else {
                const Json& token = json::member(reply, "token");
                profile = account::read_account_profile(
                    *c, token.is_string() ? std::optional<QString>(toQ(token.get<std::string>())) : std::nullopt);
            }
            c->close();
            return Json{{"access", json::member(reply, "access")}, {"profile", profile}};
        },
        [this](const JobOutcome& outcome) {
            bool formFailure = false;
            // No generation check is needed here, unlike in refresh_account: login() and logout()
            // both refuse to start while m_loginActive is set, so nothing can have raised the
            // number in between.
            if (outcome.ok) {
                // The sign-in stands: the record is allowed, with the reply's
                // role ("member" when the reply names none), as every later read gives it.
                QString role = textOf(json::member(outcome.value, "access"), "status");
                // "login_required" is the status logout() records beside `allowed` false. Next to
                // `allowed` true it would contradict the sign-in, so it counts as no role.
                if (role.isEmpty() || role == u"login_required")
                    role = QStringLiteral("member");
                m_access = {{"allowed", true}, {"status", role.toStdString()}};
                apply_profile(json::member(outcome.value, "profile"));
                if (m_page) {
                    // set_switch changes just the flag; the account_note after it repaints, which
                    // folds a form opened for signing in again and hides the emptied message.
                    m_page->set_switch(false);
                    m_page->account_note(QString());
                }
            } else if (m_page) {
                m_page->account_note(outcome.error, hub::ERROR);
                formFailure = true;
            }
            // Cleared before changed(), so that its slots read login_active() as false and show
            // the state after the sign-in.
            m_loginActive = false;
            Q_EMIT changed();
            if (m_page) {
                // Painted while the cover is still up, so the page already shows its new state
                // when set_busy(false) uncovers it.
                m_page->paint();
                m_page->set_busy(false);
            }
            Q_EMIT loginBusy(false);
            if (outcome.ok)
                Q_EMIT signedIn();
            // Focus comes last because set_busy(true) disabled the entries and Qt ignores setFocus
            // on a disabled widget. After a refused sign-in the user lands in the password entry,
            // which submit() emptied; otherwise the receiver of focusHome decides.
            if (formFailure && m_page && m_page->form_shown())
                m_page->focus_password();
            else
                Q_EMIT focusHome();
        });
}

// Raises the generation before the outcome is known, so a profile read under way is lost even if
// the sign-out fails; the refresh_account call at the end asks for a new one. m_loginActive stays
// false and no cover is shown: the running "member" job is what blocks a second start.
void AccountController::logout()
{
    if (m_jobs.running(QStringLiteral("member")) || m_loginActive)
        return;
    ++m_generation;
    const ClientFactory factory = m_factory;
    m_jobs.start(
        QStringLiteral("member"),
        [factory] {
            auto c = factory ? factory() : std::make_unique<account::MemberClient>();
            c->logout();
            c->close();
            return Json::object();
        },
        [this](const JobOutcome& outcome) {
            // Access and profile change just on success. After a failure the page keeps the
            // signed-in state and shows the job's error.
            if (outcome.ok) {
                m_access = {{"allowed", false}, {"status", "login_required"}};
                apply_profile({{"has_token", false}, {"me", nullptr}, {"error", nullptr}, {"logged_out", true}});
            }
            if (m_page)
                m_page->account_note(outcome.ok ? QStringLiteral("로그아웃되었습니다.") : outcome.error);
            Q_EMIT changed();
            refresh_account();
        });
}

// --- AccountBusyOverlay ------------------------------------------------------

AccountBusyOverlay::AccountBusyOverlay(QWidget* page) : QWidget(page)
{
    setObjectName(QStringLiteral("AccountBusyOverlay"));
    // A QWidget subclass paints no style sheet background without this attribute, and the form
    // would show through the cover.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#AccountBusyOverlay { background: %1; }").arg(QLatin1String(hub::WHITE)));
    setFocusPolicy(Qt::StrongFocus);
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    SpinnerOptions options;
    options.background = hub::qcolor(hub::WHITE);
    options.track = hub::qcolor(hub::SOFT);
    options.accent = hub::qcolor(hub::PURPLE);
    options.size = 40;
    options.period = 1.0;
    m_spinner = new SmoothSpinner(this, options);
    column->addWidget(m_spinner, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    auto* title = label(this, QStringLiteral("로그인 중입니다"), 14, hub::INK, true);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    column->addSpacing(8);
    auto* note = label(this, QStringLiteral("계정과 이용 가능 여부를 확인하고 있습니다.\n잠시만 기다려 주세요."), 10,
                       hub::MUTED);
    note->setAlignment(Qt::AlignHCenter);
    column->addWidget(note);
    outer->addLayout(column);
    outer->addStretch(1);
    m_timer = new QTimer(this);
    m_timer->setInterval(16);
    connect(m_timer, &QTimer::timeout, this, &AccountBusyOverlay::tick);
    // The cover belongs to no layout of the page, so it learns of size changes through this
    // filter.
    page->installEventFilter(this);
    // A child that is not hidden explicitly appears together with its parent; the cover must wait
    // for start().
    hide();
}

// m_running is set before show(), because showEvent and eventFilter act on it. The geometry is
// taken anew since resizes are not followed while the cover is down. The direct tick() sets the
// first phase without waiting for the timer.
void AccountBusyOverlay::start()
{
    m_running = true;
    m_clock.start();
    setGeometry(parentWidget()->rect());
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
    tick();
    m_timer->start();
}

void AccountBusyOverlay::stop()
{
    m_running = false;
    m_timer->stop();
    hide();
}

void AccountBusyOverlay::tick()
{
    // The phase comes from the clock and not from a count of ticks, so late timer events do not
    // slow the motion: 250 ms after start() it is 0.25, after 1500 ms it is 1.5.
    if (m_running && isVisible())
        m_spinner->set_phase(m_clock.elapsed() / 1000.0);
}

void AccountBusyOverlay::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_running)
        m_timer->start();
}

// Hiding the page hides the cover too, so the timer rests while the page is out of sight.
// m_running stays true, and showEvent resumes from the clock, which kept counting.
void AccountBusyOverlay::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

bool AccountBusyOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && m_running)
        setGeometry(parentWidget()->rect());
    // The base answer does not consume the event, so the page still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

// --- AccountPage -------------------------------------------------------------

AccountPage::AccountPage(AccountController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_controllerAlive(&controller)
{
    setObjectName(QStringLiteral("AccountPage"));
    open_url = [this](const QString& url) {
        // The result may arrive after the page is gone; the QPointer is null by then and the
        // callback does nothing, where a plain `this` would dangle.
        QPointer<AccountPage> self(this);
        desktop_open::open(url, QStringLiteral("account page"), [self](bool opened) {
            if (self && !opened)
                self->account_note(QStringLiteral("가입·계정 관리 페이지를 열지 못했습니다. ")
                                       + QString::fromUtf8(desktop_open::BROWSER_FAILED),
                                   hub::ERROR);
        });
    };
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new hub::Panel(this);
    outer->addWidget(card);
    outer->addStretch(1);
    auto* layout = new QVBoxLayout(card->body());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_sessionTitle = label(card->body(), QStringLiteral("로그인"), 12, hub::INK, true);
    layout->addWidget(m_sessionTitle);
    layout->addSpacing(10);
    m_profile = label(card->body(), QString(), 10, hub::MUTED);
    layout->addWidget(m_profile);
    layout->addSpacing(4);
    m_hint = label(card->body(), QStringLiteral("Quillorbit의 캡처·AI 기능을 사용하려면 계정으로 로그인해 주세요."), 11,
                   hub::MUTED);
    layout->addWidget(m_hint);
    layout->addSpacing(8);
    m_message = label(card->body(), QString(), 11, hub::PURPLE);
    m_message->setObjectName(QStringLiteral("AccountMessage"));
    layout->addWidget(m_message);

    m_form = new QWidget(card->body());
    auto* form = new QVBoxLayout(m_form);
    form->setContentsMargins(0, 8, 0, 0);
    form->setSpacing(0);
    form->addSpacing(10);
    form->addWidget(label(m_form, QStringLiteral("아이디"), 11, hub::INK));
    form->addSpacing(4);
    m_username = new QLineEdit(m_form);
    m_username->setObjectName(QStringLiteral("AccountUsername"));
    m_username->setFont(hub::font(10));
    // Room for about 36 characters plus 24 pixels: with an average width of 8 pixels that is 8 *
    // 36 + 24 = 312. The password entry and the button take the same limit, so their right edges
    // can line up.
    m_username->setMaximumWidth(QFontMetrics(m_username->font()).averageCharWidth() * 36 + 24);
    form->addWidget(m_username);
    form->addSpacing(10);
    form->addWidget(label(m_form, QStringLiteral("비밀번호"), 11, hub::INK));
    form->addSpacing(4);
    m_password = new QLineEdit(m_form);
    m_password->setObjectName(QStringLiteral("AccountPassword"));
    m_password->setFont(hub::font(10));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setStyleSheet(QStringLiteral("lineedit-password-character: 9679;"));
    m_password->setMaximumWidth(m_username->maximumWidth());
    form->addWidget(m_password);
    form->addSpacing(12);
    m_loginButton = new hub::Button(QStringLiteral("로그인"), m_form, QStringLiteral("HubPrimary.TButton"));
    m_loginButton->setObjectName(QStringLiteral("AccountLogin"));
    m_loginButton->setMaximumWidth(m_username->maximumWidth());
    form->addWidget(m_loginButton);
    form->addSpacing(12);
    layout->addWidget(m_form);
    connect(m_username, &QLineEdit::returnPressed, this, &AccountPage::submit);
    connect(m_password, &QLineEdit::returnPressed, this, &AccountPage::submit);
    connect(m_loginButton, &QPushButton::clicked, this, &AccountPage::submit);

    m_controls = new QWidget(card->body());
    m_controlsGrid = new QGridLayout(m_controls);
    m_controlsGrid->setContentsMargins(0, 12, 0, 0);
    m_controlsGrid->setHorizontalSpacing(8);
    m_controlsGrid->setVerticalSpacing(6);
    m_switch = new hub::Button(QStringLiteral("계정 로그인"), m_controls);
    m_switch->setObjectName(QStringLiteral("AccountSwitch"));
    m_logoutButton = new hub::Button(QStringLiteral("로그아웃"), m_controls);
    m_logoutButton->setObjectName(QStringLiteral("AccountLogout"));
    connect(m_switch, &QPushButton::clicked, this, &AccountPage::toggle_account_login);
    connect(m_logoutButton, &QPushButton::clicked, this, [this] { m_controller.logout(); });
    layout->addWidget(m_controls);
    layout->addSpacing(12);
    m_web = new hub::Button(QStringLiteral("가입·계정 관리 열기"), card->body());
    m_web->setObjectName(QStringLiteral("AccountWeb"));
    connect(m_web, &QPushButton::clicked, this, &AccountPage::open_account_web);
    layout->addWidget(m_web, 0, Qt::AlignLeft);

    m_busy = new AccountBusyOverlay(this);
    // Comes after the widgets because set_page may replay a profile into them. The paint that
    // follows serves the other case, where no profile was read yet and set_page draws nothing.
    m_controller.set_page(this);
    paint();
}

AccountPage::~AccountPage()
{
    // The QPointer is tested first, since the m_controller reference dangles once the controller
    // is destroyed. The page check keeps an old page from unregistering a newer one that has taken
    // its place.
    if (m_controllerAlive && m_controller.page() == this)
        m_controller.set_page(nullptr);
}

// Looks for a running sign-in or sign-out before touching the entry. login() would refuse as well,
// but the typed password would be gone by then.
void AccountPage::submit()
{
    // The entry is emptied before the job starts; the job holds the only copy.
    if (m_controller.member_busy())
        return;
    QString password = m_password->text();
    // With a blank user name the password stays in its entry, so the user can add the name without
    // typing the password again; login() then just shows its note.
    if (!m_username->text().trimmed().isEmpty() && !password.isEmpty())
        m_password->clear();
    m_controller.login(m_username->text(), std::move(password));
}

// Asks for the form's own hidden flag, so the answer holds even while the page itself is not on
// screen, where isVisible() would be false.
bool AccountPage::form_shown() const { return !m_form->isHidden(); }

void AccountPage::paint()
{
    qo::hub::AccountControls shown = m_controller.controls(m_switchOn);
    // When the rule no longer offers the switch, its flag is dropped and the controls are worked
    // out again. Otherwise a form opened by the switch could stay up with no button left to close
    // it.
    if (!shown.switch_checkbox && m_switchOn) {
        m_switchOn = false;
        shown = m_controller.controls(false);
    }
    const bool form = shown.login_form;
    m_form->setVisible(form);
    m_hint->setVisible(form);
    m_switch->setVisible(shown.switch_checkbox);
    m_switch->setText(m_switchOn                         ? QStringLiteral("로그인 취소")
                      : m_controller.has_member_token() ? QStringLiteral("다시 로그인")
                                                        : QStringLiteral("계정 로그인"));
    m_logoutButton->setVisible(shown.logout);
    // Empty labels are hidden so that they take no room in the column. This is why text must be
    // set before paint() runs.
    m_profile->setVisible(!m_profile->text().isEmpty());
    m_message->setVisible(!m_message->text().isEmpty());
    m_sessionTitle->setText(form ? QStringLiteral("로그인") : QStringLiteral("로그인 관리"));
    arrangeControls();
}

// Lays the shown buttons side by side or one below the other, depending on the width. It runs on
// each paint and resize, so it first takes both buttons out of the grid; removeWidget leaves them
// alive as children of m_controls.
void AccountPage::arrangeControls()
{
    QList<QWidget*> visible;
    for (QWidget* w : {static_cast<QWidget*>(m_switch), static_cast<QWidget*>(m_logoutButton)}) {
        m_controlsGrid->removeWidget(w);
        if (!w->isHidden())
            visible << w;
    }
    m_controls->setVisible(!visible.isEmpty());
    if (visible.isEmpty())
        return;
    int sum = 0;
    int widest = 0;
    for (QWidget* w : visible) {
        sum += w->sizeHint().width() + 8;
        widest = std::max(widest, w->sizeHint().width());
    }
    // Before the first layout the width can be 0, which would force one column; 10000 stands for
    // enough room until a resize brings the real width.
    const int available = m_controls->width() > 0 ? m_controls->width() : 10000;
    // Two buttons 100 wide need 216 with 8 added to each. At 220 they share a row by the first
    // test; at 210 that fails, but 2 * 100 + 8 = 208 still fits two columns; at 200 they stack,
    // the second at row 1 / 1 = 1, column 1 % 1 = 0.
    const int columns = sum <= available ? static_cast<int>(visible.size()) : (2 * widest + 8 <= available ? 2 : 1);
    for (int i = 0; i < visible.size(); ++i)
        m_controlsGrid->addWidget(visible[i], i / columns, i % columns, Qt::AlignLeft);
    m_controlsGrid->setColumnStretch(columns, 1);
}

void AccountPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrangeControls();
}

// Opens or closes the form for signing in. The password is cleared both ways, so a cancelled
// attempt leaves none behind in the entry, while the user name stays.
void AccountPage::toggle_account_login()
{
    m_switchOn = !m_switchOn;
    m_password->clear();
    paint();
    Q_EMIT m_controller.changed();
    // Read again after paint(), which may have turned the switch back off. The focus also has to
    // wait for paint(), as a form still hidden cannot take it.
    if (m_switchOn)
        m_username->setFocus(Qt::OtherFocusReason);
}

// The client is built just to ask for its page address. An Error from building it or from the
// address becomes the page message; a browser that does not open is reported by the callback of
// open_url.
void AccountPage::open_account_web()
{
    try {
        const auto factory = m_controller.client_factory();
        auto client = factory ? factory() : std::make_unique<account::MemberClient>();
        if (open_url)
            open_url(client->account_page_url());
    } catch (const Error& e) {
        account_note(e.message(), hub::ERROR);
    }
}

// The text is set before paint(), which hides the message when it is empty. Since this also emits
// changed(), a slot of that signal must not call account_note, or the two would call each other
// without end.
void AccountPage::account_note(const QString& text, const char* color)
{
    m_messageColor = QString::fromLatin1(color ? color : hub::PURPLE);
    m_message->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(m_messageColor));
    m_message->setText(text);
    paint();
    Q_EMIT m_controller.changed();
}

void AccountPage::set_profile_line(const QString& text, const char* color)
{
    m_profile->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(color)));
    m_profile->setText(text);
}

// The cover alone would not do: entries beneath it could still be reached with the Tab key, so
// they are disabled as well.
void AccountPage::set_busy(bool busy)
{
    for (QWidget* w : {static_cast<QWidget*>(m_username), static_cast<QWidget*>(m_password),
                       static_cast<QWidget*>(m_loginButton), static_cast<QWidget*>(m_switch),
                       static_cast<QWidget*>(m_logoutButton), static_cast<QWidget*>(m_web)})
        w->setEnabled(!busy);
    if (busy)
        m_busy->start();
    else
        m_busy->stop();
}

void AccountPage::focus_password() { m_password->setFocus(Qt::OtherFocusReason); }

QString AccountPage::session_title() const { return m_sessionTitle->text(); }
QString AccountPage::profile_line() const { return m_profile->text(); }
QString AccountPage::message() const { return m_message->text(); }

} // namespace qo::ui::service_pages
