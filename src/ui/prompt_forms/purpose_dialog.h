#pragma once
// The form that starts a new document purpose: a name, an optional base
// prompt and a description, handed to the host's continue_purpose. It
// stores nothing: the host drafts the purpose and opens the prompt
// assistant on the draft. The form closes itself on success and on "취소".

#include <QList>
#include <QString>
#include <QWidget>
#include <optional>
#include <utility>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

namespace qo::ui::hub {
class Button;
}

namespace qo::ui::prompt_forms {

class PromptFormHost;

class PurposeDialog : public QWidget {
    Q_OBJECT
public:
    // Label of the base choice that starts from nothing; it comes first.
    static QString fresh_label(); // "새로 작성"

    // `bases`: label and mode key of every prompt that may serve as a base,
    // in the order shown. `host` must outlive the form.
    PurposeDialog(QWidget* parent, const QList<std::pair<QString, QString>>& bases, PromptFormHost& host);

    // "AI로 작성".
    void proceed();

    QLineEdit* name_entry() const { return m_name; }
    QComboBox* base_picker() const { return m_base; }
    QPlainTextEdit* purpose_box() const { return m_purpose; }
    hub::Button* continue_button() const { return m_continue; }
    hub::Button* cancel_button() const { return m_cancel; }

private:
    std::optional<QString> chosenBase() const;

    PromptFormHost& m_host;
    QList<std::pair<QString, std::optional<QString>>> m_bases;
    QLineEdit* m_name;
    QComboBox* m_base;
    QPlainTextEdit* m_purpose;
    hub::Button* m_cancel;
    hub::Button* m_continue;
};

// Opens the form and shows it.
PurposeDialog* open_purpose_form(QWidget* parent, const QList<std::pair<QString, QString>>& bases,
                                 PromptFormHost& host);

} // namespace qo::ui::prompt_forms
