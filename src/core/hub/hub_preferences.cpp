#include "core/hub/hub_preferences.h"

#include "base/case_fold.h"
#include "base/errors.h"
#include "core/dictation/speech_preferences.h"
#include "core/hub/hub_ipc.h"
#include "utils/logging.h"
#include "utils/settings.h"
#include "utils/settings_writer.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace qo::hub {

namespace {

constexpr const char* kUnsupported = "지원하지 않는 설정입니다.";
constexpr const char* kUnsupportedStorage = "지원하지 않는 저장 설정입니다.";
constexpr const char* kBadValue = "설정 값이 올바르지 않습니다.";
constexpr const char* kChooseFolder = "저장 폴더를 선택하세요.";
constexpr const char* kUsableFolder = "사용 가능한 저장 폴더를 선택하세요.";
constexpr const char* kCannotWrite = "이 폴더에 저장할 수 없습니다. 다른 폴더를 선택하세요.";
constexpr const char* kFolderFirst = "저장을 켜기 전에 저장 폴더를 선택하세요.";
constexpr const char* kHotkeyClash = "다른 기능과 같은 단축키는 사용할 수 없습니다.";
constexpr const char* kStreamDeckClash = "Stream Deck 단축키와 겹칩니다. 다른 조합을 선택하세요.";
constexpr const char* kChooseParent = "기본 데이터 폴더를 선택하세요.";
constexpr const char* kUsableParent = "사용 가능한 기본 데이터 폴더를 선택하세요.";
constexpr const char* kNoTarget = "저장 대상을 하나 이상 선택하세요.";
constexpr const char* kSpeechState = "음성 창 상태를 확인하지 못했습니다. 다시 시도해 주세요.";
constexpr const char* kSpeechStateShort = "음성 창 상태를 확인하지 못했습니다.";
constexpr const char* kSpeechSave = "음성 설정을 저장하지 못했습니다.";

constexpr const char* kFolderName = "specimens";

// The four tray hotkeys with the value used while a key is absent.
const std::pair<const char*, const char*> kTrayHotkeys[] = {{"hotkey", "ctrl+alt+shift+c"},
                                                            {"multi_toggle", "ctrl+alt+shift+x"},
                                                            {"document_hotkey", "ctrl+alt+shift+d"},
                                                            {"history_hotkey", "ctrl+alt+shift+s"}};
// The features of the four tray hotkeys and dictation, as a clash names them.
const char* const kHotkeyFeatures[] = {"캡처", "다중 캡처", "문서 작성", "추출 기록 열기", "음성 받아쓰기"};

// Turning one of these on stores patient content, which needs a folder first.
const char* const kNeedFolder[] = {"save_history", "save_specimen", "content_storage_enabled",
                                   "document_patient_record_save"};
// Touching one of these sets up storage: the basic history and content storage come on with it.
const char* const kStorageTouch[] = {"save_history", "specimen_dir", "save_specimen", "content_storage_enabled",
                                     "document_patient_record_save"};

bool listed(const std::string& key, const auto& names)
{
    for (const char* name : names)
        if (key == name)
            return true;
    return false;
}

QString textOf(const Json& value) { return value.is_string() ? toQ(value.get<std::string>()) : QString(); }

// The final name of a path, whatever separators end it.
QString lastName(const QString& path)
{
    QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(path.trimmed()));
    while (cleaned.size() > 1 && cleaned.endsWith(QLatin1Char('/')))
        cleaned.chop(1);
    return cleaned.section(QLatin1Char('/'), -1);
}

bool namedSpecimens(const QString& path)
{
    return qo::casefold(lastName(path)) == qo::casefold(QString::fromLatin1(kFolderName));
}

