// The pages of the main window, one line each.

#include "ui/main_window/main_window.h"
#include "ui/main_window/home_pages.h"
#include "ui/main_window/service_page_specs.h"
#include "ui/main_window/settings_pages.h"
#include "ui/main_window/storage_settings.h"

#include <QLayout>

namespace qo::ui::main_window {

// Called before the window is shown, as register_page takes a page only before its first display.
// Registering creates no page body; build does that on the first visit.
void mount_pages(MainWindow& window)
{
    window.register_page(QStringLiteral("home"), home_page());
    window.register_page(QStringLiteral("records"), records_page());
    window.register_page(QStringLiteral("guide"), guide_page());
    // Adds the account, connection and updates keys, whose pages share one state object.
    mount_service_pages(window);
    window.register_page(QStringLiteral("settings"), settings_page([](MainWindow& host, QWidget* parent) {
                             add_storage_card(host, parent);
                         }));
    window.register_page(QStringLiteral("prompts"), prompts_page());
    window.register_page(QStringLiteral("voice"), voice_page());
}

} // namespace qo::ui::main_window
