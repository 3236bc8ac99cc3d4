#include "utils/model_catalog.h"

#include "base/errors.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/settings_writer.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFile>

namespace qo::models {

namespace {

const QString kBizDetail = QStringLiteral(
    "BizRouter 국내 추론 · Quillorbit 중계 구간의 국내 처리는 보장되지 않습니다. 외부 웹 검색은 지원하지 않습니다.");

// "api", optional blanks, a colon, then nothing but blanks or a comment: the
// head of a block mapping. A comment after the colon still opens a block.
bool isBlockHeader(const QByteArray& line)
{
    const QByteArray content = settings::without_break(line);
    if (!settings::is_top_level_key_line(content, "api"))
        return false;
    const QByteArray rest = content.mid(content.indexOf(':') + 1);
    const QByteArray trimmed = rest.trimmed();
    if (trimmed.isEmpty())
        return true;
    return trimmed.startsWith('#') && (rest.startsWith(' ') || rest.startsWith('\t'));
}

qsizetype indentOf(const QByteArray& line)
{
    qsizetype i = 0;
    while (i < line.size() && (line.at(i) == ' ' || line.at(i) == '\t'))
        ++i;
    return i;
}

bool isBlankLine(const QByteArray& line) { return settings::without_break(line).trimmed().isEmpty(); }

// A line of the block that belongs to it: not blank and not a comment.
bool isContentLine(const QByteArray& line)
{
    const QByteArray content = settings::without_break(line);
    const qsizetype indent = indentOf(content);
    return indent < content.size() && content.at(indent) != '#';
}

bool isModelLine(const QByteArray& line, qsizetype indent)
{
    if (indentOf(line) != indent || indent == 0)
        return false;
    return settings::is_top_level_key_line(line.mid(indent), "model");
}

QByteArray plainOrQuotedKey(const std::string& key)
{
    const Json typed = yaml::resolvePlainScalar(key);
    bool plain = typed.is_string() && !key.empty();
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            plain = false;
    }
    return plain ? QByteArray::fromStdString(key) : settings::yaml_quoted(key);
}

} // namespace

const QList<ModelProfile>& model_profiles()
{
    static const QList<ModelProfile> profiles = {
        {QStringLiteral("gemini-3.8-flash"), QStringLiteral("Gemini 3.8 Flash"), QStringLiteral("Google Gemini"),
         QStringLiteral("화면 분석과 문서 작성, 저장 검증, 외부 웹 검색을 지원합니다."),
         QStringLiteral("일반 · 외부 처리")},
        {QStringLiteral("gemini-3.7-flash"), QStringLiteral("Gemini 3.7 Flash"), QStringLiteral("Google Gemini · 기본"),
         QStringLiteral("기존 화면 분석과 문서 작성에 사용하던 기본 모델입니다. 외부 웹 검색을 지원합니다."),
         QStringLiteral("일반 · 외부 처리")},
        {QString::fromLatin1(DEEPSEEK_MODEL), QStringLiteral("DeepSeek 4.1 Flash"), QStringLiteral("OpenRouter · 외부 서비스"),
         QStringLiteral("이미지 추출·문서 작성·누락 검토를 지원합니다. 추론 low, 비저장 공급자 조건을 사용하며 외부 웹 "
                        "검색은 지원하지 않습니다."),
         QStringLiteral("일반 · 외부 처리")},
        {QString::fromLatin1(SEOUL_MODEL), QStringLiteral("Gemini 2.5 Flash"), QStringLiteral("Google Cloud · 서울"),
         QStringLiteral("서울 리전에서 추론합니다. Quillorbit 중계 구간의 국내 처리는 아직 보장되지 않습니다."),
         QStringLiteral("병원보안 · 서울 추론 / 중계 구간 국내 보장 미완료")},
        {QString::fromLatin1(QWEN_MODEL), QStringLiteral("Qwen 3.8 27B"), QStringLiteral("OpenRouter · 외부 서비스"),
         QStringLiteral("현재 OpenRouter로 전송합니다. 비저장 공급자만 사용하며, 온프레미스 연결은 추후 추가합니다."),
         QStringLiteral("병원보안 · 외부 처리 / 온프레미스 전환 예정")},
        {QString::fromLatin1(BIZ_DEEPSEEK_MODEL), QStringLiteral("DeepSeek 4.1 Flash"), QStringLiteral("BizRouter · 국내 리전"),
         kBizDetail, QStringLiteral("국내 추론 · 중계 구간 국내 보장 미완료")},
        {QString::fromLatin1(BIZ_QWEN_MODEL), QStringLiteral("Qwen 3.8 27B"), QStringLiteral("BizRouter · 국내 리전"),
         kBizDetail, QStringLiteral("국내 추론 · 중계 구간 국내 보장 미완료")},
    };
    return profiles;
}

