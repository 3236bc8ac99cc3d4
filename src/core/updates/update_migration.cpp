#include "core/updates/update_migration.h"

#include "base/durable_file.h"
#include "base/errors.h"
#include "core/prompts/prompt_profiles.h"
#include "utils/paths.h"
#include "utils/state_file.h"
#include "utils/settings.h"
#include "utils/yaml.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace qo::updates {

namespace {

constexpr const char* kPlanName = "plan.json";

QString updatesDir() { return QDir(paths::get_user_data_dir()).filePath(QStringLiteral("updates")); }

bool isRegularFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
}

// Copies one settings file (at most the YAML size limit) through the durable
// writer, keeping its modification time; throws OsError.
void copyKeepingTimes(const QString& from, const QString& to)
{
    durable::write_file(to, durable::read_regular_file(from, yaml::MAX_FILE_BYTES));
    QFile copy(to);
    if (copy.open(QIODevice::ReadWrite))
        copy.setFileTime(QFileInfo(from).lastModified(), QFileDevice::FileModificationTime);
}

// A YAML file as a value; an empty file is an empty mapping.
Json readYaml(const QString& path)
{
    const Json value = yaml::load(yaml::read_file(path));
    return value.is_null() ? Json::object() : value;
}

// Merges the folder into target (files already there are replaced).
bool copyTree(const QString& from, const QString& to)
{
    bool ok = QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::Dirs, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString target = QDir(to).filePath(QDir(from).relativeFilePath(path));
        if (info.isSymLink())
            continue;
        if (info.isDir()) {
            ok = QDir().mkpath(target) && ok;
            continue;
        }
        QFile::remove(target);
        ok = QFile::copy(path, target) && ok;
    }
    return ok;
}

} // namespace

const QStringList& migrated_files()
{
    static const QStringList names = {QStringLiteral("config.yaml"), QStringLiteral("prompts.yaml")};
    return names;
}

const std::vector<settings::Key>& storage_keys()
{
    using settings::Key;
    static const std::vector<Key> keys = {
        Key::ContentStorageEnabled, Key::SpecimenDir,     Key::SaveSpecimen,      Key::SaveHistory,
        Key::HistoryFile,           Key::InputHistoryFile, Key::LastClipboardFile, Key::EvalArchiveDir,
        Key::SaveEvalArchive,       Key::SaveArtifacts,   Key::DocumentPatientRecordSave};
    return keys;
}

QString pending_migration_dir() { return QDir(updatesDir()).filePath(QStringLiteral("pending")); }

bool same_value(const Json& a, const Json& b)
{
    if (a.is_number() && b.is_number() && !a.is_boolean() && !b.is_boolean()) {
        if (a.is_number_float() || b.is_number_float())
            return a.get<double>() == b.get<double>();
        return a == b;
    }
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_value(it.value(), *other))
                return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i]))
                return false;
        return true;
    }
    return a.type() == b.type() && a == b;
}

// Mappings merge key by key over the union of their keys: a key the user
// deleted follows the new release; one the user added stays; one the user
// left alone takes the new value (or goes with it); one the user changed
// stays when the release dropped it and merges further otherwise. Any other
// value is the new one when the user left it as it was, else the user's.
// The result keeps the new release's key order, then keys only the user has.
Json three_way_merge(const Json& old_default, const Json& old_user, const Json& new_default)
{
    if (!(old_default.is_object() && old_user.is_object() && new_default.is_object()))
        return same_value(old_user, old_default) ? new_default : old_user;

    Json merged = Json::object();
    std::vector<std::string> keys;
    for (auto it = new_default.begin(); it != new_default.end(); ++it)
        keys.push_back(it.key());
    for (auto it = old_user.begin(); it != old_user.end(); ++it)
        if (!new_default.contains(it.key()))
            keys.push_back(it.key());
    for (const std::string& key : keys) {
        const bool hasOld = old_default.contains(key);
        const bool hasUser = old_user.contains(key);
        const bool hasNew = new_default.contains(key);
        if (!hasUser) {
            if (hasNew)
                merged[key] = new_default[key];
        } else if (!hasOld) {
            merged[key] = old_user[key];
        } else if (same_value(old_user[key], old_default[key])) {
            if (hasNew)
                merged[key] = new_default[key];
        } else if (!hasNew) {
            merged[key] = old_user[key];
        } else {
            merged[key] = three_way_merge(old_default[key], old_user[key], new_default[key]);
        }
    }
    return merged;
}

