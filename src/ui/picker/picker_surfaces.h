#pragma once
// Antialiased rounded rows and small rounded category badges. Their corners
// are baked into images against the colour behind them, so a badge is re-cut
// whenever that colour changes (a hovered or selected row), and a row image is
// made again only when its size, fill, edge or the colour behind it changes.

#include "ui/picker/document_picker_theme.h"

#include <QFrame>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QString>

namespace qo::ui::picker {

class RoundedRow : public QFrame {
    Q_OBJECT
public:
    explicit RoundedRow(QWidget* parent = nullptr, const QString& fill = QStringLiteral("#ffffff"),
                        const QString& edge = QStringLiteral("#e7e0ec"));

    // New fill and edge colours; the row redraws when they changed.
    void configure(const QString& fill, const QString& edge);
    QString fill() const { return m_fill; }
    QString edge() const { return m_edge; }

    // The image currently shown (device pixels) and how many were made so far.
    const QImage& image() const { return m_image; }
    int images_made() const { return m_imagesMade; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void redraw();
    // Makes the image again when its key changed; true when it did.
    bool rebuild();

    QString m_fill;
    QString m_edge;
    QString m_key;
    QImage m_image;
    int m_imagesMade = 0;
};

class Badge : public QLabel {
    Q_OBJECT
public:
    Badge(const QString& text, const CategoryPalette& palette, QWidget* parent = nullptr);

    const CategoryPalette& category_palette() const { return m_palette; }
    QString background() const { return m_background; }
    int images_made() const { return m_imagesMade; }
    // The image for a background colour, made once per colour.
    QPixmap image_for(const QString& background);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    friend void set_badge_background(Badge* label, const QString& background);
    CategoryPalette m_palette;
    QString m_background;
    QHash<QString, QPixmap> m_photos;
    int m_imagesMade = 0;
};

// A badge drawn for `background`.
Badge* badge(QWidget* parent, const QString& text, const QString& background, const CategoryPalette& palette);
// Re-cuts a badge for a new colour behind it.
void set_badge_background(Badge* label, const QString& background);

// Device pixels per design pixel of a widget.
double surface_scale(const QWidget* widget);

} // namespace qo::ui::picker
