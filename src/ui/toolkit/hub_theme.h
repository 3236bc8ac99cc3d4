#pragma once
// The shared light look of the program's current windows: colour tokens
// (hub_tokens.h), platform point sizes, the pixel scale, the named styles
// every window uses and the registry of rounded button styles. Sizes are
// designed for Windows at 96 dpi; Qt's logical pixels are those design
// pixels, and the device pixel ratio is the scale that the crisp shapes are
// drawn at.

#include "ui/toolkit/hub_tokens.h"
#include "ui/toolkit/quillorbit_theme.h"

#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>
#include <optional>

class QWidget;

namespace qo::ui::hub {

// A point size designed on Windows, as the platform shows it.
int pt(int size);
// The legacy family at pt(size). Korean text falls back to an installed Korean
// font where the family is missing.
QFont font(int size, bool bold = false);
// Device pixels per design pixel of the widget (1.0 on macOS).
double ui_scale(const QWidget* widget);

// Pixel sizes of the style table at a scale, in device pixels.
struct HubMetrics {
    int buttonImage;   // side of a button surface
    int buttonRadius;  // corner radius of the seven rounded buttons
    int filterRadius;  // corner radius of filter and per-parent surfaces
    int elementBorder; // the part of a surface that never stretches
    QSize buttonPadding; // horizontal × vertical
    int thinArrow;     // arrow size of the thin scrollbar
    int checkSize;     // side of a check box
};
HubMetrics hub_metrics(double scale);

// Face, edge and corner ground of a rounded button style, plus its text colour
// and its emphasis (bold on macOS; bold everywhere else).
struct ButtonSpec {
    QString face;
    QString edge;
    QString ground;
    QString text;
    bool emphasis = false;
    bool leftAligned = false;
};

// The seven rounded button styles are registered by configure(); other windows
// may register their own names with one of those triples, and Button draws
// them the same way.
void register_button_style(const QString& name, const ButtonSpec& spec);
std::optional<ButtonSpec> button_spec(const QString& name);

// Installs the hub styles on `root` once per window and returns its style
// object; later calls only pin the light appearance. The first window
// configured while none lives is the application root that holds the caches.
ThemeStyle* configure(QWidget* root);

// The set-up of a task window: Fusion, the BG background, the style table,
// the progress bar style and the window icon.
ThemeStyle* initialize_window(QWidget* root);

// True once configure() ran for this window.
bool is_configured(const QWidget* root);

// The application root: the first configured window that still lives.
QWidget* application_root();

// The colour a child of `parent` sits on: its own background when it paints
// one, else what it inherits.
QColor ground_of(const QWidget* parent);

} // namespace qo::ui::hub