namespace {

// The comment lines of a YAML file by the key they precede (its path of
// keys), so a rewritten file keeps the clinician's documentation of each
// setting. Block scalars' lines are content, list items carry none.
struct CommentBlocks {
    QList<QByteArray> header; // before the first key, ended by a blank line
    QHash<QByteArray, QList<QByteArray>> before;
    QList<QByteArray> trailing;
};

int indentOf(const QByteArray& line)
{
    int n = 0;
    while (n < line.size() && line[n] == ' ')
        ++n;
    return n;
}

// The key of a "key: value" line (quotes dropped), empty for anything else.
QByteArray keyOf(const QByteArray& trimmed, QByteArray* rest)
{
    if (trimmed.startsWith('-') || trimmed.startsWith('#'))
        return {};
    qsizetype end = -1;
    QByteArray key;
    if (trimmed.startsWith('"') || trimmed.startsWith('\'')) {
        const char quote = trimmed[0];
        for (qsizetype i = 1; i < trimmed.size(); ++i) {
            if (quote == '"' && trimmed[i] == '\\') {
                ++i;
            } else if (trimmed[i] == quote) {
                key = trimmed.mid(1, i - 1);
                end = trimmed.indexOf(':', i);
                break;
            }
        }
    } else {
        for (qsizetype i = 0; i < trimmed.size(); ++i)
            if (trimmed[i] == ':' && (i + 1 == trimmed.size() || trimmed[i + 1] == ' ')) {
                end = i;
                key = trimmed.left(i).trimmed();
                break;
            }
    }
    if (end < 0)
        return {};
    *rest = trimmed.mid(end + 1).trimmed();
    return key;
}

bool opensBlockScalar(const QByteArray& rest)
{
    static const QRegularExpression block(QStringLiteral("^[|>][-+0-9]*\\s*(#.*)?$"));
    return block.match(QString::fromUtf8(rest)).hasMatch();
}

// Walks the key lines of a YAML text: `onKey(line index, path, indent)`.
template <typename OnKey, typename OnOther>
void walkKeys(const QList<QByteArray>& lines, OnKey onKey, OnOther onOther)
{
    std::vector<std::pair<int, QByteArray>> stack;
    QHash<QByteArray, int> items; // list items seen under each parent and indent
    int blockIndent = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const QByteArray trimmed = line.trimmed();
        const int indent = indentOf(line);
        if (blockIndent >= 0) {
            if (trimmed.isEmpty() || indent > blockIndent)
                continue;
            blockIndent = -1;
        }
        QByteArray body = trimmed;
        int keyIndent = indent;
        if (body == "-" || body.startsWith("- ")) {
            // A list item: a level of its own, numbered, so each item's
            // comments stay with that item.
            while (!stack.empty() && stack.back().first >= indent)
                stack.pop_back();
            QByteArray parent;
            for (const auto& level : stack)
                parent += level.second + '\x1f';
            const QByteArray item = '[' + QByteArray::number(items[parent + QByteArray::number(indent)]++) + ']';
            stack.emplace_back(indent, item);
            body = body.mid(1).trimmed();
            keyIndent = indent + 2;
            if (opensBlockScalar(body)) {
                blockIndent = indent;
                onOther(i, trimmed);
                continue;
            }
            if (body.isEmpty()) {
                onOther(i, trimmed);
                continue;
            }
        }
        QByteArray rest;
        const QByteArray key = body.isEmpty() ? QByteArray() : keyOf(body, &rest);
        if (key.isEmpty()) {
            onOther(i, trimmed);
            continue;
        }
        while (!stack.empty() && stack.back().first >= keyIndent)
            stack.pop_back();
        QByteArray path;
        for (const auto& level : stack)
            path += level.second + '\x1f';
        path += key;
        stack.emplace_back(keyIndent, key);
        if (opensBlockScalar(rest))
            blockIndent = keyIndent;
        onKey(i, path, indent);
    }
}

