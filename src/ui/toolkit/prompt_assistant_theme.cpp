/*
 * Gives the prompt windows their own colours, fonts and widget styles, and a card with rounded
 * corners. COLORS() lays this look's values over the shared palette, and color() and c() look them
 * up for everything else here. configure_theme() prepares one window at a time, while a single
 * ThemeStyle is shared between the windows and filled by installStyles() once per theme name.
 * RoundedCard paints its own background and keeps its content in an inner frame.
 */
#include "ui/toolkit/prompt_assistant_theme.h"

#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/window_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <algorithm>

namespace qo::ui::prompt_theme {

namespace {

// Style options take colours as text, so a key becomes an upper-case "#RRGGBB". A misspelt key
// does not fail: color() returns an invalid colour, whose name reads "#000000".
QString c(const char* key) { return color(QString::fromLatin1(key)).name(QColor::HexRgb).toUpper(); }

QPointer<ThemeStyle>& promptStyle()
{
    static QPointer<ThemeStyle> style;
    return style;
}

QSet<QString>& configuredThemes()
{
    static QSet<QString> themes;
    return themes;
}

void installStyles(ThemeStyle* style)
{
    style->configure("Prompt.TFrame", {{"background", c("window")}});
    style->configure("PromptCard.TFrame", {{"background", c("surface")}});
    style->configure("Prompt.TLabel", {{"background", c("window")}, {"foreground", c("text")}, {"font", "11"}});
    style->configure("PromptCard.TLabel", {{"background", c("surface")}, {"foreground", c("text")}, {"font", "11"}});

    // The buttons differ only in face and text colour; the loop below gives them the same shape,
    // padding and state colours.
    const struct {
        const char* name;
        QString face;
        QString text;
    } buttons[] = {
        {"PromptPrimary.TButton", c("accent"), QStringLiteral("#FFFFFF")},
        {"PromptSecondary.TButton", c("accent_soft"), c("accent")},
        {"PromptPlain.TButton", c("surface"), c("accent")},
        {"PromptNotice.TButton", c("warning_soft"), QStringLiteral("#8C7039")},
    };
    for (const auto& b : buttons) {
        // Border, light and dark edges all take the face colour, so no outline or bevel stands out
        // from the button.
        style->configure(b.name, {{"background", b.face},
                                  {"bordercolor", b.face},
                                  {"lightcolor", b.face},
                                  {"darkcolor", b.face},
                                  {"foreground", b.text},
                                  {"borderwidth", "0"},
                                  {"relief", "flat"},
                                  {"padding", "14 9"},
                                  {"font", "10 bold"}});
        style->map(b.name, "disabled", {{"background", "#EEEAF2"}, {"bordercolor", "#EEEAF2"}, {"foreground", "#A69DB2"}});
        style->map(b.name, "pressed", {{"background", c("accent_soft")}, {"bordercolor", c("accent_soft")}});
        // Under the pointer each button takes the same soft accent face, so the text colour is set
        // along with it: the white text of the primary button would hardly show there.
        style->map(b.name, "active",
                   {{"background", c("accent_soft")}, {"bordercolor", c("accent_soft")}, {"foreground", c("accent")}});
    }

    style->configure("Prompt.TCheckbutton",
                     {{"background", c("window")}, {"foreground", c("muted")}, {"font", "10"}, {"padding", "3"}});
    style->map("Prompt.TCheckbutton", "active", {{"background", c("window")}});
    style->configure("Prompt.TCombobox", {{"fieldbackground", "#FFFFFF"},
                                          {"background", "#FFFFFF"},
                                          {"foreground", c("text")},
                                          {"padding", "10 7"},
                                          {"borderwidth", "0"},
                                          {"font", "11"}});
    style->configure("Prompt.TNotebook",
                     {{"background", c("window")}, {"borderwidth", "0"}, {"tabmargins", "0 0 0 12"}});
    style->configure("Prompt.TNotebook.Tab", {{"padding", "16 10"},
                                              {"font", "11"},
                                              {"background", c("window")},
                                              {"foreground", c("muted")},
                                              {"borderwidth", "0"}});
    style->map("Prompt.TNotebook.Tab", "selected", {{"background", c("accent_soft")}, {"foreground", c("accent")}});
}

} // namespace

// Built once, on first use, from a copy of the shared palette, so later calls return the same
// list. Only values are replaced: the order and the keys not named here stay as they are, and a
// replacement whose key the shared palette lacks has no effect. "accent", for example, becomes
// #7145CE wherever the shared list has that key.
const std::vector<std::pair<QString, QString>>& COLORS()
{
    static const std::vector<std::pair<QString, QString>> colors = [] {
        const std::vector<std::pair<QString, QString>> replaced = {
            {"window", "#F5F3FA"},  {"surface", "#FFFFFF"},     {"surface_alt", "#F8F6FC"}, {"text", "#282334"},
            {"heading", "#282334"}, {"muted", "#81798E"},       {"accent", "#7145CE"},      {"accent_hover", "#6038B6"},
            {"accent_soft", "#EEE8FA"}, {"border", "#E8E3F0"}, {"border_strong", "#D8CDE9"}, {"warning_soft", "#FFF8E9"},
        };
        std::vector<std::pair<QString, QString>> out = ui::COLORS();
        for (auto& [key, value] : out) {
            for (const auto& [k, v] : replaced)
                if (k == key)
                    value = v;
        }
        return out;
    }();
    return colors;
}

// An unknown key gives an invalid QColor, which callers can test with isValid().
QColor color(const QString& key)
{
    for (const auto& [name, value] : COLORS())
        if (name == key)
            return QColor(value);
    return {};
}

QString FONT_FAMILY() { return ui::FONT_FAMILY(); }

QFont FONT_BODY()
{
    install_korean_font_fallback();
    QFont font(FONT_FAMILY());
    font.setPointSize(11);
    return font;
}

QFont FONT_BODY_BOLD()
{
    QFont font = FONT_BODY();
    font.setBold(true);
    return font;
}

// Call this for each window that uses the prompt styles. A null window skips the palette and the
// attaching but still gets the shared style back.
ThemeStyle* configure_theme(QWidget* window)
{
    force_light_appearance(window);
    apply_window_icon(window);
    if (window) {
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, color(QStringLiteral("window")));
        window->setPalette(palette);
        window->setAutoFillBackground(true);
    }
    QPointer<ThemeStyle>& style = promptStyle();
    // The application root is preferred over the window, so that the shared style does not hang on
    // whichever window came first.
    if (!style)
        style = new ThemeStyle(hub::application_root() ? hub::application_root() : window);
    // A theme that is already chosen is kept; "clam" is only the starting point for a style
    // without one.
    if (style->themeName().isEmpty())
        style->theme_use(QStringLiteral("clam"));
    const QString theme = style->themeName();
    // Later windows under the same theme skip the setup and are only attached.
    if (!configuredThemes().contains(theme)) {
        installStyles(style);
        configuredThemes().insert(theme);
    }
    if (window)
        style->attach(window);
    return style;
}

