/*
 * Turns the badge options into label, value, colour and showing time, then puts them on screen in
 * one small borderless window. The choice of texts, the anchor parsing, the cell layout and the
 * placement are plain functions of their arguments; run_capture_badge feeds them in that order and
 * owns the Qt objects. Options that name neither a label nor a known state end with the usage
 * status before Qt is started. Otherwise the texts are measured, the window is placed against the
 * monitors' work areas, and a timer ends the event loop.
 */
#include "ui/badge/capture_badge.h"

#include "ui/toolkit/logging_application.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/quillorbit_theme.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QPainter>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qo::ui::badge {

namespace {

constexpr int kMargin = 8;
constexpr int kGap = 12;
constexpr int kAnchorPercent = 74;

const QColor kBackground(QStringLiteral("#2B252B"));
const QColor kLabelText(QStringLiteral("#DCCFD7"));
const QColor kValueText(QStringLiteral("#FFFFFF"));
constexpr int kOpacity = 245;

const QColor kOn(QStringLiteral("#C2415A"));
const QColor kSent(QStringLiteral("#159A6D"));
const QColor kOff(QStringLiteral("#746B72"));
const QColor kDocument(QStringLiteral("#6C4A63"));

// Exclusive edges, one past the last pixel; QRect's own right() and bottom() give the last pixel
// itself, one less. The margin and gap arithmetic below relies on the exclusive form.
int right(const QRect& r) { return r.x() + r.width(); }
int bottom(const QRect& r) { return r.y() + r.height(); }

// The work area containing the point, else the nearest one.
QRect workAreaNear(QPoint point, const QList<QRect>& workAreas)
{
    // The null rectangle returned here is what badge_position tests for before it clamps.
    if (workAreas.isEmpty())
        return {};
    QRect best = workAreas.first();
    qint64 bestDistance = std::numeric_limits<qint64>::max();
    for (const QRect& area : workAreas) {
        // Zero while the point is inside the area's span. For an area covering x 0 to 1919, a
        // point at 1919 gives 0 and one at 1920 gives 1.
        const qint64 dx = point.x() < area.x() ? area.x() - point.x() : std::max(0, point.x() - (right(area) - 1));
        const qint64 dy = point.y() < area.y() ? area.y() - point.y() : std::max(0, point.y() - (bottom(area) - 1));
        const qint64 distance = dx * dx + dy * dy;
        // Strictly less, so on a tie the earlier area stays; the caller lists the primary monitor
        // first.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = area;
        }
    }
    return best;
}

// The window that paints both cells from copies of the content and layout. Its size is fixed to
// the layout, so the cell rectangles can be used as widget coordinates unchanged. It refuses focus
// and lets mouse events pass through, so the user can keep working in the window beneath.
class BadgeWindow : public QWidget {
public:
    BadgeWindow(const BadgeContent& content, const QFont& font, const BadgeLayout& layout)
        : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint)
        , m_content(content)
        , m_layout(layout)
    {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_X11DoNotAcceptFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setWindowTitle(QStringLiteral("Quillorbit 캡처 배지"));
        // The same font the texts were measured with; another one could overflow the cells.
        setFont(font);
        setFixedSize(layout.size);
        setWindowOpacity(kOpacity / 255.0);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), kBackground);
        // Only the value cell gets its own fill; the label is drawn straight on the background.
        painter.fillRect(m_layout.value_cell, m_content.colour);
        painter.setFont(font());
        painter.setPen(kLabelText);
        painter.drawText(m_layout.label_cell, Qt::AlignCenter | Qt::TextSingleLine, m_content.label);
        painter.setPen(kValueText);
        painter.drawText(m_layout.value_cell, Qt::AlignCenter | Qt::TextSingleLine, m_content.value);
    }

private:
    BadgeContent m_content;
    BadgeLayout m_layout;
};

} // namespace

