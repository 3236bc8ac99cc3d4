/*
 * Builds the voice settings as a column of three cards and carries a save from the controls to the
 * owner and back. The preferences and the lock are read once, while the panel is built, and the
 * controls start from that snapshot. A click on save packs the controls into a change set for the
 * owner, whose callback returns the stored preferences or an error. The factory at the end wraps
 * the main window's voice owner in an adapter and builds the embedded form.
 */
#include "ui/dictation/voice_settings_panel.h"

#include "core/hub/hub_ipc.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "utils/hotkey_display.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace qo::ui {

namespace {

// The first of a pair is the stored code, the second the label shown. Index 0 also serves a stored
// code that matches none.
const QList<QPair<QString, QString>>& languages()
{
    static const QList<QPair<QString, QString>> list = {
        {QStringLiteral("auto"), QStringLiteral("자동 감지 (한국어·영어 혼용)")},
        {QStringLiteral("ko"), QStringLiteral("한국어")},
        {QStringLiteral("en"), QStringLiteral("영어")},
    };
    return list;
}

QLabel* line(QWidget* parent, const QString& value, int size, const char* color)
{
    auto* label = new QLabel(value, parent);
    label->setFont(hub::font(size));
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(color)));
    return label;
}

// Returns the layout inside the card, not the card, which is already added to `into`; the order of
// the calls is therefore the order on screen. A widget added to the returned layout moves under
// the panel's body, even when it was created with another parent.
QVBoxLayout* card(QWidget* parent, QVBoxLayout* into, const QString& title)
{
    auto* panel = new hub::Panel(parent, 18);
    auto* layout = new QVBoxLayout(panel->body());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* heading = new QLabel(title, panel->body());
    heading->setFont(hub::font(13, true));
    layout->addWidget(heading);
    into->addWidget(panel);
    return layout;
}

// The main window's page as the owner: the settings channel (or the file
// when no dictation window runs) through the page's jobs.
class PageOwner : public VoiceSettingsOwner {
public:
    // Keeps a bare pointer, so the settings owner must outlive the panel whose handlers hold this
    // adapter.
    explicit PageOwner(settings::VoiceOwner& owner) : m_owner(&owner) {}
    dictation::SpeechPreferences preferences() const override { return m_owner->preferences; }
    bool options_locked() const override { return m_owner->locked; }
    void save(const dictation::SpeechChanges& changes, Done done) override
    {
        m_owner->save_async(changes, std::move(done));
    }
    void saved(const dictation::SpeechPreferences& stored) override { m_owner->preferences = stored; }
    void open_voice() override { m_owner->open_voice(); }
    void track_shortcut(QLabel* label) override { m_owner->track_shortcut(label); }
    bool open_shortcuts() override
    {
        m_owner->open_shortcuts();
        return true;
    }

private:
    settings::VoiceOwner* m_owner;
};

} // namespace

