/*
 * Turns a QFont into a LOGFONT-style record, and decides when a widget's IME font call is made.
 * Binding enables input methods on every platform but installs the event filter only where an IME
 * composition window is reported. Focus-in, the IME key and one deferred call then all lead to the
 * same function.
 */
#include "ui/toolkit/windows_ime.h"

#include "platform/platform.h"
#include "ui/toolkit/hub_theme.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace qo::ui {

QString ImeFontRecord::faceName() const
{
    int length = 0;
    // A name that fills all LF_FACESIZE units has no terminating zero, so the bound ends the scan.
    while (length < LF_FACESIZE && lfFaceName[size_t(length)] != 0)
        ++length;
    return QString::fromUtf16(lfFaceName.data(), length);
}

ImeFontRecord ime_font_record(const QFont& font, int dpi)
{
    ImeFontRecord record;
    if (dpi == 0)
        dpi = 96;
    dpi = std::max(1, dpi);
    // A negative LOGFONT height means character height, not cell height. 12 pt at 96 dpi gives 12
    // * 96 / 72 = 16, stored as -16.
    if (font.pixelSize() > 0)
        record.lfHeight = -font.pixelSize();
    else if (font.pointSizeF() > 0)
        record.lfHeight = -hub::round_half_even(font.pointSizeF() * dpi / 72.0);
    record.lfWeight = font.bold() ? 700 : 400;
    record.lfItalic = font.italic() ? 1 : 0;
    record.lfUnderline = font.underline() ? 1 : 0;
    record.lfStrikeOut = font.strikeOut() ? 1 : 0;
    // One unit stays free for the zero that faceName() stops at.
    const QString family = font.family().left(LF_FACESIZE - 1);
    for (int i = 0; i < family.size(); ++i)
        record.lfFaceName[size_t(i)] = family.at(i).unicode();
    return record;
}

bool set_windows_ime_font(QWidget* widget)
{
    if (!widget || !platform::current().imeCompositionWindow())
        return false;
    // The input-context calls exist only in a Windows build; this one has none.
    return false;
}

namespace {

class ImeFontBinding : public QObject {
public:
    explicit ImeFontBinding(QWidget* widget) : QObject(widget) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::FocusIn)
            set_windows_ime_font(widget);
        else if (event->type() == QEvent::KeyPress
                 && static_cast<QKeyEvent*>(event)->nativeVirtualKey() == quint32(IME_KEYCODE))
            set_windows_ime_font(widget);
        // Events are only observed, so the widget still handles them.
        return false;
    }
};

} // namespace

void bind_windows_ime_font(QWidget* widget)
{
    if (!widget)
        return;
    widget->setAttribute(Qt::WA_InputMethodEnabled, true);
    if (!platform::current().imeCompositionWindow())
        return;
    widget->installEventFilter(new ImeFontBinding(widget));
    QPointer<QWidget> guard(widget);
    // Waits for the event loop; destroying the widget first cancels the call.
    QTimer::singleShot(0, widget, [guard] { set_windows_ime_font(guard); });
}

} // namespace qo::ui
