#pragma once
// Qt's own texts (message box buttons, context menus of text fields) in
// Korean, like every other text the program shows.

namespace qo::ui {

// Loads Qt's Korean catalogue (qtbase_ko from the system's Qt translations)
// into the running application. Call once right after the QApplication of
// every role with windows is made. False when the catalogue is missing; the
// program's own boxes still name their buttons in Korean.
bool install_qt_korean_translations();

} // namespace qo::ui
