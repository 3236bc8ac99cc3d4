/*
 * Turns a table of named colours, font roles and style options into one Qt style sheet and keeps
 * it set on every attached root window. configure() and map() store options under style names such
 * as "TButton" or "QuillorbitPrimary.TButton"; styleSheet() translates them through
 * declarations(), widgetSelector() and pseudoState() into rules. Each change goes through
 * refresh(), which restyles the roots held in m_roots, so defining styles before attach() avoids
 * repeated work. apply() tags a single widget with a style name, which the rules match through its
 * qoStyle property. configure_base_theme() runs the whole sequence for a window and attaches the
 * root last.
 */
#include "ui/toolkit/quillorbit_theme.h"

#include "platform/platform.h"
#include "ui/toolkit/window_icon.h"
#include "ui/toolkit/window_presentation.h"

#include <QApplication>
#include <QLayout>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace qo::ui {

namespace {

bool onMac() { return platform::current().isMacOS(); }

// Registers the substitutions before the font is made, so that even the first font of a process
// can resolve the Korean family. Of the two point sizes only the one for the running platform is
// used.
QFont makeFont(int macSize, int otherSize, bool bold)
{
    install_korean_font_fallback();
    QFont font(FONT_FAMILY());
    font.setPointSize(onMac() ? macSize : otherSize);
    font.setBold(bold);
    return font;
}

// Resolves the value of a "font" option while the style sheet is being written. A numeric value
// gives the same point size on every platform, whereas a role name goes through makeFont() and
// follows the platform.
QFont fontByRole(const QString& role)
{
    // "11" or "10 bold": the legacy family at that exact size.
    const QStringList parts = role.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // An empty value has no parts and keeps size 0, so it falls through to the role names and ends
    // as the body font. Zero and negative sizes take the same way.
    bool numeric = false;
    const int size = parts.isEmpty() ? 0 : parts[0].toInt(&numeric);
    if (numeric && size > 0) {
        install_korean_font_fallback();
        QFont font(FONT_FAMILY());
        font.setPointSize(size);
        // Only the exact second word "bold" counts: "10 Bold" gives a regular font.
        font.setBold(parts.size() > 1 && parts[1] == QLatin1String("bold"));
        return font;
    }
    if (role == QLatin1String("FONT_BODY_BOLD"))
        return FONT_BODY_BOLD();
    if (role == QLatin1String("FONT_SMALL"))
        return FONT_SMALL();
    if (role == QLatin1String("FONT_SMALL_BOLD"))
        return FONT_SMALL_BOLD();
    if (role == QLatin1String("FONT_TITLE"))
        return FONT_TITLE();
    // "FONT_BODY" has no test of its own; it arrives here together with every unknown role.
    return FONT_BODY();
}

// Style options are strings, so the colour is written back as "#RRGGBB". A key missing from
// COLORS() gives an invalid QColor, whose name is "#000000": a misspelt key shows up as black, not
// as an error.
QString c(const char* key) { return color(QString::fromLatin1(key)).name(QColor::HexRgb).toUpper(); }

const QString kWhite = QStringLiteral("#FFFFFF");

// The widget each themed class name stands for.
QString widgetSelector(const QString& widgetClass)
{
    // The leading dot in ".QFrame" matches that exact class and not its subclasses; without it the
    // frame rule would also reach QLabel, which derives from QFrame. A class not listed here gives
    // an empty string, and styleSheet() then writes no rules for it.
    static const QMap<QString, QString> kSelectors = {
        {QStringLiteral("TFrame"), QStringLiteral(".QFrame")},
        {QStringLiteral("TLabel"), QStringLiteral("QLabel")},
        {QStringLiteral("TSeparator"), QStringLiteral(".QFrame[frameShape=\"4\"]")},
        {QStringLiteral("TNotebook"), QStringLiteral("QTabWidget::pane")},
        {QStringLiteral("TNotebook.Tab"), QStringLiteral("QTabBar::tab")},
        {QStringLiteral("TEntry"), QStringLiteral("QLineEdit")},
        {QStringLiteral("TCombobox"), QStringLiteral("QComboBox")},
        {QStringLiteral("TSpinbox"), QStringLiteral("QAbstractSpinBox")},
        {QStringLiteral("TCheckbutton"), QStringLiteral("QCheckBox")},
        {QStringLiteral("TRadiobutton"), QStringLiteral("QRadioButton")},
        {QStringLiteral("TScrollbar"), QStringLiteral("QScrollBar")},
        {QStringLiteral("TProgressbar"), QStringLiteral("QProgressBar")},
        {QStringLiteral("TButton"), QStringLiteral("QPushButton")},
    };
    return kSelectors.value(widgetClass);
}

// "QuillorbitPrimary.TButton" → "TButton"; "TNotebook.Tab" stays whole.
QString widgetClassOf(const QString& style)
{
    // This class name contains a dot itself, so cutting at the last dot would leave "Tab", which
    // widgetSelector() does not know.
    if (style.endsWith(QLatin1String("TNotebook.Tab")))
        return QStringLiteral("TNotebook.Tab");
    return style.section(QLatin1Char('.'), -1);
}

// Translates a state name into the suffix of a selector. An unknown state gives an empty suffix,
// which would make its rule hold in every state; styleSheet() avoids that by passing only names
// from its own fixed list, or an empty one for base rules.
QString pseudoState(const QString& state, bool indicator)
{
    if (state == QLatin1String("active"))
        return QStringLiteral(":hover");
    if (state == QLatin1String("pressed"))
        return QStringLiteral(":pressed");
    if (state == QLatin1String("focus"))
        return QStringLiteral(":focus");
    // A check box indicator is "checked" in Qt's style sheets, while a notebook tab is "selected".
    if (state == QLatin1String("selected"))
        return indicator ? QStringLiteral(":checked") : QStringLiteral(":selected");
    if (state == QLatin1String("disabled"))
        return QStringLiteral(":disabled");
    if (state == QLatin1String("readonly"))
        return QStringLiteral("[readOnly=\"true\"]");
    return {};
}

QString fontDeclaration(const QFont& font)
{
    // The family is quoted because it may contain spaces. The bold body font outside macOS
    // becomes: font: bold 10pt "맑은 고딕";
    return QStringLiteral("font: %1%2pt \"%3\";")
        .arg(font.bold() ? QStringLiteral("bold ") : QString())
        .arg(font.pointSize())
        .arg(font.family());
}

// Style sheet rules for one set of options: (sub-control, declarations).
QMap<QString, QStringList> declarations(const QString& widgetClass, const StyleOptions& options, bool base)
{
    // The key is the sub-control a declaration belongs to, with an empty key for the widget
    // itself. Options come out of the QMap sorted by name, so the order in which a caller lists
    // them has no influence on the result.
    QMap<QString, QStringList> out;
    const bool field = widgetClass == QLatin1String("TEntry") || widgetClass == QLatin1String("TCombobox")
                       || widgetClass == QLatin1String("TSpinbox");
    const bool scrollbar = widgetClass == QLatin1String("TScrollbar");
    const bool progress = widgetClass == QLatin1String("TProgressbar");
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        const QString& name = it.key();
        const QString& value = it.value();
        // The same option lands in different places: on a scroll bar it colours the handle, on a
        // progress bar the filled chunk, elsewhere the widget. An entry field that also has
        // "fieldbackground" skips it, as both would set the same property.
        if (name == QLatin1String("background")) {
            if (scrollbar)
                out[QStringLiteral("::handle")] << QStringLiteral("background-color: %1;").arg(value);
            else if (progress)
                out[QStringLiteral("::chunk")] << QStringLiteral("background-color: %1;").arg(value);
            else if (!field || !options.contains(QStringLiteral("fieldbackground")))
                out[QString()] << QStringLiteral("background-color: %1;").arg(value);
        } else if (name == QLatin1String("fieldbackground") || name == QLatin1String("troughcolor")) {
            out[QString()] << QStringLiteral("background-color: %1;").arg(value);
        } else if (name == QLatin1String("foreground")) {
            out[QString()] << QStringLiteral("color: %1;").arg(value);
        } else if (name == QLatin1String("font")) {
            out[QString()] << fontDeclaration(fontByRole(value));
        } else if (name == QLatin1String("padding") && !scrollbar) {
            const QStringList parts = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // Options give the horizontal value first, style sheets the vertical one, hence the
            // swap: "13 7" becomes "padding: 7px 13px;". Any count of values other than one or two
            // writes nothing.
            if (parts.size() == 2)
                out[QString()] << QStringLiteral("padding: %1px %2px;").arg(parts[1], parts[0]);
            else if (parts.size() == 1)
                out[QString()] << QStringLiteral("padding: %1px;").arg(parts[0]);
        } else if (name == QLatin1String("chevron") && widgetClass == QLatin1String("TCombobox")) {
            // The hub style places its own chevron where the drop-down arrow was.
            out[QStringLiteral("::drop-down")] << QStringLiteral("border: none; width: 33px;");
            // The value of "chevron" is not read; its presence alone removes the arrow.
            out[QStringLiteral("::down-arrow")] << QStringLiteral("image: none; width: 0px; height: 0px;");
        } else if (name == QLatin1String("arrows") && scrollbar && value == QLatin1String("none")) {
            // These two sub-controls are the step buttons at the ends of the bar. Any value other
            // than "none" leaves them as they are.
            out[QStringLiteral("::add-line")] << QStringLiteral("height: 0px; width: 0px; border: none;");
            out[QStringLiteral("::sub-line")] << QStringLiteral("height: 0px; width: 0px; border: none;");
        } else if (name == QLatin1String("width") && (scrollbar || progress)) {
            // The thickness of a bar: its width when vertical, its height when horizontal.
            out[QString()] << QStringLiteral("%1: %2px;")
                                  .arg(progress ? QStringLiteral("max-height") : QStringLiteral("width"), value);
        } else if (name == QLatin1String("bordercolor")) {
            // The base rule sets the whole border, a state rule only its colour, so the width
            // stays and the widget does not change size on hover or focus. The secondary button
            // gets "border: 1px solid #CFC2C8;" and, when hovered, "border-color: #6C4A63;".
            // "borderwidth" is read only here and has no effect without "bordercolor".
            const QString width = options.value(QStringLiteral("borderwidth"), QStringLiteral("1"));
            if (base)
                out[QString()] << QStringLiteral("border: %1px solid %2;").arg(width, value);
            else
                out[QString()] << QStringLiteral("border-color: %1;").arg(value);
        } else if (name == QLatin1String("indicatorbackground")) {
            out[QStringLiteral("::indicator")] << QStringLiteral("background-color: %1;").arg(value);
            // Qt stops drawing the native box once its indicator is styled, so the base rule has
            // to supply an outline. State rules leave it out and keep this one.
            if (base)
                out[QStringLiteral("::indicator")] << QStringLiteral("border: 1px solid %1;").arg(c("border_strong"));
        } else if (name == QLatin1String("indicatormargin")) {
            const QStringList parts = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // Style sheets count top, right, bottom, left, so the left value moves to the end. "0
            // 0 8 0" becomes "margin: 0px 8px 0px 0px;", a gap of 8 pixels between the box and its
            // text.
            if (parts.size() == 4) // left top right bottom
                out[QStringLiteral("::indicator")]
                    << QStringLiteral("margin: %1px %2px %3px %4px;").arg(parts[1], parts[2], parts[3], parts[0]);
        }
        // lightcolor, darkcolor, insertcolor, arrowcolor, focuscolor, relief
        // and arrowsize are kept for lookup; Fusion draws those from the palette.
    }
    return out;
}

} // namespace

