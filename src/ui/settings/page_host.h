#pragma once
// What the settings pages need of the window they are built in: jobs that run
// off the window thread (one per key; a key already running drops the new
// request), the tray's `main` endpoint, navigation, the tracking of setting
// controls and shortcut labels, and the page's scroll area. The main window
// implements it; StandaloneHost is a complete implementation for a page shown
// on its own (and for tests).

#include "utils/json.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <set>
#include <thread>

class QLabel;
class QScrollArea;
class QWidget;

namespace qo::ui::settings {

// A settings control registered for refresh: `get` reads what it holds, `set`
// puts a value in. Values are JSON strings or booleans.
struct TrackedControl {
    QString key;
    std::function<Json()> get;
    std::function<void(const Json&)> set;
    // The value the window last wrote into it; shared so that its owner can
    // record a value it wrote itself (a save).
    std::shared_ptr<Json> last = std::make_shared<Json>();
};

class PageHost {
public:
    using Work = std::function<Json()>;
    // On the window thread: the work's value, or the failure's text.
    using Done = std::function<void(const Json& value, const QString& error)>;

    virtual ~PageHost() = default;
    virtual QWidget* root() = 0;
    // Runs `work` on the thread of `key`; false (and nothing runs) while that key runs.
    virtual bool job(const QString& key, Work work, Done done) = 0;
    // One request to the tray's `main` endpoint; throws on a transport failure.
    virtual Json request(const Json& command) = 0;
    virtual void navigate(const QString& page) = 0;
    // The snapshot's version text (empty before the first snapshot).
    virtual QString version() = 0;
    virtual void track_preference(TrackedControl control) = 0;
    virtual void shortcut_label(const QString& key, QLabel* label) = 0;
    // The scroll area a page's body sits in, or null.
    virtual QScrollArea* page_scroll(const QString& page) = 0;

    // Sends `reload` to the tray; true when it answered ok.
    bool reload_parent();
};

// The preference value of a key as the settings file and the dictation
// preferences hold it now (hotkeys in their stored form, `model` from api).
Json preference_value(const QString& key);

// Applies the current preference values to tracked controls without touching
// a control that holds an unsaved edit (neither its last written value nor
// the new one); hotkeys are shown in their editable form.
void refresh_preference_controls(QList<TrackedControl>& controls);

// A host for pages shown in their own window: jobs on plain threads, the
// real endpoint, navigation and scroll areas registered by the caller.
class StandaloneHost : public PageHost {
public:
    explicit StandaloneHost(QWidget* root);
    ~StandaloneHost() override;

    QWidget* root() override { return m_root; }
    bool job(const QString& key, Work work, Done done) override;
    Json request(const Json& command) override;
    void navigate(const QString& page) override;
    QString version() override { return m_version; }
    void track_preference(TrackedControl control) override;
    void shortcut_label(const QString& key, QLabel* label) override;
    QScrollArea* page_scroll(const QString& page) override { return m_scrolls.value(page); }

    void set_version(const QString& version) { m_version = version; }
    void set_page_scroll(const QString& page, QScrollArea* area) { m_scrolls.insert(page, area); }
    void set_navigator(std::function<void(const QString&)> navigator) { m_navigator = std::move(navigator); }
    // Runs the preference refresh a navigation runs.
    void refresh_preferences();
    // Pages asked for, in order (without a navigator).
    const QStringList& navigations() const { return m_navigations; }
    bool running(const QString& key) const;
    // Waits (keeping events flowing) until no job runs; false at the time-out.
    bool wait_idle(int timeoutMs = 10000);

private:
    QPointer<QWidget> m_root;
    QString m_version;
    QHash<QString, QScrollArea*> m_scrolls;
    std::function<void(const QString&)> m_navigator;
    QStringList m_navigations;
    QList<TrackedControl> m_controls;
    QList<QPair<QString, QPointer<QLabel>>> m_labels;
    std::shared_ptr<std::set<QString>> m_running;
    std::shared_ptr<bool> m_alive;
    std::vector<std::thread> m_threads;
};

} // namespace qo::ui::settings
