/*
 * Explains the two click modes of the history in a window-modal dialog, with two columns side by
 * side: a switch that shows the state, a drawn picture and a caption. The dialog asks for one
 * column per mode, and the column gets its picture from `scene_image`, which paints it through
 * `Scene`. Coordinates are logical units: the painter enlarges them by SCENE_SCALE, and the
 * pixmap's device pixel ratio takes that factor back for display. Between calls the scene's pen
 * rests at NoPen, so a method that sets a pen must reset it.
 */
#include "ui/history/click_mode_help.h"

#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/native_switch.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace qo::ui::history {

namespace {

QColor tok(const char* token) { return hub::qcolor(token); }

// Drawing in points on a canvas whose origin is the top-left.
class Scene {
public:
    // Borrows the painter, which must outlive the scene and arrive with no pen set.
    explicit Scene(QPainter& p) : m_p(p) {}

    void box(double x, double y, double w, double h, std::optional<QColor> fill, std::optional<QColor> line, double radius = 4)
    {
        QPainterPath path;
        // The inset of 0.25 keeps the 0.5-wide outline within the given size: for x = 0 and w =
        // 228 the path runs from 0.25 to 227.75 and its stroke covers 0 to 228.
        path.addRoundedRect(QRectF(x + 0.25, y + 0.25, w - 0.5, h - 0.5), radius, radius);
        if (fill)
            m_p.fillPath(path, *fill);
        if (line) {
            m_p.setPen(QPen(*line, 0.5));
            m_p.drawPath(path);
            m_p.setPen(Qt::NoPen);
        }
    }
    void text(double x, double y, const QString& s, double size = 9, QColor colour = tok(hub::MUTED), bool bold = false,
              double width = 200)
    {
        QFont f = hub::font(9, bold);
        f.setPointSizeF(size * 0.75); // points of the scene are pixels of the bitmap's logical size
        // A pixel size follows the painter's scale like the other coordinates, so 9 means 9
        // logical units. QFont needs a value above zero, hence the lower limit.
        f.setPixelSize(std::max(1, int(size)));
        m_p.setFont(f);
        m_p.setPen(colour);
        m_p.drawText(QRectF(x, y, width, size + 5), Qt::AlignLeft | Qt::AlignTop, s);
        m_p.setPen(Qt::NoPen);
    }
    void lines(double x, double y, std::initializer_list<double> widths, QColor colour = QColor("#e2dbe8"))
    {
        int i = 0;
        // Bars 5 high at a step of 10 suggest lines of text: four widths from y = 46 land at 46,
        // 56, 66 and 76.
        for (double w : widths)
            box(x, y + 10 * i++, w, 5, colour, std::nullopt, 2.5);
    }
    // `pane` is the distance from the left edge to a tinted right-hand part: 96 in a window 228
    // wide leaves 132 for it. The outline is drawn after the pane, which would otherwise paint
    // over it.
    void window(double x, double y, double w, double h, const QString& title = {}, std::optional<double> pane = {})
    {
        box(x, y, w, h, tok(hub::WHITE), std::nullopt, 6);
        if (pane) {
            m_p.save();
            QPainterPath clip;
            clip.addRoundedRect(QRectF(x, y, w, h), 6, 6);
            // The pane is a plain rectangle, so without the clip it would fill the window's
            // rounded lower right corner. The restore below lifts the clip for later drawing.
            m_p.setClipPath(clip);
            m_p.fillRect(QRectF(x + *pane, y + 16, w - *pane, h - 16), tok(hub::FILTER_HOVER));
            m_p.fillRect(QRectF(x + *pane, y + 16, 0.5, h - 16), tok(hub::LINE));
            m_p.restore();
        }
        box(x, y, w, h, std::nullopt, QColor("#cfc5d8"), 6);
        // Three dots of 4.5 at a step of 7 end at x + 25.5, clear of the title at x + 30.
        for (int i = 0; i < 3; ++i)
            box(x + 7 + 7 * i, y + 6, 4.5, 4.5, QColor("#d9d1e1"), std::nullopt, 2.25);
        if (!title.isEmpty())
            text(x + 30, y + 1.5, title, 8, tok(hub::MUTED), false, w - 34);
        m_p.fillRect(QRectF(x + 0.5, y + 16, w - 1, 0.5), tok(hub::LINE));
    }
    void cards(double x, double y, double w, const QStringList& labels)
    {
        for (int i = 0; i < labels.size(); ++i) {
            // Cards are 19 high at a step of 24, which leaves gaps of 5; the first is drawn as the
            // selected one.
            const double top = y + 24 * i;
            if (i == 0)
                box(x, top, w, 19, tok(hub::FILTER_SELECTED), tok(hub::FILTER_EDGE), 4);
            else
                box(x, top, w, 19, tok(hub::WHITE), tok(hub::LINE), 4);
            text(x + 6, top + 3, labels[i], 9, i == 0 ? tok(hub::PURPLE) : tok(hub::MUTED), i == 0, w - 8);
        }
        // The pointer over the first card.
        QPainterPath arrow;
        // The tip of the pointer. It is drawn after the cards so that it lies on top: for x = 6, y
        // = 24 and w = 84 it points at (78, 33).
        const double px = x + w - 12, py = y + 9;
        arrow.moveTo(px, py);
        arrow.lineTo(px, py + 11);
        arrow.lineTo(px + 3, py + 8);
        arrow.lineTo(px + 7.5, py + 8);
        arrow.closeSubpath();
        m_p.fillPath(arrow, tok(hub::INK));
    }
    void arrowRight(double x, double y, double size, QColor colour)
    {
        // `size` spans both directions. From (91, 64) with size 12 the shaft runs at y = 70 to x =
        // 103, and the head strokes start at (98.2, 66.4) and (98.2, 73.6).
        m_p.setPen(QPen(colour, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        m_p.drawLine(QPointF(x, y + size / 2), QPointF(x + size, y + size / 2));
        m_p.drawLine(QPointF(x + size * 0.6, y + size * 0.2), QPointF(x + size, y + size / 2));
        m_p.drawLine(QPointF(x + size * 0.6, y + size * 0.8), QPointF(x + size, y + size / 2));
        m_p.setPen(Qt::NoPen);
    }

private:
    QPainter& m_p;
};

QLabel* label(QWidget* parent, const QString& text, bool bold, int width = 0)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(bold ? 10 : 9, bold));
    l->setStyleSheet(QStringLiteral("QLabel { background: transparent; color: %1; }")
                         .arg(QString::fromLatin1(bold ? hub::INK : hub::MUTED)));
    // Width 0 leaves the label on its natural width without wrapping; captions pass a width so
    // that they wrap.
    if (width > 0) {
        l->setWordWrap(true);
        l->setFixedWidth(width);
    }
    return l;
}

QWidget* helpColumn(QWidget* parent, bool quick, const QString& title, const QString& caption)
{
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* header = new QWidget(column);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(6);
    auto* value = new BoolVariable(quick, header);
    auto* toggle = new Switch(header, value, {}, quick ? QStringLiteral("바로 복사 켬") : QStringLiteral("바로 복사 끔"));
    // The switch only illustrates the mode, so it takes no clicks.
    toggle->setEnabled(false);
    headerRow->addWidget(toggle);
    headerRow->addWidget(label(header, (quick ? QStringLiteral("켬") : QStringLiteral("끔")) + QStringLiteral(" · ") + title, true));
    headerRow->addStretch(1);
    layout->addWidget(header);
    layout->addSpacing(2);
    auto* picture = new QLabel(column);
    QPixmap pixmap = QPixmap::fromImage(scene_image(quick));
    // Must be set before the label takes its copy; otherwise the picture would be laid out
    // SCENE_SCALE times too large and cut off by the fixed size.
    pixmap.setDevicePixelRatio(SCENE_SCALE);
    picture->setPixmap(pixmap);
    picture->setAccessibleName(caption);
    picture->setFixedSize(SCENE_WIDTH, SCENE_HEIGHT);
    layout->addWidget(picture);
    layout->addWidget(label(column, caption, false, HELP_WIDTH));
    layout->addStretch(1);
    return column;
}

} // namespace

