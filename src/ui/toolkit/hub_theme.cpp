/*
 * Gives the process one look: a Fusion-based application style, one table of named styles and a
 * registry of button specs by name. configure() is the way in: it pins the light appearance, notes
 * the first living window as root, builds and fills the table if none exists, installs the
 * application style, then attaches the window once. initialize_window() runs configure() and adds
 * background, font and icon. HubStyle steps in while Qt polishes, measures and paints, choosing
 * widgets by their qoStyle property. The shared state sits in function-local statics; the QPointer
 * ones fall back to null when their object dies.
 */
#include "ui/toolkit/hub_theme.h"

#include "platform/platform.h"

#include "ui/toolkit/hub_surfaces.h"
#include "ui/toolkit/window_icon.h"

#include <QApplication>
#include <QComboBox>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QHash>
#include <QPalette>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <cmath>

namespace qo::ui::hub {

namespace {

bool onMac() { return platform::current().isMacOS(); }

const char* const kConfiguredProperty = "_current_hub_theme";
const char* const kChevronName = "qoChevron";

QHash<QString, ButtonSpec>& buttonSpecs()
{
    static QHash<QString, ButtonSpec> specs;
    return specs;
}

// Null again once the root window is destroyed, which lets the next configured window take its
// place.
QPointer<QWidget>& rootPointer()
{
    static QPointer<QWidget> root;
    return root;
}

// The one style object of the process: the table is the same for every window.
QPointer<ThemeStyle>& hubStyle()
{
    static QPointer<ThemeStyle> style;
    return style;
}

QString s(const char* token) { return QString::fromLatin1(token); }

struct RoundedRow {
    const char* name;
    ButtonSpec spec;
};

// Values run face, edge, ground, text, emphasis, leftAligned. Where face equals edge the button
// has no visible outline; ground is the colour its corners must match.
const QList<RoundedRow>& roundedRows()
{
    static const QList<RoundedRow> rows = {
        {"Hub.TButton", {s(WHITE), s(LINE), s(WHITE), s(INK), false, false}},
        {"HubPrimary.TButton", {s(PURPLE), s(PURPLE), s(WHITE), s(WHITE), true, false}},
        {"HubNav.TButton", {s(NAV_BG), s(NAV_BG), s(NAV_BG), s(INK), false, true}},
        {"HubSelected.TButton", {s(SOFT), s(SOFT), s(NAV_BG), s(PURPLE), true, true}},
        {"HubPlain.TButton", {s(WHITE), s(WHITE), s(WHITE), s(PURPLE), false, false}},
        {"HubSegment.TButton", {s(SEGMENT_BG), s(SEGMENT_BG), s(SEGMENT_BG), QStringLiteral("#4d4256"), false, false}},
        {"HubSegmentSelected.TButton", {s(WHITE), s(LINE), s(SEGMENT_BG), s(INK), true, false}},
    };
    return rows;
}

// fontOption(10, true) gives "10 bold", or "13 bold" on macOS, as pt() runs first.
QString fontOption(int size, bool bold) { return QString::number(pt(size)) + (bold ? QStringLiteral(" bold") : QString()); }

// Each button row goes to two places: the registry, read through button_spec(), and the style
// table. Face and text are given to both, so a colour change belongs in roundedRows().
void installStyles(ThemeStyle* style)
{
    for (const RoundedRow& row : roundedRows()) {
        const QString name = QString::fromLatin1(row.name);
        register_button_style(name, row.spec);
        style->configure(name, {{"padding", "13 9"},
                                {"font", fontOption(10, onMac() ? row.spec.emphasis : true)},
                                {"foreground", row.spec.text},
                                {"background", row.spec.face},
                                {"anchor", row.spec.leftAligned ? "w" : "center"},
                                {"borderwidth", "0"}});
        style->map(name, "disabled", {{"foreground", s(MUTED)}});
        style->map(name, "active", {{"foreground", s(PURPLE)}});
    }

    // The entry sizes are already platform sizes and bypass pt(), which would turn 11 into 14 on
    // macOS instead of 13.
    style->configure("Hub.TEntry", {{"padding", "9"},
                                    {"font", onMac() ? "13" : "11"},
                                    {"fieldbackground", s(WHITE)},
                                    {"bordercolor", s(LINE)},
                                    {"lightcolor", s(LINE)},
                                    {"darkcolor", s(LINE)},
                                    {"insertcolor", s(PURPLE)}});
    style->map("Hub.TEntry", "focus", {{"bordercolor", s(PURPLE)}, {"lightcolor", s(PURPLE)}, {"darkcolor", s(PURPLE)}});

    style->configure("Hub.TCombobox", {{"fieldbackground", s(WHITE)},
                                       {"background", s(WHITE)},
                                       {"foreground", s(INK)},
                                       {"padding", onMac() ? "10 7" : "7"},
                                       {"bordercolor", s(LINE)},
                                       {"arrowcolor", s(PURPLE)},
                                       {"chevron", "1"},
                                       {"font", fontOption(10, false)}});
    // Selection colours equal the normal field and text colours, so the chosen value does not look
    // highlighted.
    style->map("Hub.TCombobox", "readonly",
               {{"fieldbackground", s(WHITE)}, {"selectbackground", s(WHITE)}, {"selectforeground", s(INK)}});
    style->map("Hub.TCombobox", "focus", {{"bordercolor", s(PURPLE)}});

    style->configure("Hub.TCheckbutton",
                     {{"background", s(BG)}, {"foreground", s(MUTED)}, {"font", fontOption(9, false)}});
    style->map("Hub.TCheckbutton", "active", {{"background", s(BG)}});
    style->configure("HubCard.TCheckbutton", {{"background", s(WHITE)},
                                              {"foreground", s(INK)},
                                              {"font", fontOption(10, false)},
                                              {"padding", "0 2"},
                                              {"indicator", "Hub.check"}});
    style->map("HubCard.TCheckbutton", "active", {{"background", s(WHITE)}});
    style->map("HubCard.TCheckbutton", "disabled", {{"foreground", s(MUTED)}});

    style->configure("Hub.Vertical.TScrollbar", {{"background", s(SOFT)},
                                                 {"troughcolor", s(WHITE)},
                                                 {"bordercolor", s(WHITE)},
                                                 {"arrowcolor", s(MUTED)},
                                                 {"width", "12"}});
    // The thin bar has no arrows; its arrow size is the bar's thickness.
    const StyleOptions thin = {{"troughcolor", s(BG)},
                               {"background", "#d9d1e3"},
                               {"lightcolor", "#d9d1e3"},
                               {"darkcolor", "#d9d1e3"},
                               {"bordercolor", s(BG)},
                               {"gripcount", "0"},
                               {"relief", "flat"},
                               {"arrows", "none"},
                               {"arrowsize", onMac() ? "7" : "10"},
                               {"width", onMac() ? "7" : "10"}};
    const StyleOptions thinPressed = {{"background", s(PURPLE)}, {"lightcolor", s(PURPLE)}, {"darkcolor", s(PURPLE)}};
    const StyleOptions thinActive = {{"background", "#c4b8d3"}, {"lightcolor", "#c4b8d3"}, {"darkcolor", "#c4b8d3"}};
    const char* name = "HubThin.Vertical.TScrollbar";
    style->configure(name, thin);
    style->map(name, "pressed", thinPressed);
    style->map(name, "active", thinActive);
}

bool hubCombobox(const QWidget* widget)
{
    return qobject_cast<const QComboBox*>(widget)
           && widget->property("qoStyle").toString() == QLatin1String("Hub.TCombobox");
}

// The selector's chevron: a child over the right end of a Hub.TCombobox that
// takes no clicks and repaints in the colour of the selector's state.
class Chevron : public QWidget {
public:
    // The selector is parent and owner, so m_combo stays valid while the chevron lives. The filter
    // reports the selector's changes, and show() is needed because a child added to a visible
    // parent starts hidden.
    explicit Chevron(QComboBox* combo) : QWidget(combo), m_combo(combo)
    {
        setObjectName(QLatin1String(kChevronName));
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
        setAttribute(Qt::WA_NoSystemBackground, true);
        setFocusPolicy(Qt::NoFocus);
        combo->installEventFilter(this);
        place();
        show();
    }

protected:
    // Watches without consuming: false lets the selector handle each event as usual. State changes
    // only schedule a repaint, and paintEvent then reads the selector's state afresh.
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Resize: place(); break;
        case QEvent::Enter:
        case QEvent::Leave:
        case QEvent::HoverEnter:
        case QEvent::HoverLeave:
        case QEvent::EnabledChange: update(); break;
        default: break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        paint_chevron(painter, QRectF(rect()), chevron_color(m_combo->isEnabled(), m_combo->underMouse()));
    }

private:
    void place()
    {
        // A 200 × 37 selector puts the 24 × 24 square at (167, 6) in its own coordinates; raise()
        // keeps it above the selector's other children.
        setGeometry(chevron_box(m_combo->size()).toRect());
        raise();
    }

