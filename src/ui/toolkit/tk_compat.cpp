/*
 * Gives a widget a paste handler that reacts to several key combinations, and passes the mouse
 * grab between a window and its dialog on Aqua. bind_paste() installs an event filter owned by the
 * widget; the filter compares keys with paste_sequences() and, on Aqua, with the physical key
 * through is_paste_keypress(). hand_off_grab() releases the present grab and arranges for its
 * return when the dialog is destroyed.
 */
#include "ui/toolkit/tk_compat.h"

#include "platform/platform.h"

#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPointer>
#include <QWidget>

namespace qo::ui {

namespace {

const char* const kPasteBindingName = "qoPasteBinding";

class PasteBinding : public QObject {
public:
    PasteBinding(QWidget* widget, std::function<void()> handler, bool aqua)
        : QObject(widget), m_handler(std::move(handler)), m_aqua(aqua)
    {
        // bind_paste() finds an earlier binding by this name.
        setObjectName(QLatin1String(kPasteBindingName));
        for (const QString& text : paste_sequences(widget))
            m_sequences << QKeySequence(text, QKeySequence::PortableText);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        const bool override = event->type() == QEvent::ShortcutOverride;
        // A key can arrive twice, first as ShortcutOverride and then as KeyPress. The first is
        // merely claimed and the handler runs on the second, so one press pastes once.
        if (!override && event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (!isPaste(*key))
            return false;
        if (override) {
            // Claim the key so that no window shortcut takes it first.
            event->accept();
            return true;
        }
        if (m_handler)
            m_handler();
        // Stops the key here, so the widget's own paste does not run as well, even when the
        // handler is empty.
        return true;
    }

private:
    bool isPaste(const QKeyEvent& event) const
    {
        // The platform's standard paste keys count too, in addition to the listed sequences.
        if (event.matches(QKeySequence::Paste))
            return true;
        const QKeySequence pressed(event.keyCombination());
        for (const QKeySequence& sequence : m_sequences)
            if (pressed == sequence)
                return true;
        // Command+V under a non-Latin input source: the physical key still says V.
        return m_aqua && (event.modifiers() & Qt::ControlModifier) && is_paste_keypress(event);
    }

    std::function<void()> m_handler;
    bool m_aqua;
    QList<QKeySequence> m_sequences;
};

} // namespace

// The widget plays no part: the answer holds for the whole platform.
bool is_aqua(const QWidget*) { return platform::current().aquaWindowing(); }

QStringList paste_sequences(const QWidget* widget)
{
    if (is_aqua(widget))
        return {QStringLiteral("Ctrl+V"), QStringLiteral("Ctrl+Shift+V"), QStringLiteral("Meta+V"),
                QStringLiteral("Meta+Shift+V")};
    return {QStringLiteral("Ctrl+V"), QStringLiteral("Ctrl+Shift+V")};
}

bool is_paste_keypress(const QString& text, int key, quint32 nativeKey)
{
    // Text or Qt key is enough by itself; modifiers are not looked at, so the caller has to check
    // them.
    if (text == QLatin1String("v") || text == QLatin1String("V") || key == Qt::Key_V)
        return true;
    // Accepts the key code either as the whole value or in its top eight bits.
    return nativeKey == MAC_KEYCODE_V || (nativeKey >> 24) == MAC_KEYCODE_V;
}

bool is_paste_keypress(const QKeyEvent& event)
{
    // The native code is a macOS key code only on Aqua; elsewhere it is a keysym.
    const quint32 native = platform::current().aquaWindowing() ? event.nativeVirtualKey() : 0;
    return is_paste_keypress(event.text(), event.key(), native);
}

QStringList bind_paste(QWidget* widget, std::function<void()> handler)
{
    if (!widget)
        return {};
    // A repeated call replaces the binding; with two filters in place, the old handler could still
    // receive keys. The search stays with direct children, so a child widget's own binding is left
    // alone.
    if (auto* old = widget->findChild<QObject*>(QLatin1String(kPasteBindingName), Qt::FindDirectChildrenOnly)) {
        widget->removeEventFilter(old);
        delete old;
    }
    auto* binding = new PasteBinding(widget, std::move(handler), is_aqua(widget));
    widget->installEventFilter(binding);
    QStringList bound = paste_sequences(widget);
    bound << QStringLiteral("Paste");
    return bound;
}

QWidget* hand_off_grab(QWidget* dialog)
{
    if (!dialog || !is_aqua(dialog))
        return nullptr;
    QWidget* holder = QWidget::mouseGrabber();
    if (!holder || holder == dialog)
        return nullptr;
    // Released before the dialog needs the mouse, since a grab sends mouse events to its holder.
    holder->releaseMouse();
    // The holder may be destroyed before the dialog, so it is watched through a QPointer.
    QPointer<QWidget> former(holder);
    QObject::connect(dialog, &QObject::destroyed, holder, [former] {
        // A modal window opened from the dialog may hold the grab now: leave it.
        if (former && !QWidget::mouseGrabber())
            former->grabMouse();
    });
    // Tells the caller which widget gave up the grab; null means nothing was changed.
    return holder;
}

} // namespace qo::ui
