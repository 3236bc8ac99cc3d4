#pragma once
// The home, records and guide pages of the main window.

#include "ui/main_window/main_window.h"

#include <QString>

#include <memory>

namespace qo::ui::main_window {

std::unique_ptr<Page> home_page();
std::unique_ptr<Page> records_page();
std::unique_ptr<Page> guide_page();

// The home list's preview of a result: white space collapsed, at most 95
// characters (code points), "…" only when it was cut.
QString recent_preview(const QString& text);
// The running-work lines of the home page, in order.
QStringList work_status_lines(const Json& state);
// The patient-save text of the records page.
QString records_patient_text(const Json& state);

} // namespace qo::ui::main_window
