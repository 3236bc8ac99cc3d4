#pragma once
// The window comparing the prompts in use with the official ones, in three
// uses chosen by its options:
//  - live: follows a prompt store, offers the conflict choices an official
//    update left open, checks the server, synchronizes, and settles another
//    PC's copy; it closes itself when the signed-in account changes;
//  - read-only: a fixed snapshot, nothing written, no server;
//  - choice: a fixed snapshot with the caller's titles and actions (the
//    Auto conversion, the trash restore).
// The window never edits prompt text: choices go through the store, and
// "AI로 수정·시험" hands a prompt key to the opener.

#include "core/prompt_compare/comparison_model.h"
#include "core/prompts/prompt_profiles.h"
#include "utils/json.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QRect>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QCheckBox;
class QLabel;
class QTextEdit;
class QTimer;
class QTreeView;
class QVBoxLayout;
class QWidget;

namespace qo::ui::hub {
class Button;
class Panel;
} // namespace qo::ui::hub

namespace qo::ui::prompts {

using qo::prompts::Axis;

// One action of the choice view's footer.
struct ChoiceAction {
    QString text;
    bool primary = false;
    std::function<void()> run;
};

// What a caller of the choice view puts in place of the window's own texts.
struct ChoiceSpec {
    QString title;
    QString subtitle;
    QString left_label;
    QString right_label;
    QString hint;
    QList<ChoiceAction> actions;
};

struct ComparisonOptions {
    // The store to follow in live use; null opens the signed-in account's store.
    std::shared_ptr<qo::prompts::PromptProfiles> store;
    // Sent to the prompt server in its version headers; the running build's when empty.
    QString version;
    // After this window changed the store, and after every server action was drained.
    std::function<void()> on_change;
    // When set, the footer offers "AI로 수정·시험"; called with one prompt key.
    std::function<void(const QString&)> on_edit;
    // A fixed snapshot makes the window read-only.
    std::optional<Json> snapshot;
    // Only together with a snapshot.
    std::optional<ChoiceSpec> choice;
};

// The rows of the changed prompts: column 0 the title and changed parts, column 1 the origin.
class ComparisonRowModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Row {
        QString key;
        QString text;
        QString origin;
    };
    using QAbstractTableModel::QAbstractTableModel;
    void set_rows(QList<Row> rows);
    const QList<Row>& rows() const { return m_rows; }
    int row_of(const QString& key) const;
    void set_heading(const QString& heading);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QList<Row> m_rows;
    QString m_heading = QStringLiteral("내용이 달라진 프롬프트");
};

class PromptComparisonDialog : public QDialog {
    Q_OBJECT
public:
    // Live use without a store opens the signed-in account's store here:
    // its refusal reaches the caller and no window is made.
    PromptComparisonDialog(QWidget* parent, ComparisonOptions options);
    ~PromptComparisonDialog() override;

    // The state the window's own controls change; tests and subclasses use them.
    void refresh();
    void render();
    void show_selected();
    void set_axis(Axis axis);
    void select_prompt(const QString& pickerValue);
    void select_row(const QString& key);
    void choose(const QString& side);
    void apply_choices();
    void edit();
    void copy_identity();
    void toggle_full(bool on);
    void check_official();
    void sync();
    void open_sync_settings();
    PromptComparisonDialog* compare_remote();
    void resolve_remote(bool keepLocal);

    bool live() const { return !m_fixed; }
    bool choice_view() const { return m_choice.has_value(); }
    Axis axis() const { return m_axis; }
    const Json& last_snapshot() const { return m_snapshot; }
    const Json& choices() const { return m_choices; }
    int pending() const { return m_pending; }
    QString selected_key() const;
    int list_rows() const { return m_listRows; }

    ComparisonRowModel* model() const { return m_model; }
    QLabel* left_label() const { return m_leftLabel; }
    QLabel* right_label() const { return m_rightLabel; }
    QTextEdit* left() const { return m_left; }
    QTextEdit* right() const { return m_right; }
    QLabel* axis_hint() const { return m_axisHint; }
    QLabel* detail_hint() const { return m_detail; }
    QLabel* status_line() const { return m_status; }
    QLabel* official_badge() const { return m_officialBadge; }
    QLabel* status_badge() const { return m_statusBadge; }
    QLabel* last_save_label() const { return m_lastSave; }
    QComboBox* picker() const { return m_picker; }
    hub::Button* check_button() const { return m_checkButton; }
    hub::Button* keep_mine_button() const { return m_keepMine; }
    hub::Button* take_official_button() const { return m_takeOfficial; }
    hub::Button* apply_button() const { return m_apply; }
    QWidget* resolve_row() const { return m_resolveRow; }
    QWidget* remote_row() const { return m_remoteRow; }
    QTreeView* list() const { return m_list; }

    // Overrides of the other-PC view: its title over the left pane and its hint.
    void set_texts_override(const QString& leftTitle, const QString& hint);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Shared;
    void build();
    // The stages of build(), top to bottom.
    void build_heading(QVBoxLayout* outer);
    void build_summary(QVBoxLayout* outer);
    void build_list(QVBoxLayout* outer);
    void build_panes(QVBoxLayout* outer);
    void build_actions(QVBoxLayout* outer);
    void poll();
    void drain();
    void start_action(std::function<void(qo::prompts::PromptProfiles&, const Json& identity, const QString& version)> work,
                      std::function<void()> done);
    void set_status(const QString& text, bool error);
    void set_list_rows(int rows);
    void info(const QString& title, const QString& text, bool error = false);
    QString picker_mode() const;
    std::optional<qo::prompts::AxisView> current_view() const;

    ComparisonOptions m_options;
    std::shared_ptr<Shared> m_shared;
    std::optional<ChoiceSpec> m_choice;
    bool m_fixed = false;
    // A member is signed in while the store is bound to no account.
    bool m_memberOutsideStore = false;
    Json m_snapshot;
    Json m_choices = Json::object();
    Axis m_axis = Axis::Mine;
    int m_pending = 0;
    int m_listRows = 2;
    QHash<QString, qo::prompts::ChangeRow> m_rowData; // the listed rows by mode key
    std::optional<QString> m_overrideLeft;
    std::optional<QString> m_overrideHint;
    Qt::WindowStates m_zoomState;
    std::optional<QRect> m_zoomGeometry;

    ComparisonRowModel* m_model = nullptr;
    QTreeView* m_list = nullptr;
    QLabel* m_leftLabel = nullptr;
    QLabel* m_rightLabel = nullptr;
    QTextEdit* m_left = nullptr;
    QTextEdit* m_right = nullptr;
    QLabel* m_axisHint = nullptr;
    QLabel* m_detail = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_statusBadge = nullptr;
    QLabel* m_lastSave = nullptr;
    QLabel* m_officialBadge = nullptr;
    QComboBox* m_picker = nullptr;
    QCheckBox* m_zoom = nullptr;
    QList<hub::Button*> m_axisButtons;
    hub::Button* m_checkButton = nullptr;
    hub::Button* m_keepMine = nullptr;
    hub::Button* m_takeOfficial = nullptr;
    hub::Button* m_apply = nullptr;
    QWidget* m_resolveRow = nullptr;
    QWidget* m_remoteRow = nullptr;
    QTimer* m_poll = nullptr;
    QPointer<QDialog> m_settings;
};

// Opens the comparison window over `parent` (transient, window-modal) and
// shows it; the window deletes itself when closed. Throws the store's
// refusal in live use before any window exists.
PromptComparisonDialog* open_prompt_comparison(QWidget* parent, ComparisonOptions options);

} // namespace qo::ui::prompts
