/*
 * Puts a page of capture, paste and history keys into a Stream Deck profile on disk and makes it
 * the first and current page. run_streamdeck_setup checks the result file, runs an MSI if one was
 * given and calls install_integration. That finds a profile, stops the application, backs the
 * profile up, rewrites manifests and icons and starts the application again. After the stop a
 * failed step throws: a completed backup is restored, the application is restarted and the
 * exception travels on, to become one JSON line and exit code 1.
 */
#include "core/streamdeck/streamdeck_setup.h"

#include "base/durable_file.h"
#include "platform/command_runner.h"
#include "platform/platform.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo::streamdeck {

namespace {

// The size limit readJson passes on for each manifest it reads, 16 MiB.
constexpr qint64 kManifestMaxBytes = 16 * 1024 * 1024;
// The number of one-second polls install_integration makes for a profile after starting the
// application.
constexpr int kProfileWaitSeconds = 30;

// One key of the page. The position is the key of the manifest's "Actions" object, the title is
// stored but not shown, and ctrl adds the Ctrl modifier to the hotkey.
struct KeyRow {
    const char* position;
    const char* title;
    // The same key press in two numberings: virtualKey becomes VKeyCode and NativeCode, qtKey
    // becomes QTKeyCode. Both have to be changed together. isOurPage also compares with the first
    // row's 124, so a new value there needs a change in that function too.
    int virtualKey;
    qint64 qtKey;
    bool ctrl;
    // The file name inside the page's Images folder. For "0,0" it is also what isOurPage looks
    // for, so renaming it affects how installed pages are recognised.
    const char* image;
    // The icon's file name in the assets folder; configurePage copies it to the name in image.
    const char* source;
};

// Our page: four function keys the tray listens for and the paste key.
constexpr KeyRow kKeyLayout[] = {
    {"0,0", "단일 캡처", 124, 16777276, false, "QO_SINGLE.png", "single-capture.png"},
    {"1,0", "다중 캡처", 125, 16777277, false, "QO_MULTI.png", "multi-capture.png"},
    {"2,0", "문서 캡처", 126, 16777278, false, "QO_DOCUMENT.png", "document-capture.png"},
    {"0,1", "붙여넣기", 86, 86, true, "QO_PASTE.png", "paste.png"},
    {"1,1", "추출 기록", 127, 16777279, false, "QO_HISTORY.png", "extraction-history.png"},
};
// The one position kKeyLayout leaves free. configurePage puts the page's existing navigation key
// here, and makeFirstAndCurrent expects it here on both pages it changes.
constexpr const char* kNavigationPosition = "2,1";

[[noreturn]] void fail(const QString& message) { throw StreamDeckSetupError(message); }

QString upper(const QString& id) { return id.toUpper(); }

// Throws when the file cannot be read or parsed. The two searches, findDefaultProfile and
// chooseTargetPage, catch that and pass over the entry; elsewhere it ends the installation.
Json readJson(const QString& path)
{
    QByteArray bytes = durable::read_regular_file(path, kManifestMaxBytes);
    // A UTF-8 byte order mark is not part of the JSON text, so it is dropped before parsing.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    return json::parse(bytes);
}

// Written only through real folders below the profile, never through a link.
void writeJson(const QString& path, const Json& value, const QString& profile)
{
    durable::write_file(path, json::dumpsBytes(value, json::compact(false)), durable::Place{profile});
}

// The result points into the given object and is null when the position has no key. It must not be
// used after that object is replaced.
const Json* actionAt(const Json& actions, const char* position)
{
    if (!actions.is_object())
        return nullptr;
    auto it = actions.find(position);
    return it == actions.end() ? nullptr : &*it;
}

QString uuidOf(const Json* action)
{
    return action ? json::stringValue(*action, "UUID") : QString();
}
bool isNavigation(const Json* action)
{
    const QString uuid = uuidOf(action);
    return uuid == QLatin1String(NEXT_PAGE_UUID) || uuid == QLatin1String(PREVIOUS_PAGE_UUID);
}
bool isPrevious(const Json* action) { return uuidOf(action) == QLatin1String(PREVIOUS_PAGE_UUID); }
bool isNext(const Json* action) { return uuidOf(action) == QLatin1String(NEXT_PAGE_UUID); }

// The first controller's key actions of a page manifest (a null value when absent).
Json& controllerActions(Json& manifest)
{
    // The shared fallback is set back to null on each call, so nothing from an earlier call shows
    // through. Callers look for a navigation key in the result before they write to it, so a
    // manifest without a usable controller ends in their failure message.
    static Json none;
    none = nullptr;
    Json& controllers = manifest["Controllers"];
    if (!controllers.is_array() || controllers.empty() || !controllers[0].is_object())
        return none;
    // operator[] adds a null "Actions" when the member is missing; actionAt then finds no key in
    // it.
    return controllers[0]["Actions"];
}
const Json& controllerActions(const Json& manifest)
{
    // Static because the function returns a reference, which must outlive the call.
    static const Json none;
    const Json& controllers = json::member(manifest, "Controllers");
    if (!controllers.is_array() || controllers.empty())
        return none;
    return json::member(controllers[0], "Actions");
}

// The first entry of the action's "States", where the key's image path is stored. A null action,
// or one without states, gives a shared null value, so callers can chain lookups without checks.
const Json& firstState(const Json* action)
{
    static const Json none;
    if (!action)
        return none;
    const Json& states = json::member(*action, "States");
    return states.is_array() && !states.empty() ? states[0] : none;
}

// A page id names one folder below Profiles; anything else is not followed.
bool plainName(const QString& id)
{
    return !id.isEmpty() && id != QLatin1String(".") && id != QLatin1String("..") && !id.contains(u'/') &&
           !id.contains(u'\\') && !id.contains(QChar(0));
}

// Page folders are addressed by the upper-case id while the page list gets the lower-case form:
// "ab12" in the list means the folder Profiles/AB12. The id becomes part of a path here, so it
// must have passed plainName first.
QString pageFolder(const QString& profile, const QString& id)
{
    return QDir(profile).filePath(QStringLiteral("Profiles/") + upper(id));
}
QString pageManifest(const QString& profile, const QString& id)
{
    return QDir(pageFolder(profile, id)).filePath(QStringLiteral("manifest.json"));
}

// Keeps one entry per listed page: an id that is not a string becomes an empty string, which
// plainName later rejects. Indexes therefore still match the positions in the manifest's list.
QStringList pageIds(const Json& profileManifest)
{
    QStringList ids;
    const Json& pages = json::member(json::member(profileManifest, "Pages"), "Pages");
    if (pages.is_array()) {
        for (const Json& id : pages)
            ids << (id.is_string() ? QString::fromStdString(id.get<std::string>()) : QString());
    }
    return ids;
}

// Recognises a page from an earlier installation by its "0,0" key. Either sign is enough: the icon
// name or the key code, so a page whose icon was changed is still found by its hotkey.
bool isOurPage(const Json& pageManifestJson)
{
    const Json* first = actionAt(controllerActions(pageManifestJson), "0,0");
    if (!first)
        return false;
    QString image = json::stringValue(firstState(first), "Image");
    // Image paths may use either separator; with one form a single comparison covers both.
    image.replace(u'\\', u'/');
    if (image.endsWith(QLatin1String("/QO_SINGLE.png")))
        return true;
    // Only the first hotkey slot counts, since keyAction writes the real key there and fills the
    // others with empty entries.
    const Json& hotkeys = json::member(json::member(*first, "Settings"), "Hotkeys");
    return hotkeys.is_array() && !hotkeys.empty() && json::member(hotkeys[0], "VKeyCode").is_number_integer() &&
           hotkeys[0]["VKeyCode"].get<qint64>() == 124;
}

// Ctrl is recorded twice, as KeyCtrl and as the value 2 in KeyModifiers, and the two must agree.
// The paste row gives KeyCtrl true, KeyModifiers 2 and VKeyCode 86.
Json keyEntry(int virtualKey, qint64 qtKey, bool ctrl)
{
    Json entry = Json::object();
    entry["KeyCmd"] = false;
    entry["KeyCtrl"] = ctrl;
    entry["KeyModifiers"] = ctrl ? 2 : 0;
    entry["KeyOption"] = false;
    entry["KeyShift"] = false;
    entry["NativeCode"] = virtualKey;
    entry["QTKeyCode"] = qtKey;
    entry["VKeyCode"] = virtualKey;
    return entry;
}

// Fills an unused hotkey slot: no modifiers, and VKeyCode -1 in place of a key.
Json emptyKeyEntry()
{
    Json entry = keyEntry(146, 33554431, false);
    entry["VKeyCode"] = -1;
    return entry;
}

// Builds a complete hotkey action for one row. From the key that was at this position only the
// ActionID is taken over, so a repeated installation keeps the ids; without one a new UUID is
// made.
Json keyAction(const KeyRow& row, const Json* previous)
{
    Json action = Json::object();
    if (previous && !json::member(*previous, "ActionID").is_null())
        action["ActionID"] = json::member(*previous, "ActionID");
    else
        action["ActionID"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    action["LinkedTitle"] = true;
    action["Name"] = "Hotkey";
    action["Plugin"] = Json::object();
    action["Plugin"]["Name"] = "Activate a Key Command";
    action["Plugin"]["UUID"] = HOTKEY_UUID;
    action["Plugin"]["Version"] = "1.0";
    action["Resources"] = nullptr;
    Json settings = Json::object();
    settings["Coalesce"] = true;
    // Four slots are written: the row's key first, then three empty ones.
    settings["Hotkeys"] = Json::array({keyEntry(row.virtualKey, row.qtKey, row.ctrl), emptyKeyEntry(), emptyKeyEntry(),
                                       emptyKeyEntry()});
    action["Settings"] = settings;
    action["State"] = 0;
    Json state = Json::object();
    state["FontFamily"] = "";
    state["FontSize"] = 12;
    state["FontStyle"] = "";
    state["FontUnderline"] = false;
    state["Image"] = std::string("Images/") + row.image;
    state["OutlineThickness"] = 2;
    state["ShowTitle"] = false;
    state["Title"] = row.title;
    state["TitleAlignment"] = "bottom";
    state["TitleColor"] = "#ffffff";
    action["States"] = Json::array({state});
    action["UUID"] = HOTKEY_UUID;
    return action;
}

[[noreturn]] void unsupportedEntry(const QString& path)
{
    fail(QStringLiteral("Unsupported file in the Stream Deck profile (not a regular file): ") + path);
}

// Owns a file descriptor and closes it on every way out of the scope, exceptions included. A
// negative value means there is nothing to close.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Copies a regular file with its mode and times. Anything else (a FIFO, a
// device) is refused without waiting on it; a link at the target is
// replaced, never written through.
void copyFileKeepingTimes(const QString& from, const QString& to)
{
    // Replacing a file by itself would delete it.
    const QString resolvedTo = QFileInfo(to).canonicalFilePath();
    // Equal resolved paths mean the content is already in place, so there is nothing to copy.
    if (!resolvedTo.isEmpty() && resolvedTo == QFileInfo(from).canonicalFilePath())
        return;
    // Takes errno at the moment it is called, so it has to be called directly after the failing
    // system call.
    const auto copyFailed = [&] { return OsError(QStringLiteral("Could not copy %1 to %2").arg(from, to), errno); };
    // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO. The type is
    // tested on the opened descriptor, so the file that was checked is the file that is read; the
    // flag is cleared afterwards for plain reads.
    FdCloser in{::open(QFile::encodeName(from).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0)
        throw copyFailed();
    if (!S_ISREG(st.st_mode))
        unsupportedEntry(from);
    ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
    // The result is not checked here: if something is still at the target, O_EXCL makes the open
    // below fail and the copy throws.
    QFile::remove(to);
    FdCloser out{::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        st.st_mode & 0777)};
    if (out.fd < 0)
        throw copyFailed();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw copyFailed();
        if (n == 0)
            break;
        // write() may take fewer bytes than offered, so the rest is offered again: with n = 65536
        // and a first write of 40000, the next one starts at offset 40000 with 25536 bytes.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                throw copyFailed();
            done += w;
        }
    }
    // Set after the last write, because a write would move the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
    // Closed by hand because close() can still report a write error, which the destructor would
    // swallow. The exchange leaves -1 behind, so the descriptor is not closed a second time.
    if (::close(std::exchange(out.fd, -1)) != 0)
        throw copyFailed();
}

