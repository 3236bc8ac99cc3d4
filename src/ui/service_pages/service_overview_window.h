#pragma once
// The small stand-alone service status window (--internal-service-overview):
// asks the relay for its capabilities on opening and on each "연결 확인", and
// shows the summary's title and full detail. The query runs on one worker
// thread at a time, which only hands its one result over; the window reads it
// in an 80 ms poll.

#include "core/dictation/speech_preferences.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QWidget>
#include <memory>
#include <mutex>
#include <optional>

class QLabel;
class QTimer;

namespace qo::relay {
class RelayClient;
}

namespace qo::ui::hub {
class Button;
}

namespace qo::ui::service_pages {

struct OverviewResult {
    QString title;
    QString detail;
};

// What one query reads, on the worker thread. The defaults are the program's
// own; a test overrides what it stands in for.
class OverviewSources {
public:
    virtual ~OverviewSources() = default;
    // The stored relay credential.
    virtual std::unique_ptr<relay::RelayClient> client();
    // config.yaml of the base directory (load_settings_strict).
    virtual settings::Settings config();
    // The dictation preferences.
    virtual dictation::SpeechPreferences speech();
};

class ServiceOverview : public QWidget {
    Q_OBJECT
public:
    // Null sources: the program's own.
    explicit ServiceOverview(std::shared_ptr<OverviewSources> sources = nullptr, QWidget* parent = nullptr);
    ~ServiceOverview() override;

    // Starts a query unless one runs or the window closed.
    void refresh();
    bool busy() const { return m_busy; }
    bool closed() const { return m_closed; }

    QString title_text() const;
    QString detail_text() const;
    QString query_text() const;
    hub::Button* check_button() const { return m_check; }

    // What one query computes (the worker's body; callable on any thread).
    static OverviewResult query(OverviewSources& sources);

Q_SIGNALS:
    void resultShown();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void poll();

    // Shared with a running query, which may outlive the window.
    std::shared_ptr<OverviewSources> m_sources;
    bool m_busy = false;
    bool m_closed = false;
    QLabel* m_title = nullptr;
    QLabel* m_detail = nullptr;
    QLabel* m_query = nullptr;
    hub::Button* m_check = nullptr;
    QTimer* m_poll = nullptr;
    // The worker's hand-over slot; shared so a worker outliving the window is harmless.
    struct Mailbox {
        std::mutex mutex;
        std::optional<OverviewResult> result;
    };
    std::shared_ptr<Mailbox> m_mailbox;
};

// The config.yaml reader of the window: a missing or empty file reads as the
// defaults; a file that cannot be read, does not parse or is no mapping
// throws InvalidValueError with settings::ConfigProblem::message().
settings::Settings load_settings_strict();

// The role: asks a running tray for the connection page (status 0 when it
// answered yes); otherwise runs the window until it closes (status 0).
int run_service_overview(int& argc, char** argv);

} // namespace qo::ui::service_pages
