#pragma once
// The older light palette of the program's windows: warm grey with a plum
// accent, one font family in five roles, named colours, document-category
// colours and the named widget styles older windows use. New screens take
// their look from the shared toolkit theme built on top of this one.

#include <QColor>
#include <QFont>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

class QWidget;

namespace qo::ui {

// ".AppleSystemUIFont" on macOS, "맑은 고딕" elsewhere.
QString FONT_FAMILY();
// Where "맑은 고딕" is not installed (Linux), lets it resolve to an installed
// Korean font instead of whatever the system would pick. Idempotent.
void install_korean_font_fallback();
// The one font of every widget in this process: the Korean family first,
// with a Latin companion for what it lacks, at the body size. Every window
// process calls it once, right after its application object exists; widgets
// then only change size and weight.
void install_application_font();
QFont FONT_BODY();
QFont FONT_BODY_BOLD();
QFont FONT_SMALL();
QFont FONT_SMALL_BOLD();
QFont FONT_TITLE();

// All 29 named colours, in table order (key, "#RRGGBB").
const std::vector<std::pair<QString, QString>>& COLORS();
// One named colour; an unknown key gives an invalid colour.
QColor color(const QString& key);

struct CategoryColor {
    QString accent;
    QString soft;
};
// referral, opinion, certificate, chart, care.
const std::vector<std::pair<QString, CategoryColor>>& CATEGORY_COLORS();

// Option name → value of one style, as the themed widgets read them:
// background, foreground, fieldbackground, bordercolor, lightcolor,
// darkcolor, font (a font role name, or "<points>" / "<points> bold" of the
// legacy family), padding ("h v" or one value for both), width (pixels), ...
using StyleOptions = QMap<QString, QString>;

// The style object of a root window: the named styles and the plain widget
// defaults, turned into one style sheet on the root. A widget takes a named
// style with ThemeStyle::apply(widget, "QuillorbitPrimary.TButton").
class ThemeStyle : public QObject {
    Q_OBJECT
public:
    enum class Origin { Plain, Bootstrap };

    explicit ThemeStyle(QObject* parent = nullptr, Origin origin = Origin::Plain);

    // A style object of the bootstrap-style theme layer keeps its own theme and defaults.
    bool isBootstrap() const { return m_origin == Origin::Bootstrap; }

    // Selects the widget theme ("clam" is Fusion). False when it is not available.
    bool theme_use(const QString& name);
    QString themeName() const { return m_theme; }

    // Sets options of a style, and options that hold in a state
    // ("active" (hovered), "pressed", "focus", "selected", "disabled", "readonly").
    void configure(const QString& style, const StyleOptions& options);
    void map(const QString& style, const QString& state, const StyleOptions& options);

    // The options of a style (its base options when `state` is empty).
    StyleOptions lookup(const QString& style, const QString& state = {}) const;
    QStringList names() const;

    // The style sheet of every style defined so far.
    QString styleSheet() const;

    // A root whose style sheet follows this object's changes; several roots
    // may share one style object.
    void attach(QWidget* root);

    // Gives a widget a named style.
    static void apply(QWidget* widget, const QString& styleName);

private:
    struct Entry {
        StyleOptions base;
        std::vector<std::pair<QString, StyleOptions>> states;
    };
    void refresh();

    Origin m_origin;
    QString m_theme;
    std::vector<std::pair<QString, Entry>> m_styles;
    QList<QPointer<QWidget>> m_roots;
};

// Pins the light appearance on macOS (its dark mode would draw the frame and
// native widgets dark under the light palette). Nothing elsewhere.
void force_light_appearance(QWidget* root);

// Prepares a root window: light appearance, the window icon, the window
// colour and body font, the "clam" theme with the plain widget defaults
// (unless `style` comes from the bootstrap-style layer) and the named styles.
// A new style object (a child of root) is made when none is given.
ThemeStyle* configure_base_theme(QWidget* root, ThemeStyle* style = nullptr);

} // namespace qo::ui