// The first entry below the folder (links not followed) that is neither a
// regular file, a folder nor a link; empty when there is none.
QString firstSpecialEntry(const QString& folder)
{
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        // lstat judges the entry itself and not what a link leads to. An entry that cannot be
        // examined is passed over.
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
            !S_ISLNK(st.st_mode))
            return path;
    }
    return {};
}

// A page folder we write into must be a real folder of the profile (not a
// link leading elsewhere), as the profile itself must lie in the profile root.
void requireRealPageFolder(const QString& profile, const QString& id)
{
    // Both levels are checked, since a link at Profiles would redirect every page below it. A
    // missing folder passes; reading its manifest fails later.
    const QString folder = pageFolder(profile, id);
    for (const QString& path : {QDir(profile).filePath(QStringLiteral("Profiles")), folder}) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode))
            fail(QStringLiteral("Unsafe Stream Deck page path: ") + folder);
    }
}

// A full copy of a folder: files with their times, folders, links as links.
void copyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        throw OsError(QStringLiteral("Could not create %1").arg(to));
    const QDir source(from);
    const QFileInfoList entries =
        source.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString target = QDir(to).filePath(entry.fileName());
        // Links come first because isDir and isFile follow them: a link to a folder would
        // otherwise be copied as the folder's whole content.
        if (entry.isSymLink()) {
            if (!QFile::link(entry.symLinkTarget(), target))
                throw OsError(QStringLiteral("Could not copy %1").arg(entry.filePath()));
        } else if (entry.isDir()) {
            copyTree(entry.filePath(), target);
        } else if (entry.isFile()) {
            copyFileKeepingTimes(entry.filePath(), target);
        } else {
            unsupportedEntry(entry.filePath());
        }
    }
}

