#pragma once
// The administrator's connection view: the connection cache, its refresh
// (a relay request at most once a minute per model unless forced), the
// 5-second poll's rule and the administrator-role sync that adds or removes
// the diagnostics page. The card it paints belongs to the connection page,
// which exists only while the role holds.

#include "ui/service_pages/page_jobs.h"
#include "core/dictation/speech_preferences.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>

namespace qo::relay {
class RelayClient;
}

namespace qo::ui::service_pages {

class AccountController;
class ConnectionCard;

// What the connection view reads. The defaults are the program's own
// sources; a test overrides what it stands in for. Called from the job's
// worker thread as well as the window thread.
class ConnectionSources {
public:
    virtual ~ConnectionSources() = default;
    // The stored relay credential.
    virtual std::unique_ptr<relay::RelayClient> client();
    // settings::load_config.
    virtual settings::Settings config();
    // dictation::load_preferences.
    virtual dictation::SpeechPreferences speech();
    // relay::read_result.
    virtual std::optional<Json> outcome(const QString& scope, const QString& model);
    // Local time.
    virtual QDateTime now();
};

class ConnectionController : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 CACHE_SECONDS = 60;
    static constexpr int POLL_MS = 5000;

    // Null sources: the program's own.
    ConnectionController(PageJobs& jobs, AccountController& account,
                         std::shared_ptr<ConnectionSources> sources = nullptr, QObject* parent = nullptr);

    void set_card(ConnectionCard* card);
    ConnectionCard* card() const { return m_card; }

    void refresh_connection(bool force = false);
    // The poll's step: an unforced refresh when the page is shown in a
    // visible window and the role holds.
    void poll_connection(bool pageShown, bool windowShown);
    void paint_connection();

    enum class RoleChange { Unchanged, Gained, Lost };
    // Compares the account's administrator role with the last synced one;
    // a change forgets the connection cache.
    RoleChange sync_diagnostic_access();
    bool diagnostic_access() const { return m_diagnosticAccess; }

    const std::optional<Json>& summary() const { return m_connection; }
    const std::optional<Json>& capabilities() const { return m_capabilities; }
    QString scope() const { return m_scope; }
    QString model() const { return m_model; }

Q_SIGNALS:
    void painted();

private:
    QString configuredModel() const;

    PageJobs& m_jobs;
    AccountController& m_account;
    // Shared with a running job, which may outlive the controller.
    std::shared_ptr<ConnectionSources> m_sources;
    QPointer<ConnectionCard> m_card;
    std::optional<Json> m_connection;
    std::optional<Json> m_capabilities;
    QString m_scope;
    QString m_model;
    std::optional<QDateTime> m_at;
    std::optional<QDateTime> m_attemptAt;
    bool m_diagnosticAccess = false;
    int m_diagnosticGeneration = 0;
};

} // namespace qo::ui::service_pages