    QComboBox* m_combo;
};

// Makes the child match the qoStyle property and may run repeatedly: the lookup by object name
// prevents a second chevron. Removal is left to the event loop, so the child is not destroyed in
// the middle of a polish.
void follow_chevron(QComboBox* combo)
{
    auto* chevron = combo->findChild<QWidget*>(QLatin1String(kChevronName), Qt::FindDirectChildrenOnly);
    if (hubCombobox(combo) && !chevron)
        new Chevron(combo);
    else if (!hubCombobox(combo) && chevron)
        chevron->deleteLater();
}

// Both the painting and the metrics in HubStyle ask this, so measured and drawn size agree. A null
// widget, which styles may be handed, gives false.
bool cardCheck(const QWidget* widget)
{
    return widget && !onMac() && widget->property("qoStyle").toString() == QLatin1String("HubCard.TCheckbutton");
}

// Fusion with the hub's own check box on card check buttons: a rounded box
// of 16 design pixels, 8 pixels before the label.
class HubStyle : public QProxyStyle {
public:
    // The proxy owns the Fusion style it wraps. The object name is what installHubStyle() looks
    // for.
    HubStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) { setObjectName("qoHubStyle"); }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_IndicatorCheckBox && cardCheck(widget)) {
            const QRectF box = QRectF(option->rect);
            const double side = std::min(box.width(), box.height());
            // Left-aligned and vertically centred: a 16 × 20 rectangle at y 0 puts a box of 16 at
            // y 2. A partly checked box (State_NoChange) is drawn as checked.
            paint_check(*painter, QPointF(box.left(), box.center().y() - side / 2), side,
                        option->state & (State_On | State_NoChange), option->state & State_Enabled);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    // Qt polishes a widget before it is first shown and after a style change, which is when a
    // selector gains or loses its chevron.
    void polish(QWidget* widget) override
    {
        if (auto* combo = qobject_cast<QComboBox*>(widget))
            follow_chevron(combo);
        QProxyStyle::polish(widget);
    }
    using QProxyStyle::polish;

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        if (cardCheck(widget)) {
            if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight)
                return 16;
            if (metric == PM_CheckBoxLabelSpacing)
                return 8;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

void installHubStyle()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    // Setting a style deletes the old one and repolishes the widgets, so it is done only when the
    // hub's is not in place.
    if (QApplication::style()->objectName() == QLatin1String("qoHubStyle"))
        return;
    QApplication::setStyle(new HubStyle);
}

} // namespace

