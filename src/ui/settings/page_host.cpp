/*
 * Reads current preference values, pushes them into registered controls without losing edits, and
 * runs page jobs on threads. StandaloneHost::job() does the work on a new thread and posts the
 * result back to the root widget's thread, where the key is released and the callback runs.
 * m_running has no lock, so job(), running() and wait_idle() belong on that same thread.
 */
#include "ui/settings/page_host.h"

#include "core/dictation/speech_preferences.h"
#include "core/hub/hub_ipc.h"
#include "utils/hotkey_display.h"
#include "utils/model_choice.h"
#include "utils/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QThread>
#include <QWidget>

namespace qo::ui::settings {

namespace {

using qo::settings::Key;

std::optional<Key> settingOf(const QString& key) { return qo::settings::key_named(key.toStdString()); }

bool isHotkeyKey(const QString& key)
{
    const std::optional<Key> named = settingOf(key);
    return named && qo::settings::key_info(*named).edit == qo::settings::Edit::Hotkey;
}

Json text(const QString& value) { return Json(value.toStdString()); }

} // namespace

bool PageHost::reload_parent()
{
    try {
        const Json answer = request(Json{{"command", "reload"}});
        return answer.is_object() && answer.value("ok", false) == true;
    } catch (const std::exception&) {
        return false;
    }
}

// Null means there is no value to offer for the key, which refresh_preference_controls() takes as
// a reason to keep the last one.
Json preference_value(const QString& key)
{
    const qo::settings::Settings config = qo::settings::load_config();
    if (key == QLatin1String("model"))
        return text(models::read_model());
    const std::optional<Key> named = settingOf(key);
    if (!named)
        return Json();
    switch (*named) {
    case Key::Hotkey:
    case Key::MultiToggle:
    case Key::DocumentHotkey:
    case Key::HistoryHotkey: return text(config.value(*named).toString());
    case Key::SpeechHotkey: return text(dictation::load_preferences().hotkey);
    case Key::ShowNotification:
    case Key::RemoteClipboardSync: return config.value(*named).toBool();
    default: return Json();
    }
}

void refresh_preference_controls(QList<TrackedControl>& controls)
{
    // Example: last is A and the stored value is now B. A control holding A gets B; one holding C
    // is an edit and stays, with last still A; one already holding B has last moved to B.
    for (TrackedControl& control : controls) {
        Json value = preference_value(control.key);
        if (value.is_null())
            value = *control.last;
        // Converted before the comparison, since the controls hold the editable form; a stored
        // form spelled differently would look like an edit.
        if (value.is_string() && isHotkeyKey(control.key))
            value = text(hotkey_display::editable_hotkey(QString::fromStdString(value.get<std::string>())));
        const Json held = control.get();
        // Anything else in the control is the user's unsaved edit.
        if (held == *control.last || held == value) {
            control.set(value);
            *control.last = value;
        }
    }
}

StandaloneHost::StandaloneHost(QWidget* root)
    : m_root(root)
    , m_running(std::make_shared<std::set<QString>>())
    , m_alive(std::make_shared<bool>(true))
{
}

// Joining waits for running work to end, and destroying a joinable std::thread would terminate the
// program. Callbacks still queued afterwards see the cleared flag and return.
StandaloneHost::~StandaloneHost()
{
    *m_alive = false;
    for (std::thread& t : m_threads)
        if (t.joinable())
            t.join();
}

bool StandaloneHost::job(const QString& key, Work work, Done done)
{
    if (m_running->count(key))
        return false;
    m_running->insert(key);
    QPointer<QWidget> root = m_root;
    auto running = m_running;
    auto alive = m_alive;
    m_threads.emplace_back([key, work = std::move(work), done = std::move(done), root, running, alive] {
        Json value;
        QString error;
        try {
            value = work();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
            // An empty text would read as success to a callback such as ModelCard's, which tests
            // error.isEmpty().
            if (error.isEmpty())
                error = QStringLiteral("처리하지 못했습니다. 다시 시도해 주세요.");
        }
        if (!root)
            return;
        QMetaObject::invokeMethod(
            root.data(),
            [key, done, value, error, running, alive] {
                if (!*alive)
                    return;
                // Released first, so the callback can start another job under the same key.
                running->erase(key);
                if (done)
                    done(value, error);
            },
            Qt::QueuedConnection);
    });
    return true;
}

Json StandaloneHost::request(const Json& command) { return hub_ipc::request(command); }

void StandaloneHost::navigate(const QString& page)
{
    refresh_preferences();
    if (m_navigator)
        m_navigator(page);
    else
        m_navigations.append(page);
}

void StandaloneHost::track_preference(TrackedControl control) { m_controls.append(std::move(control)); }

void StandaloneHost::shortcut_label(const QString& key, QLabel* label) { m_labels.append({key, label}); }

void StandaloneHost::refresh_preferences()
{
    refresh_preference_controls(m_controls);
    for (auto& [key, label] : m_labels) {
        // A null or empty hotkey leaves the label's present text in place.
        const Json value = preference_value(key);
        if (label && value.is_string() && !value.get<std::string>().empty())
            label->setText(hotkey_display::display_hotkey(QString::fromStdString(value.get<std::string>())));
    }
}

bool StandaloneHost::running(const QString& key) const { return m_running->count(key) > 0; }

bool StandaloneHost::wait_idle(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!m_running->empty()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        // Finished jobs leave m_running through an event queued to this thread; sleeping without
        // processing events would end in the time-out.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace qo::ui::settings
