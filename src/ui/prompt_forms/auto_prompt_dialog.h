#pragma once
// The Auto composition editor: the default Auto's items with a check each,
// and on the right either the total prompt the checked items compile to
// (assembled here, without an AI call) or the rules one item owns. "구성
// 저장" and "선택 항목 AI 수정" hand the checked ids to the host; the window
// writes nothing. The prompt assistant opens it read-only to show a
// composition.

#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <utility>

class QLabel;
class QListView;
class QStandardItem;
class QStandardItemModel;
class QTextEdit;

namespace qo::ui::hub {
class Button;
class Chip;
} // namespace qo::ui::hub

namespace qo::ui::prompt_forms {

class PromptFormHost;

// The display name of one item {id, label, legacy_case}: the CASE name of its
// legacy case where the program names that case, else its own label.
QString module_label(const Json& module);

// The view key of the total prompt.
inline constexpr char TOTAL[] = "total";
// Section titles of the prompt fields, in field order.
const QList<std::pair<QString, QString>>& field_titles();
QString tools_note();

class AutoPromptDialog : public QWidget {
    Q_OBJECT
public:
    // `data` is a modular Auto entry. Throws AutoMigrationRequired for a
    // legacy entry and the composition's own error when it does not compile,
    // before any window exists. `host` may be null when `readOnly`.
    AutoPromptDialog(QWidget* parent, const Json& data, PromptFormHost* host, bool readOnly = false,
                     bool pending = false);

    // Shows the total prompt (TOTAL) or one item's rules.
    void select(const QString& view);
    // Checks or unchecks an item, as its check box does.
    void set_checked(const QString& moduleId, bool checked);
    // "구성 저장" and "선택 항목 AI 수정".
    void proceed();
    void edit();

    QStringList selection() const;
    QString view() const { return m_view; }
    // The preview as drawn: (title, text) per section; one ("", error) pair
    // when the selection does not compile.
    const QList<std::pair<QString, QString>>& preview_sections() const { return m_sections; }
    bool preview_failed() const { return m_failed; }

    QListView* item_list() const { return m_list; }
    QTextEdit* preview() const { return m_preview; }
    hub::Button* total_button() const { return m_totalButton; }
    hub::Button* save_button() const { return m_save; }
    hub::Button* edit_button() const { return m_edit; }
    hub::Button* close_button() const { return m_close; }
    hub::Chip* chip() const { return m_chip; }
    QString caption() const;
    QString title() const;
    QString banner() const;
    QString total_note() const;
    QString list_caption() const;
    QString footer_count() const;

private:
    void build(QWidget* parent, bool readOnly);
    void refresh();
    void writePreview(const QList<std::pair<QString, QString>>& sections);
    QList<std::pair<QString, QString>> itemSections(const QString& moduleId) const;
    QStandardItem* itemOf(const QString& moduleId) const;

    PromptFormHost* m_host;
    Json m_state;  // the entry's composition, never changed here
    Json m_source; // its materialized modules and rules
    bool m_pending;
    QList<std::pair<QString, QString>> m_parts; // module id, display name
    QStringList m_saved;
    QString m_view = QString::fromLatin1(TOTAL);
    QString m_drawnView;
    QList<std::pair<QString, QString>> m_sections;
    bool m_failed = false;
    bool m_checkClicked = false;

    QStandardItemModel* m_model = nullptr;
    QListView* m_list = nullptr;
    hub::Button* m_totalButton = nullptr;
    QLabel* m_totalNote = nullptr;
    QLabel* m_listCaption = nullptr;
    QLabel* m_caption = nullptr;
    QLabel* m_title = nullptr;
    hub::Chip* m_chip = nullptr;
    QLabel* m_banner = nullptr;
    QTextEdit* m_preview = nullptr;
    QLabel* m_count = nullptr;
    hub::Button* m_save = nullptr;
    hub::Button* m_edit = nullptr;
    hub::Button* m_close = nullptr;
};

// Opens the editor and shows it; throws as the constructor does.
AutoPromptDialog* open_auto_prompt_dialog(QWidget* parent, const Json& data, PromptFormHost* host,
                                          bool readOnly = false, bool pending = false);

} // namespace qo::ui::prompt_forms