std::optional<BadgeContent> status_badge(const QString& state, int count, const QString& document_name)
{
    const QString multi = QStringLiteral("다중 캡처");
    const QString document =
        document_name.trimmed().isEmpty() ? QStringLiteral("입원 진단서") : document_name.trimmed();
    const QString n = QString::number(count);
    if (state == QLatin1String("start"))
        return BadgeContent{multi, QStringLiteral("시작"), kOn};
    if (state == QLatin1String("add"))
        return BadgeContent{multi, n + QStringLiteral("장 누적"), kOn};
    if (state == QLatin1String("send"))
        return BadgeContent{multi, n + QStringLiteral("장 전송 중..."), kSent};
    if (state == QLatin1String("end"))
        return BadgeContent{multi, QStringLiteral("종료"), kOff};
    if (state == QLatin1String("cancel"))
        return BadgeContent{multi, QStringLiteral("취소됨"), kOff};
    // The two states that list keys to press carry a minimum time, 3.0 and 3.5 seconds; the others
    // leave it at 0, which keeps the caller's duration.
    if (state == QLatin1String("document_add"))
        return BadgeContent{document, n + QStringLiteral("장 저장됨 · 추가 C / 작성·저장 D"), kDocument, 3.0};
    if (state == QLatin1String("document_send"))
        return BadgeContent{document, n + QStringLiteral("장 작성·저장 중..."), kSent};
    if (state == QLatin1String("document_done"))
        return BadgeContent{document, QStringLiteral("작성 완료"), kSent};
    if (state == QLatin1String("document_retry"))
        return BadgeContent{document, n + QStringLiteral("장 보관 · 자료 추가 C / 다시 D"), kDocument, 3.5};
    if (state == QLatin1String("document_cancel"))
        return BadgeContent{document, QStringLiteral("취소됨"), kOff};
    return std::nullopt;
}

std::optional<QRect> parse_anchor(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const double value = parts[i].trimmed().toDouble(&ok);
        // The bound keeps the later int arithmetic in range: edges at -1e9 and 1e9 give a width of
        // 2e9, still below the int limit of 2147483647.
        if (!ok || !std::isfinite(value) || std::fabs(value) > 1.0e9)
            return std::nullopt;
        values[i] = static_cast<int>(value); // towards zero, as an integer conversion does
    }
    // Checked after truncation, so a left of 10.2 and a right of 10.9 both become 10 and the
    // anchor is rejected as empty.
    if (values[2] <= values[0] || values[3] <= values[1])
        return std::nullopt;
    return QRect(QPoint(values[0], values[1]), QSize(values[2] - values[0], values[3] - values[1]));
}

// Each cell is its text plus padding, and the shorter cell is centred vertically against the
// taller. With texts of 60x15 and 40x15 and slack 4, the cells are 76x23 and 64x25, the badge is
// 168x41, and the cells start at (10, 9) and (94, 8).
BadgeLayout badge_layout(QSize labelText, QSize valueText, int slack)
{
    const QSize label(labelText.width() + slack + 12, labelText.height() + 8);
    const QSize value(valueText.width() + slack + 20, valueText.height() + 10);
    const int inner = std::max(label.height(), value.height());
    BadgeLayout layout;
    layout.size = QSize(10 + label.width() + 8 + value.width() + 10, 8 + inner + 8);
    layout.label_cell = QRect(QPoint(10, 8 + (inner - label.height()) / 2), label);
    layout.value_cell = QRect(QPoint(10 + label.width() + 8, 8 + (inner - value.height()) / 2), value);
    return layout;
}