// Time-stamped backup folder; a second run within the same second gets a numbered one.
QString backupPath(const QString& backups, const QString& profile)
{
    // The profile's suffix is moved behind the time stamp: "Abc.sdProfile" becomes
    // "Abc-before-quillorbit-<time>.sdProfile", and if that is taken
    // "Abc-before-quillorbit-<time>-2.sdProfile".
    QString stem = QFileInfo(profile).fileName();
    if (stem.endsWith(QLatin1String(".sdProfile")))
        stem.chop(int(qstrlen(".sdProfile")));
    const QString base = stem + QStringLiteral("-before-quillorbit-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString path = QDir(backups).filePath(base + QStringLiteral(".sdProfile"));
    // exists() follows links and is false for one whose target is gone, so links are asked for
    // separately; such a name counts as taken.
    for (int n = 2; QFileInfo::exists(path) || QFileInfo(path).isSymLink(); ++n)
        path = QDir(backups).filePath(base + QStringLiteral("-%1.sdProfile").arg(n));
    return path;
}

// Picks the profile with the highest score among those with a readable manifest and a non-empty
// page list; nullopt when there is none. The name "default profile" counts 10 and a current page
// that is in the list counts 2, so the name outweighs the page: 10 beats 2, and 12 beats both.
std::optional<QString> findDefaultProfile(const QString& root)
{
    std::optional<QString> best;
    // Below the lowest score, so a profile with 0 points is still accepted when nothing better
    // exists.
    int bestScore = -1;
    const QStringList names = QDir(root).entryList({QStringLiteral("*.sdProfile")}, QDir::Dirs | QDir::NoDotAndDotDot,
                                                   QDir::Name);
    for (const QString& name : names) {
        const QString folder = QDir(root).filePath(name);
        Json manifest;
        try {
            manifest = readJson(QDir(folder).filePath(QStringLiteral("manifest.json")));
        } catch (const std::exception&) {
            continue;
        }
        const Json& pages = json::member(manifest, "Pages");
        const Json& list = json::member(pages, "Pages");
        if (!list.is_array() || list.empty())
            continue;
        int score = 0;
        if (json::stringValue(manifest, "Name").compare(QLatin1String("default profile"), Qt::CaseInsensitive) == 0)
            score += 10;
        const Json& current = json::member(pages, "Current");
        for (const Json& id : list) {
            if (!current.is_null() && id == current) {
                score += 2;
                break;
            }
        }
        // Strictly greater: among equal scores the first in name order stays, which keeps the
        // choice the same from run to run.
        if (score > bestScore) {
            bestScore = score;
            best = folder;
        }
    }
    return best;
}

void startStreamDeck(const QString& app)
{
    if (!platform::commandRunner().startDetached(app, {}, QFileInfo(app).absolutePath()))
        fail(QStringLiteral("Failed to start Stream Deck: ") + app);
}

// Ends the application with its child processes, so that it does not write the profile while it is
// being changed. The command's result is ignored: taskkill also reports an error when no such
// process is running, and that must not stop the installation.
void stopStreamDeck()
{
    platform::commandRunner().run(QStringLiteral("taskkill.exe"),
                                  {QStringLiteral("/F"), QStringLiteral("/IM"), QStringLiteral("StreamDeck.exe"),
                                   QStringLiteral("/T")},
                                  60000);
    // Give it a moment to let go of the profile before it is changed.
    QThread::msleep(1000);
}

// Compares real locations, so a profile folder that is a link to somewhere outside is refused. A
// path that does not exist resolves to an empty string and is refused as well.
bool insideRoot(const QString& profile, const QString& root)
{
    const QString resolvedRoot = QFileInfo(root).canonicalFilePath();
    const QString resolved = QFileInfo(profile).canonicalFilePath();
    // The added slash keeps a neighbour with the same beginning out: ".../ProfilesV3-old/x" does
    // not start with ".../ProfilesV3/". The root itself does not match either.
    return !resolvedRoot.isEmpty() && !resolved.isEmpty() && resolved.startsWith(resolvedRoot + u'/');
}

// Finds the page to take over: the first one that is already ours, otherwise the last one with a
// previous-page key. With neither it returns nullopt, and the caller stops before the profile is
// changed.
std::optional<QString> chooseTargetPage(const QString& profile, const QStringList& ids)
{
    // Runs parallel to ids: a page with an unusable id or an unreadable manifest gets an empty
    // entry instead of being left out, so index i means the same page in both lists.
    QList<std::optional<Json>> manifests;
    for (const QString& id : ids) {
        std::optional<Json> manifest;
        if (plainName(id) && QFileInfo(pageManifest(profile, id)).isFile()) {
            try {
                manifest = readJson(pageManifest(profile, id));
            } catch (const std::exception&) {
            }
        }
        manifests << manifest;
    }
    for (int i = 0; i < ids.size(); ++i) {
        if (manifests[i] && isOurPage(*manifests[i]))
            return ids[i];
    }
    for (int i = int(ids.size()) - 1; i >= 0; --i) {
        if (!manifests[i])
            continue;
        const Json& actions = controllerActions(*manifests[i]);
        const Json* key = actionAt(actions, "0,1");
        // Position "2,1" is consulted only when "0,1" holds no key at all; any other key at "0,1"
        // rules the page out.
        if (!key)
            key = actionAt(actions, kNavigationPosition);
        if (isPrevious(key))
            return ids[i];
    }
    return std::nullopt;
}

// Replaces the page's keys with kKeyLayout and keeps one navigation key, moved to "2,1" if it was
// at "0,1". Other keys of the page are dropped. The page folder must have passed
// requireRealPageFolder, because icons are written into it.
void configurePage(const QString& profile, const QString& id, const QString& assets)
{
    const QString manifestPath = pageManifest(profile, id);
    Json manifest = readJson(manifestPath);
    Json& actions = controllerActions(manifest);
    // Points into actions and is read again further down, so actions may not be changed until the
    // key has been copied into the new object.
    const Json* keep = nullptr;
    if (isNavigation(actionAt(actions, kNavigationPosition)))
        keep = actionAt(actions, kNavigationPosition);
    else if (isNavigation(actionAt(actions, "0,1")))
        keep = actionAt(actions, "0,1");
    if (!keep)
        fail(QStringLiteral("Quillorbit 페이지로 사용할 이전/다음 페이지 버튼을 찾지 못했습니다."));

    // The icons are put in place before the manifest is written, so a missing icon ends the call
    // while the manifest still has its old keys.
    const QString images = QDir(pageFolder(profile, id)).filePath(QStringLiteral("Images"));
    durable::make_folder(images, durable::Place{profile});
    for (const KeyRow& row : kKeyLayout) {
        const QString source = QDir(assets).filePath(QString::fromLatin1(row.source));
        if (!QFileInfo(source).isFile())
            fail(QStringLiteral("Stream Deck icon is missing: ") + source);
        copyFileKeepingTimes(source, QDir(images).filePath(QString::fromLatin1(row.image)));
    }

    // Built as a separate object because the old keys are still needed: keyAction reads their
    // ActionIDs, and keep points to one of them.
    Json replaced = Json::object();
    for (const KeyRow& row : kKeyLayout)
        replaced[row.position] = keyAction(row, actionAt(actions, row.position));
    replaced[kNavigationPosition] = *keep;
    actions = std::move(replaced);
    writeJson(manifestPath, manifest, profile);
}

// A navigation key's image, relative to its page folder; empty when it has
// none or when the path would lead out of the page folder.
QString navigationImage(const Json* action)
{
    const QString image = json::stringValue(firstState(action), "Image");
    if (image.isEmpty())
        return {};
    // Backslashes are turned first, so a ".." between them is found too: "Images\next.png" gives
    // "Images/next.png", while "Images\..\..\x.png" gives an empty string.
    const QString slashed = QString(image).replace(u'\\', u'/');
    if (slashed.startsWith(u'/') || QDir::isAbsolutePath(image) || (slashed.size() > 1 && slashed[1] == u':'))
        return {};
    for (const QString& part : slashed.split(u'/')) {
        if (part == QLatin1String(".."))
            return {};
    }
    return slashed;
}

// A key's image path is relative to its page folder, so a key that moves to another page needs its
// image there under the same relative path. A key without a usable image, or whose file is
// missing, is moved without one.
void copyNavigationImage(const Json* action, const QString& fromFolder, const QString& toFolder)
{
    const QString relative = navigationImage(action);
    if (relative.isEmpty())
        return;
    const QString source = QDir(fromFolder).filePath(relative);
    if (!QFileInfo(source).isFile())
        return;
    const QString target = QDir(toFolder).filePath(relative);
    durable::make_folder(QFileInfo(target).absolutePath(), durable::Place{toFolder});
    copyFileKeepingTimes(source, target);
}

// Puts the page at the front of the list and marks it current, after configurePage has left its
// navigation key at "2,1". For pages A, B, C with C chosen, C takes A's next-page key, A takes C's
// previous-page key, and the list becomes C, A, B.
void makeFirstAndCurrent(const QString& profile, const QString& id)
{
    const QString profileManifestPath = QDir(profile).filePath(QStringLiteral("manifest.json"));
    Json profileManifest = readJson(profileManifestPath);
    const QStringList ids = pageIds(profileManifest);
    Json& pages = profileManifest["Pages"];
    // Already first, as after an earlier installation: its navigation key fits the place, so only
    // the current page is set.
    if (!ids.isEmpty() && ids.first() == id) {
        pages["Current"] = id.toLower().toStdString();
        writeJson(profileManifestPath, profileManifest, profile);
        return;
    }
    // value(0) is an empty string for an empty list, which plainName rejects, so the manifest
    // paths below are not built from a missing id.
    const QString formerId = ids.value(0);
    if (!plainName(formerId))
        fail(QStringLiteral("기존 첫 페이지에 다음 페이지 버튼이 없습니다."));
    const QString targetPath = pageManifest(profile, id);
    const QString formerPath = pageManifest(profile, formerId);
    Json target = readJson(targetPath);
    Json former = readJson(formerPath);
    Json& targetActions = controllerActions(target);
    // Both navigation keys are copied out, because each place is overwritten with the other page's
    // key below. They are checked before the first write, so a page pair that does not fit is
    // refused here with the manifests as they were.
    Json previous = targetActions.is_object() && actionAt(targetActions, kNavigationPosition)
                        ? targetActions[kNavigationPosition]
                        : Json();
    if (!isPrevious(&previous))
        fail(QStringLiteral("Quillorbit 후보 페이지에 이전 페이지 버튼이 없습니다."));
    Json& formerActions = controllerActions(former);
    Json next = formerActions.is_object() && actionAt(formerActions, kNavigationPosition)
                    ? formerActions[kNavigationPosition]
                    : Json();
    if (!isNext(&next))
        fail(QStringLiteral("기존 첫 페이지에 다음 페이지 버튼이 없습니다."));

    const QString targetFolder = pageFolder(profile, id);
    const QString formerFolder = pageFolder(profile, formerId);
    // Runs before the exchange, while each key still belongs to the folder its image is read from.
    copyNavigationImage(&previous, targetFolder, formerFolder);
    copyNavigationImage(&next, formerFolder, targetFolder);

    targetActions[kNavigationPosition] = next;
    formerActions[kNavigationPosition] = previous;

    Json reordered = Json::array({id.toLower().toStdString()});
    const Json& oldList = pages["Pages"];
    // The page's old entry is left out so that it is not listed twice; the other entries keep
    // their order and spelling. oldList refers into pages, so the new list is finished before it
    // is assigned.
    for (const Json& entry : oldList) {
        if (!(entry.is_string() && QString::fromStdString(entry.get<std::string>()) == id))
            reordered.push_back(entry);
    }
    pages["Pages"] = reordered;
    pages["Current"] = id.toLower().toStdString();

    // The page manifests go first and the profile manifest last, so the new order is recorded only
    // after both pages have their exchanged keys.
    writeJson(targetPath, target, profile);
    writeJson(formerPath, former, profile);
    writeJson(profileManifestPath, profileManifest, profile);
}

// Runs while another exception is being handled, so it logs its own failures instead of throwing;
// the first error stays the one that is reported. If the removal is incomplete the copy is still
// tried, as copyFileKeepingTimes replaces files that are left.
void restoreProfile(const QString& profile, const QString& backup)
{
    try {
        if (!QDir(profile).removeRecursively())
            QO_LOG_ERROR(QStringLiteral("Could not remove the changed Stream Deck profile: ") + profile);
        copyTree(backup, profile);
        QO_LOG_INFO(QStringLiteral("Restored the Stream Deck profile from ") + backup);
    } catch (const std::exception& e) {
        QO_LOG_EXCEPTION(QStringLiteral("Restoring the Stream Deck profile failed"), log::describe_exception(e));
    }
}

// The answer has one of two shapes, told apart by "ok": the installed paths, or the error with its
// type and trace. Without a result and without an exception, fixed texts fill the error fields.
Json resultLine(const std::optional<InstallResult>& result, const std::exception* failure)
{
    Json document = Json::object();
    if (result) {
        document["ok"] = true;
        document["profile"] = result->profile.toStdString();
        document["page"] = result->page.toStdString();
        document["backup"] = result->backup.toStdString();
        document["streamdeck"] = result->streamdeck.toStdString();
    } else {
        document["ok"] = false;
        document["error"] = failure ? failure->what() : "unknown failure";
        document["type"] = failure ? log::exception_type_name(*failure).toStdString() : "Error";
        document["traceback"] = failure ? log::describe_exception(*failure).toStdString() : "";
    }
    return document;
}

QString resultFileFailure(const QString& path, const std::exception& cause)
{
    return QStringLiteral("Could not write the Stream Deck result file: %1 (%2)").arg(path, QString::fromUtf8(cause.what()));
}

// Throws unless the result file can be written the way it will be: its
// folder made, a new file creatable in it, no link or folder in its place.
void checkResultFile(const QString& path)
{
    try {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder))
            throw OsError(QStringLiteral("Could not create ") + folder);
        // Done before isDir, which would follow a link and judge its target.
        durable::refuse_links(path);
        if (QFileInfo(path).isDir())
            throw OsError(QStringLiteral("Is a folder"), EISDIR);
        // Tries out creating a file in the same folder. QTemporaryFile removes the probe when it
        // goes out of scope.
        QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".streamdeck-result-XXXXXX")));
        if (!probe.open())
            throw OsError(probe.errorString());
    } catch (const std::exception& e) {
        // Failures of any step get the same message, with the path and the cause, as a later
        // failure to write the file.
        fail(resultFileFailure(path, e));
    }
}

