#pragma once
// The document picker's own look inside the shared toolkit: a light plum
// palette, the Picker* named styles (drawn as rounded hub buttons) and the
// category colour pair of each document action.

#include "ui/toolkit/quillorbit_theme.h"

#include <QColor>
#include <QString>

class QWidget;

namespace qo::ui::picker {

// The legacy palette with the picker's entries in place (window, surface,
// surface_alt, heading, text, muted, accent, accent_soft, accent_hover,
// border, border_strong, card_hover, selection); faint and accent_pressed
// stay as the legacy palette has them.
QColor color(const QString& key);
QString color_name(const QString& key);

// Accent and soft colour of a mode key's category; a user purpose takes the
// picker's own pair (#69419a / #eee6f6).
struct CategoryPalette {
    QString accent;
    QString soft;
};
CategoryPalette category_palette_for(const QString& modeKey);

// Row looks: fill and 1-pixel edge.
enum class RowLook { Plain, Hover, Selected };
struct RowColors {
    QString fill;
    QString edge;
};
RowColors row_colors(RowLook look, const QString& modeKey);

// Base theme, window colour, hub theme, then the picker styles; returns the
// window's style object.
ThemeStyle* configure_picker_theme(QWidget* root);

} // namespace qo::ui::picker