void install_korean_font_fallback()
{
    static bool done = false;
    // makeFont() comes here for every font, so the flag keeps the list from being registered
    // again. On macOS and Windows the call returns before touching the substitutions.
    if (done || onMac() || platform::current().isWindows())
        return;
    done = true;
    // Prefer the Nanum families (fonts-nanum) so Korean text always looks the same.
    QFont::insertSubstitutions(QStringLiteral("맑은 고딕"),
                               {QStringLiteral("NanumGothic"), QStringLiteral("NanumBarunGothic"),
                                QStringLiteral("Noto Sans CJK KR")});
}

void install_application_font()
{
    install_korean_font_fallback();
    QFont font(FONT_FAMILY());
    // A family list is matched name by name, without the substitutions a
    // single family gets: name the Korean family's stand-ins before the Latin
    // companion, or the companion would win wherever "맑은 고딕" is missing.
    QStringList families{FONT_FAMILY()};
    families << QFont::substitutes(FONT_FAMILY());
    families << (onMac()                            ? QStringLiteral("Helvetica Neue")
                 : platform::current().isWindows() ? QStringLiteral("Segoe UI")
                                                   : QStringLiteral("DejaVu Sans"));
    font.setFamilies(families);
    // The same sizes as FONT_BODY(); change both together, or widgets with the application font
    // will differ from those given the body font.
    font.setPointSize(onMac() ? 13 : 10);
    QApplication::setFont(font);
}

