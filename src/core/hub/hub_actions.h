#pragma once
// The destinations the main window, the macOS Dock menu and the tray offer
// under the same captions, the main window's pages, and the small rules that
// derive captions and visible controls from the hub's snapshot.

#include "utils/json.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace qo::hub {

struct Action {
    QString id;
    QString name;        // the caption
    QString description; // one line under the caption
    QString destination; // a page name, or the id itself for an operation
};

// Every destination, in display order.
const std::vector<Action>& actions();
// The destination with this id, or nothing.
std::optional<Action> find_action(const QString& id);
// The main window's pages.
const QStringList& pages();
bool is_page(const QString& page);
// The Dock menu in order; an empty id is the separator.
const QStringList& dock_menu();

// Live captions of the four work tiles from a snapshot: capture, multi, document, speech.
struct WorkLabels {
    QString capture;
    QString multi;
    QString document;
    QString speech;
};
WorkLabels work_labels(const Json& state);

// The Dock menu rows: (caption, id), nothing for the separator.
std::vector<std::optional<std::pair<QString, QString>>> dock_menu_entries();

// The application's administrator role (never the operating system's):
// `allowed` exactly true and `status` "administrator".
bool diagnostic_access(const Json& access);

// The settings section's tabs in order (page, caption), the diagnostics tab last.
const std::vector<std::pair<QString, QString>>& settings_tabs();
// The settings section's tabs in order; the diagnostics tab only for administrators.
std::vector<std::pair<QString, QString>> settings_destinations(const Json& access);

struct AccountControls {
    bool administrator = false;
    bool switch_checkbox = false;
    bool login_form = false;
    bool logout = false;
};
AccountControls account_controls(const Json& access, bool has_member_token, bool switch_account,
                                 bool reauth_required = false, bool logged_out = false);

} // namespace qo::hub
