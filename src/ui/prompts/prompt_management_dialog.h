#pragma once
// "내 개인 프롬프트 관리": the personal prompts the signed-in member keeps on
// the prompt server and their trash. Moves prompts to the trash, resets them
// all, restores trashed ones (choosing per prompt in the comparison window),
// shows a prompt's versions, and confirms an operation whose answer was lost.
//
// One server request at a time runs on its own thread and reports through a
// queue read by a 100 ms timer; a second thread checks about once a second
// that the account shown is still the signed-in one, and the window closes
// at once when it is not.

#include "ui/prompt_compare/prompt_comparison_dialog.h"
#include "utils/json.h"

#include <QDateTime>
#include <QDialog>
#include <QHash>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QStandardItemModel;
class QTextEdit;
class QTreeView;

namespace qo::ui::hub {
class Button;
class Chip;
class Panel;
} // namespace qo::ui::hub

namespace qo::ui::prompts {

class PromptHistoryViewer;

// ---- text functions ---------------------------------------------------------------------

// A server time: a 10-character ISO date, or an ISO date-time (zoneless read as UTC) in local time.
struct ParsedTime {
    std::optional<QDateTime> moment;
    std::optional<QDate> date;
};
ParsedTime parse_time(const Json& value);
QString format_time(const Json& value);
QString expiry_text(const Json& value, const QDateTime& now = QDateTime::currentDateTimeUtc());
QString mode_state(const Json& row);
// A server prompt value as readable text (mappings field by field, system first).
QString management_prompt_text(const Json& value, const QString& missing = QStringLiteral("내용이 없습니다."));

struct HistoryVersion {
    QString when;
    QString kind;
    QString text;
};
QList<HistoryVersion> history_versions(const Json& details);
QList<HistoryVersion> trash_versions(const Json& details);
QString bullets(const QStringList& names, int limit = 12);
QString account_lines(const Json& identity);

// ---- the history viewer -----------------------------------------------------------------

class PromptHistoryViewer : public QDialog {
    Q_OBJECT
public:
    explicit PromptHistoryViewer(QWidget* parent);
    void show_versions(const QString& name, const QString& subtitle, const QList<HistoryVersion>& versions);
    void copy();

    QTreeView* list() const { return m_list; }
    QLabel* title() const { return m_title; }
    QLabel* subtitle() const { return m_subtitle; }
    QLabel* version_label() const { return m_versionLabel; }
    QLabel* copied() const { return m_copied; }
    QString shown_text() const;
    hub::Button* copy_button() const { return m_copy; }

private:
    void show_selected();

    QList<HistoryVersion> m_versions;
    QStandardItemModel* m_model = nullptr;
    QTreeView* m_list = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
    QLabel* m_versionLabel = nullptr;
    QLabel* m_copied = nullptr;
    QTextEdit* m_text = nullptr;
    hub::Button* m_copy = nullptr;
};

// ---- the management window --------------------------------------------------------------

class PromptManagement : public QDialog {
    Q_OBJECT
public:
    // Builds and shows the window and starts the first refresh. `version` is
    // sent to the prompt server; `on_change` runs after each confirmed change.
    PromptManagement(QWidget* parent, QString version, std::function<void()> on_change);
    ~PromptManagement() override;

    bool alive() const;
    // Brings the window forward and refreshes it when idle.
    Q_INVOKABLE void present();
    // Asks first while an operation runs; false when the window stays.
    bool close_window();

    void refresh(const QString& note = {});
    void remove(bool allModes);
    void restore();
    void resolve();
    void details(const QString& tab);
    void show_tab(const QString& tab);

    bool busy() const { return m_busy; }
    bool choosing() const { return m_restoring.has_value(); }
    QString tab() const { return m_tab; }
    QTreeView* list(const QString& tab) const { return tab == QLatin1String("trash") ? m_trashList : m_activeList; }
    QStandardItemModel* model(const QString& tab) const { return tab == QLatin1String("trash") ? m_trashModel : m_activeModel; }
    QLabel* status_line() const { return m_status; }
    QString status_tone() const { return m_tone; }
    hub::Panel* pending_notice() const { return m_notice; }
    hub::Chip* chip() const { return m_chip; }
    QLabel* empty_label() const { return m_empty; }
    PromptHistoryViewer* viewer() const { return m_viewer; }
    PromptComparisonDialog* comparison() const { return m_comparison; }
    hub::Button* button(const QString& name) const { return m_buttons.value(name); }

    // The yes/no question before an operation; tests may answer it.
    std::function<bool(const QString& title, const QString& text, bool warning)> ask;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Shared;
    struct Result;
    struct RestoreState {
        Json identity;
        Json reviewed;
        QStringList ids;
        QList<std::pair<QString, QString>> choices; // key → "current" | "restored", in the order decided
        QHash<QString, QString> names;
        struct Item {
            QString key;
            Json now;
            Json trashed;
        };
        QList<Item> queue;
        int serial = 0;
    };
    using Work = std::function<Json()>;
    using Done = std::function<void(const Json& value, const QString& error)>;

    void build();
    bool run(Work work, Done done, const QString& message, bool operation);
    // A change on the server: on success the editor hears of it and the lists reload with `done` as the note.
    void run_change(Work work, const QString& message, const QString& failed, const QString& done);
    void poll();
    void poll_identity();
    void close_for_account();
    void populate();
    void update_actions();
    void repaint_empty();
    void set_status(const QString& text, const QString& tone = {});
    void show_pending(bool visible);
    void failure(const QString& what, const QString& error);
    void changed();
    void next_restore_choice();
    void confirm_restore();
    QStringList selected(const QString& tab) const;
    bool ready() const;

    QString m_version;
    std::function<void()> m_onChange;
    std::shared_ptr<Shared> m_shared;
    Json m_identity;
    Json m_reviewed;
    Json m_accountIdentity;
    bool m_busy = false;
    bool m_operating = false;
    bool m_closed = false;
    bool m_identityPending = false;
    qint64 m_identityCheckedAt = 0;
    std::optional<RestoreState> m_restoring;
    int m_restoreSerial = 0;
    QHash<QString, QHash<QString, QString>> m_names; // tab → item id → name
    QString m_tab = QStringLiteral("active");
    QString m_tone;

    QPointer<PromptHistoryViewer> m_viewer;
    QPointer<PromptComparisonDialog> m_comparison;
    class QTimer* m_poll = nullptr;
    hub::Chip* m_chip = nullptr;
    QLabel* m_account = nullptr;
    QLabel* m_member = nullptr;
    hub::Panel* m_notice = nullptr;
    QLabel* m_hint = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_empty = nullptr;
    QWidget* m_activeActions = nullptr;
    QWidget* m_trashActions = nullptr;
    QStandardItemModel* m_activeModel = nullptr;
    QStandardItemModel* m_trashModel = nullptr;
    QTreeView* m_activeList = nullptr;
    QTreeView* m_trashList = nullptr;
    QWidget* m_activeFrame = nullptr;
    QWidget* m_trashFrame = nullptr;
    QHash<QString, hub::Button*> m_buttons;
};

// The opener of the main window's "내 개인 프롬프트 관리": builds a new window
// over `parent`; it deletes itself when closed.
PromptManagement* open_prompt_management(QWidget* parent, const QString& version, std::function<void()> on_change);

} // namespace qo::ui::prompts
