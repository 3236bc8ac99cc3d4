/*
 * Moves an app bundle that runs from a disk image or a translocated path into the applications
 * folder and starts it again from there. offer_move_to_applications drives the sequence: find the
 * bundle from the executable's path, ask the user, get a running instance to quit, install a
 * verified copy, then leave a detached shell script to open it. The order matters, since the
 * script waits for this process to end before it opens the new copy and ejects the image. Lookups
 * answer a failure with nullopt or an empty list, while the install steps throw MacUpdateError.
 * External tools all run through platform::commandRunner().
 */
#include "core/applocation/mac_app_location.h"

#include "core/applocation/property_list.h"
#include "core/hub/hub_ipc.h"
#include "platform/app_location.h"
#include "platform/command_runner.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/single_instance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace qo::applocation {

namespace {

constexpr int kHdiutilTimeoutMs = 15000;
// Ten minutes, because this one waits for a person to answer, not for a tool to finish.
constexpr int kDialogTimeoutMs = 600000;
constexpr int kRegisterTimeoutMs = 60000;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Reads the bundle's Info.plist afresh on each call, so a version asked for after an install is
// that of the new bundle. A plist that yields nothing and a value that is not a string both give
// nullopt.
std::optional<QString> plistText(const QString& bundle, const char* key)
{
    const std::optional<Json> info = read_property_list(QDir(bundle).filePath(QStringLiteral("Contents/Info.plist")));
    if (!info)
        return std::nullopt;
    const Json& value = json::member(*info, key);
    if (!value.is_string())
        return std::nullopt;
    return QString::fromStdString(value.get<std::string>());
}

void sleepSeconds(double seconds) { QThread::msleep(static_cast<unsigned long>(std::max(0.0, seconds) * 1000)); }

// Failures are logged and returned, never thrown: install_copy ignores the result, so a failed
// registration does not undo an install.
bool lsregister(const QStringList& arguments)
{
    const QString tool = text(LSREGISTER);
    if (!QFileInfo(tool).isFile()) {
        QO_LOG_WARNING(tool + QStringLiteral(" is missing; Launch Services registration skipped"));
        return false;
    }
    const platform::CommandResult result = platform::commandRunner().run(tool, arguments, kRegisterTimeoutMs);
    if (!result.started || result.timedOut) {
        QO_LOG_WARNING(QStringLiteral("lsregister failed"));
        return false;
    }
    if (result.exitCode != 0) {
        QO_LOG_WARNING(QStringLiteral("lsregister %1 exited %2").arg(arguments.join(u' ')).arg(result.exitCode));
        return false;
    }
    return true;
}

} // namespace

// Works on the path text alone, going up one level at a time: /Applications/X.app/Contents/MacOS/X
// gives MacOS, then Contents, then /Applications/X.app. An executable outside that layout, such as
// one in a build folder, gives nullopt.
std::optional<QString> bundle_path(const QString& executable)
{
    const QFileInfo file(executable);
    const QDir macos = file.absoluteDir();
    if (macos.dirName() != QLatin1String("MacOS"))
        return std::nullopt;
    const QFileInfo contents(QFileInfo(macos.absolutePath()).absolutePath());
    if (contents.fileName() != QLatin1String("Contents"))
        return std::nullopt;
    const QString bundle = contents.absolutePath();
    if (!bundle.endsWith(QLatin1String(".app")) || bundle.size() <= 4)
        return std::nullopt;
    return bundle;
}

// A path without the marker gives nullopt before the platform is asked, so the warning is logged
// only for a translocated bundle whose origin could not be resolved.
std::optional<QString> translocated_original(const QString& bundle)
{
    if (!bundle.contains(text(TRANSLOCATION_MARKER)))
        return std::nullopt;
    std::optional<QString> original = platform::appLocation().translocatedOriginal(bundle);
    if (!original)
        QO_LOG_WARNING(QStringLiteral("Could not resolve the translocated app location"));
    return original;
}

