/*
 * Carries out the quick settings, the model choice and the review dashboard for the tray menu. A
 * switch reads its present state, asks for the opposite, and redraws and announces the change only
 * after the write returned without an exception. The two patient-save switches go through the hub
 * and are refused during a document session, while the model, clipboard and sound settings are
 * written directly. Slow openings run on threads started by the host, and a shared flag keeps
 * dashboard openings from overlapping.
 */
#include "core/tray/tray_menu_handlers.h"

#include "base/errors.h"
#include "utils/logging.h"
#include "utils/model_catalog.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDateTime>
#include <QThread>

#include <algorithm>
#include <stdexcept>

namespace qo::tray {

namespace {

const QString kLockedText = QStringLiteral("현재 문서 작업을 완료하거나 취소한 뒤 변경하세요.");
const QString kSaveFailedTitle = QStringLiteral("설정 저장 실패");

QString describe(const std::exception& error) { return log::describe_exception(error); }

} // namespace

// Texts and change name for one patient-save switch, filled by position in the toggle methods
// below. All the fields are QString, so a changed order would still compile and show the wrong
// text.
struct TrayMenuHandlers::PatientToggle {
    QString change;        // the hub's storage change
    QString lockedTitle;   // refused during a document session
    QString failedText;    // the hub refused or is missing
    QString doneTitle;
    QString onText;
    QString offText;
};

TrayMenuHandlers::TrayMenuHandlers(std::shared_ptr<MenuHandlerHost> host) : m_host(std::move(host)) {}

// Keep this list in step with run: a command offered here without a case there would be listed as
// active and do nothing. SelectModel is the exception, since the menu sends it to select_model.
bool TrayMenuHandlers::offers(MenuCommand command) const
{
    switch (command) {
    case MenuCommand::SelectModel:
    case MenuCommand::ToggleSaveSpecimen:
    case MenuCommand::ToggleDocumentSave:
    case MenuCommand::ToggleRemoteSync:
    case MenuCommand::ToggleSound:
    case MenuCommand::StorageSetup:
    case MenuCommand::OpenReviewDashboard:
        return true;
    default:
        return false;
    }
}

void TrayMenuHandlers::run(MenuCommand command)
{
    switch (command) {
    case MenuCommand::ToggleSaveSpecimen:
        toggle_save_specimen();
        break;
    case MenuCommand::ToggleDocumentSave:
        toggle_document_save();
        break;
    case MenuCommand::ToggleRemoteSync:
        toggle_remote_clipboard_sync();
        break;
    case MenuCommand::ToggleSound:
        toggle_notification_sound();
        break;
    case MenuCommand::StorageSetup:
        run_specimen_setup_from_tray();
        break;
    case MenuCommand::OpenReviewDashboard:
        open_review_dashboard();
        break;
    default:
        break;
    }
}

// States outside the quick settings read as false, so entries that depend on them stay hidden
// unless a derived class answers for them.
bool TrayMenuHandlers::state(TrayState which) const
{
    switch (which) {
    case TrayState::SaveSpecimen:
        return save_specimen_checked();
    case TrayState::DocumentSave:
        return document_save_checked();
    case TrayState::RemoteSync:
        return remote_sync_checked();
    case TrayState::Sound:
        return sound_checked();
    default:
        return false;
    }
}

// A notice that fails with a standard exception is only logged, so it cannot make a change that
// was already saved look like a failure to the caller.
void TrayMenuHandlers::notify(const QString& title, const QString& message) const
{
    try {
        m_host->notify(title, message);
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Failed to show toast: ") + describe(error));
    }
}

// The setting is already written when this runs, so a failed redraw is logged and the success
// notice still follows.
void TrayMenuHandlers::refresh() const
{
    try {
        m_host->refresh();
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Tray refresh failed: ") + describe(error));
    }
}

// Asked of the host at each use and not kept, because the hub may start or stop between clicks.
// Callers must handle null.
TrayHub* TrayMenuHandlers::hub() const { return m_host->hub(); }

settings::Settings TrayMenuHandlers::config() const { return settings::load_config(); }

QString TrayMenuHandlers::current_model() const { return config().current_model(); }

// The same decision the capture path takes (get_save_specimen_enabled), so
// the menu never shows saving on while captures would not save.
bool TrayMenuHandlers::save_specimen_checked() const
{
    return storage::storage_allowed() && config().save_specimen();
}

bool TrayMenuHandlers::document_save_checked() const
{
    // The host makes the whole decision from the settings read at this moment.
    return m_host->document_save_enabled(config());
}

bool TrayMenuHandlers::remote_sync_checked() const { return config().remote_clipboard_sync(); }

bool TrayMenuHandlers::sound_checked() const { return config().notification_sound(); }

// The write comes first: if it throws, the user sees the failure text and neither the redraw nor
// the success notice happens.
void TrayMenuHandlers::select_model(const QString& modelId)
{
    try {
        settings::set_current_model(modelId);
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Failed to change AI model to ") + modelId + QStringLiteral(": ") + describe(error));
        notify(QStringLiteral("AI 모델 변경 실패"), settings::save_failure_message(error));
        return;
    }
    QO_LOG_INFO(QStringLiteral("AI model changed to ") + modelId);
    refresh();
    notify(QStringLiteral("공통 AI 모델 변경됨"),
           models::display_model(modelId) + QStringLiteral("\n다음 공통 AI 호출부터 적용됩니다."));
}

// Checks run in a fixed order: document session, storage folder, hub, then the change itself. Each
// refusal returns before anything is written, so the success notice at the end is reached only
// after the hub accepted the change.
void TrayMenuHandlers::togglePatientSave(const PatientToggle& toggle, bool currentlyOn)
{
    if (m_host->document_session_active()) {
        notify(toggle.lockedTitle, kLockedText);
        return;
    }
    // The target value comes from the state the caller read, the same one the check mark shows.
    // Only turning on needs a storage folder; turning off goes straight to the hub.
    const bool enable = !currentlyOn;
    if (enable && !storage::storage_allowed()) {
        // Without a usable storage folder the switch cannot mean anything:
        // the folder set-up comes first.
        if (TrayHub* h = hub()) {
            try {
                h->open_storage_setup();
            } catch (const std::exception& error) {
                QO_LOG_WARNING(QStringLiteral("Could not open the storage set-up: ") + describe(error));
            }
        }
        // The switch stays off even if the set-up opened. The user clicks again once a folder is
        // in place.
        return;
    }
    TrayHub* h = hub();
    if (!h) {
        QO_LOG_WARNING(QStringLiteral("Storage change ") + toggle.change + QStringLiteral(" not saved: the hub is not running"));
        notify(kSaveFailedTitle, toggle.failedText);
        return;
    }
    try {
        // The hub reports a refusal by throwing, so returning normally counts as success.
        h->change_storage(toggle.change, enable);
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Storage change ") + toggle.change + QStringLiteral(" refused: ") + describe(error));
        notify(kSaveFailedTitle, toggle.failedText);
        return;
    }
    QO_LOG_INFO(QStringLiteral("Storage change ") + toggle.change + QStringLiteral(" set to ") +
                (enable ? QStringLiteral("true") : QStringLiteral("false")));
    // Redrawn after the change so the check mark is read again from the new settings.
    refresh();
    notify(toggle.doneTitle, enable ? toggle.onText : toggle.offText);
}

void TrayMenuHandlers::toggle_save_specimen()
{
    // Built once, on the first call, and reused for later clicks.
    static const PatientToggle toggle{
        QStringLiteral("save_specimen"),
        QStringLiteral("환자별 저장 설정 변경 불가"),
        QStringLiteral("환자별 저장 설정을 저장하지 못했습니다."),
        QStringLiteral("일반 캡처 환자별 저장"),
        QStringLiteral("켜짐 — 일반 단일·다중 캡처에서 등록번호를 확인해 환자별 기록으로 저장합니다."),
        QStringLiteral("꺼짐 — 일반 단일·다중 캡처 결과를 환자별 기록에 저장하지 않습니다."),
    };
    // The checked state is false whenever storage is not allowed, even if the saved preference is
    // on. A click then counts as turning on and leads to the folder set-up.
    togglePatientSave(toggle, save_specimen_checked());
}

void TrayMenuHandlers::toggle_document_save()
{
    static const PatientToggle toggle{
        QStringLiteral("document_save"),
        QStringLiteral("캡처 로그 설정 변경 불가"),
        QStringLiteral("문서 환자별 저장 설정을 저장하지 못했습니다."),
        QStringLiteral("문서 캡처 환자별 저장"),
        QStringLiteral("켜짐 — C로 화면을 추가하고 D로 작성·환자별 저장합니다."),
        QStringLiteral("꺼짐 — 문서 화면을 한 번 캡처하면 바로 작성·복사합니다."),
    };
    // Uses the host's combined answer rather than the raw preference, so the click reverses what
    // the menu shows.
    togglePatientSave(toggle, document_save_checked());
}

// A plain on/off setting: saved at once, refused with the save failure
// shown, the new state confirmed in a notice.
void TrayMenuHandlers::toggleSetting(const char* key, bool (*save)(bool), bool currentlyOn, const QString& title,
                                     const QString& onText, const QString& offText)
{
    // If the setting reads true, false is saved, and the reverse. The key serves only the log
    // line; the save function decides which setting is written.
    const bool enable = !currentlyOn;
    try {
        save(enable);
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Failed to save ") + QLatin1String(key) + QStringLiteral(": ") + describe(error));
        notify(kSaveFailedTitle, settings::save_failure_message(error));
        // Leaves before the redraw and the confirmation, so the new state is announced only after
        // a completed save.
        return;
    }
    refresh();
    notify(title, enable ? onText : offText);
}

// Passes the setter as a plain function pointer together with the value read just now. No hub is
// needed and an open document session does not block it.
void TrayMenuHandlers::toggle_remote_clipboard_sync()
{
    toggleSetting("remote_clipboard_sync", settings::set_remote_clipboard_sync, remote_sync_checked(),
                  QStringLiteral("원격 데스크톱 클립보드 동기화"),
                  QStringLiteral("켜짐 — 복사 후 포커스를 잠깐 옮겼다 되돌립니다.\n원격 창에 붙여넣으려면 필요합니다."),
                  QStringLiteral("꺼짐 — 포커스를 건드리지 않습니다.\n로컬 타이핑이 끊기지 않습니다."));
}

void TrayMenuHandlers::toggle_notification_sound()
{
    toggleSetting("notification_sound", settings::set_notification_sound, sound_checked(),
                  QStringLiteral("결과 알림 소리"), QStringLiteral("켜짐 — 결과가 나오면 소리가 납니다."),
                  QStringLiteral("꺼짐 — 소리 없이 알림만 표시됩니다."));
}

// Unlike the patient-save switches, this needs no session check, because it only opens the set-up
// and changes no setting itself.
void TrayMenuHandlers::run_specimen_setup_from_tray()
{
    TrayHub* h = hub();
    if (!h) {
        notify(QStringLiteral("환자 기록 저장 설정"), QStringLiteral("앱을 시작하는 중입니다. 잠시 후 다시 시도하세요."));
        return;
    }
    // The hub may take a moment to bring the main window up; the menu must not wait.
    auto work = [h] {
        // Caught inside the work because it runs on the thread the host starts, where the try
        // blocks of the menu code do not reach.
        try {
            h->open_storage_setup();
        } catch (const std::exception& error) {
            QO_LOG_WARNING(QStringLiteral("Could not open the storage set-up: ") + describe(error));
        }
    };
    if (!m_host->start_thread(QStringLiteral("QuillorbitSpecimenSetup"), work))
        QO_LOG_WARNING(QStringLiteral("Could not start the storage set-up"));
}

void TrayMenuHandlers::open_review_dashboard()
{
    // exchange sets the flag and returns its earlier value in one step. Of two quick clicks, the
    // first gets false and goes on, while the second gets true and returns.
    if (m_dashboardOpening->exchange(true))
        return; // one opening at a time
    // The flag is copied as a shared pointer so the work does not capture this object and can
    // still clear the flag after it is gone.
    auto opening = m_dashboardOpening;
    // The opening thread keeps the host alive; it may outlive this object.
    auto work = [opening, host = m_host] {
        // The wait lets the menu close first. max keeps a negative delay from turning into a huge
        // unsigned wait.
        QThread::msleep(static_cast<unsigned long>(std::max(0, host->dashboard_delay_ms())));
        bool opened = false;
        // A browser that gives up only after the wait is told then, as one
        // that fails at once is.
        const auto late = [host](const QString& failure) {
            // An empty text means the browser did open in the end. The callback holds its own
            // reference to the host because it may run after the work has finished.
            if (failure.isEmpty()) {
                QO_LOG_INFO(QStringLiteral("Review dashboard opened"));
                return;
            }
            QO_LOG_ERROR(QStringLiteral("Failed to open the review dashboard: the browser gave up after the wait"));
            try {
                host->notify(QStringLiteral("저장 검토 대시보드 오류"), failure);
            } catch (...) {
            }
        };
        try {
            // True means the page is open, false means the outcome will come through late, and an
            // exception means it failed now.
            opened = host->open_review_dashboard(late);
            if (!opened)
                QO_LOG_INFO(QStringLiteral("Review dashboard opening: the browser is still starting"));
        } catch (const std::exception& error) {
            QO_LOG_ERROR(QStringLiteral("Failed to open the review dashboard: ") + describe(error));
            // Our own failures say in Korean what went wrong (a browser that
            // would not start, a page file not written); anything else only
            // that it failed.
            const auto* own = dynamic_cast<const Error*>(&error);
            const QString message = own ? QString::fromUtf8(own->what()) : QStringLiteral("대시보드를 열 수 없습니다.");
            // A throwing notice is swallowed here; if it escaped, the flag below would stay set
            // and later clicks would be ignored.
            try {
                host->notify(QStringLiteral("저장 검토 대시보드 오류"), message);
            } catch (...) {
            }
        }
        // Cleared after success, a handled failure, or a browser still starting, so a new opening
        // may begin before a late result arrives.
        opening->store(false);
        // Said once the next opening is taken: the browser may show the page sooner.
        if (opened)
            QO_LOG_INFO(QStringLiteral("Review dashboard opened"));
    };
    // When the thread did not start, the work never runs to clear the flag, so it is cleared here
    // to keep the entry usable.
    if (!m_host->start_thread(QStringLiteral("QuillorbitReviewDashboard"), work)) {
        QO_LOG_WARNING(QStringLiteral("Could not start opening the review dashboard"));
        m_dashboardOpening->store(false);
    }
}

} // namespace qo::tray