// On macOS the table comes first and 1.3 covers the rest: 9 gives 11 where the factor would give
// 12, and 18 gives 23.4, so 23.
int pt(int size)
{
    if (!onMac())
        return size;
    static const QHash<int, int> kMacPoints = {{8, 11},  {9, 11},  {10, 13}, {11, 14}, {12, 15},
                                               {13, 15}, {14, 17}, {15, 17}, {16, 17}, {20, 22}};
    const auto it = kMacPoints.constFind(size);
    return it != kMacPoints.cend() ? *it : round_half_even(size * 1.3);
}

// Takes the Windows design size; passing a pt() result would scale twice on macOS, 10 to 13 to 15.
QFont font(int size, bool bold)
{
    install_korean_font_fallback();
    QFont result(FONT_FAMILY());
    result.setPointSize(pt(size));
    result.setBold(bold);
    return result;
}

// Without a widget the application's ratio stands in, and without a GUI application 1.0.
double ui_scale(const QWidget* widget)
{
    if (onMac())
        return 1.0;
    if (widget)
        return widget->devicePixelRatioF();
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return app->devicePixelRatio();
    return 1.0;
}

// At 1.5 off macOS: button surface 48, button radius 10.5 to 10, border 13.5 to 14, check box 24.
HubMetrics hub_metrics(double scale)
{
    HubMetrics m;
    m.buttonImage = round_half_even(32 * scale);
    m.buttonRadius = round_half_even((onMac() ? 8 : 7) * scale);
    m.filterRadius = round_half_even(8 * scale);
    m.elementBorder = round_half_even(9 * scale);
    // Padding is cut, not rounded: at 1.5, 13 × 9 becomes 19 × 13.
    m.buttonPadding = QSize(static_cast<int>(13 * scale), static_cast<int>(9 * scale));
    m.thinArrow = round_half_even((onMac() ? 7 : 10) * scale);
    m.checkSize = round_half_even(16 * scale);
    return m;
}

