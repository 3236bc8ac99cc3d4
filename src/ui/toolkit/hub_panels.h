#pragma once
// Panels, chips and icons of the hub look: the rounded card that holds most
// content, the small status pill with its dot, and the antialiased line icons.

#include "ui/toolkit/hub_theme.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <functional>
#include <optional>

class QVBoxLayout;

namespace qo::ui::hub {

// A rounded card. Callers put their content into body(); the card's corners
// show the colour of whatever it is placed on.
class Panel : public QFrame {
    Q_OBJECT
public:
    explicit Panel(QWidget* parent = nullptr, int padding = 18, const QColor& fill = qcolor(WHITE),
                   const std::optional<QColor>& edge = qcolor(LINE), std::optional<double> radius = std::nullopt);

    QFrame* body() const { return m_body; }
    QColor fill() const { return m_fill; }
    std::optional<QColor> edge() const { return m_edge; }
    double radius() const { return m_radius; }
    // For subclasses that recolour the card.
    void set_fill(const QColor& fill);
    void set_edge(const std::optional<QColor>& edge);

    // The size the surface was last drawn at: the panel's, at least 24 × 24.
    QSize surface_size() const { return m_surface; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QFrame* m_body;
    QColor m_fill;
    std::optional<QColor> m_edge;
    double m_radius;
    QSize m_surface;
};

// The vertical layout of a panel's body (or any widget), made without margins on first use.
QVBoxLayout* body_column(QWidget* body);

// A small status pill: a coloured dot and a short text on the tone's tint.
class Chip : public QWidget {
    Q_OBJECT
public:
    struct Tone {
        QColor dot;
        QColor fill;
        QColor text;
    };
    // "ok", "warn", "fail", "muted".
    static std::optional<Tone> tone_colors(const QString& tone);

    explicit Chip(QWidget* parent = nullptr, const QString& text = {}, const QString& tone = QStringLiteral("muted"),
                  std::function<void()> command = {});

    // An unknown tone shows as "muted".
    void set(const QString& text, const QString& tone = QStringLiteral("muted"));
    QString text() const { return m_text; }
    QString tone() const { return m_tone; }
    // The pill's corner radius: half the height, rounded down.
    int pill_radius() const { return height() / 2; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_text;
    QString m_tone;
    std::function<void()> m_command;
};

// A label showing the line icon of a work kind ("capture", "multi", "history",
// "review", "document"; anything else is the microphone) on SOFT.
QLabel* action_icon(QWidget* parent, const QString& kind);
// The icon itself, `pixels` device pixels square.
QImage action_icon_image(const QString& kind, int pixels);

// A small mark ("chevron", "chevron_up", "lock", "pill", "globe", "mic"),
// size × scale device pixels square (at least 12), cached on `master`: asking
// again for the same mark returns the same pixmap.
QPixmap status_icon(QWidget* master, const QString& kind, int size = 24, const QColor& color = qcolor(MUTED),
                    const QColor& background = qcolor(WHITE));

} // namespace qo::ui::hub