CommentBlocks commentBlocks(const QByteArray& text)
{
    CommentBlocks blocks;
    const QList<QByteArray> lines = text.split('\n');
    QList<QByteArray> pending;
    bool seenKey = false;
    walkKeys(
        lines,
        [&](qsizetype, const QByteArray& path, int) {
            if (!seenKey) {
                // A comment block parted from the first key by a blank line heads the file.
                const qsizetype blank = pending.lastIndexOf(QByteArray());
                if (blank >= 0) {
                    blocks.header = pending.mid(0, blank + 1);
                    pending = pending.mid(blank + 1);
                }
            }
            seenKey = true;
            if (!pending.isEmpty())
                blocks.before.insert(path, pending);
            pending.clear();
        },
        [&](qsizetype i, const QByteArray& trimmed) {
            if (trimmed.startsWith('#'))
                pending << lines[i].trimmed();
            else if (trimmed.isEmpty() && !pending.isEmpty())
                pending << QByteArray();
            else if (!trimmed.isEmpty())
                pending.clear(); // a list item or a value line: its comments stay unplaced
        });
    while (!pending.isEmpty() && pending.last().isEmpty())
        pending.removeLast();
    blocks.trailing = pending;
    return blocks;
}

// The dumped text with each key's comment block from the first source that
// has one, the first header before everything and the first trailing block
// after.
QByteArray withComments(const QByteArray& dumped, const QList<CommentBlocks>& sources)
{
    const QList<QByteArray> lines = dumped.split('\n');
    QHash<qsizetype, QList<QByteArray>> insertBefore;
    walkKeys(
        lines,
        [&](qsizetype i, const QByteArray& path, int indent) {
            for (const CommentBlocks& source : sources) {
                const auto it = source.before.constFind(path);
                if (it == source.before.constEnd())
                    continue;
                QList<QByteArray> block;
                for (const QByteArray& comment : *it)
                    block << (comment.isEmpty() ? comment : QByteArray(indent, ' ') + comment);
                insertBefore.insert(i, block);
                break;
            }
        },
        [](qsizetype, const QByteArray&) {});
    QByteArray out;
    for (const CommentBlocks& source : sources)
        if (!source.header.isEmpty()) {
            out += source.header.join('\n') + '\n';
            break;
        }
    for (qsizetype i = 0; i < lines.size(); ++i) {
        for (const QByteArray& comment : insertBefore.value(i))
            out += comment + '\n';
        out += lines[i];
        if (i + 1 < lines.size())
            out += '\n';
    }
    for (const CommentBlocks& source : sources)
        if (!source.trailing.isEmpty()) {
            if (!out.endsWith('\n'))
                out += '\n';
            out += source.trailing.join('\n') + '\n';
            break;
        }
    return out;
}

} // namespace

QString prepare_yaml_migration(const QString& target_version, const std::optional<QString>& base_dir,
                               const std::optional<QString>& defaults_dir)
{
    const QDir base(base_dir ? *base_dir : paths::get_base_dir());
    const QDir defaults(defaults_dir ? *defaults_dir : base.filePath(QStringLiteral("_defaults")));
    const QString pending = pending_migration_dir();
    if (QFileInfo::exists(pending) && !QDir(pending).removeRecursively())
        throw OsError(QStringLiteral("이전 설정 보존 폴더를 지우지 못했습니다: %1").arg(pending));
    const QString userDir = QDir(pending).filePath(QStringLiteral("user"));
    const QString defaultsDir = QDir(pending).filePath(QStringLiteral("defaults"));
    if (!QDir().mkpath(userDir) || !QDir().mkpath(defaultsDir))
        throw OsError(QStringLiteral("설정 보존 폴더를 만들지 못했습니다: %1").arg(pending));

    Json files = Json::array();
    for (const QString& name : migrated_files()) {
        const QString live = base.filePath(name);
        const QString release = defaults.filePath(name);
        if (!isRegularFile(live) || !isRegularFile(release))
            continue;
        copyKeepingTimes(live, QDir(userDir).filePath(name));
        copyKeepingTimes(release, QDir(defaultsDir).filePath(name));
        files.push_back(toStd(name));
    }
    const Json plan = {{"schema_version", 1},
                       {"target_version", toStd(target_version)},
                       {"created_at", QDateTime::currentSecsSinceEpoch()},
                       {"files", files}};
    json::DumpOptions options;
    options.indent = 2;
    options.ensureAscii = false;
    durable::write_file(QDir(pending).filePath(QString::fromLatin1(kPlanName)), json::dumpsBytes(plan, options));
    return pending;
}