QImage scene_image(bool quick)
{
    QImage image(SCENE_WIDTH * SCENE_SCALE, SCENE_HEIGHT * SCENE_SCALE, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared before anything is painted.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(SCENE_SCALE, SCENE_SCALE);
    painter.setPen(Qt::NoPen);
    Scene s(painter);
    if (!quick) {
        s.window(0, 0, 228, 124, QStringLiteral("작업 기록"), 96);
        s.cards(6, 24, 84, {QStringLiteral("PFT"), QStringLiteral("PCR 패널"), QStringLiteral("MAST")});
        s.text(106, 26, QStringLiteral("PFT 결과"), 9, tok(hub::PURPLE), true, 110);
        s.lines(106, 46, {104, 86, 96, 60}, QColor("#d9c9ec"));
    } else {
        // The windows cover 0 to 84 and 114 to 228; the clipboard and the arrow sit in the gap of
        // 30 between them.
        s.window(0, 10, 84, 104);
        s.cards(6, 34, 72, {QStringLiteral("PFT"), QStringLiteral("PCR"), QStringLiteral("MAST")});
        // The clipboard: a small sheet on a board.
        s.box(91, 44, 11, 13, std::nullopt, tok(hub::MUTED), 2);
        s.box(94, 42, 5, 3, tok(hub::MUTED), std::nullopt, 1);
        s.arrowRight(91, 64, 12, tok(hub::MUTED));
        s.window(114, 0, 114, 124, QStringLiteral("진료창"));
        s.lines(122, 26, {78, 94, 64});
        // The pasted result fills 56 to 75, between the bars that end at 51 and the one at 86.
        s.box(120, 56, 102, 19, tok(hub::SUCCESS_BG), QColor("#bfe1cf"), 4);
        s.text(125, 59, QStringLiteral("FEV1/FVC 68% …"), 9, tok(hub::SUCCESS), true, 94);
        s.lines(122, 86, {54});
    }
    return image;
}

QWidget* open_click_mode_help(QWidget* window)
{
    auto* dialog = new QDialog(window);
    dialog->setObjectName(QStringLiteral("historyClickModeHelp"));
    // Closing the dialog, also through the confirm button, deletes it, so a caller must not use
    // the returned pointer after that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    hub::initialize_window(dialog);
    dialog->setWindowTitle(QString::fromUtf8(HELP_TITLE));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAutoFillBackground(true);
    QPalette palette = dialog->palette();
    palette.setColor(QPalette::Window, hub::qcolor(hub::WHITE));
    dialog->setPalette(palette);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(14);
    layout->addWidget(label(dialog, QString::fromUtf8(HELP_TITLE), true));
    auto* columns = new QWidget(dialog);
    auto* row = new QHBoxLayout(columns);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(HELP_GAP);
    row->addWidget(helpColumn(columns, false, QStringLiteral("내용 검토"),
                              QStringLiteral("누르면 오른쪽에 내용이 열립니다. 창은 그대로 있어 여러 결과를 차례로 봅니다.")),
                   1, Qt::AlignTop);
    row->addWidget(helpColumn(columns, true, QStringLiteral("진료 중 빠른 입력"),
                              QStringLiteral("누르면 진료창으로 돌아가 커서 자리에 바로 붙여넣습니다.")),
                   1, Qt::AlignTop);
    layout->addWidget(columns);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* confirm = new hub::Button(QStringLiteral("확인"), dialog, QStringLiteral("HubPrimary.TButton"));
    QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    // Returns at once instead of waiting for an answer, so the caller gets the dialog while it is
    // still showing.
    dialog->open();
    return dialog;
}

} // namespace qo::ui::history
