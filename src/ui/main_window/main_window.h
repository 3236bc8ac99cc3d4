#pragma once
// The resident main window (--internal-main-window): a child of the tray that
// owns no work. It polls the tray's `main` endpoint for the state snapshot,
// sends every action there, and runs slow reads on worker threads of its own
// (one per job key) whose results come back on the window thread.
//
// Mounting a page: a Page subclass, and one line in mount_pages() in page_table.cpp:
//     window.register_page("account", std::make_unique<AccountPage>(...));
// `build(window, body)` fills the page's scrolling body once, on the first
// visit; `refresh(window)` runs on every full display refresh while the page
// exists; `entered(window)` after each navigation to it. Inside them use
// window.state() (the last snapshot), window.job(...) (worker threads),
// window.hub_request(...) (a command to the tray, worker threads only),
// window.action(...), window.navigate(...) and the builders below.

#include "utils/json.h"
#include "utils/settings_model.h"

#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QHBoxLayout;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QVBoxLayout;

namespace qo::settings {
class ConfigWatch;
}

namespace qo::ui::hub {
class Button;
class Panel;
} // namespace qo::ui::hub

namespace qo::ui::main_window {

class MainWindow;

// What the settings controls show: config.yaml's entries as written, the
// dictation hotkey that counts and the model chosen.
struct PreferenceValues {
    qo::settings::Settings config;
    QString speech_hotkey;
    QString model;
    // The value of a control's key ("model" or a settings key's name);
    // nothing where the file holds no entry.
    std::optional<Json> value(const QString& key) const;
};

inline constexpr const char* NOTICE_LOADING = "상태를 불러오는 중입니다.";
inline constexpr const char* NOTICE_RECONNECT = "앱 상태를 확인하지 못했습니다. 다시 연결하는 중입니다.";
inline constexpr const char* NOTICE_JOB_FAILED = "처리하지 못했습니다. 다시 시도해 주세요.";
inline constexpr const char* JOB_REFUSED = "요청을 처리하지 못했습니다. 잠시 후 다시 시도해 주세요.";

// One page of the window: its heading and what the window asks of it.
class Page {
public:
    Page(QString title, QString subtitle) : m_title(std::move(title)), m_subtitle(std::move(subtitle)) {}
    virtual ~Page() = default;
    const QString& title() const { return m_title; }
    const QString& subtitle() const { return m_subtitle; }