QString expandHome(const QString& path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

bool existingFolder(const QString& path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && QDir::isAbsolutePath(path) && info.exists() && info.isDir();
}

// Creates and deletes a probe file: a folder that looks usable can still
// refuse writes (read-only mount, no permission, full disk).
void checkWritable(const QString& folder)
{
    const QString probe = QDir(folder).filePath(QStringLiteral(".quillorbit-write-check-") +
                                                QString::number(QRandomGenerator::global()->generate64(), 16));
    const QByteArray name = QFile::encodeName(probe);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw InvalidValueError(kCannotWrite);
    const bool written = ::write(fd, "x", 1) == 1;
    const bool closed = ::close(fd) == 0;
    const bool removed = ::unlink(name.constData()) == 0;
    if (!written || !closed || !removed)
        throw InvalidValueError(kCannotWrite);
}

// A hotkey of the future settings in canonical form; absent or blank is the default.
QString futureHotkey(const Json& future, const char* key, const QString& fallback)
{
    const auto it = future.find(key);
    if (it == future.end() || it->is_null() || (it->is_string() && textOf(*it).trimmed().isEmpty()))
        return dictation::normalize_hotkey(fallback);
    return dictation::normalize_hotkey(it->is_string() ? textOf(*it) : toQ(it->dump()));
}

void checkHotkeys(const Json& future)
{
    QStringList five;
    for (const auto& [key, fallback] : kTrayHotkeys)
        five << futureHotkey(future, key, QString::fromLatin1(fallback));
    five << futureHotkey(future, "speech_hotkey", dictation::load_preferences(dictation::preferences_path()).hotkey);
    for (int i = 0; i < five.size(); ++i)
        for (int j = i + 1; j < five.size(); ++j)
            if (five.at(i) == five.at(j))
                throw InvalidValueError(QString::fromUtf8(kHotkeyClash) + QStringLiteral(" (") +
                                        QString::fromUtf8(kHotkeyFeatures[i]) + QStringLiteral(" · ") +
                                        QString::fromUtf8(kHotkeyFeatures[j]) + QStringLiteral(")"));

    const auto aliases = future.find("streamdeck_hotkeys");
    if (aliases == future.end() || !aliases->is_object())
        return;
    for (const auto& [action, value] : aliases->items()) {
        QString alias;
        try {
            alias = dictation::normalize_hotkey(value.is_string() ? textOf(value) : toQ(value.dump()));
        } catch (const InvalidValueError&) {
            continue; // a bare function key ("f13") is no chord and clashes with nothing
        }
        if (five.contains(alias))
            throw InvalidValueError(kStreamDeckClash);
    }
}

QByteArray lineFor(const std::string& key, const Json& value)
{
    const QByteArray literal = value.is_boolean()  ? QByteArray(value.get<bool>() ? "true" : "false")
                               : value.is_string() ? settings::ascii_quoted(textOf(value))
                                                   : QByteArray::fromStdString(value.dump(-1, ' ', true));
    return QByteArray::fromStdString(key) + ": " + literal;
}

// The text with one line replaced or appended, every line end LF.
QByteArray withLine(const QByteArray& text, const std::string& key, const QByteArray& line)
{
    const settings::ConfigText split = settings::split_config_text(text);
    const QByteArray name = QByteArray::fromStdString(key);
    QByteArray out = split.bom;
    bool matched = false;
    for (const QByteArray& existing : split.lines) {
        if (settings::is_top_level_key_line(existing, name)) {
            out += line + '\n';
            matched = true;
        } else {
            out += settings::without_break(existing) + '\n';
        }
    }
    if (!split.lines.isEmpty() && settings::line_break_of(split.lines.last()).isEmpty())
        out.chop(1); // the last line had no break of its own
    if (matched)
        return out;
    while (out.endsWith('\n') || out.endsWith('\r'))
        out.chop(1);
    return out + '\n' + line + '\n';
}

QByteArray toLf(const QByteArray& bytes)
{
    const settings::ConfigText split = settings::split_config_text(bytes);
    QByteArray out = split.bom;
    for (const QByteArray& line : split.lines)
        out += settings::without_break(line) + (settings::line_break_of(line).isEmpty() ? "" : "\n");
    return out;
}

bool contentStorageOn(const settings::Settings& future)
{
    return future.content_storage_enabled().value_or(storage::storage_enabled(future)) &&
           storage::storage_enabled(future);
}

bool anyTargetOn(const settings::Settings& future)
{
    return future.save_specimen() || future.save_history() || future.document_patient_record_save() ||
           future.save_eval_archive() || future.save_artifacts();
}

void saveSettingsLocked(const QString& path, const Json& changes)
{
    // 1. Only the writable keys.
    if (!changes.is_object())
        throw InvalidValueError(kUnsupported);
    for (const auto& [key, value] : changes.items()) {
        const QString name = toQ(key);
        if (!hotkey_keys().contains(name) && !bool_keys().contains(name) && key != "specimen_dir")
            throw InvalidValueError(kUnsupported);
    }

    // 2. The file as it stands.
    const settings::ConfigText original = settings::read_config_text(path, /*missingOk=*/false);
    const QByteArray originalBytes = original.join();
    const Json current = settings::parse_config_for_check(originalBytes);

    // 3-4. Each value in its stored form.
    Json writes = Json::object();
    for (const auto& [key, value] : changes.items()) {
        const QString name = toQ(key);
        if (bool_keys().contains(name)) {
            if (!value.is_boolean())
                throw InvalidValueError(kBadValue);
            writes[key] = value;
        } else if (hotkey_keys().contains(name)) {
            if (!value.is_string())
                throw InvalidValueError(dictation::HOTKEY_COMBINE_HINT);
            writes[key] = toStd(dictation::normalize_hotkey(textOf(value)));
        } else {
            const QString raw = textOf(value).trimmed();
            if (raw.isEmpty())
                throw InvalidValueError(kChooseFolder);
            const QString folder = expandHome(raw);
            if (!existingFolder(folder))
                throw InvalidValueError(kUsableFolder);
            checkWritable(folder);
            const QString currentText = settings::parse(current).specimen_dir();
            if (same_storage_path(folder, currentText.trimmed()))
                writes[key] = toStd(currentText);
            else
                writes[key] = toStd(QFileInfo(folder).canonicalFilePath());
        }
    }

    // 5. The settings as they would read after the write.
    Json future = current;
    for (const auto& [key, value] : writes.items())
        future[key] = value;

    // 6-7. Storage switched on needs a folder.
    const auto turnsOn = [&](const char* key) {
        const auto it = writes.find(key);
        return it != writes.end() && it->is_boolean() && it->get<bool>();
    };
    const settings::Settings futureSettings = settings::parse(future);
    if (turnsOn("content_storage_enabled") && !storage::valid_storage_root(futureSettings))
        throw InvalidValueError(kUsableFolder);
    for (const char* key : kNeedFolder)
        if (turnsOn(key) && !storage::storage_enabled(futureSettings))
            throw InvalidValueError(kFolderFirst);

    // 8-9. No two functions on one chord.
    checkHotkeys(future);

    // 10-11. The lines, then one replacement.
    QByteArray text = toLf(originalBytes);
    for (const auto& [key, value] : writes.items())
        text = withLine(text, key, lineFor(key, value));
    // The new text must read back with the values just written; anything
    // else (a key inside a block the line scan cannot see) writes nothing.
    const Json check = settings::parse_config_for_check(text);
    for (const auto& [key, value] : writes.items()) {
        const auto it = check.find(key);
        if (it == check.end() || *it != value)
            throw InvalidValueError(kBadValue);
    }
    if (text != originalBytes)
        settings::replace_config_file(path, text);
}

} // namespace