// Lists where the attached disk images are mounted, from the property list hdiutil prints. One
// image can have several entities, and those without a mount point in text form are passed over.
QStringList disk_image_mounts()
{
    const platform::CommandResult result =
        platform::commandRunner().run(QStringLiteral("hdiutil"), {QStringLiteral("info"), QStringLiteral("-plist")},
                                      kHdiutilTimeoutMs);
    if (!result.succeeded())
        return {};
    QStringList mounts;
    try {
        const Json info = parse_property_list(result.output);
        const Json& images = json::member(info, "images");
        if (!images.is_array())
            return {};
        for (const Json& image : images) {
            const Json& entities = json::member(image, "system-entities");
            if (!entities.is_array())
                continue;
            for (const Json& entity : entities) {
                const Json& mount = json::member(entity, "mount-point");
                if (mount.is_string())
                    mounts << QString::fromStdString(mount.get<std::string>());
            }
        }
    } catch (const std::exception&) {
        // A list that breaks off in the middle counts as none, so mounts collected before the
        // exception are dropped too.
        return {};
    }
    return mounts;
}

// Returns the first mount that is the path or a folder above it, spelled as it was listed. The
// slash added before the comparison keeps /Volumes/App from matching /Volumes/App2/X.app; a mount
// that already ends in one, such as "/", gets no second.
std::optional<QString> containing_mount(const QString& path, const QStringList& mounts)
{
    const QString cleanPath = QDir::cleanPath(path);
    for (const QString& mount : mounts) {
        const QString cleanMount = QDir::cleanPath(mount);
        if (cleanPath == cleanMount ||
            cleanPath.startsWith(cleanMount.endsWith(u'/') ? cleanMount : cleanMount + u'/'))
            return mount;
    }
    return std::nullopt;
}

// Gives a source only for a bundle that is translocated or lies on a mounted disk image; one in an
// ordinary folder gives nullopt.
std::optional<MoveSource> move_source(const QString& executable)
{
    const std::optional<QString> bundle = bundle_path(executable);
    if (!bundle)
        return std::nullopt;
    const bool translocated = bundle->contains(text(TRANSLOCATION_MARKER));
    // The mount is looked for at the original location, since the translocated path does not show
    // where the app came from. If that location cannot be resolved, the source is still returned,
    // only without a mount to eject.
    const std::optional<QString> location = translocated ? translocated_original(*bundle) : bundle;
    std::optional<QString> mount;
    if (location)
        mount = containing_mount(*location, disk_image_mounts());
    if (!translocated && !mount)
        return std::nullopt;
    return MoveSource{*bundle, mount};
}

std::optional<QString> bundle_version(const QString& bundle) { return plistText(bundle, "CFBundleShortVersionString"); }
std::optional<QString> bundle_identifier(const QString& bundle) { return plistText(bundle, "CFBundleIdentifier"); }

QString applescript_quoted(const QString& value)
{
    QString escaped = value;
    // Backslashes go first. The other way round, the backslash just added before a quote would
    // itself be doubled: a"b would become a\\"b, and the quote would end the AppleScript string.
    escaped.replace(u'\\', QStringLiteral("\\\\"));
    escaped.replace(u'"', QStringLiteral("\\\""));
    return escaped;
}

QString move_prompt(const std::optional<QString>& version, const std::optional<QString>& installedVersion)
{
    QString prompt = QStringLiteral("Quillorbit를 응용 프로그램 폴더로 옮긴 뒤 다시 실행할까요?\n\n"
                                    "디스크 이미지에서 그대로 실행하면 자동 업데이트가 이 복사본에 적용되지 않고, "
                                    "앱을 끝낼 때까지 디스크 이미지를 꺼낼 수 없습니다.");
    // The unknown text stands in only for the new version; the sentence is left out altogether
    // when there is no installed version to name.
    if (installedVersion)
        prompt += QStringLiteral("\n\n응용 프로그램 폴더의 기존 Quillorbit를 바꿉니다 (현재 %1, 새 버전 %2).")
                      .arg(*installedVersion, version.value_or(QStringLiteral("알 수 없음")));
    return prompt;
}

QString move_dialog_script(const QString& message, const std::optional<QString>& icon)
{
    const QString stay = applescript_quoted(text(STAY_BUTTON));
    const QString move = applescript_quoted(text(MOVE_BUTTON));
    // The four values go in through one arg() call, so a %1 inside the message is not taken for a
    // placeholder. The stay button is also the cancel button, which makes osascript end with an
    // error when it is chosen or Escape is pressed.
    QString script = QStringLiteral("display dialog \"%1\" with title \"%2\" buttons {\"%3\", \"%4\"} default button "
                                    "\"%4\" cancel button \"%3\" ")
                         .arg(applescript_quoted(message), applescript_quoted(text(TITLE)), stay, move);
    if (icon)
        script += QStringLiteral("with icon (POSIX file \"%1\")").arg(applescript_quoted(*icon));
    else
        script += QStringLiteral("with icon note");
    return script;
}