const QList<ModelProfile>& hospital_models()
{
    static const QList<ModelProfile> rows = {*find_profile(QString::fromLatin1(SEOUL_MODEL)),
                                             *find_profile(QString::fromLatin1(QWEN_MODEL))};
    return rows;
}

const QList<QString>& bizrouter_models()
{
    static const QList<QString> ids = {QString::fromLatin1(BIZ_DEEPSEEK_MODEL), QString::fromLatin1(BIZ_QWEN_MODEL)};
    return ids;
}

const QList<UserModel>& user_models()
{
    static const QList<UserModel> models = {
        {QStringLiteral("gemini-3.8-flash"), QStringLiteral("Gemini 3.8 Flash"), true},
        {QStringLiteral("gemini-3.7-flash"), QStringLiteral("Gemini 3.7 Flash"), true},
        {QString::fromLatin1(DEEPSEEK_MODEL), QStringLiteral("DeepSeek 4.1 Flash"), true},
        {QString::fromLatin1(BIZ_DEEPSEEK_MODEL), QStringLiteral("DeepSeek 4.1 Flash (국내 리전)"), true},
        {QString::fromLatin1(QWEN_MODEL), QStringLiteral("Qwen 3.8"), true},
        {QString::fromLatin1(BIZ_QWEN_MODEL), QStringLiteral("Qwen 3.8 27B (국내 리전)"), true},
        {QString::fromLatin1(SEOUL_MODEL), QStringLiteral("Gemini 2.5 Flash (서울 리전)"), true},
    };
    return models;
}

const QList<QString>& legacy_models()
{
    static const QList<QString> ids = {QStringLiteral("gemini-3.5-flash-lite"), QStringLiteral("gemini-3-flash-preview")};
    return ids;
}

const ModelProfile* find_profile(const QString& id)
{
    for (const ModelProfile& profile : model_profiles())
        if (profile.id == id)
            return &profile;
    return nullptr;
}

bool is_supported_model(const QString& id)
{
    return find_profile(id) != nullptr || legacy_models().contains(id);
}

const UserModel* find_user_model(const QString& id)
{
    for (const UserModel& model : user_models())
        if (model.id == id)
            return &model;
    return nullptr;
}

bool is_hospital_model(const QString& model) { return model.startsWith(QLatin1String("hospital/")); }
bool is_bizrouter_model(const QString& model) { return bizrouter_models().contains(model); }

QString model_label(const QString& model)
{
    if (model.isEmpty())
        return QStringLiteral("gemini-3.7-flash");
    if (const ModelProfile* profile = find_profile(model))
        return profile->name + QStringLiteral(" (") + profile->route + QLatin1Char(')');
    return model;
}

QString display_model(const QString& model)
{
    if (const UserModel* entry = find_user_model(model))
        return entry->label;
    return model;
}

QString config_path(const QString& baseDir)
{
    const QString dir = baseDir.isEmpty() ? paths::get_base_dir() : baseDir;
    return QDir(dir).filePath(QStringLiteral("config.yaml"));
}

QString read_model(const QString& baseDir, const QString& fallback)
{
    try {
        const Json config = yaml::load(yaml::read_file(config_path(baseDir)));
        if (!config.is_object())
            return fallback;
        auto api = config.find("api");
        if (api == config.end() || !api->is_object() || api->empty())
            return fallback;
        auto model = api->find("model");
        if (model == api->end() || model->is_null())
            return fallback;
        const QString text = settings::value_text(*model);
        return text.isEmpty() ? fallback : text;
    } catch (...) {
        return fallback;
    }
}