const QStringList& hotkey_keys()
{
    static const QStringList keys = {QStringLiteral("hotkey"), QStringLiteral("multi_toggle"),
                                     QStringLiteral("document_hotkey"), QStringLiteral("history_hotkey"),
                                     QStringLiteral("speech_hotkey")};
    return keys;
}

const QStringList& bool_keys()
{
    static const QStringList keys = {QStringLiteral("save_history"),
                                     QStringLiteral("save_specimen"),
                                     QStringLiteral("show_notification"),
                                     QStringLiteral("remote_clipboard_sync"),
                                     QStringLiteral("content_storage_enabled"),
                                     QStringLiteral("document_patient_record_save"),
                                     QStringLiteral("history_quick_copy")};
    return keys;
}

void save_settings(const QString& path, const Json& changes)
{
    settings::ConfigWriteLock lock(path);
    saveSettingsLocked(path, changes);
}

void save_storage(const QString& path, const Json& changes)
{
    // 1. Only the storage keys; every switch a boolean.
    if (!changes.is_object() || changes.empty())
        throw InvalidValueError(kUnsupportedStorage);
    for (const auto& [key, value] : changes.items()) {
        const bool folderKey = key == "specimen_dir" || key == "storage_parent";
        if (!folderKey && key != "document_save" && !bool_keys().contains(toQ(key)))
            throw InvalidValueError(kUnsupportedStorage);
    }
    for (const auto& [key, value] : changes.items())
        if (key != "specimen_dir" && key != "storage_parent" && !value.is_boolean())
            throw InvalidValueError(kBadValue);

    settings::ConfigWriteLock lock(path);
    // 2. The exact bytes to put back.
    const QByteArray restore = settings::read_config_text(path, /*missingOk=*/false).join();

    // 3-5. The request in the writer's keys.
    QString created;
    Json writes = Json::object();
    for (const auto& [key, value] : changes.items()) {
        if (key == "storage_parent") {
            const QString parent = textOf(value).trimmed();
            if (parent.isEmpty())
                throw InvalidValueError(kChooseParent);
            if (!existingFolder(parent))
                throw InvalidValueError(kUsableParent);
            const QString finalFolder = storage_folder_selection(parent);
            if (!QFileInfo::exists(finalFolder) && !QFileInfo(finalFolder).isSymLink()) {
                if (::mkdir(QFile::encodeName(finalFolder).constData(), 0700) != 0)
                    throw InvalidValueError(kCannotWrite);
                created = finalFolder;
            }
            writes["specimen_dir"] = toStd(finalFolder);
        } else if (key == "document_save") {
            writes["document_patient_record_save"] = value;
        } else {
            writes[key] = value;
        }
    }
    bool setsUp = false;
    for (const auto& [key, value] : writes.items())
        setsUp = setsUp || listed(key, kStorageTouch);
    // Once a folder is set up the basic history is always kept and content
    // storage is on; an explicit content_storage_enabled of the request wins,
    // so switching content storage off is never stored as on.
    const bool explicitContent = changes.contains("content_storage_enabled");
    if (setsUp) {
        writes["save_history"] = true;
        if (!explicitContent)
            writes["content_storage_enabled"] = true;
    }

    try {
        // 6. Content storage on needs at least one target.
        Json future = settings::parse_config_for_check(restore);
        for (const auto& [key, value] : writes.items())
            future[key] = value;
        const settings::Settings futureSettings = settings::parse(future);
        if (contentStorageOn(futureSettings) && !anyTargetOn(futureSettings))
            throw InvalidValueError(kNoTarget);
        // 7.
        saveSettingsLocked(path, writes);
    } catch (...) {
        // 8. Put the old bytes back, remove the folder made for this call.
        try {
            QByteArray now;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly) || (now = file.readAll()) != restore) {
                file.close();
                settings::replace_config_file(path, restore);
            }
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Could not restore config.yaml after a failed storage change: ") +
                         log::describe_exception(e));
        }
        if (!created.isEmpty())
            ::rmdir(QFile::encodeName(created).constData());
        throw;
    }
}