// Only a successful run that names the move button counts as consent. A cancelled dialog or an
// osascript that fails means staying.
bool ask_to_move(const QString& message, const std::optional<QString>& icon)
{
    const platform::CommandResult result = platform::commandRunner().run(
        QStringLiteral("osascript"), {QStringLiteral("-e"), move_dialog_script(message, icon)}, kDialogTimeoutMs);
    return result.succeeded() &&
           QString::fromUtf8(result.output).contains(QStringLiteral("button returned:") + text(MOVE_BUTTON));
}

// Finds processes by the path of their executable, so it also sees instances that do not hold the
// lock. Only executables under Contents/MacOS count.
QSet<qint64> bundle_pids(const QString& bundle)
{
    // The canonical path resolves symbolic links, but it is empty when the bundle does not exist;
    // the cleaned absolute path then takes its place.
    const QString real = QFileInfo(bundle).canonicalFilePath();
    const QString prefix = (real.isEmpty() ? QDir::cleanPath(QFileInfo(bundle).absoluteFilePath()) : real) +
                           QStringLiteral("/Contents/MacOS/");
    const std::optional<QList<platform::ProcessImage>> images = platform::appLocation().processImages();
    if (!images) {
        QO_LOG_WARNING(QStringLiteral("Could not list processes through libproc"));
        return {};
    }
    QSet<qint64> pids;
    for (const platform::ProcessImage& image : *images) {
        if (image.pid > 0 && image.executable.startsWith(prefix))
            pids.insert(image.pid);
    }
    return pids;
}

// Looks before it tests the deadline, so even a timeout of 0 gets one check, and a process that
// ends during the last sleep still counts as gone.
bool wait_for_bundle_exit(const QString& bundle, double timeoutSeconds, double pollSeconds)
{
    QDeadlineTimer deadline(static_cast<qint64>(timeoutSeconds * 1000));
    for (;;) {
        const QSet<qint64> pids = bundle_pids(bundle);
        if (pids.isEmpty())
            return true;
        if (deadline.hasExpired()) {
            QList<qint64> sorted(pids.begin(), pids.end());
            // A QSet has no fixed order; sorting keeps the logged list readable.
            std::sort(sorted.begin(), sorted.end());
            QStringList ids;
            for (qint64 pid : sorted)
                ids << QString::number(pid);
            QO_LOG_WARNING(QStringLiteral("Still running from %1: [%2]").arg(bundle, ids.join(QStringLiteral(", "))));
            return false;
        }
        sleepSeconds(pollSeconds);
    }
}

// Asks the instance that holds the lock to quit, then waits for the lock and for the bundle's
// processes under one shared deadline. Without a held lock no command is sent, but a given bundle
// is still waited for. The second wait gets at least one second: if the lock goes after 14.6 of 15
// seconds, 1.0 is used and not 0.4.
bool quit_running_instance(const QString& baseDir, double timeoutSeconds, const std::optional<QString>& bundle)
{
    QDeadlineTimer deadline(static_cast<qint64>(timeoutSeconds * 1000));
    if (instance::single_instance_lock_held(baseDir)) {
        try {
            Json quit = Json::object();
            quit["command"] = "quit";
            hub_ipc::request(quit, QString::fromLatin1(hub_ipc::DEFAULT_SUFFIX), 3.0);
        } catch (const std::exception& e) {
            QO_LOG_EXCEPTION(QStringLiteral("Could not ask the running Quillorbit to quit"), log::describe_exception(e));
            return false;
        }
        while (instance::single_instance_lock_held(baseDir)) {
            if (deadline.hasExpired()) {
                QO_LOG_WARNING(QStringLiteral("The running Quillorbit kept the instance lock"));
                return false;
            }
            sleepSeconds(0.25);
        }
    }
    if (!bundle)
        return true;
    // The lock goes a moment before the tray and its windows are gone.
    return wait_for_bundle_exit(*bundle, std::max(1.0, deadline.remainingTime() / 1000.0));
}

bool register_bundle(const QString& bundle) { return lsregister({QStringLiteral("-f"), bundle}); }
bool unregister_bundle(const QString& bundle) { return lsregister({QStringLiteral("-u"), bundle}); }

