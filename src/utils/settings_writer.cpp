#include "utils/settings_writer.h"

#include "base/durable_file.h"

#include "utils/yaml.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>

namespace qo::settings {

namespace {

const QByteArray kBom("\xEF\xBB\xBF");

std::recursive_mutex& writerMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Depth of ConfigWriteLock nesting on the thread that holds writerMutex();
// only that thread touches it.
int g_lockDepth = 0;

void appendUtf8(QByteArray& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

QByteArray hexEscape(const char* prefix, char32_t cp, int digits)
{
    return QByteArray(prefix) + QByteArray::number(static_cast<uint>(cp), 16).toUpper().rightJustified(digits, '0');
}

} // namespace

QString save_failure_message(const std::exception& error)
{
    return QStringLiteral("config.yaml 저장 실패: ") + QString::fromUtf8(error.what());
}

QString value_text(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.is_number_float())
        return QString::fromStdString(json::formatDouble(value.get<double>()));
    return QString::fromStdString(value.dump());
}

// ---- lock ---------------------------------------------------------------------

ConfigWriteLock::ConfigWriteLock(const QString& targetPath, int timeoutMs) : m_guard(writerMutex())
{
    // A writer nested in another on the same thread (the model setter calling
    // the model writer) already holds the file lock; QLockFile is not re-entrant.
    if (g_lockDepth++ > 0)
        return;
    const QFileInfo info(targetPath);
    const QString lockPath = info.absoluteDir().filePath(QLatin1Char('.') + info.fileName() + QStringLiteral(".lock"));
    m_file = std::make_unique<QLockFile>(lockPath);
    // A writer holds the lock for milliseconds; a lock this old was left by a crash.
    m_file->setStaleLockTime(30000);
    if (m_file->tryLock(timeoutMs)) {
        m_ownsFile = true;
        return;
    }
    --g_lockDepth;
    const auto error = m_file->error();
    m_file.reset();
    if (error == QLockFile::LockFailedError)
        throw SettingsWriteError(QStringLiteral("다른 창에서 설정을 저장하는 중입니다. 잠시 후 다시 시도하세요."));
    throw SettingsWriteError(
        QStringLiteral("설정 폴더에 쓸 수 없습니다. 폴더의 쓰기 권한과 디스크 공간을 확인하세요 (%1)")
            .arg(QDir::toNativeSeparators(info.absolutePath())),
        EACCES);
}

ConfigWriteLock::~ConfigWriteLock()
{
    if (m_ownsFile)
        m_file->unlock();
    --g_lockDepth;
}

// ---- lines ------------------------------------------------------------------

QByteArray ConfigText::newline() const
{
    for (const QByteArray& line : lines) {
        const QByteArray br = line_break_of(line);
        if (!br.isEmpty())
            return br;
    }
    return QByteArrayLiteral("\n");
}

QByteArray ConfigText::join() const
{
    QByteArray out = bom;
    for (const QByteArray& line : lines)
        out += line;
    return out;
}

ConfigText split_config_text(const QByteArray& bytes)
{
    ConfigText text;
    text.existed = true;
    qsizetype pos = 0;
    if (bytes.startsWith(kBom)) {
        text.bom = kBom;
        pos = kBom.size();
    }
    const qsizetype n = bytes.size();
    qsizetype start = pos;
    while (pos < n) {
        const char c = bytes.at(pos);
        if (c == '\n' || c == '\r') {
            qsizetype end = pos + 1;
            if (c == '\r' && end < n && bytes.at(end) == '\n')
                ++end;
            text.lines.append(bytes.mid(start, end - start));
            start = pos = end;
        } else {
            ++pos;
        }
    }
    if (start < n)
        text.lines.append(bytes.mid(start));
    return text;
}

ConfigText read_config_text(const QString& path, bool missingOk)
{
    QFile file(path);
    if (!file.exists()) {
        if (missingOk)
            return ConfigText {};
        throw SettingsWriteError(QStringLiteral("config.yaml 파일이 없습니다 (%1)").arg(QDir::toNativeSeparators(path)),
                                 ENOENT);
    }
    QByteArray bytes;
    try {
        bytes = yaml::read_file(path);
    } catch (const durable::ReadError& e) {
        throw SettingsWriteError(QStringLiteral("config.yaml을 읽을 수 없습니다 (%1): %2")
                                     .arg(QDir::toNativeSeparators(path), e.message()),
                                 e.errnoValue());
    }
    return split_config_text(bytes);
}

QByteArray line_break_of(const QByteArray& line)
{
    if (line.endsWith("\r\n"))
        return QByteArrayLiteral("\r\n");
    if (line.endsWith('\n'))
        return QByteArrayLiteral("\n");
    if (line.endsWith('\r'))
        return QByteArrayLiteral("\r");
    return {};
}

QByteArray without_break(const QByteArray& line)
{
    return line.first(line.size() - line_break_of(line).size());
}

bool is_top_level_key_line(const QByteArray& line, const QByteArray& key)
{
    if (key.isEmpty() || !line.startsWith(key))
        return false;
    qsizetype i = key.size();
    while (i < line.size() && (line.at(i) == ' ' || line.at(i) == '\t'))
        ++i;
    return i < line.size() && line.at(i) == ':';
}

// ---- values -------------------------------------------------------------------

QByteArray yaml_quoted(const QString& text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char32_t cp : text.toUcs4()) {
        switch (cp) {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case 0: out += "\\0"; continue;
        case 0x85: out += "\\N"; continue;     // next line: a line break inside YAML text
        case 0x2028: out += "\\L"; continue;   // line separator
        case 0x2029: out += "\\P"; continue;   // paragraph separator
        default: break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            out += hexEscape("\\x", cp, 2);
        } else if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
            out += hexEscape("\\u", cp, 4); // not printable for libyaml
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            appendUtf8(out, 0xFFFD); // a lone surrogate has no YAML form
        } else if (cp > 0x10FFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, cp);
        }
    }
    out += '"';
    return out;
}

