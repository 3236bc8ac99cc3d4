#pragma once
// The on/off switch and the round help button of the hub look. Where the
// windows are the system's own (macOS) these would be the system's controls
// laid over a reserved frame; everywhere else they are themed widgets packed
// into that frame: a check button in "Hub.TCheckbutton" and a button reading
// "도움말".

#include <QFrame>
#include <QObject>
#include <QString>
#include <functional>

class QCheckBox;
class QPushButton;

namespace qo::ui {

// A boolean value that widgets bind to. Every write reports `written`, also
// when the value stays the same, so bound widgets always mirror it.
class BoolVariable : public QObject {
    Q_OBJECT
public:
    explicit BoolVariable(bool value = false, QObject* parent = nullptr) : QObject(parent), m_value(value) {}
    bool get() const { return m_value; }
    void set(bool value)
    {
        m_value = value;
        Q_EMIT written(value);
    }

Q_SIGNALS:
    void written(bool value);

private:
    bool m_value;
};

// The frame a control sits in; `command` runs, without arguments, only when
// the user operates the control.
class NativeControl : public QFrame {
    Q_OBJECT
public:
    NativeControl(QWidget* parent, std::function<void()> command, const QString& label);

    QString label() const { return m_label; }
    // The themed widget packed into the frame.
    QWidget* control() const { return m_control; }

protected:
    void pack(QWidget* control);
    void invoke() const;

private:
    std::function<void()> m_command;
    QString m_label;
    QWidget* m_control = nullptr;
};

class Switch : public NativeControl {
    Q_OBJECT
public:
    // `label` names the control for assistive technology where the system's
    // switch is used; the themed check button has no text of its own.
    Switch(QWidget* parent, BoolVariable* variable, std::function<void()> command = {}, const QString& label = {});

    BoolVariable* variable() const { return m_variable; }
    QCheckBox* check() const;

private:
    BoolVariable* m_variable;
};

class HelpButton : public NativeControl {
    Q_OBJECT
public:
    // `help_text` is the system button's tooltip; the themed button shows none.
    HelpButton(QWidget* parent, const QString& help_text = {}, std::function<void()> command = {},
               const QString& label = {});

    QString help_text() const { return m_helpText; }
    QPushButton* button() const;

private:
    QString m_helpText;
};

} // namespace qo::ui
