#pragma once
// The hub's rounded buttons: Button keeps its named style and shows the exact
// colour of whatever it is placed on in its corners; FilterButton is a toggle
// whose hover face fades in over nine steps; StatusFilterButton is a compact
// filter with a count badge.

#include <QColor>
#include <QPushButton>
#include <QString>
#include <functional>
#include <optional>

class QLabel;
class QPainter;
class QTimer;

namespace qo::ui::hub {

class CountBadge;

// What a button shows in its current state.
struct ButtonLook {
    QColor face;
    std::optional<QColor> edge; // none: no outline of its own
    QColor text;
    QFont font;
};

class Button : public QPushButton {
    Q_OBJECT
public:
    explicit Button(const QString& text = {}, QWidget* parent = nullptr,
                    const QString& style = QStringLiteral("Hub.TButton"));

    // The style the caller asked for. A name that is not a registered rounded
    // style is kept exactly and drawn by the widget style.
    QString base_style() const { return m_baseStyle; }
    void set_style(const QString& style);

    // Re-reads the colour behind the button after its container was recoloured.
    void refresh_surface();

    bool hovered() const { return m_hovered; }
    // The colour the corners show: what the parent paints.
    QColor ground() const;
    virtual ButtonLook look() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // Padding inside the surface, in logical pixels (left, top, right, bottom).
    virtual QMargins padding() const;
    bool rounded() const;
    void paintFocusRing(QPainter& painter, const QColor& face) const;

private:
    QString m_baseStyle;
    bool m_hovered = false;
};

class FilterButton : public Button {
    Q_OBJECT
public:
    static constexpr int STEPS = 8;

    explicit FilterButton(const QString& text = {}, QWidget* parent = nullptr, bool selected = false,
                          bool quiet = false);
    ~FilterButton() override;

    void set_selected(bool selected);
    bool selected() const { return m_selected; }
    bool quiet() const { return m_quiet; }
    // Hover position from 0 (rest) to 1 (hovered), and the step shown for it.
    double position() const { return m_position; }
    int step() const;
    bool transition_running() const;

    ButtonLook look() const override;

    // The monotonic clock the fades read, in seconds; tests put their own in.
    static void set_clock(std::function<double()> clock);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

    void start_transition(double target);

private:
    void tick();
    void rest();

    bool m_selected;
    bool m_quiet;
    double m_position = 0.0;
    double m_start = 0.0;
    double m_target = 0.0;
    double m_startTime = 0.0;
    QTimer* m_timer;
};

class StatusFilterButton : public FilterButton {
    Q_OBJECT
public:
    // Without a count there is no badge, and set_count only keeps the value.
    explicit StatusFilterButton(const QString& text = {}, QWidget* parent = nullptr,
                                std::optional<qlonglong> count = std::nullopt, bool attention = false);

    // A count not yet final reads "12+" ("…" while nothing is counted).
    void set_count(qlonglong count, bool final = true);
    bool count_final() const { return m_countFinal; }
    std::optional<qlonglong> count() const { return m_count; }
    QLabel* count_label() const { return m_countLabel; }

    // The badge's colours as last painted.
    QColor badge_background() const;
    QColor badge_text() const;

    // "1234" → "1,234".
    static QString format_count(qlonglong count);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    QMargins padding() const override;

private:
    void placeLabel();
    void paintLabel();

    QLabel* m_countLabel = nullptr;
    std::optional<qlonglong> m_count;
    bool m_countFinal = true;
    bool m_attention;
    bool m_labelPressed = false;
};

} // namespace qo::ui::hub
