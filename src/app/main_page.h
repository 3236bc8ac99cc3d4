#pragma once
// Bringing a page of the main window forward ("home", "connection",
// "records", "account", "updates", "guide").

#include <QString>

namespace qo::app {

// How this process reaches the main window: in the tray, the hub runtime
// installs its own shower here; in any other process (or before the hub
// runs) a `show` command goes to the running tray's `main` endpoint.
using MainPageShower = bool (*)(const QString& page);
void set_main_page_shower(MainPageShower shower);

// True when the page was shown; false on any failure.
bool show_main_page(const QString& page = QStringLiteral("home"));

} // namespace qo::app
