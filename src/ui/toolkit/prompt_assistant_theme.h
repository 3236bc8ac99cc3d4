#pragma once
// The narrower look of the prompt windows and the model strip: the legacy
// palette with a brighter violet accent, styles named Prompt…, and a card
// with softly rounded corners.

#include "ui/toolkit/quillorbit_theme.h"

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QString>
#include <utility>
#include <vector>

namespace qo::ui::prompt_theme {

// The legacy palette with twelve entries replaced, in the legacy order.
const std::vector<std::pair<QString, QString>>& COLORS();
// One colour of it; an unknown key gives an invalid colour.
QColor color(const QString& key);

QString FONT_FAMILY();
// The family at 11 points, not converted for macOS.
QFont FONT_BODY();
QFont FONT_BODY_BOLD();

// Prepares `window` (light appearance, icon, background) and installs the
// Prompt styles once per theme and process.
ThemeStyle* configure_theme(QWidget* window);

// A card on the window colour whose corners turn with a radius of
// min(16, width / 3, height / 3). Content goes into body().
class RoundedCard : public QWidget {
    Q_OBJECT
public:
    explicit RoundedCard(QWidget* parent = nullptr, int padding = 18);
    QFrame* body() const { return m_body; }
    // The corner radius at the current size.
    double corner() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QFrame* m_body;
    int m_padding;
};

} // namespace qo::ui::prompt_theme
