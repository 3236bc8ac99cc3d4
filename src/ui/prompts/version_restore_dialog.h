#pragma once
// The window behind the prompt editor's "이전 복원": the kept versions of the
// whole prompt pack (the one in use first), and for the selected version what
// restoring it would change, prompt by prompt, or the version's prompt in
// full. Its restore button hands the chosen row to the opener, which writes
// it; the window itself writes nothing.

#include "core/prompts/prompt_versions.h"
#include "utils/json.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QHash>
#include <QSet>
#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QListView;
class QTextBrowser;
class QWidget;

namespace qo::ui::hub {
class Button;
} // namespace qo::ui::hub

namespace qo::ui::prompts {

// Longest run of removed lines shown unfolded.
inline constexpr int FOLD_AT = 8;

// What the opener passes.
struct VersionRestoreOptions {
    // version_history() of the pack in use; the row of the pack in use first.
    QList<qo::prompts::Backup> rows;
    // The pack in use.
    Json current = Json::object();
    // Display names of the built-in prompt keys.
    Json names = Json::object();
    // The prompt to show first (the one selected in the editor).
    QString selected_key;
    // Writes the row's pack as the pack in use; throwing refuses and keeps the window open.
    std::function<void(const qo::prompts::Backup&)> restore;
};

// ---- pure text pieces, shared with tests ------------------------------------------------

// The label over a folded run of removed lines.
QString fold_label(const QStringList& removed);
// The line under a scrolled list or text; `first` and `last` are the visible fractions.
QString scroll_hint(double first, double last);

// One run of text in the rendered view. `fold` > 0 ties a fold label or its lines to fold n.
struct RenderedPiece {
    QString text;
    QString tag; // "", "title", "title_first", "rule", "add", "del", "fold", "note"
    int fold = 0;
};
struct RenderedText {
    QList<RenderedPiece> pieces;
    QList<int> blocks; // character position of each change block's start
    int folds = 0;
};
// Marked lines as the view shows them; removed runs longer than FOLD_AT are
// folded unless their number is in `open`.
RenderedText render_marked(const QList<qo::prompts::DiffLine>& lines, const QSet<int>& open = {});

// The version list: heading and detail per row.
class VersionListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { DetailRole = Qt::UserRole + 1, SelectedRole };
    using QAbstractListModel::QAbstractListModel;
    void set_rows(QList<std::pair<QString, QString>> rows);
    void set_selected(int row);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<std::pair<QString, QString>> m_rows;
    int m_selected = -1;
};

class VersionRestoreDialog : public QDialog {
    Q_OBJECT
public:
    VersionRestoreDialog(QWidget* parent, VersionRestoreOptions options);

    // The operations behind the controls.
    void select(int index);
    void show_prompt(const QString& key);
    void set_view(const QString& view); // "diff" or "full"
    void next_change();
    void toggle(int fold);
    void restore();

    int selected() const { return m_selected; }
    QString shown_key() const { return m_key; }
    QString view() const { return m_view; }
    int current_block() const { return m_blockIndex; }
    const RenderedText& rendered() const { return m_rendered; }
    QStringList catalogue_labels() const;

    VersionListModel* list_model() const { return m_model; }
    QListView* list() const { return m_list; }
    QLabel* title() const { return m_title; }
    QLabel* status_line() const { return m_status; }
    QLabel* view_note() const { return m_note; }
    QLabel* legend() const { return m_legend; }
    QComboBox* picker() const { return m_picker; }
    QTextBrowser* text() const { return m_text; }
    hub::Button* restore_button() const { return m_restore; }
    hub::Button* next_button() const { return m_next; }
    hub::Button* diff_button() const { return m_diffButton; }

private:
    struct Entry {
        QString key;
        QString label;
        Json entry;
    };
    void build();
    QWidget* build_list_panel();
    QWidget* build_detail_panel();
    void build_catalogue();
    const QList<qo::prompts::Change>* changes_of(int row);
    const QList<qo::prompts::DiffLine>& marks_of(int row, const QString& key);
    void render(const QList<qo::prompts::DiffLine>& lines);
    void draw();
    // Puts the view's own cursor at `position` without scrolling.
    void place_cursor(int position);
    void message(const QString& text);
    void mark_view_buttons();
    void update_hint(QLabel* hint, double first, double last);
    bool is_current(int row) const;
    QString name_of(const QString& key) const;

    VersionRestoreOptions m_options;
    QList<Entry> m_catalogue;
    QHash<int, std::optional<QList<qo::prompts::Change>>> m_changes;
    QHash<QString, QList<qo::prompts::DiffLine>> m_marks; // "row\nkey"
    QList<qo::prompts::Change> m_visible;
    QList<qo::prompts::DiffLine> m_lines;
    QSet<int> m_open;
    RenderedText m_rendered;
    int m_selected = -1;
    int m_blockIndex = -1;
    bool m_firstSelection = true;
    bool m_restoring = false;
    QString m_key;
    QString m_view = QStringLiteral("diff");

    VersionListModel* m_model = nullptr;
    QListView* m_list = nullptr;
    QLabel* m_listHint = nullptr;
    QLabel* m_caption = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_legend = nullptr;
    QLabel* m_note = nullptr;
    QLabel* m_textHint = nullptr;
    QComboBox* m_picker = nullptr;
    QTextBrowser* m_text = nullptr;
    hub::Button* m_diffButton = nullptr;
    hub::Button* m_fullButton = nullptr;
    hub::Button* m_next = nullptr;
    hub::Button* m_restore = nullptr;
};

// Opens the window over `parent` (transient), shows it on the row of the pack
// in use and returns it; it deletes itself when closed.
VersionRestoreDialog* open_version_restore(QWidget* parent, VersionRestoreOptions options);

} // namespace qo::ui::prompts
