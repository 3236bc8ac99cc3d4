#pragma once
// Where a window opens: on the screen the user is working on (the one under
// the pointer, or its parent's), at its remembered place or centred, never
// larger than that screen's free area and never partly off it, with the
// window manager's frame (title bar, borders) counted. Every window of the
// program places itself through place_window(), so a 1366×768 laptop or a
// screen at 200 % gets the same treatment everywhere. The manager states
// its frame only once it manages the window; until then a safe allowance is
// counted, and the window is placed again, at the size it asked for where
// that fits, when the frame is known.

#include <QMargins>
#include <QRect>
#include <QSize>

#include <optional>

class QScreen;
class QWidget;

namespace qo::ui {

// The screen a window opened now belongs to: the one under the pointer, else
// the primary screen (null without any screen).
QScreen* active_screen();

// The part of `screen`'s free area (logical pixels) that a window can take
// without any of its device pixels falling off the screen. At a fractional
// scale Qt rounds a window's place and size to device pixels separately, so
// a window as large as the rounded free area can reach one pixel past it:
// the area here is rounded down instead. Null without a screen.
QRect usable_area(const QScreen* screen);

// What a window manager adds around a window before it has said how much
// (logical pixels): more than the title bar and borders of the common ones.
QMargins frame_allowance();

// The frame around `window` in its logical pixels: what the window manager
// stated for it; before that, while a manager runs, the frame it stated for
// this window earlier or frame_allowance(); nothing without a manager.
QMargins frame_margins(const QWidget* window);

// The rectangle `window` takes inside `area` (a screen's available geometry):
// `preferred` shrunk to fit, at `remembered` when that lies on the area (moved
// inside it), else centred horizontally and at a third of the free height.
// `frame` is what the window manager adds around the client area; the
// rectangle is the client area's, its frame wholly inside `area`.
QRect placed_geometry(const QRect& area, const QSize& preferred, const std::optional<QRect>& remembered = {},
                      const QMargins& frame = {});

// Sizes and places a top-level window on its parent's screen, else on
// active_screen(): the minimum size is `minimum` shrunk to the screen, the
// size `preferred` shrunk to the screen, both with the frame counted.
// `remembered` is a client rectangle; one that lies on no screen at all is
// dropped. Until the user moves or resizes it, the window is placed the same
// way again each time it is shown and when the manager states its frame;
// after that it is only kept inside its screen. When the window's screen
// goes away, or its place stops fitting (resolution change), it is placed
// again on the screen it is on.
void place_window(QWidget* window, const QSize& preferred, const QSize& minimum,
                  const std::optional<QRect>& remembered = {});

// Moves and shrinks a window back inside the free area of its screen, frame
// included; one still where place_window() put it is placed again from what
// it asked for.
void clamp_to_screen(QWidget* window);

// Before a hidden resident window shows again: where the pointer is now on
// another screen, the window moves there (centred); else it keeps its place,
// clamped. A window already visible is only clamped.
void place_for_showing(QWidget* window);

// Keeps a popup (a menu Qt places itself) inside usable_area() of its screen
// each time it shows: Qt clamps it to the rounded free area, which at a
// fractional scale can leave its last column off the screen.
void keep_popup_on_screen(QWidget* popup);

} // namespace qo::ui