QByteArray ascii_quoted(const QString& text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char32_t cp : text.toUcs4()) {
        switch (cp) {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (cp >= 0x20 && cp < 0x7F)
            out += static_cast<char>(cp);
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            out += "\\uFFFD"; // a lone surrogate has no text form
        else if (cp <= 0xFFFF)
            out += hexEscape("\\u", cp, 4);
        else if (cp <= 0x10FFFF)
            out += hexEscape("\\U", cp, 8);
        else
            out += "\\uFFFD";
    }
    out += '"';
    return out;
}

QByteArray yaml_quoted(const std::string& utf8)
{
    return yaml_quoted(QString::fromStdString(utf8));
}

QByteArray yaml_inline(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return QByteArrayLiteral("null");
    case Json::value_t::boolean: return value.get<bool>() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    case Json::value_t::number_integer: return QByteArray::number(value.get<qint64>());
    case Json::value_t::number_unsigned: return QByteArray::number(value.get<quint64>());
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        if (std::isnan(d))
            return QByteArrayLiteral(".nan");
        if (std::isinf(d))
            return d > 0 ? QByteArrayLiteral(".inf") : QByteArrayLiteral("-.inf");
        return QByteArray::fromStdString(json::formatDouble(d));
    }
    case Json::value_t::string: return yaml_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: {
        QByteArray out("[");
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            out += yaml_inline(item);
        }
        return out + ']';
    }
    case Json::value_t::object: {
        QByteArray out("{");
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            out += yaml_quoted(it.key()) + ": " + yaml_inline(it.value());
        }
        return out + '}';
    }
    default: return QByteArrayLiteral("null");
    }
}

// ---- replace --------------------------------------------------------------------

void replace_config_file(const QString& path, const QByteArray& bytes)
{
    const QString shown = QDir::toNativeSeparators(path);
    std::optional<durable::Writer> file;
    try {
        file.emplace(path);
    } catch (const durable::WriteError& e) {
        throw SettingsWriteError(
            QStringLiteral("설정 폴더에 임시 파일을 만들 수 없습니다. 폴더의 쓰기 권한과 디스크 공간을 확인하세요 (%1): %2")
                .arg(shown, durable::cause_text(e.errnoValue())),
            e.errnoValue());
    }
    try {
        file->write(bytes);
        file->commit();
    } catch (const durable::WriteError& e) {
        throw SettingsWriteError(
            QStringLiteral("설정 파일을 끝까지 쓰지 못했습니다. 디스크 공간을 확인하세요 (%1): %2")
                .arg(shown, durable::cause_text(e.errnoValue())),
            e.errnoValue());
    }
}

Json parse_config_for_check(const QByteArray& bytes)
{
    Json parsed;
    try {
        parsed = yaml::load(bytes);
    } catch (const std::exception& e) {
        throw SettingsWriteError(
            QStringLiteral("config.yaml에 읽을 수 없는 내용이 있어 저장하지 않았습니다: %1").arg(QString::fromUtf8(e.what())));
    }
    if (parsed.is_null())
        return Json::object();
    if (!parsed.is_object())
        throw SettingsWriteError(QStringLiteral("config.yaml이 '이름: 값' 목록 형식이 아니어서 저장하지 않았습니다."));
    return parsed;
}

} // namespace qo::settings
