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

const QStringList& hotkeyKeys()
{
    static const QStringList keys{"hotkey", "multi_toggle", "document_hotkey", "history_hotkey", "speech_hotkey"};
    return keys;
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

Json preference_value(const QString& key)
{
    const qo::settings::Settings config = qo::settings::load_config();
    if (key == QLatin1String("hotkey"))
        return text(config.hotkey());
    if (key == QLatin1String("multi_toggle"))
        return text(config.multi_toggle());
    if (key == QLatin1String("document_hotkey"))
        return text(config.document_hotkey());
    if (key == QLatin1String("history_hotkey"))
        return text(config.history_hotkey());
    if (key == QLatin1String("speech_hotkey"))
        return text(dictation::load_preferences().hotkey);
    if (key == QLatin1String("show_notification"))
        return config.show_notification();
    if (key == QLatin1String("remote_clipboard_sync"))
        return config.remote_clipboard_sync();
    if (key == QLatin1String("model"))
        return text(models::read_model());
    return Json();
}

void refresh_preference_controls(QList<TrackedControl>& controls)
{
    for (TrackedControl& control : controls) {
        Json value = preference_value(control.key);
        if (value.is_null())
            value = *control.last;
        if (value.is_string() && hotkeyKeys().contains(control.key))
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
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace qo::ui::settings
