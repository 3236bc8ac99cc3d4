#pragma once
// What the tray menu's own entries do: the AI model choice, the quick
// settings switches, the storage set-up and the review dashboard. Each tells
// the user the outcome in a short notification, in Korean; nothing is
// reported as changed unless it was written.

#include "core/tray/tray_menu.h"
#include "utils/settings_model.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

namespace qo::tray {

// What the menu asks of the hub runtime once it runs.
class TrayHub {
public:
    virtual ~TrayHub() = default;
    // The hub's storage command with one change ("save_specimen" or
    // "document_save"). Throws when the hub refuses or fails.
    virtual void change_storage(const QString& change, bool value) = 0;
    // Brings the main window's settings page forward with the storage-folder set-up open.
    virtual void open_storage_setup() = 0;
};

// What the menu's own entries ask of the tray. Called from the menu's
// thread, except notify and open_review_dashboard, which also run on the
// thread that opens the dashboard.
class MenuHandlerHost {
public:
    virtual ~MenuHandlerHost() = default;
    // A short notification (never blocks).
    virtual void notify(const QString& title, const QString& message) = 0;
    // Redraws the tray after a change (refresh_tray).
    virtual bool refresh() = 0;
    // The hub, or null while it does not run.
    virtual TrayHub* hub() = 0;
    // A document session is open (patient-save switches are locked then).
    virtual bool document_session_active() = 0;
    // Storing content is allowed now and the document patient-record
    // preference of these settings is on.
    virtual bool document_save_enabled(const settings::Settings& config) = 0;
    // Opens the review dashboard; throws when it cannot. False when the
    // browser was still starting: its outcome then goes to `late` once
    // known (the failure's Korean words, or an empty text when it opened),
    // on whichever thread learns it.
    virtual bool open_review_dashboard(std::function<void(const QString& failure)> late) = 0;
    // Runs slow work on a named thread; false when it could not start.
    virtual bool start_thread(const QString& name, std::function<void()> work) = 0;
    // The pause before the dashboard opens, so the menu has closed first.
    virtual int dashboard_delay_ms() const { return 100; }
};

// The menu's host for its own entries: the quick settings and the review
// dashboard. It offers no other command and reads every other state as
// false; the tray extends it with the rest. It must outlive the menu.
class TrayMenuHandlers : public TrayMenuHost {
public:
    explicit TrayMenuHandlers(std::shared_ptr<MenuHandlerHost> host);

    bool offers(MenuCommand command) const override;
    void run(MenuCommand command) override;
    bool state(TrayState which) const override;

    // Stores the model choice; on failure the choice stays as it was.
    void select_model(const QString& modelId) override;
    // Patient-linked saving of ordinary captures and of document captures.
    void toggle_save_specimen();
    void toggle_document_save();
    void toggle_remote_clipboard_sync();
    void toggle_notification_sound();
    // "환자 기록 저장 설정…": the storage-folder set-up in the main window.
    void run_specimen_setup_from_tray();
    // "환자별 저장 검토": one opening at a time, on its own thread.
    void open_review_dashboard();

    bool save_specimen_checked() const;
    bool document_save_checked() const;
    bool remote_sync_checked() const;
    bool sound_checked() const;
    QString current_model() const override;

    // The settings the conditions read (load_config: parsed once per
    // version of the file, whoever wrote it).
    settings::Settings config() const;

private:
    struct PatientToggle;
    void togglePatientSave(const PatientToggle& toggle, bool currentlyOn);
    void toggleSetting(const char* key, bool (*save)(bool), bool currentlyOn, const QString& title,
                       const QString& onText, const QString& offText);
    void notify(const QString& title, const QString& message) const;
    void refresh() const;
    TrayHub* hub() const;

    std::shared_ptr<MenuHandlerHost> m_host;
    std::shared_ptr<std::atomic<bool>> m_dashboardOpening = std::make_shared<std::atomic<bool>>(false);
};

} // namespace qo::tray
