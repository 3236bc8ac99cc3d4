/*
 * Rebuilds the hosted voice panel from freshly read state whenever load() succeeds, at
 * construction and on the reload button. The completion step deletes the old panel, replaces
 * m_owner and then calls the factory with the new owner. That owner carries a copy of the
 * preferences and the lock state, and turns the panel's calls into saves, host jobs or navigation.
 */
#include "ui/settings/voice_page.h"

#include "core/hub/hub_preferences.h"
#include "ui/settings/page_widgets.h"
#include "utils/settings.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qo::ui::settings {

namespace {
QString u(const char* text) { return QString::fromUtf8(text); }
}

VoiceOwner::VoiceOwner(PageHost& host, dictation::SpeechPreferences prefs, bool isLocked)
    : preferences(std::move(prefs))
    , locked(isLocked)
    , m_host(host)
{
}

// The caller waits for the write here. Neither this nor save_async() updates the preferences
// member, so the returned value is the caller's to store.
dictation::SpeechPreferences VoiceOwner::persist(const dictation::SpeechChanges& changes)
{
    return qo::hub::save_voice(changes);
}

void VoiceOwner::save_async(const dictation::SpeechChanges& changes, Saved done)
{
    // A job carries its result as a tree; the saved preferences come back typed.
    m_host.job(QStringLiteral("voice-save"), [changes] { return dictation::to_json(qo::hub::save_voice(changes)); },
               [done = std::move(done)](const Json& stored, const QString& error) {
                   // The tree is converted on failure as well, so `done` must look at error before
                   // relying on the preferences.
                   if (done)
                       done(dictation::preferences_from_json(stored), error);
               });
}

void VoiceOwner::open_shortcuts() { m_host.navigate(QStringLiteral("settings")); }

void VoiceOwner::open_voice()
{
    // The host pointer is captured instead of this, because load() may replace the owner while the
    // job is still pending.
    PageHost* host = &m_host;
    m_host.job(QStringLiteral("action"), [host] { return host->request(Json{{"command", "action"}, {"action", "speech"}}); },
               {});
}

void VoiceOwner::track_shortcut(QLabel* label) { m_host.shortcut_label(QStringLiteral("speech_hotkey"), label); }

VoicePage::VoicePage(PageHost& host, QWidget* body, VoicePanelFactory factory)
    : QObject(body)
    , m_host(host)
    , m_factory(std::move(factory))
{
    auto* layout = qobject_cast<QVBoxLayout*>(body->layout());
    if (!layout) {
        layout = new QVBoxLayout(body);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    m_note = label(body, u("음성 창의 현재 상태를 확인하고 있습니다."), 10);
    layout->addWidget(m_note);
    m_holder = new QWidget(body);
    auto* holderLayout = new QVBoxLayout(m_holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_holder, 1);
    layout->addSpacing(8);
    layout->addWidget(button(body, u("음성 설정 다시 불러오기"), [this] { load(); }), 0, Qt::AlignLeft);
    layout->addSpacing(8);
    // Comes last because the completion function uses m_note and m_holder.
    load();
}

void VoicePage::load()
{
    m_host.job(QStringLiteral("voice-state"), [] { return qo::hub::speech_state(); },
               [this](const Json& state, const QString& error) {
                   if (!error.isEmpty()) {
                       m_note->setText(error); // the previous panel stays
                       return;
                   }
                   // The old panel was given a reference to the current owner, so its widgets go
                   // before m_owner is replaced. Direct children are enough, since each deletes
                   // its own descendants, and the loop walks a separate list that the deletions do
                   // not alter.
                   for (QWidget* child : m_holder->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                       delete child;
                   const bool locked = state.value("locked", false) == true;
                   m_owner = std::make_unique<VoiceOwner>(
                       m_host, dictation::preferences_from_json(json::member(state, "preferences")), locked);
                   m_note->setText(locked ? u("음성 창에 결과가 있어 전사 옵션이 잠겨 있습니다.")
                                          : u("현재 음성 설정입니다. 녹음은 음성 받아쓰기 창에서 시작하세요."));
                   ++m_builds;
                   // Without a factory the owner, the note and the build count are still updated,
                   // and the holder stays empty.
                   if (m_factory) {
                       PageHost* host = &m_host;
                       m_factory(m_holder, *m_owner, [] { return qo::settings::load_config_tree(); }, [host] {
                           host->job(QStringLiteral("reload"), [host] { return Json(host->reload_parent()); }, {});
                       });
                   }
               });
}

} // namespace qo::ui::settings