// ------------------------------------------------------------ RoundedCard

RoundedCard::RoundedCard(QWidget* parent, int padding) : QWidget(parent), m_body(new QFrame(this)), m_padding(padding)
{
    m_body->setFrameShape(QFrame::NoFrame);
    m_body->setAutoFillBackground(true);
    QPalette palette = m_body->palette();
    palette.setColor(QPalette::Window, color(QStringLiteral("surface")));
    m_body->setPalette(palette);
}

// The radius is 16 but at most a third of either side, so small cards keep a straight stretch
// between their corners: a card 30 high gets 10, and from 48 by 48 upwards it is 16.
double RoundedCard::corner() const { return std::min({16.0, width() / 3.0, height() / 3.0}); }

void RoundedCard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The body is inset by the padding on all four sides. A card 100 wide with a padding of 12
    // leaves 76; one narrower than twice the padding gives 0 rather than a negative size.
    m_body->setGeometry(m_padding, m_padding, std::max(0, width() - 2 * m_padding),
                        std::max(0, height() - 2 * m_padding));
}

void RoundedCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The window colour goes over the full rectangle first, so that it shows outside the rounded
    // corners. The body fills its own square corners with the surface colour on top of this, so
    // the padding has to keep them inside the curve: at a radius of 16 the arc cuts about 4.7
    // pixels off each side of the corner along the diagonal, so a padding of 5 is enough.
    painter.fillRect(rect(), color(QStringLiteral("window")));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(QStringLiteral("surface")));
    const double r = corner();
    painter.drawRoundedRect(QRectF(rect()), r, r);
}

} // namespace qo::ui::prompt_theme