    // Fills the page body on the first visit. May throw: the page is then
    // removed again and the previous page stays.
    virtual void build(MainWindow& window, QWidget* body) = 0;
    // Every full display refresh while the page exists.
    virtual void refresh(MainWindow&) {}
    // Every good snapshot while the page exists, whether or not anything
    // shown changed: what must follow a change the tray's state does not
    // carry, such as the prompt store's account binding.
    virtual void snapshot(MainWindow&) {}
    // After every navigation to the page.
    virtual void entered(MainWindow&) {}

private:
    const QString m_title;
    const QString m_subtitle;
};

struct MainWindowOptions {
    qint64 parent_pid = 0;
    bool hidden = false;
    // The tray's page-request counter at the start, when it passed one: a
    // hidden start acts only on later requests.
    std::optional<qint64> sequence;
    // The `main` endpoint suffix (tests may serve another).
    QString endpoint = QStringLiteral("main");
    // Snapshot intervals (shown, withdrawn) and the result drain, in ms.
    int shown_interval_ms = 700;
    int hidden_interval_ms = 1500;
    int drain_interval_ms = 80;
    // The settings file and the dictation preferences (default: the program's own).
    QString config_path;
    QString speech_preferences_path;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(MainWindowOptions options, QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- pages ----------------------------------------------------------------
    // Adds or replaces the page of a key (before it is first shown).
    void register_page(const QString& key, std::unique_ptr<Page> page);
    // Shows a page, building it on the first visit. "connection" without the
    // administrator role shows "updates". Throws what a page builder throws.
    void navigate(const QString& page);
    QString page() const { return m_page; }
    // The page's shell, or null when not built yet.
    QWidget* page_shell(const QString& key) const;
    // The page's scroll area and body, or null.
    QScrollArea* page_scroll(const QString& key) const;
    QWidget* page_body(const QString& key) const;

    // ---- tray state and requests ---------------------------------------------
    // The last snapshot (plus "access"); empty before the first one.
    const Json& state() const { return m_state; }
    // For a change the tray has confirmed: a snapshot asked before it is stale
    // when it lands, so it is dropped and asked again.
    Json& mutable_state()
    {
        ++m_localChanges;
        return m_state;
    }
    bool has_snapshot() const { return m_snapshots > 0; }
    // The tray has news for the window (a page to show): ask now instead of
    // at the next poll.
    void wake();
    qint64 parent_pid() const { return m_options.parent_pid; }
    const MainWindowOptions& options() const { return m_options; }

    using Work = std::function<Json()>;
    using Done = std::function<void(const Json& value, const QString& error)>;
    // Runs work on thread "QuillorbitHub-<key>" unless that key runs already
    // (then the request is dropped and false returned). done(value, error)
    // runs later on this thread; an object with ok false fails with
    // JOB_REFUSED, a thrown exception with its message.
    bool job(const QString& key, Work work, Done done = {});
    bool job_running(const QString& key) const { return m_pending.count(key) > 0; }
    bool jobs_running() const { return !m_pending.empty(); }
    // One command to the tray's endpoint; blocks up to 2 s. Worker threads only.
    Json hub_request(const Json& request) const;
    // Job work that sends one command; it holds no reference to the window,
    // so it may outlive it.
    Work hub_work(const Json& request) const;
    // Sends an action (capture, multi, document, speech, history, review).
    void action(const QString& id, const Json& record = Json());

    // Presents the window at a page (or the current one); hides it.
    void show_page(const QString& page = QString());
    void hide_window();
    bool withdrawn() const;
    // The settings page scrolled to its top (the storage settings).
    void open_storage_setup();

    // ---- display ------------------------------------------------------------
    void set_notice(const QString& text, const QString& tone = QStringLiteral("muted"));
    QString notice_text() const;
    // Repaints from state(); with only_if_changed, nothing when the displayed
    // state is what was painted last.
    void refresh_display(bool only_if_changed = false);
    // A part built inside a page (a storage card) that repaints on every full
    // display refresh, for as long as `owner` lives.
    void on_full_refresh(QObject* owner, std::function<void()> hook);
    // Full repaints so far (tests and the benchmark read it).
    int repaint_count() const { return m_repaints; }
    // Whether the account has been read and what it allows (the account page sets these).
    void set_access(const Json& access);
    bool administrator() const;
    bool signing_in() const { return m_signingIn; }
    void set_signing_in(bool running);

    // ---- builders -----------------------------------------------------------
    QLabel* label(QWidget* parent, const QString& text, int size = 10, const char* color = nullptr,
                  bool bold = false, bool wrap = true);
    hub::Button* button(QWidget* parent, const QString& text, std::function<void()> command, bool primary = false,
                        const QString& style = QString());
    // A rounded card appended to parent's layout; returns its body (with a
    // vertical layout). A title becomes a bold 12-point label.
    QWidget* card(QWidget* parent, const QString& title = QString());

    // A settings control that follows config.yaml until the user edits it.
    // `get` reads the control, `set` writes it.
    void track_preference(const QString& key, std::function<Json()> get, std::function<void(const Json&)> set);
    void refresh_preference_controls();
    // A label showing the hotkey of a setting key, kept current.
    QLabel* shortcut_label(QWidget* parent, const QString& key, const QString& value, int size = 9,
                           const char* color = nullptr);
    void refresh_shortcut_labels();
    // Re-read only after a watch said that one of the two files changed.
    PreferenceValues preference_values();
    QString config_path() const;

Q_SIGNALS:
    // After each snapshot was applied (tests).
    void snapshot_applied();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Shell {
        QWidget* frame = nullptr;
        QScrollArea* scroll = nullptr;
        QWidget* body = nullptr;
    };
    struct Pending;
    struct Tracked {
        QString key;
        std::function<Json()> get;
        std::function<void(const Json&)> set;
        Json last;
    };

    void buildLayout();
    Shell buildShell(const QString& key);
    void drainResults();
    void fetchSnapshot();
    void scheduleSnapshot(int delayMs);
    void applySnapshot(const Json& value, const QString& error);
    // Runs that hook of every built page; a hook that throws is logged.
    void runPageHooks(void (Page::*hook)(MainWindow&));
    bool parentAlive() const;
    void endProcess();
    void selectNav(const QString& page);
    void paintNotice();
    QString speechPreferencesPath() const;
    // One of the files the preferences come from changed: the controls,
    // labels and pages that show them read them again.
    void preferencesChanged();

    MainWindowOptions m_options;
    QHash<QString, std::shared_ptr<Page>> m_registered;
    QHash<QString, Shell> m_shells;
    QString m_page;
    qint64 m_sequence = -1;
    bool m_adoptSequence = false;
    std::optional<qint64> m_storageSetupSequence;
    Json m_state = Json::object();
    Json m_access;
    bool m_accessRead = false;
    bool m_signingIn = false;
    int m_snapshots = 0;
    quint64 m_localChanges = 0;
    bool m_wakeAgain = false;
    int m_repaints = 0;
    std::optional<Json> m_lastDisplay;
    std::shared_ptr<Pending> m_results;
    std::set<QString> m_pending;
    std::vector<Tracked> m_tracked;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> m_refreshHooks;
    std::vector<std::pair<QString, QPointer<QLabel>>> m_shortcutLabels;
    std::optional<PreferenceValues> m_preferenceCache; // while both files are watched
    settings::ConfigWatch* m_configWatch = nullptr;
    settings::ConfigWatch* m_speechWatch = nullptr;

    QWidget* m_header = nullptr;
    QLabel* m_headerIdentity = nullptr;
    QWidget* m_noticeLine = nullptr;
    QWidget* m_noticeBand = nullptr;
    QLabel* m_notice = nullptr;
    hub::Button* m_noticeLogin = nullptr;
    hub::Button* m_collapse = nullptr;
    QLabel* m_version = nullptr;
    QHash<QString, hub::Button*> m_nav;
    QWidget* m_content = nullptr;
    QStackedLayout* m_stack = nullptr;
    QTimer* m_drainTimer = nullptr;
    QTimer* m_snapshotTimer = nullptr;
    bool m_ending = false;
};

// Mounts every page of the window (page_table.cpp: one line per page).
void mount_pages(MainWindow& window);

// The process entry: options as the role dispatch parsed them; exit status.
int run_main_window(int argc, char** argv, const MainWindowOptions& options);

} // namespace qo::ui::main_window
