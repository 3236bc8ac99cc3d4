/*
 * Resolves the document picker's colours and installs its named styles on a window. A colour key
 * is looked up in a small local table first and in the shared toolkit palette second, so the table
 * decides where the picker departs from the toolkit. Row looks and category pairs are worked out
 * afresh on each call and keep no state here. The window setup layers the picker's styles over the
 * base and hub themes, then ties its button styles to hub button shapes.
 */
#include "ui/picker/document_picker_theme.h"

#include "core/documents/document_catalog.h"
#include "ui/toolkit/hub_theme.h"

#include <QWidget>

namespace qo::ui::picker {

namespace {

struct Entry {
    const char* key;
    const char* value;
};

// The accent, accent_soft and muted values are also written out as literals further down (the
// category fallback and the arrow style), so a new tint here must be repeated there.
constexpr Entry kPicker[] = {
    {"window", "#f6f4f8"},       {"surface", "#ffffff"},       {"surface_alt", "#ffffff"},
    {"heading", "#302638"},      {"text", "#302638"},          {"muted", "#756a7e"},
    {"accent", "#69419a"},       {"accent_soft", "#eee6f6"},   {"accent_hover", "#583582"},
    {"border", "#e7e0ec"},       {"border_strong", "#d9cce7"}, {"card_hover", "#f5f0fa"},
    {"selection", "#eee6f6"},
};

// Builds the size-and-weight text the style options take, such as "9 bold" for a bold 9-point font
// or "9" for a regular one. The family is not carried over.
QString smallFontOption()
{
    const QFont small = FONT_SMALL();
    return QString::number(small.pointSize()) + (small.bold() ? QStringLiteral(" bold") : QString());
}

} // namespace

// A key in neither palette gives an empty string, which color() turns into an invalid QColor
// instead of an error. A misspelt key therefore shows up only as a missing colour.
QString color_name(const QString& key)
{
    for (const Entry& entry : kPicker) {
        if (key == QLatin1String(entry.key))
            return QString::fromLatin1(entry.value);
    }
    // Keys the table leaves out, such as accent_pressed, are resolved here. name() writes #rrggbb,
    // so an alpha value would be dropped.
    const QColor legacy = qo::ui::color(key);
    return legacy.isValid() ? legacy.name() : QString();
}

QColor color(const QString& key) { return QColor(color_name(key)); }

CategoryPalette category_palette_for(const QString& modeKey)
{
    const QString category = documents::category_key_for(modeKey);
    for (const auto& [name, colors] : CATEGORY_COLORS()) {
        if (name == category)
            return {colors.accent, colors.soft};
    }
    // Reached when no entry carries the category's name. The pair equals the picker's accent and
    // accent_soft.
    return {QStringLiteral("#69419a"), QStringLiteral("#eee6f6")};
}

// Only the hover edge depends on modeKey. For a mode on the fallback pair, hover gives fill
// #f5f0fa with edge #69419a and selection gives #eee6f6 with the same edge, so the fill alone
// tells the two apart.
RowColors row_colors(RowLook look, const QString& modeKey)
{
    switch (look) {
    case RowLook::Hover:
        return {color_name("card_hover"), category_palette_for(modeKey).accent};
    case RowLook::Selected:
        return {color_name("selection"), color_name("accent")};
    case RowLook::Plain:
        break;
    }
    return {color_name("surface"), color_name("border")};
}

ThemeStyle* configure_picker_theme(QWidget* root)
{
    ThemeStyle* style = configure_base_theme(root);
    // Works on a copy of the palette the base theme has left on the root, so only the window
    // colour changes and the other roles stay as they are.
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, color("window"));
    root->setPalette(palette);
    root->setAutoFillBackground(true);
    hub::configure(root);

    auto bold = [](int size) -> QString { return QString::number(size) + QStringLiteral(" bold"); };
    style->configure("Picker.TFrame", {{"background", color_name("window")}});
    style->configure("PickerHeader.TLabel",
                     {{"background", color_name("window")}, {"foreground", color_name("heading")}, {"font", bold(20)}});
    style->configure("PickerSubtitle.TLabel", {{"background", color_name("window")}, {"foreground", color_name("muted")}});
    style->configure("PickerFooter.TLabel", {{"background", color_name("window")},
                                             {"foreground", color_name("muted")},
                                             {"font", smallFontOption()}});
    style->configure("PickerBrand.TLabel", {{"background", color_name("window")}, {"foreground", color_name("accent")}});
    const StyleOptions button = {{"foreground", color_name("text")},
                                 {"background", color_name("surface_alt")},
                                 {"bordercolor", color_name("border_strong")},
                                 {"lightcolor", color_name("border_strong")},
                                 {"darkcolor", color_name("border_strong")},
                                 {"font", bold(10)},
                                 {"padding", "13 9"}};
    style->configure("Picker.TButton", button);
    style->map("Picker.TButton", "active", {{"background", color_name("accent_soft")}});
    style->map("Picker.TButton", "focus", {{"bordercolor", color_name("accent")}});
    // Starts as a copy of the plain button options and replaces the background alone. Both surface
    // keys are #ffffff at present, so the two styles differ only once one of those table entries
    // changes.
    StyleOptions order = button;
    order["background"] = color_name("surface");
    style->configure("PickerOrder.TButton", order);
    style->map("PickerOrder.TButton", "active", {{"background", color_name("accent_soft")}});
    style->map("PickerOrder.TButton", "focus", {{"bordercolor", color_name("accent")}});
    style->configure("PickerOrderPrimary.TButton", {{"foreground", "#FFFFFF"},
                                                    {"background", color_name("accent")},
                                                    {"bordercolor", color_name("accent")},
                                                    {"lightcolor", color_name("accent")},
                                                    {"darkcolor", color_name("accent")},
                                                    {"font", bold(10)},
                                                    {"padding", "13 9"}});
    style->map("PickerOrderPrimary.TButton", "pressed", {{"background", color_name("accent_pressed")}});
    style->map("PickerOrderPrimary.TButton", "active", {{"background", color_name("accent_hover")}});
    style->map("PickerOrderPrimary.TButton", "focus", {{"bordercolor", color_name("accent_hover")}});
    style->configure("PickerArrow.TButton",
                     {{"font", QString::number(hub::pt(9))}, {"padding", "8 2"}, {"foreground", "#756a7e"}});
    style->map("PickerArrow.TButton", "disabled", {{"foreground", "#c9c0d2"}});
    style->map("PickerArrow.TButton", "active", {{"foreground", "#69419a"}});

    // The picker's buttons are drawn as rounded hub buttons of their source style.
    const std::pair<const char*, const char*> copies[] = {{"Picker.TButton", "Hub.TButton"},
                                                           {"PickerOrder.TButton", "Hub.TButton"},
                                                           {"PickerArrow.TButton", "Hub.TButton"},
                                                           {"PickerOrderPrimary.TButton", "HubPrimary.TButton"}};
    // Each picker style takes over the button spec of its hub source. A source without a spec is
    // skipped, and that picker style is then not registered as a hub button here.
    for (const auto& [name, source] : copies) {
        if (const auto spec = hub::button_spec(QString::fromLatin1(source)))
            hub::register_button_style(QString::fromLatin1(name), *spec);
    }
    return style;
}

} // namespace qo::ui::picker