QWidget* build_voice_settings(QWidget* parent, std::shared_ptr<VoiceSettingsOwner> owner, bool embedded,
                              std::function<void()> onSaved)
{
    auto* content = new QWidget(parent);
    content->setObjectName(QStringLiteral("voiceSettings"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    const dictation::SpeechPreferences prefs = owner->preferences();

    QVBoxLayout* first = card(content, layout, QStringLiteral("음성 받아쓰기"));
    first->addWidget(line(content, QStringLiteral("녹음과 결과 확인은 음성 받아쓰기 창에서 진행합니다."), 10, hub::INK));
    auto* openButton = new hub::Button(QStringLiteral("음성 받아쓰기 열기"), content, QStringLiteral("HubPrimary.TButton"));
    QObject::connect(openButton, &QPushButton::clicked, content, [owner] { owner->open_voice(); });
    first->addWidget(openButton, 0, Qt::AlignLeft);
    first->addWidget(line(content, QStringLiteral("열려 있는 창과 결과를 이어서 확인합니다."), 9, hub::MUTED));

    QVBoxLayout* second = card(content, layout, QStringLiteral("전사 옵션"));
    auto* realtime = new QCheckBox(QStringLiteral("실시간 전사 사용"), content);
    realtime->setObjectName(QStringLiteral("realtime"));
    realtime->setChecked(prefs.realtime_enabled);
    second->addWidget(realtime);
    second->addWidget(line(content, QStringLiteral("녹음 중 실시간 결과를 표시합니다. 전체 전사는 녹음 종료 후 진행합니다."), 9,
                           hub::MUTED));
    second->addWidget(line(content, QStringLiteral("인식 언어"), 10, hub::INK));
    auto* language = new QComboBox(content);
    language->setObjectName(QStringLiteral("language"));
    // A stored code missing from the list leaves index 0, so "ja" would show as "auto" and the
    // next save would write "auto"; "en" selects index 2.
    int selected = 0;
    for (int i = 0; i < languages().size(); ++i) {
        // The code travels as item data, which the save handler reads back, so the label never
        // reaches the owner.
        language->addItem(languages()[i].second, languages()[i].first);
        if (languages()[i].first == prefs.language)
            selected = i;
    }
    language->setCurrentIndex(selected);
    second->addWidget(language, 0, Qt::AlignLeft);
    auto* logging = new QCheckBox(QStringLiteral("음성·전사 기록 허용"), content);
    logging->setObjectName(QStringLiteral("logging"));
    logging->setChecked(prefs.scribe_allow_logging);
    second->addWidget(logging);
    second->addWidget(line(content, QStringLiteral("기존 음성 서비스의 기록 허용 설정입니다."), 9, hub::MUTED));
    const bool locked = owner->options_locked();
    // Created with empty text when nothing is locked, because the save result and the shortcut
    // hint are written here later.
    auto* note = line(content, locked ? QString::fromUtf8(embedded ? VOICE_LOCKED_NOTE : VOICE_LOCKED_WINDOW_NOTE) : QString(),
                      9, hub::MUTED);
    note->setObjectName(QStringLiteral("note"));
    second->addWidget(note);
    auto* save = new hub::Button(embedded ? QStringLiteral("음성 옵션 저장") : QStringLiteral("저장"), content,
                                 QStringLiteral("HubPrimary.TButton"));
    save->setObjectName(QStringLiteral("save"));
    second->addWidget(save, 0, Qt::AlignLeft);
    for (QWidget* w : std::initializer_list<QWidget*>{realtime, language, logging, save})
        w->setEnabled(!locked);

    // The save may finish after the panel is gone. The callback holds bare pointers to widgets
    // under `content`, so it must test this guard before touching them.
    QPointer<QWidget> guard(content);
    QObject::connect(save, &QPushButton::clicked, content, [=] {
        if (locked)
            return;
        dictation::SpeechChanges changes;
        changes.language = language->currentData().toString();
        changes.realtime_enabled = realtime->isChecked();
        changes.scribe_allow_logging = logging->isChecked();
        // Must come before the call to the owner: it blocks a second click while a save is
        // pending, and a callback that runs at once can still enable the button again.
        save->setEnabled(false);
        owner->save(changes, [=](const dictation::SpeechPreferences& stored, const QString& error) {
            if (!guard)
                return;
            save->setEnabled(true);
            if (!error.isEmpty()) {
                note->setText(error);
                return;
            }
            // Goes before `onSaved`, which may close the window; the owner has the stored values
            // by then.
            owner->saved(stored);
            if (embedded)
                note->setText(QString::fromUtf8(VOICE_SAVED_TEXT));
            else if (onSaved)
                onSaved();
        });
    });

    QVBoxLayout* third = card(content, layout, QStringLiteral("음성 시작·정지 단축키"));
    auto* hotkey = line(content, hotkey_display::display_hotkey(prefs.hotkey), 11, hub::PURPLE);
    // With an owner that keeps the default, this does nothing and the label stays at the hotkey
    // read at build time.
    owner->track_shortcut(hotkey);
    third->addWidget(hotkey);
    third->addWidget(line(content, QStringLiteral("단축키는 공통 설정에서 변경합니다."), 9, hub::MUTED));
    auto* shortcuts = new hub::Button(QStringLiteral("단축키 설정으로 이동"), content);
    QObject::connect(shortcuts, &QPushButton::clicked, content, [owner, note] {
        // The owner may open the page itself; if not, the running main window is asked, and if
        // that fails the note tells the user where to go.
        if (owner->open_shortcuts())
            return;
        if (!hub_ipc::show_page(QStringLiteral("settings")))
            note->setText(QString::fromUtf8(SHORTCUT_FALLBACK_NOTE));
    });
    third->addWidget(shortcuts, 0, Qt::AlignLeft);
    layout->addStretch(1);
    return content;
}

settings::VoicePanelFactory voice_panel_factory()
{
    // The holder must already have a layout. No `onSaved` is passed, since the embedded panel
    // reports a save in its note instead.
    return [](QWidget* holder, settings::VoiceOwner& owner, std::function<Json()>, std::function<void()>) {
        holder->layout()->addWidget(build_voice_settings(holder, std::make_shared<PageOwner>(owner), true));
    };
}

} // namespace qo::ui