QString storage_folder_selection(const QString& selected)
{
    if (namedSpecimens(selected))
        return selected;
    QString base = selected;
    while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QLatin1Char('/') + QString::fromLatin1(kFolderName);
}

QString storage_display_parent(const QString& finalFolder)
{
    if (!namedSpecimens(finalFolder))
        return finalFolder;
    QString path = finalFolder.trimmed();
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return QFileInfo(path).path();
}

bool same_storage_path(const QString& left, const QString& right)
{
    if (left.isEmpty() || right.isEmpty())
        return false;
    const QString a = QDir::cleanPath(QDir(QDir::currentPath()).absoluteFilePath(expandHome(left)));
    const QString b = QDir::cleanPath(QDir(QDir::currentPath()).absoluteFilePath(expandHome(right)));
    if (a == b)
        return true;
    struct stat sa {}, sb {};
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0 || ::stat(QFile::encodeName(b).constData(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Json speech_state()
{
    try {
        return hub_ipc::request(Json{{"command", "state"}}, QString::fromLatin1(SPEECH_ENDPOINT), 2.0);
    } catch (const std::exception& failure) {
        if (!hub_ipc::server_absent(failure, QString::fromLatin1(SPEECH_ROLE_FLAG)))
            throw Error(kSpeechState);
    }
    return Json{{"ok", true},
                {"running", false},
                {"locked", false},
                {"preferences", dictation::to_json(dictation::load_preferences())}};
}

dictation::SpeechPreferences save_voice(const dictation::SpeechChanges& changes)
{
    const Json state = speech_state();
    const auto failure = [](const Json& answer, const char* fallback) {
        const QString error = textOf(json::member(answer, "error"));
        return Error(error.isEmpty() ? QString::fromUtf8(fallback) : error);
    };
    if (!json::truthy(json::member(state, "ok")))
        throw failure(state, kSpeechStateShort);
    if (json::truthy(json::member(state, "running"))) {
        Json answer;
        try {
            answer = hub_ipc::request(Json{{"command", "save"}, {"changes", dictation::to_json(changes)}},
                                      QString::fromLatin1(SPEECH_ENDPOINT), 2.0);
        } catch (const std::exception&) {
            throw Error(kSpeechSave);
        }
        if (!json::truthy(json::member(answer, "ok")))
            throw failure(answer, kSpeechSave);
        return dictation::preferences_from_json(json::member(answer, "preferences"));
    }
    return dictation::save_preferences(changes);
}

} // namespace qo::hub
