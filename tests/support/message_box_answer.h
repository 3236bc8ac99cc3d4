#pragma once
// Answers the message boxes a window under test opens: every 20 ms the
// visible QMessageBox, if any, gets its text kept and the first of the
// buttons it has among `buttons` clicked, for as long as the object lives.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <initializer_list>
#include <vector>

namespace qo::test {

class BoxAnswer {
public:
    explicit BoxAnswer(QMessageBox::StandardButton button) : BoxAnswer({button}) {}
    explicit BoxAnswer(std::initializer_list<QMessageBox::StandardButton> buttons) : m_buttons(buttons)
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    texts << box->text();
                    for (const QMessageBox::StandardButton button : m_buttons)
                        if (QAbstractButton* b = box->button(button)) {
                            b->click();
                            break;
                        }
                    return;
                }
        });
        m_timer.start();
    }
    BoxAnswer(const BoxAnswer&) = delete;
    BoxAnswer& operator=(const BoxAnswer&) = delete;

    QStringList texts; // the text of each box answered, in order

private:
    std::vector<QMessageBox::StandardButton> m_buttons;
    QTimer m_timer;
};

} // namespace qo::test
