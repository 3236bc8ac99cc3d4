#pragma once
// Small builders the history window's parts share: labels and badges in the
// hub's fonts and colours, painted backgrounds, and layouts without margins
// or spacing of their own.

#include <QString>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace qo::ui::history::widgets {

QString css(const char* token);
QLabel* makeLabel(QWidget* parent, const QString& text, const char* color, int size, bool bold = false);
QLabel* makeBadge(QWidget* parent, const QString& text, const char* ink, const char* fill, int padX, int padY);
void paintWidget(QWidget* w, const char* color);
QHBoxLayout* row(QWidget* w, int l = 0, int t = 0, int r = 0, int b = 0);
QVBoxLayout* column(QWidget* w, int l = 0, int t = 0, int r = 0, int b = 0);

} // namespace qo::ui::history::widgets
