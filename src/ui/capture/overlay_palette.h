#pragma once
// Selection colours of the capture overlay, by the mode key of the capture:
// the outline of the rectangle and the background of the name label.

#include <QColor>
#include <QString>

namespace qo::capture {

// The colour of a mode key; any key without its own colour (custom Autos,
// user purposes, no key) takes the default plum.
QColor selection_color(const QString& modeKey);

} // namespace qo::capture