// Swaps the bundle by renaming, so the previous one stays whole until the new one is in place.
// Both paths should be on the same volume, where a directory can be renamed; install_copy sees to
// that by staging beside the target.
void replace_app_bundle(const QString& replacement, const QString& target)
{
    const QFileInfo info(target);
    // For /Applications/X.app and process 412 this is /Applications/.X.app.old-412: hidden, on the
    // same volume, and distinct from the name another running process would use.
    const QString backup = QDir(info.absolutePath())
                               .filePath(QStringLiteral(".%1.old-%2").arg(info.fileName()).arg(QCoreApplication::applicationPid()));
    // exists() follows a symbolic link and is false for a dangling one, which would still occupy
    // the name.
    const bool hadTarget = info.exists() || info.isSymLink();
    if (hadTarget) {
        // Clears a leftover of the same name, since QDir::rename does not replace an existing
        // target.
        QDir(backup).removeRecursively();
        if (!QDir().rename(target, backup))
            throw MacUpdateError(QStringLiteral("앱 교체에 실패했습니다."));
    }
    if (!QDir().rename(replacement, target)) {
        // Puts the old bundle back before reporting the failure. If that fails as well, the log
        // names the hidden folder that still holds it.
        if (hadTarget && !QDir().rename(backup, target))
            QO_LOG_ERROR(QStringLiteral("Could not put the previous bundle back: ") + backup);
        throw MacUpdateError(QStringLiteral("앱 교체에 실패했습니다."));
    }
    if (hadTarget)
        QDir(backup).removeRecursively();
}

// Prepares and verifies the copy in a hidden folder beside the target and touches the target only
// in the last steps. A failed copy or signature check therefore leaves the installed app as it
// was.
void install_copy(const QString& source, const QString& target)
{
    const QFileInfo info(target);
    const QString staging =
        QDir(info.absolutePath()).filePath(QStringLiteral(".%1.moving-%2").arg(info.fileName()).arg(QCoreApplication::applicationPid()));
    QDir(staging).removeRecursively();
    // Removes the staging folder on every way out, the throws included. After a successful swap
    // the copy has been renamed out of it, so only the empty folder goes.
    struct RemoveStaging {
        QString path;
        ~RemoveStaging() { QDir(path).removeRecursively(); }
    } cleanup{staging};
    if (!QDir().mkpath(staging))
        throw MacUpdateError(QStringLiteral("앱을 복사하지 못했습니다."));
    // The copy bears its final name already, inside the staging folder, so the swap changes only
    // its place.
    const QString copy = QDir(staging).filePath(info.fileName());
    platform::CommandRunner& runner = platform::commandRunner();
    if (runner.run(QStringLiteral("ditto"), {source, copy}).exitCode != 0)
        throw MacUpdateError(QStringLiteral("앱을 복사하지 못했습니다."));
    // The signature is checked on the copy, not on the source, so damage done while copying is
    // caught too.
    if (runner.run(QStringLiteral("codesign"), {QStringLiteral("--verify"), QStringLiteral("--strict"), copy}).exitCode != 0)
        throw MacUpdateError(QStringLiteral("복사한 앱의 서명이 올바르지 않습니다."));
    // The result is not looked at: a copy whose attribute could not be removed is still installed.
    runner.run(QStringLiteral("xattr"), {QStringLiteral("-dr"), QStringLiteral("com.apple.quarantine"), copy});
    // Drops any Launch Services entry for the staging path, which is about to vanish; the final
    // path is registered once the bundle is there.
    unregister_bundle(copy);
    replace_app_bundle(copy, target);
    register_bundle(target);
}

// Takes the process id as $1, the target as $2, the bundle id as $3 and the mount as $4. It waits
// up to 150 times 0.2 s, 30 seconds, for the process to end, then registers the target. With a
// bundle id it opens the app up to three times, watching 16 times 0.5 s after each for it to show
// up in lsappinfo; "break 2" leaves both loops once it does. The image is ejected last, in up to
// five tries.
QString relaunch_script()
{
    return QStringLiteral("i=0; while kill -0 \"$1\" 2>/dev/null && [ $i -lt 150 ]; do sleep 0.2; i=$((i+1)); done; "
                          "'%1' -f \"$2\" >/dev/null 2>&1; "
                          "if [ -n \"$3\" ]; then for attempt in 1 2 3; do open \"$2\"; j=0; while [ $j -lt 16 ]; do "
                          "sleep 0.5; j=$((j+1)); lsappinfo find \"bundleid=$3\" | grep -q ASN && break 2; done; done; "
                          "else open \"$2\"; fi; "
                          "if [ -n \"$4\" ]; then for i in 1 2 3 4 5; do hdiutil detach \"$4\" -quiet && break; "
                          "sleep 1; done; fi")
        .arg(text(LSREGISTER));
}

