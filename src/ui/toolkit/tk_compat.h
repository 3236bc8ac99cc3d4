#pragma once
// Where windows behave differently on the macOS windowing system (Aqua), so
// that window code needs no branch of its own: the paste keys, and handing a
// parent's mouse grab to a child dialog.

#include <QString>
#include <QStringList>
#include <functional>

class QKeyEvent;
class QWidget;

namespace qo::ui {

// The macOS virtual key code of the V key.
inline constexpr quint32 MAC_KEYCODE_V = 9;

// True when the widget's windows are Aqua windows.
bool is_aqua(const QWidget* widget);

// The key sequences that mean paste, in portable text: on Aqua Command+V
// (Qt's "Ctrl") and Control+V (Qt's "Meta"), each also shifted; elsewhere
// Ctrl+V and Ctrl+Shift+V.
QStringList paste_sequences(const QWidget* widget);

// True when a key press is the V key whatever the input source: its text or
// key is V, or its native key code names the physical V key (the macOS code,
// alone or in the top byte).
bool is_paste_keypress(const QString& text, int key, quint32 nativeKey);
bool is_paste_keypress(const QKeyEvent& event);

// Runs `handler` instead of the widget's own paste for every paste sequence
// and for Qt's standard paste key (Shift+Insert included); a later call on
// the same widget replaces the earlier handler. On Aqua any Command press that
// is the V key also pastes (a Korean input source sends Command+V without its
// letter); other Command presses go on to the widget. Returns the sequences
// followed by "Paste" for the standard key.
QStringList bind_paste(QWidget* widget, std::function<void()> handler);

// For a dialog that takes no grab of its own: on Aqua, releases the grab its
// parent holds (mouse events would otherwise never reach the dialog) and
// gives it back when the dialog is destroyed, unless another window took it
// meanwhile. Returns the former holder; nullptr when nothing was handed off
// (always off Aqua, where child windows receive clicks anyway).
QWidget* hand_off_grab(QWidget* dialog);

} // namespace qo::ui
