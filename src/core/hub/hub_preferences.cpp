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
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <optional>
#include <variant>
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

using settings::Change;
using settings::Changes;
using settings::Edit;
using settings::Key;

// The features of the hotkeys in key-table order (the four tray hotkeys, then
// dictation), as a clash names them.
const char* const kHotkeyFeatures[] = {"캡처", "다중 캡처", "문서 작성", "작업 기록 열기", "음성 받아쓰기"};

// Turning one of these on stores patient content, which needs a folder first.
const Key kNeedFolder[] = {Key::SaveHistory, Key::SaveSpecimen, Key::ContentStorageEnabled,
                           Key::DocumentPatientRecordSave};
// Touching one of these sets up storage: the basic history and content storage come on with it.
const Key kStorageTouch[] = {Key::SaveHistory, Key::SpecimenDir, Key::SaveSpecimen, Key::ContentStorageEnabled,
                             Key::DocumentPatientRecordSave};

Edit editOf(Key key) { return settings::key_info(key).edit; }

bool listed(Key key, const auto& keys)
{
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Sets the key's value: a key already listed keeps its place.
void assign(Changes& changes, Key key, settings::Value value)
{
    for (Change& change : changes)
        if (change.key == key) {
            change.value = std::move(value);
            return;
        }
    changes.push_back({key, std::move(value)});
}

const Change* findChange(const Changes& changes, Key key)
{
    for (const Change& change : changes)
        if (change.key == key)
            return &change;
    return nullptr;
}

// A text value as given; a switch where a text belongs reads as no text.
QString textOf(const settings::Value& value)
{
    const QString* text = std::get_if<QString>(&value);
    return text ? *text : QString();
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

// A tray hotkey of the future settings in canonical form; absent or blank is the default.
QString futureHotkey(const settings::Settings& future, Key key)
{
    const settings::WrittenText written = future.hotkey_as_written(key);
    const bool unset = written.form == settings::WrittenText::Form::Absent ||
                       written.form == settings::WrittenText::Form::Null || written.text.trimmed().isEmpty();
    return dictation::normalize_hotkey(unset ? settings::key_info(key).fallback.toString() : written.text);
}

void checkHotkeys(const settings::Settings& future)
{
    QStringList five;
    for (const settings::KeyInfo& info : settings::key_table())
        if (info.edit == Edit::Hotkey && info.key != Key::SpeechHotkey)
            five << futureHotkey(future, info.key);
    // Absent or blank, the dictation window's own stored hotkey counts.
    five << dictation::normalize_hotkey(
        future.speech_hotkey().value_or(dictation::load_preferences(dictation::preferences_path()).hotkey));
    for (int i = 0; i < five.size(); ++i)
        for (int j = i + 1; j < five.size(); ++j)
            if (five.at(i) == five.at(j))
                throw InvalidValueError(QString::fromUtf8(kHotkeyClash) + QStringLiteral(" (") +
                                        QString::fromUtf8(kHotkeyFeatures[i]) + QStringLiteral(" · ") +
                                        QString::fromUtf8(kHotkeyFeatures[j]) + QStringLiteral(")"));

    for (const auto& [action, written] : future.streamdeck_as_written()) {
        QString alias;
        try {
            alias = dictation::normalize_hotkey(written.text);
        } catch (const InvalidValueError&) {
            continue; // a bare function key ("f13") is no chord and clashes with nothing
        }
        if (five.contains(alias))
            throw InvalidValueError(kStreamDeckClash);
    }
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

void saveSettingsLocked(const QString& path, const Changes& changes)
{
    // 1. Only the keys the windows write.
    for (const Change& change : changes)
        if (editOf(change.key) == Edit::None)
            throw InvalidValueError(kUnsupported);

    // 2. The file as it stands.
    const settings::ConfigText original = settings::read_config_text(path, /*missingOk=*/false);
    const settings::Settings current = settings::parse(settings::parse_config_for_check(original.join()));

    // 3-4. Each value in its stored form.
    Changes writes;
    for (const Change& change : changes) {
        switch (editOf(change.key)) {
        case Edit::Switch:
            if (!std::holds_alternative<bool>(change.value))
                throw InvalidValueError(kBadValue);
            assign(writes, change.key, change.value);
            break;
        case Edit::Hotkey:
            if (!std::holds_alternative<QString>(change.value))
                throw InvalidValueError(dictation::HOTKEY_COMBINE_HINT);
            assign(writes, change.key, dictation::normalize_hotkey(textOf(change.value)));
            break;
        case Edit::Folder: {
            const QString raw = textOf(change.value).trimmed();
            if (raw.isEmpty())
                throw InvalidValueError(kChooseFolder);
            const QString folder = expandHome(raw);
            if (!existingFolder(folder))
                throw InvalidValueError(kUsableFolder);
            checkWritable(folder);
            const QString currentText = current.specimen_dir();
            // The folder already stored keeps its text, however it was named now.
            assign(writes, change.key,
                   same_storage_path(folder, currentText.trimmed()) ? currentText
                                                                     : QFileInfo(folder).canonicalFilePath());
            break;
        }
        case Edit::None: break;
        }
    }

    // 5. The settings as they would read after the write.
    const settings::Settings future = current.with(writes);

    // 6-7. Storage switched on needs a folder.
    const auto turnsOn = [&](Key key) {
        const Change* write = findChange(writes, key);
        return write && std::holds_alternative<bool>(write->value) && std::get<bool>(write->value);
    };
    if (turnsOn(Key::ContentStorageEnabled) && !storage::valid_storage_root(future))
        throw InvalidValueError(kUsableFolder);
    for (Key key : kNeedFolder)
        if (turnsOn(key) && !storage::storage_enabled(future))
            throw InvalidValueError(kFolderFirst);

    // 8-9. No two functions on one chord.
    checkHotkeys(future);

    // 10-11. The lines, then one replacement. Anything that would not read
    // back (a key inside a block the line scan cannot see) writes nothing.
    if (!settings::set(path, original, writes))
        throw InvalidValueError(kBadValue);
}

} // namespace

void save_settings(const QString& path, const Changes& changes)
{
    settings::ConfigWriteLock lock(path);
    saveSettingsLocked(path, changes);
}

StorageChanges storage_changes_from_json(const Json& request)
{
    // 1. Only the storage keys; every switch a boolean.
    if (!request.is_object() || request.empty())
        throw InvalidValueError(kUnsupportedStorage);
    StorageChanges changes;
    for (const auto& [key, value] : request.items()) {
        const bool parent = key == "storage_parent";
        const std::optional<Key> named =
            parent ? Key::SpecimenDir : key == "document_save" ? Key::DocumentPatientRecordSave : settings::key_named(key);
        if (!named || (editOf(*named) != Edit::Switch && editOf(*named) != Edit::Folder))
            throw InvalidValueError(kUnsupportedStorage);
        if (editOf(*named) == Edit::Folder)
            changes.push_back({{*named, textOf(value)}, parent});
        else
            changes.push_back({{*named, value.is_boolean() && value.get<bool>()}, false});
    }
    for (const auto& [key, value] : request.items())
        if (key != "specimen_dir" && key != "storage_parent" && !value.is_boolean())
            throw InvalidValueError(kBadValue);
    return changes;
}

void save_storage(const QString& path, const StorageChanges& changes)
{
    if (changes.empty())
        throw InvalidValueError(kUnsupportedStorage);
    for (const StorageChange& entry : changes) {
        const Edit edit = editOf(entry.change.key);
        if (edit != Edit::Switch && edit != Edit::Folder)
            throw InvalidValueError(kUnsupportedStorage);
    }
    for (const StorageChange& entry : changes)
        if (editOf(entry.change.key) == Edit::Switch && !std::holds_alternative<bool>(entry.change.value))
            throw InvalidValueError(kBadValue);

    settings::ConfigWriteLock lock(path);
    // 2. The file as it stands, for the checks of the whole change.
    const QByteArray current = settings::read_config_text(path, /*missingOk=*/false).join();

    // 3-5. The request in the writer's keys.
    QString created;
    Changes writes;
    for (const StorageChange& entry : changes) {
        if (entry.parent) {
            const QString parent = textOf(entry.change.value).trimmed();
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
            assign(writes, Key::SpecimenDir, finalFolder);
        } else {
            assign(writes, entry.change.key, entry.change.value);
        }
    }
    bool setsUp = false;
    for (const Change& write : writes)
        setsUp = setsUp || listed(write.key, kStorageTouch);
    // Once a folder is set up the basic history is always kept and content
    // storage is on; an explicit content_storage_enabled of the request wins,
    // so switching content storage off is never stored as on.
    const bool explicitContent = std::any_of(changes.begin(), changes.end(), [](const StorageChange& entry) {
        return entry.change.key == Key::ContentStorageEnabled;
    });
    if (setsUp) {
        assign(writes, Key::SaveHistory, true);
        if (!explicitContent)
            assign(writes, Key::ContentStorageEnabled, true);
    }

    try {
        // 6. Content storage on needs at least one target.
        const settings::Settings future = settings::parse(settings::parse_config_for_check(current)).with(writes);
        if (contentStorageOn(future) && !anyTargetOn(future))
            throw InvalidValueError(kNoTarget);
        // 7.
        saveSettingsLocked(path, writes);
    } catch (...) {
        // 8. A refused or failed change wrote nothing (the file is replaced
        // in one step, last): writing the old bytes back could only undo a
        // save another program made meanwhile. The folder made for this call goes.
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