void register_button_style(const QString& name, const ButtonSpec& spec) { buttonSpecs().insert(name, spec); }

std::optional<ButtonSpec> button_spec(const QString& name)
{
    const auto it = buttonSpecs().constFind(name);
    if (it == buttonSpecs().cend())
        return std::nullopt;
    return *it;
}

QWidget* application_root()
{
    QPointer<QWidget>& root = rootPointer();
    return root.data();
}

bool is_configured(const QWidget* root) { return root && root->property(kConfiguredProperty).toBool(); }

// May be called with null: the table and application style are still set up and the table
// returned, with no window attached.
ThemeStyle* configure(QWidget* root)
{
    force_light_appearance(root);
    // Must come before the table is built, which is handed the root on construction.
    if (root && !rootPointer())
        rootPointer() = root;

    QPointer<ThemeStyle>& style = hubStyle();
    if (!style) {
        // The table lives as long as the application root, like the caches.
        style = new ThemeStyle(application_root());
        installStyles(style);
    }
    if (style->themeName().compare(QLatin1String("Fusion"), Qt::CaseInsensitive) != 0)
        style->theme_use(QStringLiteral("clam"));
    installHubStyle();
    if (!root || is_configured(root))
        return style;

    style->attach(root);
    root->setProperty(kConfiguredProperty, true);
    return style;
}

ThemeStyle* initialize_window(QWidget* root)
{
    ThemeStyle* style = configure(root); // Fusion ("clam") with the hub's check box
    if (root) {
        QPalette palette = root->palette();
        palette.setColor(QPalette::Window, qcolor(BG));
        root->setPalette(palette);
        root->setAutoFillBackground(true);
        root->setFont(font(10));
    }
    // This style joins the table here, not in installStyles(), so configure() alone does not
    // provide it.
    style->configure("Hub.Horizontal.TProgressbar",
                     {{"background", s(PURPLE)}, {"troughcolor", s(SOFT)}, {"bordercolor", s(SOFT)}, {"width", "8"}});
    apply_window_icon(root);
    return style;
}

// Climbs from parent, and the nearest answer wins. A label in an unfilled frame inside a container
// whose qoGround is white gets white; a null parent gives BG.
QColor ground_of(const QWidget* parent)
{
    for (const QWidget* w = parent; w; w = w->parentWidget()) {
        // Custom-painted containers say which colour their children sit on.
        const QVariant ground = w->property("qoGround");
        if (ground.isValid())
            return ground.value<QColor>();
        // A window ends the climb even when it does not fill itself, since what lies behind it is
        // not its parent's background.
        if (w->autoFillBackground() || w->isWindow())
            return w->palette().color(w->backgroundRole());
    }
    return qcolor(BG);
}

} // namespace qo::ui::hub
