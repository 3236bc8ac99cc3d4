/*
 * Carries an update through the tray, from applying a release to confirming it. The apply thread
 * calls the monitor, whose host installs the release and then ends the tray, while a helper
 * started from the old tree waits for that end and relaunches. The start-up functions finish a
 * stopped swap, merge the pending settings and confirm the new release. A failed install throws to
 * its caller, whereas the start-up functions log a standard exception and let the start go on.
 */
#include "app/tray_updates.h"

#include "app/main_page.h"
#include "app/member_window.h"
#include "app/tray_app.h"
#include "core/hotkeys/action_threads.h"
#include "core/updates/update_installer.h"
#include "core/updates/update_migration.h"
#include "platform/platform.h"
#include "utils/app_identity.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <atomic>

namespace qo::app {

namespace {

// Not an owner: whoever sets it keeps the monitor alive and clears the pointer before destroying
// it. It is atomic because the apply thread reads it too.
std::atomic<updates::UpdateMonitor*> g_monitor{nullptr};

// Both limits are in milliseconds and go to relaunch_after_update(): 60 s for the old tray to end,
// then 120 s for the new one to confirm.
constexpr int kOldTrayEndMs = 60000;
// A new release that has not confirmed its start by then is rolled back.
constexpr int kNewTrayConfirmMs = 120000;

// The release defaults the running tree ships (the old defaults of the next update).
QString releaseDefaultsDir()
{
    return QDir(platform::current().bundleResourceDir()).filePath(QStringLiteral("_defaults"));
}

// Installs the verified release over the running tree and starts the
// helper that relaunches it; the tray then ends. Throws with the old
// version untouched.
void installRelease(const updates::UpdateRelease& release, const QString& file)
{
    // An executable outside an installed tree has no root to replace, so the update is refused
    // before anything is written.
    const std::optional<QString> root = updates::installed_tree_root(QCoreApplication::applicationFilePath());
    if (!root)
        throw updates::UpdateInstallError(QStringLiteral("설치된 프로그램이 아니어서 자동 업데이트를 적용할 수 없습니다."));
    // Both files must be there before any step that changes something, because the settings
    // migration compares against them as the old defaults.
    const QString defaults = releaseDefaultsDir();
    if (!QFileInfo(QDir(defaults).filePath(QStringLiteral("config.yaml"))).isFile() ||
        !QFileInfo(QDir(defaults).filePath(QStringLiteral("prompts.yaml"))).isFile())
        throw updates::UpdateError(QStringLiteral("개인 설정 보존용 기본 파일이 없어 자동 업데이트를 중단했습니다."));
    // Has to come before the install: the defaults are read from the running tree, which the next
    // call replaces. A failure in either call leaves this function directly, since the roll-back
    // below needs the folders that a finished install returns.
    updates::prepare_yaml_migration(release.version, std::nullopt, defaults);
    const updates::InstalledUpdate installed = updates::install_linux_update(file, release, *root);
    try {
        // Written before the helper starts, so the record is already there when the helper runs.
        // From here on the new tree is in place, and a failure must undo both the tree and this
        // record.
        updates::write_relaunch_state(release.version, installed);
        // The helper runs from the old tree, which stays until the new release confirms.
        const QString helper = installed.backup_dir + QStringLiteral("/bin/quillorbit");
        // The helper gets this tray's own process id to wait for. For a tray with pid 4242 the
        // call is "--internal-update-relaunch --wait-pid 4242" followed by the two folders, which
        // run_update_relaunch() reads back under the same option names.
        if (!updates::start_detached_quietly(helper, {QStringLiteral("--internal-update-relaunch"), QStringLiteral("--wait-pid"),
                                              QString::number(QCoreApplication::applicationPid()),
                                              QStringLiteral("--install-dir"), installed.install_dir,
                                              QStringLiteral("--backup-dir"), installed.backup_dir}))
            throw updates::UpdateInstallError(QStringLiteral("업데이트 후 다시 시작하지 못했습니다."));
    } catch (...) {
        // Puts the old tree back, drops the relaunch record and rethrows, so the caller sees the
        // first error and does not take the release as installed.
        updates::roll_back_update(installed.install_dir, installed.backup_dir);
        QFile::remove(updates::relaunch_state_path());
        throw;
    }
}

// The tray's side of the monitor: its menu, pages, and ending for the new release.
class TrayUpdateHost : public updates::UpdateHost {
public:
    explicit TrayUpdateHost(std::function<void()> shutdown) : m_shutdown(std::move(shutdown)) {}

