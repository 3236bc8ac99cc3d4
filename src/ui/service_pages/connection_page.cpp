/*
 * Keeps the last connection summary in memory and paints it on the card while the account may view
 * diagnostics. A refresh either rebuilds the summary from cached capabilities and local sources,
 * or starts the "connection" job, whose result is stored in the members and then painted.
 * Generation numbers taken at the start decide whether a late result still counts. A change of
 * role empties the cache and makes a job in flight worthless.
 */
#include "ui/service_pages/connection_page.h"

#include "core/dictation/speech_preferences.h"
#include "core/relay/connection_status.h"
#include "core/relay/relay_client.h"
#include "core/status/service_overview.h"
#include "ui/service_pages/account_page.h"
#include "ui/service_pages/connection_card.h"
#include "utils/model_catalog.h"
#include "utils/settings.h"

namespace qo::ui::service_pages {

std::unique_ptr<relay::RelayClient> ConnectionSources::client() { return std::make_unique<relay::RelayClient>(); }

settings::Settings ConnectionSources::config() { return settings::load_config(); }

dictation::SpeechPreferences ConnectionSources::speech() { return dictation::load_preferences(); }

std::optional<Json> ConnectionSources::outcome(const QString& scope, const QString& model)
{
    return relay::read_result(scope, model);
}

QDateTime ConnectionSources::now() { return QDateTime::currentDateTime(); }

ConnectionController::ConnectionController(PageJobs& jobs, AccountController& account,
                                           std::shared_ptr<ConnectionSources> sources, QObject* parent)
    : QObject(parent), m_jobs(jobs), m_account(account),
      m_sources(sources ? std::move(sources) : std::make_shared<ConnectionSources>())
{
}

void ConnectionController::set_card(ConnectionCard* card)
{
    m_card = card;
    paint_connection();
}

QString ConnectionController::configuredModel() const
{
    // An unset model and one of blanks only both end up as the default id, so callers never get an
    // empty one.
    const QString id = m_sources->config().model_as_written().value_or(QString()).trimmed();
    return id.isEmpty() ? QString::fromLatin1(status::DEFAULT_MODEL_ID) : id;
}

void ConnectionController::refresh_connection(bool force)
{
    // A refresh during a running job is dropped, not queued, even a forced one.
    if (!m_account.can_view_diagnostics() || m_jobs.running(QStringLiteral("connection")))
        return;
    const QString model = configuredModel();
    const QDateTime now = m_sources->now();
    // The age counts from the last finished attempt: 59 seconds stays local, 60 asks the relay
    // again. A negative age means the clock was set back, and that also asks again instead of
    // trusting the cache until the clock catches up.
    if (!force && m_attemptAt && m_attemptAt->secsTo(now) < CACHE_SECONDS && m_attemptAt->secsTo(now) >= 0 &&
        model == m_model) {
        // Settings, speech preferences and the stored outcome can change within the minute, so the
        // summary is rebuilt from the kept capabilities. After a failed attempt there are none,
        // and the failure summary is simply painted again.
        if (m_capabilities) {
            try {
                m_connection = status::summarize_connection(*m_capabilities, m_sources->config(), m_sources->speech(),
                                                            m_sources->outcome(m_scope, model));
            } catch (...) {
                // Keep the last summary: nothing new could be read locally.
            }
        }
        paint_connection();
        return;
    }
    // Both numbers are compared again when the job ends.
    const int accountGeneration = m_account.generation();
    const int roleGeneration = m_diagnosticGeneration;
    // The work holds its own reference to the sources and never touches the controller from the
    // worker thread.
    const std::shared_ptr<ConnectionSources> sources = m_sources;
    m_jobs.start(
        QStringLiteral("connection"),
        [sources, model] {
            std::unique_ptr<relay::RelayClient> client;
            try {
                client = sources->client();
                const QString scope = client->connection_scope();
                const Json capabilities = client->capabilities();
                const Json summary = status::summarize_connection(capabilities, sources->config(), sources->speech(),
                                                                  sources->outcome(scope, model));
                client->close();
                return Json{{"summary", summary}, {"capabilities", capabilities}, {"scope", scope.toStdString()}};
            } catch (const relay::RelayError& e) {
                // The client is null when its creation was what threw.
                if (client)
                    client->close();
                // A relay failure is returned as an ordinary value, so the job counts as ok and
                // the missing summary marks the failure. The more specific connection issue wins
                // over the general code.
                const QString code = e.connectionIssue().value_or(e.code());
                return Json{{"failure", code.toStdString()}};
            } catch (...) {
                if (client)
                    client->close();
                throw;
            }
        },
        [this, accountGeneration, roleGeneration, model](const JobOutcome& outcome) {
            // A result for another account or an earlier role period is discarded before it
            // changes any member.
            if (!m_account.can_view_diagnostics() || accountGeneration != m_account.generation() ||
                roleGeneration != m_diagnosticGeneration)
                return;
            // Set on failure too, so unforced polls do not retry a failing relay before the minute
            // is over. m_at below moves only on success.
            m_attemptAt = m_sources->now();
            m_model = model;
            const Json& summary = json::member(outcome.value, "summary");
            if (!outcome.ok || !summary.is_object()) {
                const Json& failure = json::member(outcome.value, "failure");
                // Copied out before m_connection is replaced, so the failure summary can still
                // tell when the connection last worked.
                const Json lastSuccess = m_connection ? json::member(*m_connection, "last_success") : Json(nullptr);
                m_connection = status::connection_query_failure(
                    failure.is_string() ? toQ(failure.get<std::string>()) : QStringLiteral("service_unavailable"),
                    lastSuccess);
                // Without this the cached path would turn the failure back into a summary of old
                // capabilities.
                m_capabilities.reset();
            } else {
                m_connection = summary;
                m_capabilities = outcome.value["capabilities"];
                m_scope = toQ(outcome.value["scope"].get<std::string>());
                m_at = m_sources->now();
            }
            paint_connection();
        });
    // Painted once more after the start, so the card shows the loading state.
    paint_connection();
}

void ConnectionController::poll_connection(bool pageShown, bool windowShown)
{
    if (windowShown && pageShown && m_account.can_view_diagnostics())
        refresh_connection(false);
}

void ConnectionController::paint_connection()
{
    if (m_card) {
        // m_model is empty until a first result has been accepted; the default's name stands in
        // until then.
        const QString model = m_model.isEmpty() ? QString::fromLatin1(status::DEFAULT_MODEL_ID) : m_model;
        m_card->render(m_connection, m_jobs.running(QStringLiteral("connection")), m_at, models::display_model(model));
    }
    Q_EMIT painted();
}

ConnectionController::RoleChange ConnectionController::sync_diagnostic_access()
{
    const bool role = m_account.can_view_diagnostics();
    if (role == m_diagnosticAccess)
        return RoleChange::Unchanged;
    m_diagnosticAccess = role;
    // The role check alone would accept a job that began before the role was lost and regained.
    // With this count, a job started at 3 meets 5 after both changes and is dropped.
    ++m_diagnosticGeneration;
    m_connection.reset();
    m_capabilities.reset();
    m_at.reset();
    // With no attempt time the next refresh cannot take the cached path and has to ask the relay.
    m_attemptAt.reset();
    m_scope.clear();
    return role ? RoleChange::Gained : RoleChange::Lost;
}

} // namespace qo::ui::service_pages