QString FONT_FAMILY()
{
    return onMac() ? QStringLiteral(".AppleSystemUIFont") : QStringLiteral("맑은 고딕");
}

// Points are not equally large everywhere: macOS counts 72 to the logical inch, other desktops
// usually 96. Ten points there are about 13 pixels (10 × 96 / 72), close to 13 points on macOS.
QFont FONT_BODY() { return makeFont(13, 10, false); }
QFont FONT_BODY_BOLD() { return makeFont(13, 10, true); }
QFont FONT_SMALL() { return makeFont(11, 9, false); }
QFont FONT_SMALL_BOLD() { return makeFont(11, 9, true); }
QFont FONT_TITLE() { return makeFont(20, 17, true); }

// Several names share one value: "window" and "bg", "accent", "primary" and "blue", their three
// soft variants, "border" and "line". Each is a separate entry, so changing one leaves its twins
// at the old colour.
const std::vector<std::pair<QString, QString>>& COLORS()
{
    static const std::vector<std::pair<QString, QString>> kColors = {
        {"window", "#F7F5F4"},        {"bg", "#F7F5F4"},           {"surface", "#FFFFFF"},
        {"surface_alt", "#FBF9FA"},   {"sidebar", "#FAF8F8"},      {"card_hover", "#F6F0F3"},
        {"text", "#302A31"},          {"heading", "#2B252B"},      {"muted", "#746B72"},
        {"faint", "#A0979E"},         {"accent", "#6C4A63"},       {"primary", "#6C4A63"},
        {"accent_hover", "#573B50"},  {"accent_pressed", "#493243"}, {"accent_soft", "#F1E9EF"},
        {"primary_soft", "#F1E9EF"},  {"row_hover", "#EEE4EA"},    {"selection", "#E8DCE4"},
        {"blue", "#6C4A63"},          {"blue_soft", "#F1E9EF"},    {"border", "#E1DADC"},
        {"line", "#E1DADC"},          {"border_strong", "#CFC2C8"}, {"success", "#159A6D"},
        {"success_soft", "#E6F7F0"},  {"warning", "#B7791F"},      {"warning_soft", "#FFF6DF"},
        {"danger", "#C2415A"},        {"danger_soft", "#FCECEF"},
    };
    return kColors;
}

