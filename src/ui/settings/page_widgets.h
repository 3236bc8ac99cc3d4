#pragma once
// The small builders every settings page uses: labels in the hub font, rounded
// cards packed full width, hub buttons.

#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"

#include <QLabel>
#include <QVBoxLayout>

#include <functional>

namespace qo::ui::settings {

// A left-aligned label on its parent's ground.
QLabel* label(QWidget* parent, const QString& text, int size = 10, const char* colour = hub::INK, bool bold = false,
              bool wrap = true);
// Recolours a label (note texts change tone).
void set_label_colour(QLabel* label, const char* colour);
// A card packed at the end of `layout` with 12 px below; a title in 12-point
// bold with 10 px below. Returns the layout of the card's body.
QVBoxLayout* card(QWidget* parent, QVBoxLayout* layout, const QString& title = {});
hub::Button* button(QWidget* parent, const QString& text, std::function<void()> command, bool primary = false);

} // namespace qo::ui::settings
