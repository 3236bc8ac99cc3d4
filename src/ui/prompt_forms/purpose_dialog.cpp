/*
 * Collects a name, a base choice and a description and passes them to a host object. The
 * constructor puts a blank choice in front of the given bases, builds the widgets inside the frame
 * from setup_form_window and wires the buttons. proceed() reads the widgets and calls the host: a
 * thrown exception becomes an error box and the form stays, a normal return closes it. The host is
 * held by reference and is used for as long as the form is open.
 */
#include "ui/prompt_forms/purpose_dialog.h"

#include "ui/prompt_forms/form_window.h"
#include "ui/prompt_forms/prompt_form_host.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace qo::ui::prompt_forms {

QString PurposeDialog::fresh_label() { return QStringLiteral("새로 작성"); }

// The base class gets no parent here, because setup_form_window sets the parent together with the
// window flag.
PurposeDialog::PurposeDialog(QWidget* parent, const QList<std::pair<QString, QString>>& bases, PromptFormHost& host)
    : QWidget(nullptr), m_host(host)
{
    setObjectName(QStringLiteral("purposeDialog"));
    // Picker rows and m_bases share their indexes, and row 0 carries no key. With two bases the
    // picker has three rows, and row 2 stands for bases[1]. Sorting or inserting rows in the
    // picker alone would break chosenBase().
    m_bases.append({fresh_label(), std::nullopt});
    for (const auto& [label, key] : bases)
        m_bases.append({label, key});

    const FormWindow form = setup_form_window(this, parent, QStringLiteral("용처 추가"), QSize(680, 520), QSize(570, 470));
    QWidget* content = form.content;
    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(20, 20, 20, 12);
    auto* panel = new hub::Panel(content);
    outer->addWidget(panel);
    auto* body = new QVBoxLayout(panel->body());
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);

    body->addWidget(form_label(panel->body(), QStringLiteral("용처 추가"), hub::INK, 18, true));
    body->addSpacing(16);
    body->addWidget(form_label(panel->body(), QStringLiteral("용처명"), hub::INK));
    body->addSpacing(6);
    m_name = new QLineEdit(panel->body());
    style_entry(m_name);
    body->addWidget(m_name);
    body->addSpacing(14);

    body->addWidget(form_label(panel->body(), QStringLiteral("기반 프롬프트"), hub::INK));
    body->addSpacing(6);
    m_base = new QComboBox(panel->body());
    m_base->setEditable(false);
    m_base->setFont(hub::font(11));
    for (const auto& base : m_bases)
        m_base->addItem(base.first);
    body->addWidget(m_base);
    body->addSpacing(14);

    body->addWidget(form_label(panel->body(), QStringLiteral("작성 목적 · 포함할 항목 · 출력 형식"), hub::INK));
    body->addSpacing(6);
    m_purpose = form_text_box(panel->body(), 5);
    // The description box takes the panel's spare height; the other rows keep theirs.
    body->addWidget(m_purpose, 1);
    body->addSpacing(12);
    auto* note = form_label(panel->body(), QStringLiteral("AI 수정안 검토 후 저장하면 문서 작성 목록에 추가됩니다."), hub::MUTED);
    note->setWordWrap(true);
    body->addWidget(note);

    QHBoxLayout* buttons = form.actions;
    buttons->setContentsMargins(20, 0, 20, 20);
    buttons->addStretch(1);
    m_cancel = new hub::Button(QStringLiteral("취소"), form.bar);
    m_continue = new hub::Button(QStringLiteral("AI로 작성"), form.bar, QStringLiteral("HubPrimary.TButton"));
    buttons->addWidget(m_cancel);
    buttons->addSpacing(8);
    buttons->addWidget(m_continue);

    connect(m_cancel, &QPushButton::clicked, this, &QWidget::close);
    connect(m_continue, &QPushButton::clicked, this, &PurposeDialog::proceed);
    m_name->setFocus();
}

std::optional<QString> PurposeDialog::chosenBase() const
{
    const int index = m_base->currentIndex();
    // The picker's index is -1 when nothing is selected, which gives the same empty result as the
    // blank choice.
    return index >= 0 && index < m_bases.size() ? m_bases[index].second : std::nullopt;
}

void PurposeDialog::proceed()
{
    try {
        // The name is neither trimmed nor checked here, so an empty one reaches the host too,
        // which can refuse it by throwing.
        m_host.continue_purpose(m_name->text(), box_text(m_purpose), chosenBase());
    } catch (const std::exception& error) {
        show_error(this, QStringLiteral("용처 추가"), QString::fromUtf8(error.what()));
        return;
    }
    // Reached only after the host has returned normally; closing also deletes the form.
    close();
}

PurposeDialog* open_purpose_form(QWidget* parent, const QList<std::pair<QString, QString>>& bases,
                                 PromptFormHost& host)
{
    // The form deletes itself on closing, so a caller that keeps the returned pointer has to
    // notice that, for example with a QPointer.
    auto* form = new PurposeDialog(parent, bases, host);
    form->show();
    form->raise();
    form->activateWindow();
    return form;
}

} // namespace qo::ui::prompt_forms
