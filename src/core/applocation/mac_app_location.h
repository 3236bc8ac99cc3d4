#pragma once
// The macOS application's place: a bundle started from its disk image (or
// from the read-only mirror macOS makes of a quarantined download, App
// Translocation) would keep running a copy that updates never reach and
// that keeps the image from being ejected. At the tray's start, before the
// instance lock, the user is offered the move into /Applications: an
// installed copy that runs is asked to quit, the bundle is copied beside the
// target, its signature checked, swapped in, and a detached relaunch of the
// installed copy ejects the image. Only systems whose platform layer ships
// bundles offer anything; every tool runs through platform::commandRunner().

#include "base/errors.h"

#include <QList>
#include <QSet>
#include <QString>
#include <optional>

namespace qo::applocation {

// The update installer's failure type; what() is the Korean message shown.
QO_DECLARE_ERROR(MacUpdateError, Error);

inline constexpr const char* INSTALLED_TARGET = "/Applications/Quillorbit.app";
inline constexpr const char* TITLE = "Quillorbit 설치";
inline constexpr const char* MOVE_BUTTON = "응용 프로그램 폴더로 이동";
inline constexpr const char* STAY_BUTTON = "그대로 실행";
inline constexpr const char* TRANSLOCATION_MARKER = "/AppTranslocation/";
inline constexpr const char* LSREGISTER =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";

struct MoveSource {
    QString bundle;
    std::optional<QString> mount; // the disk image to eject afterwards
};

std::optional<QString> bundle_path(const QString& executable);
std::optional<QString> translocated_original(const QString& bundle);
QStringList disk_image_mounts();
std::optional<QString> containing_mount(const QString& path, const QStringList& mounts);
std::optional<MoveSource> move_source(const QString& executable);
std::optional<QString> bundle_version(const QString& bundle);
std::optional<QString> bundle_identifier(const QString& bundle);

// Text inside an AppleScript string literal: backslashes and double quotes escaped.
QString applescript_quoted(const QString& text);
QString move_prompt(const std::optional<QString>& version, const std::optional<QString>& installedVersion);
// The AppleScript line of the question.
QString move_dialog_script(const QString& message, const std::optional<QString>& icon);
// True only for an explicit click on the move button.
bool ask_to_move(const QString& message, const std::optional<QString>& icon = std::nullopt);

QSet<qint64> bundle_pids(const QString& bundle);
bool wait_for_bundle_exit(const QString& bundle, double timeoutSeconds = 15.0, double pollSeconds = 0.25);
// Asks the tray of base_dir to quit and waits until its instance lock is
// free (and, with a bundle, until no process runs from it). True once gone.
bool quit_running_instance(const QString& baseDir, double timeoutSeconds = 15.0,
                           const std::optional<QString>& bundle = std::nullopt);

bool register_bundle(const QString& bundle);
bool unregister_bundle(const QString& bundle);

// Moves `replacement` into `target`'s place, keeping the old bundle until the
// new one stands; a failed swap puts the old bundle back. Throws MacUpdateError.
void replace_app_bundle(const QString& replacement, const QString& target);
// Copies, verifies and swaps in. Throws MacUpdateError.
void install_copy(const QString& source, const QString& target = QString::fromUtf8(INSTALLED_TARGET));

// The relaunch as a fixed script: the paths and values come as its
// positional parameters (pid, target, bundle id or empty, mount or empty),
// never inside the text.
QString relaunch_script();
QStringList relaunch_arguments(const QString& target, const std::optional<QString>& eject, qint64 pid,
                               const std::optional<QString>& bundleId);
void schedule_relaunch(const QString& target, const std::optional<QString>& eject);

// True when this process must exit now (the installed copy takes over, or a
// running installed copy refused to quit).
bool offer_move_to_applications(const QString& baseDir, const QString& executable,
                                const QString& target = QString::fromUtf8(INSTALLED_TARGET));

} // namespace qo::applocation