void installMsi(const QString& path)
{
    const QFileInfo info(path);
    const QString resolved = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    if (!QFileInfo(resolved).isFile())
        fail(QStringLiteral("Stream Deck MSI is missing: ") + resolved);
    const platform::CommandResult run = platform::commandRunner().run(
        QStringLiteral("msiexec.exe"), {QStringLiteral("/i"), resolved, QStringLiteral("/passive"), QStringLiteral("/norestart")});
    // Checked before the exit code, which says nothing about the installer if the process was not
    // started.
    if (!run.started)
        fail(QStringLiteral("Stream Deck MSI installation could not start msiexec.exe"));
    // 1641 and 3010 are Windows Installer's codes for a successful installation that starts or
    // needs a restart, so they count as success next to 0.
    if (run.exitCode != 0 && run.exitCode != 1641 && run.exitCode != 3010)
        fail(QStringLiteral("Stream Deck MSI installation failed with code %1").arg(run.exitCode));
}

} // namespace

// Returns the first existing executable from the program folders named in the environment, then
// from the fixed path; an empty string when there is none.
QString find_streamdeck_app()
{
    for (const char* variable : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
        const QString dir = qEnvironmentVariable(variable);
        if (dir.isEmpty())
            continue;
        const QString candidate = QDir(dir).filePath(QStringLiteral("Elgato/StreamDeck/StreamDeck.exe"));
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    const QString fallback = QStringLiteral("C:/Program Files/Elgato/StreamDeck/StreamDeck.exe");
    return QFileInfo(fallback).isFile() ? fallback : QString();
}

QString profile_root()
{
    const QString appData = platform::current().roamingAppDataDir();
    if (appData.isEmpty())
        fail(QStringLiteral("APPDATA is unavailable"));
    return QDir(appData).filePath(QStringLiteral("Elgato/StreamDeck/ProfilesV3"));
}

// The profile is untouched until the backup is complete. From the stop onwards the work is inside
// the try block, so a failure also leads to a new start of the application. The returned paths
// name the changed profile, the page, the backup and the program.
InstallResult install_integration(const QString& assets, const QString& backups)
{
    const QString app = find_streamdeck_app();
    if (app.isEmpty())
        fail(QStringLiteral("Stream Deck 프로그램을 찾지 못했습니다."));
    const QString root = profile_root();
    if (!QDir().mkpath(root))
        throw OsError(QStringLiteral("Could not create ") + root);

    std::optional<QString> profile = findDefaultProfile(root);
    if (!profile) {
        // The application writes its default profile on its first start.
        startStreamDeck(app);
        // Ends as soon as a profile is found, otherwise after 30 polls one second apart.
        for (int second = 0; second < kProfileWaitSeconds && !profile; ++second) {
            QThread::msleep(1000);
            profile = findDefaultProfile(root);
        }
        if (!profile)
            fail(QStringLiteral("Stream Deck 기본 프로필이 생성되지 않았습니다. 장치를 연결하고 Stream Deck을 한 번 연 뒤 다시 "
                                "시도하세요."));
    }

    // Checked before the application is stopped: such a profile is left alone.
    if (const QString special = firstSpecialEntry(*profile); !special.isEmpty())
        unsupportedEntry(special);

    stopStreamDeck();
    QString backup;
    // Set only after copyTree has returned. A failure during the copy therefore does not replace
    // the unchanged profile with a partial backup.
    bool backedUp = false;
    try {
        // Read after the stop, so the page list includes what the application wrote until then.
        const Json manifest = readJson(QDir(*profile).filePath(QStringLiteral("manifest.json")));
        const QStringList ids = pageIds(manifest);
        if (!insideRoot(*profile, root))
            fail(QStringLiteral("Unsafe Stream Deck profile path: ") + *profile);
        if (!QDir().mkpath(backups))
            throw OsError(QStringLiteral("Could not create ") + backups);
        backup = backupPath(backups, *profile);
        copyTree(*profile, backup);
        backedUp = true;
        QO_LOG_INFO(QStringLiteral("Backed up the Stream Deck profile to ") + backup);

        const std::optional<QString> page = chooseTargetPage(*profile, ids);
        if (!page)
            fail(QStringLiteral("보존 가능한 Stream Deck Mini 기본 페이지 구조를 찾지 못했습니다. 기존 프로필은 변경하지 "
                                "않았습니다."));
        // makeFirstAndCurrent also writes into the page that is first now, so that folder is
        // checked as well, before configurePage makes the first change.
        requireRealPageFolder(*profile, *page);
        if (plainName(ids.value(0)) && ids.value(0) != *page)
            requireRealPageFolder(*profile, ids.value(0));
        configurePage(*profile, *page, assets);
        makeFirstAndCurrent(*profile, *page);
        // Still inside the try block: if the application cannot be started, the profile is
        // restored and the installation counts as failed.
        startStreamDeck(app);
        return InstallResult{*profile, *page, backup, app};
    } catch (...) {
        if (backedUp)
            restoreProfile(*profile, backup);
        // A failed restart is only logged, so that the rethrow below passes on the original error.
        try {
            startStreamDeck(app);
        } catch (const std::exception& e) {
            QO_LOG_WARNING(QString::fromUtf8(e.what()));
        }
        throw;
    }
}

// Returns 0 after an installation and 1 otherwise, and prints one JSON line in both cases. The
// result file, when asked for, gets the same JSON without the line break.
int run_streamdeck_setup(const SetupOptions& options)
{
    const QString resultPath = options.result.isEmpty() ? QString() : QFileInfo(options.result).absoluteFilePath();
    std::optional<InstallResult> result;
    // Tells the end of the function whether to write the file. It is false during checkResultFile,
    // so a path that fails the check is not written to, and the failure is only printed.
    bool resultFileUsable = !resultPath.isEmpty();
    Json document;
    try {
        if (!resultPath.isEmpty()) {
            // The answer must reach the file too: checked before anything changes.
            resultFileUsable = false;
            checkResultFile(resultPath);
            resultFileUsable = true;
        }
        if (!options.installMsi.isEmpty())
            installMsi(options.installMsi);
        const QFileInfo assets(options.assets);
        const QFileInfo backups(options.backups);
        result = install_integration(assets.absoluteFilePath(), backups.absoluteFilePath());
        document = resultLine(result, nullptr);
        QO_LOG_INFO(QStringLiteral("Stream Deck page installed on ") + result->page);
    } catch (const std::exception& e) {
        QO_LOG_EXCEPTION(QStringLiteral("Stream Deck setup failed"), log::describe_exception(e));
        document = resultLine(std::nullopt, &e);
    }
    QByteArray line = json::dumpsBytes(document, json::compact(false));
    if (resultFileUsable) {
        try {
            durable::write_file(resultPath, line);
        } catch (const std::exception& e) {
            // One answer: what is printed says that the file was not written.
            QO_LOG_EXCEPTION(QStringLiteral("Could not write the Stream Deck result file"), log::describe_exception(e));
            const StreamDeckSetupError failure(resultFileFailure(resultPath, e));
            // Clears the result so that the exit code becomes 1 and agrees with the failure line
            // that replaces the success line, even though the page was installed.
            result.reset();
            line = json::dumpsBytes(resultLine(std::nullopt, &failure), json::compact(false));
        }
    }
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return result ? 0 : 1;
}

} // namespace qo::streamdeck