// Scans the table for an exact, case-sensitive match.
QColor color(const QString& key)
{
    for (const auto& [name, value] : COLORS()) {
        if (name == key)
            return QColor(value);
    }
    return {};
}

const std::vector<std::pair<QString, CategoryColor>>& CATEGORY_COLORS()
{
    static const std::vector<std::pair<QString, CategoryColor>> kCategories = {
        {"referral", {"#74465F", "#F1E7ED"}},    {"opinion", {"#805F35", "#F6EDDF"}},
        {"certificate", {"#41695E", "#E5F0EB"}}, {"chart", {"#496976", "#E7EFF2"}},
        {"care", {"#5D587D", "#ECEAF3"}},
    };
    return kCategories;
}

ThemeStyle::ThemeStyle(QObject* parent, Origin origin) : QObject(parent), m_origin(origin) {}

// Checks that the style exists before switching the whole application to it. Without a
// QApplication only the name is recorded.
bool ThemeStyle::theme_use(const QString& name)
{
    const QString qtName = name == QLatin1String("clam") ? QStringLiteral("Fusion") : name;
    if (!QStyleFactory::keys().contains(qtName, Qt::CaseInsensitive))
        return false;
    // Each older window runs in a process of its own, so the theme is the process's.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) && QApplication::setStyle(qtName) == nullptr)
        return false;
    // Reached only after success, so after a failed call themeName() still reports the previous
    // theme.
    m_theme = qtName;
    return true;
}

// Merges into an existing style: options with the same name are replaced and the others stay, so
// an option cannot be removed this way. Every call rewrites the sheet of all attached roots.
void ThemeStyle::configure(const QString& style, const StyleOptions& options)
{
    for (auto& [name, entry] : m_styles) {
        if (name == style) {
            entry.base.insert(options);
            refresh();
            return;
        }
    }
    // The position in m_styles is also the order of the rules in the sheet, so a style keeps the
    // place of its first definition.
    m_styles.push_back({style, Entry{options, {}}});
    refresh();
}