QPoint badge_position(QSize badge, const std::optional<QRect>& region, const QList<QRect>& workAreas, QPoint cursor)
{
    const int w = badge.width();
    const int h = badge.height();
    int x = 0;
    int y = 0;
    QRect work;
    if (region) {
        x = region->x() + (region->width() - w) / 2;
        y = bottom(*region) + kGap;
        work = workAreaNear(QPoint(region->x() + region->width() / 2, region->y() + region->height() / 2), workAreas);
        // No room below, so the badge goes above the region. With a work area ending at 1040, a
        // region from y 600 to 1000 and a badge 40 high, 1012 + 40 passes 1032 and y becomes 600 -
        // 12 - 40 = 548.
        if (!work.isNull() && y + h > bottom(work) - kMargin)
            y = region->y() - kGap - h;
    } else {
        const QRect screen = workAreaNear(cursor, workAreas);
        x = screen.x() + (screen.width() - w) / 2;
        // The badge's centre sits at this height: for a screen 1040 high starting at 0, 769, so a
        // badge 40 high starts at 749.
        y = screen.y() + screen.height() * kAnchorPercent / 100 - h / 2;
        work = workAreaNear(QPoint(x + w / 2, y + h / 2), workAreas);
    }
    if (work.isNull())
        return {x, y};
    // The right and bottom limits are applied last, so a badge too big for the work area keeps
    // those margins and runs over the left or top.
    x = std::max(x, work.x() + kMargin);
    x = std::min(x, right(work) - kMargin - w);
    y = std::max(y, work.y() + kMargin);
    y = std::min(y, bottom(work) - kMargin - h);
    return {x, y};
}

int run_capture_badge(const BadgeOptions& options, int argc, char** argv)
{
    BadgeContent content;
    std::optional<QRect> region;
    double duration = options.duration.value_or(DEFAULT_DURATION_SECONDS);
    // A label wins over a state when both are given. This branch leaves the region empty, so a
    // generic badge is placed by the cursor even if an anchor was passed.
    if (!options.label.isEmpty()) {
        const QColor bg(options.bg);
        content = BadgeContent{options.label, options.value, bg.isValid() ? bg : QColor(QStringLiteral("#7A7A7A"))};
    } else if (!options.state.isEmpty()) {
        const std::optional<BadgeContent> status = status_badge(options.state, options.count, options.document_name);
        if (!status) {
            std::fprintf(stderr, "unknown --state\n");
            return EXIT_USAGE;
        }
        content = *status;
        // The state's minimum can only lengthen the time: the default 1.2 becomes 3.0 for
        // document_add, while a requested 5 stays 5.
        duration = std::max(duration, content.min_duration);
        region = parse_anchor(options.anchor);
    } else {
        std::fprintf(stderr, "usage: --internal-multi-badge --state STATE [--count N] [--anchor L,T,R,B] "
                             "[--document-name NAME] [--duration SECONDS] | --label TEXT [--value TEXT] [--bg #RRGGBB]\n"
                             "error: either --state or --label is required\n");
        return EXIT_USAGE;
    }

    // Qt is shown at most the program name, so it does not try to interpret the badge's own
    // arguments.
    int qtArgc = std::min(argc, 1);
    qo::ui::LoggingApplication app(qtArgc, argv, QStringLiteral("Capture badge callback failed"));
    install_qt_korean_translations();
    install_korean_font_fallback();

    // Fonts can be measured only once the application object exists, so this must stay below its
    // construction.
    QFont font(FONT_FAMILY());
    font.setPointSize(9);
    font.setBold(true);
    const QFontMetrics metrics(font);
    const auto textSize = [&metrics](const QString& text) {
        return QSize(metrics.horizontalAdvance(text), metrics.height());
    };
    const BadgeLayout layout = badge_layout(textSize(content.label), textSize(content.value));

    QList<QRect> workAreas;
    if (QScreen* primary = QGuiApplication::primaryScreen())
        workAreas << primary->availableGeometry();
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen != QGuiApplication::primaryScreen())
            workAreas << screen->availableGeometry();
    }
    // Declared after the application so that it is destroyed first, as Qt requires of widgets.
    BadgeWindow window(content, font, layout);
    window.move(badge_position(layout.size, region, workAreas, QCursor::pos()));
    window.show();
    // At least 1 ms, so a zero or negative duration still ends the loop.
    QTimer::singleShot(std::max(1, static_cast<int>(duration * 1000)), &app, &QCoreApplication::quit);
    app.exec();
    return 0;
}

} // namespace qo::ui::badge
