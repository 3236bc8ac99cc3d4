#pragma once
// Making Korean being composed look like the text around it. Where the input
// method draws the composition in a window and font of its own (Windows), that
// font is set to the field's font whenever the field gains focus and on each
// composition keystroke. Elsewhere (Linux, macOS) Qt draws the composition
// inline in the field's own font, so binding only keeps input methods enabled.

#include <QFont>
#include <QString>
#include <array>
#include <cstdint>

class QWidget;

namespace qo::ui {

// The key code Windows reports for a key press taken by the input method.
inline constexpr int IME_KEYCODE = 229;
inline constexpr int LF_FACESIZE = 32;

// The system's composition-font record.
struct ImeFontRecord {
    std::int32_t lfHeight = 0;
    std::int32_t lfWidth = 0;
    std::int32_t lfEscapement = 0;
    std::int32_t lfOrientation = 0;
    std::int32_t lfWeight = 400;
    std::uint8_t lfItalic = 0;
    std::uint8_t lfUnderline = 0;
    std::uint8_t lfStrikeOut = 0;
    std::uint8_t lfCharSet = 1;
    std::uint8_t lfOutPrecision = 0;
    std::uint8_t lfClipPrecision = 0;
    std::uint8_t lfQuality = 0;
    std::uint8_t lfPitchAndFamily = 0;
    std::array<char16_t, LF_FACESIZE> lfFaceName{}; // null-terminated

    QString faceName() const;
};

// The record for a font at a vertical resolution (0 dpi counts as 96). A size
// in points becomes minus the pixel height; a pixel size stays minus itself.
ImeFontRecord ime_font_record(const QFont& font, int dpi);

// Sets the composition font of the focused window to `widget`'s font. True
// when it was set; false at once where the input method has no window of its
// own, and on any failure.
bool set_windows_ime_font(QWidget* widget);

// Keeps the composition font matched to `widget` (see above). Always leaves
// input methods enabled on the widget.
void bind_windows_ime_font(QWidget* widget);

} // namespace qo::ui