// "sh" fills $0, so the process id becomes $1. Missing values go in as empty strings to keep the
// positions, and the script's -n tests skip them. Passed as arguments and not pasted into the
// script, paths with spaces or quotes need no escaping.
QStringList relaunch_arguments(const QString& target, const std::optional<QString>& eject, qint64 pid,
                               const std::optional<QString>& bundleId)
{
    return {QStringLiteral("-c"), relaunch_script(), QStringLiteral("sh"), QString::number(pid), target,
            bundleId.value_or(QString()), eject.value_or(QString())};
}

// Detached because the script has to outlive this process, whose end it waits for. The bundle id
// is read from the installed target, so this belongs after install_copy.
void schedule_relaunch(const QString& target, const std::optional<QString>& eject)
{
    platform::commandRunner().startDetached(
        QStringLiteral("/bin/sh"),
        relaunch_arguments(target, eject, QCoreApplication::applicationPid(), bundle_identifier(target)));
}

// Returns true when the relaunch is scheduled, and also when the running instance would not quit.
// It returns false when there is nothing to move, the user declines, the folder is not writable or
// the install fails; the app then goes on from where it is.
bool offer_move_to_applications(const QString& baseDir, const QString& executable, const QString& target)
{
    if (!platform::appLocation().bundlesMove())
        return false;
    const std::optional<MoveSource> source = move_source(executable);
    if (!source)
        return false;
    QO_LOG_INFO(QStringLiteral("Running outside /Applications: %1 (disk image: %2)")
                    .arg(source->bundle, source->mount.value_or(QStringLiteral("none"))));
    std::optional<QString> installed;
    if (QFileInfo::exists(target))
        installed = bundle_version(target);
    std::optional<QString> icon;
    const QString iconPath = QDir(source->bundle).filePath(QStringLiteral("Contents/Resources/icon.icns"));
    if (QFileInfo(iconPath).isFile())
        icon = iconPath;
    if (!ask_to_move(move_prompt(bundle_version(source->bundle), installed), icon)) {
        QO_LOG_INFO(QStringLiteral("User chose to keep running from the disk image"));
        return false;
    }
    // Checked before the running instance is asked to quit, so it is not stopped for an install
    // that could not succeed. The folder is what counts, as staging and renames happen there.
    if (!QFileInfo(QFileInfo(target).absolutePath()).isWritable()) {
        notifications::show_message_box(text(TITLE), QStringLiteral("응용 프로그램 폴더에 쓸 권한이 없습니다.\n\n"
                                                     "Finder에서 Quillorbit를 Applications 폴더로 직접 끌어다 놓으세요."));
        return false;
    }
    // Passing the target makes this wait for processes of the installed copy as well, not only for
    // the lock.
    if (!quit_running_instance(baseDir, 15.0, target)) {
        notifications::show_message_box(text(TITLE), QStringLiteral("실행 중인 Quillorbit를 종료하지 못했습니다.\n\n"
                                                     "메뉴 막대의 Quillorbit에서 종료한 뒤 다시 여세요."));
        return true;
    }
    try {
        // Copies from the path the app runs from, which for a translocated app is the translocated
        // one, so this works without the original location.
        install_copy(source->bundle, target);
    } catch (const std::exception& e) {
        QO_LOG_EXCEPTION(QStringLiteral("Moving Quillorbit into /Applications failed"), log::describe_exception(e));
        notifications::show_message_box(text(TITLE), QStringLiteral("응용 프로그램 폴더로 옮기지 못했습니다.\n\n%1\n\n"
                                                     "디스크 이미지에서 그대로 실행합니다.")
                                          .arg(QString::fromUtf8(e.what())));
        return false;
    }
    QO_LOG_INFO(QStringLiteral("Installed %1; relaunching from there").arg(target));
    // Without a mount, as for a translocated app that came from an ordinary folder, the script
    // ejects nothing.
    schedule_relaunch(target, source->mount);
    return true;
}

} // namespace qo::applocation