QString save_model(const QString& model, const QString& baseDir)
{
    if (!is_supported_model(model))
        throw InvalidValueError("Unsupported model");
    const QString path = config_path(baseDir);
    const QByteArray id = model.toUtf8();
    {
        settings::ConfigWriteLock lock(path);
        settings::ConfigText text = settings::read_config_text(path, /*missingOk=*/false);
        const QByteArray nl = text.newline();
        auto& lines = text.lines;

        // The reader lets the last top-level api win, so that is the one to edit.
        qsizetype apiLine = -1;
        qsizetype editedLine = -1; // the one line replaced in place, if that is all
        for (qsizetype i = lines.size() - 1; i >= 0; --i) {
            if (settings::is_top_level_key_line(lines.at(i), "api")) {
                apiLine = i;
                break;
            }
        }

        auto endLastLine = [&] {
            if (!lines.isEmpty() && settings::line_break_of(lines.last()).isEmpty())
                lines.last() += nl;
        };

        if (apiLine < 0) {
            endLastLine();
            lines.append(QByteArrayLiteral("api:") + nl);
            lines.append(QByteArrayLiteral("  model: \"") + id + '"' + nl);
        } else if (!isBlockHeader(lines.at(apiLine))) {
            // A one-line form (`api: {…}`) cannot take a model line; a block
            // appended after it wins. It carries the other api settings so a
            // model change never resets the time-out or thinking levels.
            Json current;
            try {
                const Json parsed = yaml::load(text.join());
                if (parsed.is_object() && parsed.contains("api") && parsed["api"].is_object())
                    current = parsed["api"];
            } catch (const std::exception&) {
            }
            endLastLine();
            lines.append(QByteArrayLiteral("api:") + nl);
            bool wroteModel = false;
            if (current.is_object()) {
                for (auto it = current.begin(); it != current.end(); ++it) {
                    if (it.key() == "model") {
                        lines.append(QByteArrayLiteral("  model: \"") + id + '"' + nl);
                        wroteModel = true;
                    } else {
                        lines.append("  " + plainOrQuotedKey(it.key()) + ": " + settings::yaml_inline(it.value()) + nl);
                    }
                }
            }
            if (!wroteModel)
                lines.append(QByteArrayLiteral("  model: \"") + id + '"' + nl);
        } else {
            // The block runs to the next line at column 0 that is neither
            // blank nor a comment.
            qsizetype end = apiLine + 1;
            while (end < lines.size()) {
                const QByteArray& line = lines.at(end);
                if (isBlankLine(line) || line.startsWith(' ') || line.startsWith('\t') || line.startsWith('#')) {
                    ++end;
                    continue;
                }
                break;
            }
            // The block's own keys sit at the indent of its first key; deeper
            // "model:" lines belong to nested mappings.
            qsizetype childIndent = -1;
            for (qsizetype i = apiLine + 1; i < end; ++i) {
                if (isContentLine(lines.at(i)) && indentOf(lines.at(i)) > 0) {
                    childIndent = indentOf(lines.at(i));
                    break;
                }
            }
            qsizetype modelLine = -1;
            if (childIndent > 0) {
                for (qsizetype i = end - 1; i > apiLine; --i) {
                    if (isModelLine(lines.at(i), childIndent)) {
                        modelLine = i;
                        break;
                    }
                }
            }
            if (modelLine >= 0) {
                QByteArray br = settings::line_break_of(lines.at(modelLine));
                if (br.isEmpty())
                    br = nl;
                lines[modelLine] = lines.at(modelLine).left(childIndent) + "model: \"" + id + '"' + br;
                editedLine = modelLine;
            } else {
                // Same indent as the block's keys, so the new line joins the mapping.
                QByteArray lead = QByteArrayLiteral("  ");
                if (childIndent > 0) {
                    for (qsizetype i = apiLine + 1; i < end; ++i) {
                        if (isContentLine(lines.at(i))) {
                            lead = lines.at(i).left(childIndent);
                            break;
                        }
                    }
                }
                if (end == lines.size())
                    endLastLine();
                lines.insert(end, lead + "model: \"" + id + '"' + nl);
            }
        }

        const QByteArray bytes = text.join();
        // A model line changed in place is checked against the parse of the
        // version read; anything else is parsed whole.
        std::optional<settings::ParsedConfig> held =
            editedLine >= 0 ? settings::parse_after_block_edit(text, editedLine) : std::nullopt;
        settings::ParsedConfig parsed = held ? std::move(*held) : settings::parse_config_edit(path, bytes);
        const Json& check = parsed.tree;
        const auto api = check.find("api");
        if (api == check.end() || !api->is_object() || !api->contains("model") || (*api)["model"] != Json(id.toStdString()))
            throw settings::SettingsWriteError(
                QStringLiteral("config.yaml의 api 항목에서 모델 줄을 바꿀 수 없어 저장하지 않았습니다."));
        settings::replace_config_file(path, bytes, std::move(parsed));
    }
    QO_LOG_INFO(QStringLiteral("AI model set to ") + model);
    return model;
}

} // namespace qo::models
