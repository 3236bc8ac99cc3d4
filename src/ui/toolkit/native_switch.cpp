/*
 * Builds the switch and the help button as frames that each hold one themed widget. A click on the
 * widget runs the stored command through invoke(). The switch also keeps its check button and a
 * BoolVariable in step in both directions.
 */
#include "ui/toolkit/native_switch.h"

#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPointer>

namespace qo::ui {

NativeControl::NativeControl(QWidget* parent, std::function<void()> command, const QString& label)
    : QFrame(parent), m_command(std::move(command)), m_label(label)
{
    // The packed themed widget decides the frame's size.
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

// Called from the subclass constructors; check() and button() cast the widget stored here back to
// its type.
void NativeControl::pack(QWidget* control)
{
    m_control = control;
    control->setCursor(Qt::ArrowCursor);
    control->setFocusPolicy(Qt::StrongFocus);
    layout()->addWidget(control);
}

void NativeControl::invoke() const
{
    if (m_command)
        m_command();
}

Switch::Switch(QWidget* parent, BoolVariable* variable, std::function<void()> command, const QString& label)
    : NativeControl(parent, std::move(command), label), m_variable(variable)
{
    auto* check = new QCheckBox(this);
    ThemeStyle::apply(check, QStringLiteral("Hub.TCheckbutton"));
    pack(check);
    // A variable made here belongs to the switch. One passed in stays the caller's and must
    // outlive the switch, because clicks write through the plain pointer.
    if (!m_variable)
        m_variable = new BoolVariable(false, this);
    check->setChecked(m_variable->get());
    // Only a click of the user reaches the owner; writes from code just show.
    connect(check, &QCheckBox::clicked, this, [this](bool checked) {
        // The value is written before the command runs, so the command reads the new state.
        m_variable->set(checked);
        invoke();
    });
    QPointer<QCheckBox> guard(check);
    // setChecked() does not emit clicked, so a write from code neither runs the command nor writes
    // back.
    connect(m_variable, &BoolVariable::written, check, [guard](bool value) {
        if (guard && guard->isChecked() != value)
            guard->setChecked(value);
    });
}

QCheckBox* Switch::check() const { return static_cast<QCheckBox*>(control()); }

HelpButton::HelpButton(QWidget* parent, const QString& help_text, std::function<void()> command, const QString& label)
    : NativeControl(parent, std::move(command), label), m_helpText(help_text)
{
    auto* button = new hub::Button(QStringLiteral("도움말"), this);
    pack(button);
    connect(button, &QPushButton::clicked, this, [this] { invoke(); });
}

QPushButton* HelpButton::button() const { return static_cast<QPushButton*>(control()); }

} // namespace qo::ui