// Merges state options as configure() does for base options. A style not seen before is created
// with an empty base, which writes no base rule.
void ThemeStyle::map(const QString& style, const QString& state, const StyleOptions& options)
{
    Entry* target = nullptr;
    for (auto& [name, entry] : m_styles) {
        if (name == style)
            target = &entry;
    }
    if (!target) {
        m_styles.push_back({style, Entry{}});
        // The pointer is taken after push_back(), which may move the entries of the vector.
        target = &m_styles.back().second;
    }
    for (auto& [name, values] : target->states) {
        if (name == state) {
            values.insert(options);
            refresh();
            return;
        }
    }
    // The order of states in this list has no meaning; styleSheet() writes them in its own fixed
    // order.
    target->states.emplace_back(state, options);
    refresh();
}

// Returns only what was set on this very style and state, without anything inherited from the
// plain style; styleSheet() does that merging itself. An unknown style or state gives an empty
// map.
StyleOptions ThemeStyle::lookup(const QString& style, const QString& state) const
{
    for (const auto& [name, entry] : m_styles) {
        if (name != style)
            continue;
        if (state.isEmpty())
            return entry.base;
        for (const auto& [stateName, values] : entry.states) {
            if (stateName == state)
                return values;
        }
    }
    return {};
}

QStringList ThemeStyle::names() const
{
    QStringList out;
    for (const auto& entry : m_styles)
        out << entry.first;
    return out;
}

QString ThemeStyle::styleSheet() const
{
    // Later rules win among equal selectors, so states go from weakest to strongest.
    static const QStringList kStateOrder = {QStringLiteral("readonly"), QStringLiteral("focus"),
                                            QStringLiteral("active"),   QStringLiteral("selected"),
                                            QStringLiteral("pressed"),  QStringLiteral("disabled")};
    QStringList rules;
    for (const auto& [name, entry] : m_styles) {
        const QString widgetClass = widgetClassOf(name);
        const QString plain = widgetSelector(widgetClass);
        // Styles without a matching Qt widget stay available to lookup() but write no rules.
        if (plain.isEmpty())
            continue;
        const bool named = name != widgetClass;
        // A named style is qualified by its widget type, so that it outranks the
        // plain defaults of that type. Named frames may style any container widget.
        const QString qualifier = widgetClass == QLatin1String("TFrame") ? QStringLiteral("QWidget") : plain;
        // "QuillorbitPrimary.TButton" becomes QPushButton[qoStyle="QuillorbitPrimary.TButton"],
        // which matches the property set by apply().
        const QString selector = named ? QStringLiteral("%1[qoStyle=\"%2\"]").arg(qualifier, name) : plain;

        // An empty state gives the base rules.
        auto emitRules = [&rules, &selector](const QMap<QString, QStringList>& decls, const QString& state) {
            // Each sub-control needs a rule of its own, because its name is part of the selector.
            for (auto it = decls.cbegin(); it != decls.cend(); ++it) {
                const bool indicator = it.key() == QLatin1String("::indicator");
                // States go on the sub-control: QScrollBar::handle:hover, QCheckBox::indicator:checked.
                const QString target = selector + it.key() + pseudoState(state, indicator);
                rules << target + QStringLiteral(" { ") + it.value().join(QLatin1Char(' ')) + QStringLiteral(" }");
            }
        };
        emitRules(declarations(widgetClass, entry.base, true), QString());
        // A state missing from kStateOrder can be stored and looked up, but never reaches the
        // sheet.
        for (const QString& state : kStateOrder) {
            // A named style inherits the plain style's options for a state and
            // overrides the ones it sets itself.
            StyleOptions options = named ? lookup(widgetClass, state) : StyleOptions();
            // The plain state rule and the named base rule weigh the same, so the later named one
            // would win and hide the state. Copying the plain options prevents this: a primary
            // button sets nothing for "disabled" and takes #FBF9FA and #A0979E from TButton. Its
            // own values go in last and win: pressed, it has #493243 instead of #E8DCE4.
            options.insert(lookup(name, state));
            if (!options.isEmpty())
                emitRules(declarations(widgetClass, options, false), state);
        }
    }
    return rules.join(QLatin1Char('\n'));
}

// Replaces whatever style sheet the root had, and later changes to any style do so again. The root
// is not owned, and attaching it twice only sets the sheet anew.
void ThemeStyle::attach(QWidget* root)
{
    if (!root)
        return;
    // A QPointer turns null when its window is destroyed; such entries are dropped here and in
    // refresh().
    m_roots.removeAll(nullptr);
    if (!m_roots.contains(root))
        m_roots.append(root);
    root->setStyleSheet(styleSheet());
}

