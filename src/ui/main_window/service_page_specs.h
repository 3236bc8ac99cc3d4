#pragma once
// The account, connection and updates pages in the main window: the pages,
// the account state they share, the role sync that shows or hides the
// administrator's diagnostics segment, and the connection poll.

namespace qo::ui::main_window {

class MainWindow;

// Registers "account", "connection" and "updates" and the hooks they need.
void mount_service_pages(MainWindow& window);

} // namespace qo::ui::main_window