QStringList apply_pending_yaml_migration(const QString& current_version, const std::optional<QString>& base_dir,
                                         const std::optional<QString>& new_defaults_dir)
{
    const QDir base(base_dir ? *base_dir : paths::get_base_dir());
    const QString pending = pending_migration_dir();
    const std::optional<Json> plan = json::readObjectFile(QDir(pending).filePath(QString::fromLatin1(kPlanName)));
    if (!plan)
        return {};
    const Json& schema = json::member(*plan, "schema_version");
    const Json& target = json::member(*plan, "target_version");
    if (!schema.is_number_integer() || schema.get<qint64>() != 1 || !target.is_string() ||
        QString::fromStdString(target.get<std::string>()) != current_version)
        return {};

    QStringList rewritten;
    const Json files = plan->contains("files") && (*plan)["files"].is_array() ? (*plan)["files"] : Json::array();
    for (const Json& entry : files) {
        if (!entry.is_string())
            continue;
        const QString name = QString::fromStdString(entry.get<std::string>());
        if (!migrated_files().contains(name))
            continue;
        const QString oldDefaultPath = QDir(pending).filePath(QStringLiteral("defaults/") + name);
        const QString oldUserPath = QDir(pending).filePath(QStringLiteral("user/") + name);
        const QString live = base.filePath(name);
        const QString newPath = new_defaults_dir ? QDir(*new_defaults_dir).filePath(name) : live;
        if (!isRegularFile(oldDefaultPath) || !isRegularFile(oldUserPath) || !isRegularFile(live) ||
            !isRegularFile(newPath))
            continue;
        const bool config = name == u"config.yaml";
        // The settings file and its copies are read as the settings code reads them.
        const auto read = config ? settings::read_config_value : readYaml;
        // Its other writers wait while it is merged.
        std::optional<settings::ConfigWriteLock> lock;
        if (config)
            lock.emplace(live);
        Json merged;
        Json current;
        try {
            const Json oldDefault = read(oldDefaultPath);
            const Json oldUser = read(oldUserPath);
            const Json newValue = read(newPath);
            current = newPath == live ? newValue : read(live);
            if (name == u"prompts.yaml") {
                prompts::PromptProfiles store(base.absolutePath(),
                                              QDir(paths::get_user_data_dir()).filePath(QStringLiteral("prompt_profiles")),
                                              Json());
                store.seed_legacy(oldUser, oldDefault);
            }
            merged = three_way_merge(oldDefault, oldUser, newValue);
            // The old file's storage entries as written, when it names a folder.
            if (config && oldUser.is_object() && merged.is_object()) {
                const settings::Settings old = settings::parse(oldUser);
                const std::optional<Json> folder = old.as_written(settings::Key::SpecimenDir);
                if (folder && !folder->is_null() && !(folder->is_string() && folder->get<std::string>().empty())) {
                    for (const settings::Key key : storage_keys())
                        if (const std::optional<Json> value = old.as_written(key))
                            merged[settings::key_info(key).name] = *value;
                }
            }
        } catch (const Error&) {
            continue; // this file stays as the new release left it
        } catch (const std::exception&) {
            continue;
        }
        if (same_value(merged, current))
            continue;
        copyKeepingTimes(live, live + QStringLiteral(".pre-merge"));
        // The user's notes first, then the new release's for keys it added;
        // a layout the comments cannot be placed in safely goes without them.
        const QByteArray plain = yaml::dump(merged);
        QByteArray text = withComments(plain, {commentBlocks(durable::read_regular_file(oldUserPath, yaml::MAX_FILE_BYTES)),
                                               commentBlocks(durable::read_regular_file(newPath, yaml::MAX_FILE_BYTES))});
        try {
            if (!same_value(yaml::load(text), merged))
                text = plain;
        } catch (const std::exception&) {
            text = plain;
        }
        durable::write_file(live, text);
        rewritten << name;
    }

    const QString archive = QDir(updatesDir()).filePath(QStringLiteral("migrations/%1-%2")
                                                            .arg(current_version)
                                                            .arg(QDateTime::currentSecsSinceEpoch()));
    QDir().mkpath(QFileInfo(archive).path());
    if (!QDir().rename(pending, archive)) {
        copyTree(pending, archive);
        QDir(pending).removeRecursively();
    }
    return rewritten;
}

} // namespace qo::updates