void ThemeStyle::refresh()
{
    m_roots.removeAll(nullptr);
    // Without a root no sheet is built, which keeps a long run of configure() and map() calls
    // cheap.
    if (m_roots.isEmpty())
        return;
    const QString sheet = styleSheet();
    for (const QPointer<QWidget>& root : std::as_const(m_roots))
        root->setStyleSheet(sheet);
}

void ThemeStyle::apply(QWidget* widget, const QString& styleName)
{
    if (!widget)
        return;
    widget->setProperty("qoStyle", styleName);
    // A bare QWidget does not paint a style sheet background without this attribute.
    widget->setAttribute(Qt::WA_StyledBackground, true);
    // Qt does not match property selectors again when a property changes, so the widget has to be
    // polished anew to pick up the new style name.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

void force_light_appearance(QWidget* root)
{
    if (!root || !onMac())
        return;
    disable_window_tabbing();
    // Settles style and layout now, not at the first show.
    root->ensurePolished();
    if (root->layout())
        root->layout()->activate();
    // Qt 6.4 has no per-window appearance override; without one the step is
    // skipped, as on a toolkit that lacks it.
}

ThemeStyle* configure_base_theme(QWidget* root, ThemeStyle* style)
{
    force_light_appearance(root);
    apply_window_icon(root);

    if (root) {
        // No plain rule covers a bare QWidget, so the background of the window itself comes from
        // its palette.
        QPalette palette = root->palette();
        palette.setColor(QPalette::Window, color(QStringLiteral("window")));
        root->setPalette(palette);
        root->setAutoFillBackground(true);
        root->setFont(FONT_BODY());
    }

    // Without a root the new object has no parent, and the caller has to delete it.
    if (!style)
        style = new ThemeStyle(root);

    // Calling this again with the same style object puts these values back over any that were
    // changed in the meantime, since configure() replaces options of the same name.
    if (!style->isBootstrap()) {
        style->theme_use(QStringLiteral("clam")); // a missing theme keeps the current one
        style->configure("TFrame", {{"background", c("window")}});
        style->configure("TLabel", {{"background", c("window")}, {"foreground", c("text")}});
        style->configure("TSeparator", {{"background", c("border")}});
        style->configure("TNotebook", {{"background", c("window")}, {"bordercolor", c("border_strong")}});
        style->configure("TNotebook.Tab", {{"background", c("surface_alt")},
                                           {"foreground", c("muted")},
                                           {"padding", "16 8"},
                                           {"font", "FONT_BODY_BOLD"},
                                           {"bordercolor", c("border_strong")}});
        // The call order does not matter: kStateOrder puts "selected" after "active", so a hovered
        // selected tab stays white on the accent.
        style->map("TNotebook.Tab", "selected", {{"background", c("accent")}, {"foreground", kWhite}});
        style->map("TNotebook.Tab", "active", {{"background", c("accent_soft")}, {"foreground", c("accent")}});
        // All three set "fieldbackground", so their "background" writes no declaration and serves
        // lookup() only.
        for (const char* field : {"TEntry", "TCombobox", "TSpinbox"}) {
            style->configure(field, {{"foreground", c("text")},
                                     {"fieldbackground", c("surface")},
                                     {"background", c("surface")},
                                     {"bordercolor", c("border_strong")},
                                     {"lightcolor", c("border_strong")},
                                     {"darkcolor", c("border_strong")},
                                     {"insertcolor", c("accent")},
                                     {"arrowcolor", c("accent")},
                                     {"padding", "8 6"}});
            style->map(field, "readonly", {{"fieldbackground", c("surface")}});
            style->map(field, "disabled", {{"fieldbackground", c("surface_alt")}, {"foreground", c("faint")}});
            style->map(field, "focus",
                       {{"bordercolor", c("accent")}, {"lightcolor", c("accent")}, {"darkcolor", c("accent")}});
        }
        style->configure("TCheckbutton", {{"background", c("window")},
                                          {"foreground", c("text")},
                                          {"indicatorbackground", c("surface")},
                                          {"indicatorforeground", c("accent")},
                                          {"indicatormargin", "0 0 8 0"}});
        style->map("TCheckbutton", "active", {{"background", c("window")}, {"indicatorbackground", c("surface")}});
        // Written after the hover rule, so a ticked box keeps its accent fill under the pointer
        // even though "active" names the surface colour.
        style->map("TCheckbutton", "selected", {{"indicatorbackground", c("accent")}, {"indicatorforeground", kWhite}});
        style->map("TCheckbutton", "disabled", {{"foreground", c("faint")}});
        style->configure("TRadiobutton", {{"background", c("window")}, {"foreground", c("text")}});
        style->configure("TScrollbar", {{"troughcolor", c("surface_alt")},
                                        {"background", c("border_strong")},
                                        {"bordercolor", c("surface_alt")},
                                        {"lightcolor", c("border_strong")},
                                        {"darkcolor", c("border_strong")},
                                        {"arrowcolor", c("muted")},
                                        {"arrowsize", "12"}});
        // Colours the handle only, and only while the pointer is over the handle itself, because
        // the state is attached to that sub-control.
        style->map("TScrollbar", "active", {{"background", c("accent")}});
        style->configure("TProgressbar", {{"troughcolor", c("border")},
                                          {"background", c("accent")},
                                          {"lightcolor", c("accent")},
                                          {"darkcolor", c("accent")},
                                          {"bordercolor", c("border")}});
        style->configure("TButton", {{"foreground", c("text")},
                                     {"background", c("surface")},
                                     {"bordercolor", c("border_strong")},
                                     {"lightcolor", c("border_strong")},
                                     {"darkcolor", c("border_strong")},
                                     {"padding", "13 7"},
                                     {"focuscolor", c("accent")}});
        style->map("TButton", "disabled", {{"background", c("surface_alt")}, {"foreground", c("faint")}});
        // A press normally happens under the pointer, so both rules apply: the background comes
        // from here (#E8DCE4), the accent border from "active".
        style->map("TButton", "pressed", {{"background", c("selection")}});
        style->map("TButton", "active", {{"background", c("row_hover")}, {"bordercolor", c("accent")}});
        style->map("TButton", "focus", {{"bordercolor", c("accent")}});
    }

    // The named styles are set for bootstrap style objects too, as they stand outside the check
    // above.
    style->configure("Quillorbit.TFrame", {{"background", c("window")}});
    style->configure("QuillorbitSurface.TFrame", {{"background", c("surface")}});
    style->configure("QuillorbitTitle.TLabel",
                     {{"background", c("window")}, {"foreground", c("heading")}, {"font", "FONT_TITLE"}});
    style->configure("QuillorbitSubtitle.TLabel",
                     {{"background", c("window")}, {"foreground", c("muted")}, {"font", "FONT_SMALL"}});
    // The plain TButton rule matches this button as well; this one outranks it through the qoStyle
    // qualifier, option by option.
    style->configure("QuillorbitPrimary.TButton", {{"foreground", kWhite},
                                                   {"background", c("accent")},
                                                   {"bordercolor", c("accent")},
                                                   {"lightcolor", c("accent")},
                                                   {"darkcolor", c("accent")},
                                                   {"padding", "13 7"},
                                                   {"font", "FONT_BODY_BOLD"}});
    style->map("QuillorbitPrimary.TButton", "pressed", {{"background", c("accent_pressed")}});
    style->map("QuillorbitPrimary.TButton", "active", {{"background", c("accent_hover")}});
    style->map("QuillorbitPrimary.TButton", "focus", {{"bordercolor", c("accent_hover")}});
    style->configure("QuillorbitSecondary.TButton", {{"foreground", c("accent")},
                                                     {"background", c("accent_soft")},
                                                     {"bordercolor", c("border_strong")},
                                                     {"lightcolor", c("border_strong")},
                                                     {"darkcolor", c("border_strong")},
                                                     {"relief", "solid"},
                                                     {"borderwidth", "1"},
                                                     {"padding", "13 7"},
                                                     {"font", "FONT_BODY_BOLD"}});
    style->map("QuillorbitSecondary.TButton", "active",
               {{"foreground", c("accent_pressed")}, {"background", c("row_hover")}, {"bordercolor", c("accent")}});
    style->map("QuillorbitSecondary.TButton", "pressed", {{"background", c("selection")}});
    style->map("QuillorbitSecondary.TButton", "focus", {{"bordercolor", c("accent")}});

    // Coming last, this lets a new style object build its sheet once. An object that already has
    // roots has restyled them at each call above.
    if (root)
        style->attach(root);
    return style;
}

} // namespace qo::ui
