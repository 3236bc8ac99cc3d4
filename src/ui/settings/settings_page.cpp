/*
 * Builds the cards once, then serves their buttons. Hotkey fields and notification switches start
 * from stored values, are registered with the host through track_preference(), and are kept in
 * m_entries and m_switches under their setting keys, which the save methods use to find them
 * again. A save reads the widgets first, gives the host a job, and shows the outcome in the card's
 * own note when the job completes. Hotkeys are written to the config file and followed by a
 * reload, while the switches travel as a request through the host.
 */
#include "ui/settings/settings_page.h"

#include "core/cleanup/app_cleanup.h"
#include "core/dictation/speech_preferences.h"
#include "core/hub/hub_preferences.h"
#include "ui/settings/page_widgets.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "utils/hotkey_display.h"
#include "utils/settings.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>

namespace qo::ui::settings {

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }
// Anything but a string, null included, becomes an empty string, so a missing or mistyped
// preference shows as an empty field.
QString fromJson(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// The stored form of typed text, or nothing when it does not read as a hotkey.
std::optional<QString> normalized(const QString& text)
{
    // normalize_hotkey() reports unreadable text by throwing; turning that into nullopt lets
    // callers compare and skip without handling exceptions.
    try {
        return dictation::normalize_hotkey(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Why a config.yaml that reads without a fault still holds none of the
// shown hotkeys: it is missing, a link to nothing, or holds only blanks and
// comments. The page may still show this run's keys (the file emptied while
// the tray runs), so the words never call them the defaults. Empty when the
// file holds its settings.
QString nothingHeldMessage(const QString& path)
{
    const QFileInfo file(path);
    // Joined on after any arg() call, so a percent sign in this path is never taken for a
    // placeholder.
    const QString where = QStringLiteral(" 파일: ") + QDir::toNativeSeparators(path);
    // exists() follows links, so a link whose target is gone also lands here; isSymLink() then
    // tells it apart from a file that is simply missing.
    if (!file.exists()) {
        if (file.isSymLink())
            return u("config.yaml 링크가 가리키는 파일(%1)이 없어 저장하지 않았습니다. 드라이브나 공유 폴더를 연결하거나 "
                     "파일을 제자리에 되돌린 뒤 다시 시도하세요.")
                       .arg(QDir::toNativeSeparators(file.symLinkTarget()))
                   + where;
        return u("config.yaml 파일이 없어 저장하지 않았습니다. 지금 보이는 단축키는 파일에 적혀 있지 않습니다. 파일을 "
                 "제자리에 되돌린 뒤 다시 시도하세요.")
               + where;
    }
    if (!qo::settings::load_config_exact())
        return u("config.yaml 파일이 비어 있어 저장하지 않았습니다. 지금 보이는 단축키는 파일에 적혀 있지 않습니다. 백업에서 "
                 "파일을 되살리거나, 단축키를 바꾼 뒤 저장하면 바꾼 단축키를 파일에 적습니다.")
               + where;
    return {};
}

} // namespace

// The order here is the order of the grid rows. Each key must be one that key_named() resolves,
// because save_hotkeys() takes its value unchecked, and the toggle button's texts spell out the
// count of five. The list is built on first use and lives until exit, so the returned reference
// stays valid.
const QList<QPair<QString, QString>>& SettingsPage::shortcut_rows()
{
    static const QList<QPair<QString, QString>> rows{
        {"hotkey", u("화면 캡처")},           {"multi_toggle", u("다중 캡처")},
        {"document_hotkey", u("문서·기록지")}, {"history_hotkey", u("작업 기록")},
        {"speech_hotkey", u("음성 시작·정지")},
    };
    return rows;
}

SettingsPage::SettingsPage(PageHost& host, QWidget* body)
    : QObject(body)
    , m_host(host)
    , m_body(body)
    , m_launcher([] { qo::cleanup::launch(); })
{
    // A vertical layout already on the body is reused with its margins and spacing, and the cards
    // are added after whatever it holds.
    m_layout = qobject_cast<QVBoxLayout*>(body->layout());
    if (!m_layout) {
        m_layout = new QVBoxLayout(body);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(0);
    }

    // 1-4. The shortcuts, behind a toggle.
    QVBoxLayout* keys = card(body, m_layout);
    QWidget* keysParent = keys->parentWidget();
    m_toggle = button(keysParent, u("단축키 설정 · 5개 단축키  펼치기"), [this] { toggle_shortcuts(); });
    m_toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    keys->addWidget(m_toggle);
    m_panel = new QWidget(keysParent);
    auto* panelLayout = new QVBoxLayout(m_panel);
    panelLayout->setContentsMargins(0, 10, 0, 0);
    panelLayout->setSpacing(0);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(12);
    grid->setColumnStretch(1, 1);
    int row = 0;
    for (const auto& [key, text] : shortcut_rows()) {
        grid->addWidget(label(m_panel, text, 10, hub::INK, false, false), row, 0);
        auto* entry = new QLineEdit(m_panel);
        ThemeStyle::apply(entry, QStringLiteral("Hub.TEntry"));
        entry->setFont(hub::font(10));
        const Json value = preference_value(key);
        entry->setText(hotkey_display::editable_hotkey(fromJson(value)));
        // Fires on Enter or when the field loses focus, so the text is tidied after typing and not
        // at every keystroke.
        connect(entry, &QLineEdit::editingFinished, this, [this, entry] { normalize_entry(entry); });
        m_entries.insert(key, entry);
        grid->addWidget(entry, row, 1);
        // The starting value handed over is the displayed text and not the raw preference, so it
        // equals what the getter returns until the field changes.
        m_host.track_preference({key, [entry] { return Json(entry->text().toStdString()); },
                                 [entry](const Json& v) { entry->setText(fromJson(v)); },
                                 std::make_shared<Json>(entry->text().toStdString())});
        ++row;
    }
    panelLayout->addLayout(grid);
    panelLayout->addSpacing(10);
    m_hotkeyNote = label(m_panel, u("다섯 단축키를 함께 확인하고 저장합니다."), 9, hub::MUTED);
    panelLayout->addWidget(m_hotkeyNote);
    panelLayout->addSpacing(10);
    const QString legend = hotkey_display::modifier_legend();
    if (!legend.isEmpty()) {
        panelLayout->addWidget(label(m_panel, legend, 9, hub::MUTED));
        panelLayout->addSpacing(10);
    }
    panelLayout->addWidget(button(m_panel, u("단축키 저장"), [this] { save_hotkeys(); }, true), 0, Qt::AlignLeft);
    keys->addWidget(m_panel);
    // An explicit hide() sets the state that toggle_shortcuts() reads with isHidden(), so the
    // first click opens the panel.
    m_panel->hide();

    // 6. Notifications.
    QVBoxLayout* notes = card(body, m_layout, u("알림"));
    QWidget* notesParent = notes->parentWidget();
    // Remembered so that insert_storage_card() can look up this card's position in m_layout.
    m_notificationCard = notesParent->parentWidget();
    const qo::settings::Settings config = qo::settings::load_config();
    // The keys must match the ones save_notifications() looks up, since it uses the boxes it finds
    // without a null check.
    const QList<std::tuple<QString, QString, bool>> switches{
        {"show_notification", u("작업 알림 표시"), config.show_notification()},
        {"remote_clipboard_sync", u("원격 PC 붙여넣기 보조"), config.remote_clipboard_sync()},
    };
    for (const auto& [key, text, on] : switches) {
        auto* box = new QCheckBox(text, notesParent);
        ThemeStyle::apply(box, QStringLiteral("HubCard.TCheckbutton"));
        box->setFont(hub::font(10));
        box->setChecked(on);
        notes->addSpacing(8);
        notes->addWidget(box);
        notes->addSpacing(8);
        m_switches.insert(key, box);
        // The setter unticks the box for any value that is not a boolean true, null included.
        m_host.track_preference({key, [box] { return Json(box->isChecked()); },
                                 [box](const Json& v) { box->setChecked(v.is_boolean() && v.get<bool>()); },
                                 std::make_shared<Json>(on)});
    }
    m_notificationNote = label(notesParent, QString(), 9, hub::MUTED);
    notes->addWidget(m_notificationNote);
    notes->addSpacing(8);
    notes->addWidget(button(notesParent, u("알림 설정 저장"), [this] { save_notifications(); }, true), 0, Qt::AlignLeft);

    // 7. The data review: the package manager removes the program, this card its data.
    QVBoxLayout* cleanup = card(body, m_layout, u("Quillorbit 데이터 정리"));
    QWidget* cleanupParent = cleanup->parentWidget();
    cleanup->addWidget(label(cleanupParent,
                             u("패키지 관리자로 앱만 제거하면 설정과 파일로 저장한 기록은 남습니다.\n"
                               "자료도 정리하려면 아래에서 삭제할 항목을 선택하세요. 기본값은 모두 보존입니다.\n"
                               "원격 개인 프롬프트는 AI·프롬프트에서 별도로 관리합니다."),
                             9));
    m_cleanupNote = label(cleanupParent, QString(), 9, hub::MUTED);
    cleanup->addSpacing(4);
    cleanup->addWidget(m_cleanupNote);
    cleanup->addSpacing(4);
    cleanup->addWidget(button(cleanupParent, u("저장 데이터 검토"), [this] { start_cleanup(); }), 0, Qt::AlignLeft);
    // The stretch takes up spare height at the bottom, so the cards stay packed at the top.
    m_layout->addStretch(1);
}

void SettingsPage::insert_storage_card(QWidget* storageCard)
{
    // A card takes two layout items, the panel and its 12 px gap. In a body that began empty, the
    // shortcuts hold 0 and 1 and the notification card is at 2, so the storage card goes to 2, its
    // gap to 3, and the notification card moves to 4. The fallback numbers give the same places
    // when the card is not found.
    const int at = m_layout->indexOf(m_notificationCard);
    m_layout->insertWidget(at < 0 ? 2 : at, storageCard);
    m_layout->insertSpacing(at < 0 ? 3 : at + 1, 12);
}

void SettingsPage::toggle_shortcuts()
{
    // isHidden() reads the panel's own flag. isVisible() would also be false while the page around
    // it is not shown, and the toggle would then misjudge the state.
    const bool show = m_panel->isHidden();
    m_panel->setVisible(show);
    m_toggle->setText(show ? u("단축키 설정 · 5개 단축키  접기") : u("단축키 설정 · 5개 단축키  펼치기"));
}

void SettingsPage::normalize_entry(QLineEdit* entry)
{
    // Text that does not read as a hotkey is left as typed, so the user can correct it. setText()
    // does not emit editingFinished, so this does not call itself again.
    if (const auto value = normalized(entry->text()))
        entry->setText(hotkey_display::editable_hotkey(*value));
}

void SettingsPage::save_hotkeys()
{
    // Only what the user changed: writing an unchanged dictation shortcut
    // would pin it in config.yaml over the dictation window's own setting.
    qo::settings::Changes changes;
    // Remembers the exact text of each field at the moment of saving, for the comparison once the
    // job has finished.
    QMap<QString, QString> typed;
    for (const auto& [key, text] : shortcut_rows()) {
        const QString now = m_entries.value(key)->text();
        typed.insert(key, now);
        const auto mine = normalized(now);
        // Both sides are compared in normalized form, so another spelling of the same hotkey does
        // not count as a change.
        const auto stored = normalized(fromJson(preference_value(key)));
        // When either side fails to normalize, the typed text is passed on as a change, so
        // save_settings() gets to judge it and it is not silently dropped.
        if (!mine || !stored || *mine != *stored)
            changes.push_back({qo::settings::key_named(key.toStdString()).value(), now});
    }
    const QString path = qo::settings::config_file_path();
    PageHost* host = &m_host;
    // The work function captures copies of the path, the changes and the host pointer, and no
    // widgets; the fields and the note are touched only in the completion function.
    m_host.job(
        QStringLiteral("hotkeys"),
        [path, changes, host]() -> Json {
            if (changes.empty()) {
                // Nothing to write is only "saved" when the file holds what is shown.
                if (const auto problem = qo::settings::config_problem())
                    throw qo::settings::SettingsWriteError(problem->not_saved_message());
                if (const QString absent = nothingHeldMessage(path); !absent.isEmpty())
                    throw qo::settings::SettingsWriteError(absent);
                return Json{{"written", false}};
            }
            qo::hub::save_settings(path, changes);
            // The reload is requested only after save_settings() has returned; if that throws, the
            // tray is not asked to reload.
            return Json{{"written", true}, {"reloaded", host->reload_parent()}};
        },
        [this, typed](const Json& value, const QString& error) {
            // On failure the fields keep what the user typed, so another attempt starts from the
            // same text.
            if (!error.isEmpty()) {
                set_label_colour(m_hotkeyNote, hub::ERROR);
                m_hotkeyNote->setText(error);
                return;
            }
            // Takes back the error colour that an earlier failed attempt may have left.
            set_label_colour(m_hotkeyNote, hub::MUTED);
            for (auto it = typed.begin(); it != typed.end(); ++it) {
                QLineEdit* entry = m_entries.value(it.key());
                // A field edited while the job ran no longer equals the saved text and is left
                // alone, so the newer typing is not rewritten.
                if (entry->text() == it.value())
                    normalize_entry(entry);
            }
            // The restart hint needs a write without a reload. With written false nothing had to
            // be applied, so the plain message is shown even though no reloaded entry exists.
            if (value.value("written", false) && !value.value("reloaded", false))
                m_hotkeyNote->setText(u("단축키를 저장했지만 트레이에 적용하지 못했습니다. Quillorbit를 다시 시작해 주세요."));
            else
                m_hotkeyNote->setText(u("단축키를 저장했습니다."));
        });
}

void SettingsPage::save_notifications()
{
    // Both switches are sent each time, changed or not, unlike the hotkeys.
    const Json changes{{"show_notification", m_switches.value("show_notification")->isChecked()},
                       {"remote_clipboard_sync", m_switches.value("remote_clipboard_sync")->isChecked()}};
    PageHost* host = &m_host;
    m_host.job(
        QStringLiteral("notifications"),
        [changes, host]() -> Json {
            const Json answer = host->request(Json{{"command", "storage"}, {"changes", changes}});
            // An answer that is not an object, or has no ok entry, counts as a failure just like
            // ok being false.
            if (!answer.is_object() || answer.value("ok", false) != true) {
                // The reply's own error text is used only if it is a non-empty string. For
                // example, ok false with an empty error falls back to the fixed message.
                const Json error = answer.is_object() && answer.contains("error") ? answer["error"] : Json();
                throw Error(error.is_string() && !error.get<std::string>().empty() ? error.get<std::string>()
                                                                                   : std::string("설정을 변경하지 못했습니다."));
            }
            return answer;
        },
        [this](const Json&, const QString& error) {
            m_notificationNote->setText(error.isEmpty() ? u("알림 설정을 저장했습니다.") : error);
        });
}

void SettingsPage::start_cleanup()
{
    // Copied so the job neither touches the page nor notices a launcher set after it was queued.
    auto launcher = m_launcher;
    m_host.job(
        QStringLiteral("cleanup"),
        [launcher]() -> Json {
            launcher();
            return Json();
        },
        [this](const Json&, const QString& error) {
            m_cleanupNote->setText(error.isEmpty() ? u("별도의 데이터 검토 창을 열었습니다.") : error);
        });
}

} // namespace qo::ui::settings