    void refresh_tray() override { app::refresh_tray(); }
    void open_account_page() override { launch_member_dialog(); }
    void show_main_page(const QString& page) override
    {
        if (!app::show_main_page(page))
            QO_LOG_WARNING(QStringLiteral("The main window could not be shown"));
    }
    void install(const updates::UpdateRelease& release, const QString& file) override
    {
        // Only Linux swaps the tree here; other platforms keep the base class's install.
        if (platform::current().releasePlatform() != u"linux")
            updates::UpdateHost::install(release, file);
        else
            installRelease(release, file);
    }
    void shutdown_for_update() override
    {
        // Calling an empty std::function would throw, so a host built without a callback does
        // nothing here.
        if (m_shutdown)
            m_shutdown();
    }

private:
    std::function<void()> m_shutdown;
};

} // namespace

std::unique_ptr<updates::UpdateMonitor> make_tray_update_monitor(std::function<void()> shutdown)
{
    return std::make_unique<updates::UpdateMonitor>(std::make_unique<TrayUpdateHost>(std::move(shutdown)));
}

updates::UpdateMonitor* tray_update_monitor() { return g_monitor.load(); }
void set_tray_update_monitor(updates::UpdateMonitor* monitor) { g_monitor.store(monitor); }

void apply_ready_update_async()
{
    // The monitor is looked up on the new thread, not at the call, so one cleared in between is
    // skipped. The raw pointer keeps nothing alive: the monitor must last until
    // apply_ready_update() returns.
    const bool started = hotkeys::action_threads().start(QStringLiteral("QuillorbitUpdateApply"), [] {
        if (updates::UpdateMonitor* monitor = tray_update_monitor())
            monitor->apply_ready_update();
    });
    if (!started)
        QO_LOG_WARNING(QStringLiteral("Could not start applying the update"));
}

void apply_pending_settings_migration()
{
    try {
        // Where the update leaves the user's folder alone, the new values
        // come from the release defaults the running tree ships.
        std::optional<QString> newDefaults;
        // Where data is installed beside the executable, newDefaults stays unset. Elsewhere a
        // missing defaults folder ends the function before the migration is applied, so no
        // settings are rewritten.
        if (!platform::current().installsDataBesideExecutable()) {
            newDefaults = releaseDefaultsDir();
            if (!QFileInfo(*newDefaults).isDir())
                return;
        }
        const QStringList rewritten = updates::apply_pending_yaml_migration(identity::appVersion(), std::nullopt, newDefaults);
        if (!rewritten.isEmpty())
            QO_LOG_INFO(QStringLiteral("Settings migrated after the update: ") + rewritten.join(QStringLiteral(", ")));
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Settings migration after the update failed: ") + log::describe_exception(error));
    }
}

// Tries two repairs in order: first a folder left empty, then a swap stopped halfway. Each returns
// the program to start from where the tree now lies; for a root of /opt/app the second gives
// /opt/app/bin/quillorbit. Nothing is returned when the tree is not an installed one, needed no
// repair, or the check failed, and the caller then goes on with this process.
std::optional<QString> repair_stopped_update()
{
    try {
        const std::optional<QString> root = updates::installed_tree_root(QCoreApplication::applicationFilePath());
        if (!root)
            return std::nullopt;
        if (const std::optional<QString> moved = updates::repair_interrupted_update(*root)) {
            QO_LOG_WARNING(QStringLiteral("An interrupted update had left the install folder empty; the program was moved back"));
            return *moved + QStringLiteral("/bin/quillorbit");
        }
        if (updates::finish_interrupted_swap(*root)) {
            QO_LOG_WARNING(QStringLiteral("An update or roll-back was stopped halfway; the install folder holds one whole release again"));
            return *root + QStringLiteral("/bin/quillorbit");
        }
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Could not check for a stopped update: ") + log::describe_exception(error));
    }
    return std::nullopt;
}

void confirm_started_update()
{
    try {
        // False means that nothing was confirmed and is passed over without a log line.
        if (updates::confirm_update_started(identity::appVersion(), QCoreApplication::applicationFilePath()))
            QO_LOG_INFO(QStringLiteral("Update to ") + identity::appVersion() + QStringLiteral(" confirmed; previous version removed"));
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Could not confirm the update: ") + log::describe_exception(error));
    }
}

// Runs in the helper process with a QCoreApplication only, so it needs no display. A wait-pid that
// is not a number becomes 0. The report's status decides the log level, 0 being success, and is
// also the return value.
int run_update_relaunch(RoleContext& context)
{
    QCoreApplication app(context.argc(), context.argv());
    const qint64 pid = context.options.value(QStringLiteral("--wait-pid")).toLongLong();
    const QString install = context.options.value(QStringLiteral("--install-dir"));
    const QString backup = context.options.value(QStringLiteral("--backup-dir"));
    const updates::RelaunchReport report =
        updates::relaunch_after_update(pid, install, backup, kOldTrayEndMs, kNewTrayConfirmMs);
    if (report.status == 0)
        QO_LOG_INFO(report.summary);
    else
        QO_LOG_ERROR(report.summary);
    return report.status;
}

} // namespace qo::app
