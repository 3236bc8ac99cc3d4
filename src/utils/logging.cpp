// The rotating, content-safe file logger. spdlog carries the lines to the
// files (thread-safe sinks, flushed per line); what a line says is decided
// here, before spdlog sees it, so that no sink can ever receive content while
// storing is off.

#include "utils/logging.h"

#include "base/durable_file.h"
#include "base/errors.h"
#include "utils/paths.h"
#include "utils/yaml.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <spdlog/details/file_helper.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cxxabi.h>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace qo::log {

namespace {

// ---- rotating file sink ---------------------------------------------------------------

// Rotates like the usual log handlers: "name.log" → "name.log.1" → … → "name.log.<n>",
// ".1" the newest. Several processes may append to one file; each rotates on its own.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The path is kept as bytes in the file system's encoding, because std::rename and spdlog take
    // it in that form. The file is opened at once, so a failure surfaces as spdlog_ex in the setup
    // function that builds the sink.
    RotatingFileSink(const QString& path, qint64 maxBytes, int backupCount)
        : m_path(QFile::encodeName(path).toStdString()), m_maxBytes(maxBytes), m_backupCount(backupCount)
    {
        open();
    }

protected:
    // base_sink calls this with its mutex held, so the size check, the rotation and the write are
    // one step for the threads of this process. The check uses the formatted size, line ending
    // included, and comes first, so a line is not split over two files.
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        if (shouldRollover(formatted.size()))
            rollover();
        m_file.write(formatted);
    }

    void flush_() override { m_file.flush(); }

private:
    // With a limit of 100 bytes and 60 in the file, a line of 40 rotates and one of 39 does not. A
    // limit of 0 or less turns rotation off, and a size that cannot be read means the line is
    // appended to the current file.
    bool shouldRollover(std::size_t incoming)
    {
        if (m_maxBytes <= 0)
            return false;
        std::size_t current = 0;
        try {
            current = m_file.size();
        } catch (const spdlog::spdlog_ex&) {
            return false;
        }
        // An empty file is never rotated, even for a line longer than the limit.
        return current > 0 && static_cast<qint64>(current + incoming) >= m_maxBytes;
    }

    std::string numbered(int index) const { return m_path + "." + std::to_string(index); }

    void rollover()
    {
        m_file.close();
        // Works from the highest number down so that each file moves into a slot already vacated.
        // With 3 backups, .2 becomes .3 (the old .3 is dropped), then .1 becomes .2, and last the
        // live file becomes .1. Ascending order would overwrite backups not yet moved.
        for (int i = m_backupCount - 1; i >= 1; --i) {
            const std::string from = numbered(i);
            const std::string to = numbered(i + 1);
            if (QFile::exists(QString::fromStdString(from))) {
                std::remove(to.c_str());
                std::rename(from.c_str(), to.c_str());
            }
        }
        if (m_backupCount > 0) {
            const std::string first = numbered(1);
            std::remove(first.c_str());
            std::rename(m_path.c_str(), first.c_str());
        }
        // Append: another process may already have started the new file.
        open();
    }

    void open()
    {
        // A log may carry content: owner-only whatever the umask. Where that
        // cannot be done (a link in its place), the file opens as it is.
        try {
            durable::make_own_file(QFile::decodeName(QByteArray::fromStdString(m_path)));
        } catch (const std::exception&) {
        }
        // False means no truncation: a restart continues the existing log.
        m_file.open(m_path, false);
    }

    std::string m_path;
    qint64 m_maxBytes;
    int m_backupCount;
    spdlog::details::file_helper m_file;
};

// ---- logger registry ------------------------------------------------------------------

struct LoggerState {
    QString name;
    // Atomic because the setup functions may change it while other threads compare against it in
    // emitRecord without holding the registry mutex.
    std::atomic<int> level{static_cast<int>(Level::Info)};
    std::shared_ptr<spdlog::logger> files;
    bool console = false;
    // The folder chosen when the logger was created; a repeated setup_logger for the same name
    // returns it.
    QString dir;
    // A logger with a line form of its own (setup_file_logger).
    std::shared_ptr<ContentSafeFormatter> formatter;
};

// Guards g_loggers and g_product. It is not recursive and write() takes it through
// productLogger(), so nothing may be logged while it is held.
std::mutex g_registryMutex;
std::map<QString, std::shared_ptr<LoggerState>> g_loggers;
std::shared_ptr<LoggerState> g_product;

// Separate from the registry mutex because consoleWanted() takes it while setup_logger holds that
// one. Keep this order: registry first, then arguments.
std::mutex g_argumentsMutex;
// Unset means the arguments come from QCoreApplication; an empty list that was set explicitly
// counts as given.
std::optional<QStringList> g_arguments;

std::atomic<DiagnosticSanitizer> g_sanitizer{nullptr};
// While this is null, ordinary messages are treated as not permitted and replaced by the omission
// notice.
std::atomic<ContentPermission> g_contentPermission{nullptr};

// Set while a line is being formatted: a log call made from inside the content
// permission must not ask it again.
thread_local bool t_formatting = false;

// Returns a copy of the shared pointer, so a thread in the middle of a line keeps the logger alive
// even if shutdown_logger() runs meanwhile.
std::shared_ptr<LoggerState> productLogger()
{
    std::lock_guard lock(g_registryMutex);
    return g_product;
}

spdlog::level::level_enum spdLevel(Level level)
{
    switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warning: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Critical: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

QString baseName(const char* file)
{
    if (!file)
        return QStringLiteral("?");
    return QFileInfo(QString::fromUtf8(file)).fileName();
}

// The time is taken once here, so the file line and the console line of a record agree. The logger
// name is provisional: emitRecord replaces it with the name of the logger that writes.
Record makeRecord(Level level, const char* file, int line, const QString& message, const QString& traceback)
{
    Record record;
    record.level = level;
    record.loggerName = QString::fromLatin1(identity::PRODUCT_NAME);
    record.fileName = baseName(file);
    record.line = line;
    record.time = QDateTime::currentDateTime();
    record.message = message;
    record.traceback = traceback;
    return record;
}

// Explicitly set arguments win over those of the application object. With neither, the list is
// empty and the console stays on. Flags are compared with whole arguments, not with prefixes.
bool consoleWanted()
{
    QStringList arguments;
    {
        std::lock_guard lock(g_argumentsMutex);
        if (g_arguments)
            arguments = *g_arguments;
        else if (QCoreApplication::instance())
            arguments = QCoreApplication::arguments();
    }
    // Children whose standard output carries their answer line get no console copy.
    // Nor do the tray's resident windows (started with --resident or an owner
    // pipe): their standard error is appended to a start-up log on disk, kept
    // for the failure line that says why one did not come up.
    for (const char* flag : {"--memory", "--internal-streamdeck-setup", "--resident", "--owner-fd"}) {
        if (arguments.contains(QLatin1String(flag)))
            return false;
    }
    return true;
}

// Filters by level, then formats separately for the files and the console. Each formatter applies
// the content rule itself, so the permission may be asked twice for one record.
void emitRecord(const std::shared_ptr<LoggerState>& state, const Record& record)
{
    if (!state) {
        // No logger in this process: like a bare process, only warnings and
        // errors reach standard error, never a file.
        if (record.level >= Level::Warning)
            write_stream(stderr, record.traceback.isEmpty() ? record.message : record.message + '\n' + record.traceback);
        return;
    }
    if (static_cast<int>(record.level) < state->level.load())
        return;
    static const ContentSafeFormatter fileFormatter;
    // The console of a tray started from its desktop entry ends up in the
    // system journal, so it obeys the same content rule as the files. It is
    // standard error: a role's standard output carries only its answer.
    static const ContentSafeFormatter consoleFormatter(QStringLiteral("%(asctime)s - %(levelname)s - %(message)s"),
                                                       QStringLiteral("HH:mm:ss"));
    Record named = record;
    named.loggerName = state->name;
    const QByteArray line = (state->formatter ? *state->formatter : fileFormatter).format(named).toUtf8();
    // The line goes in as a finished string with its length, not as a format string, so braces in
    // a message are left as they are.
    if (state->files)
        state->files->log(spdLevel(record.level), spdlog::string_view_t(line.constData(), static_cast<std::size_t>(line.size())));
    // The console starts at Info even when the logger's level is Debug.
    if (state->console && record.level >= Level::Info)
        write_stream(stderr, consoleFormatter.format(named));
}

// __cxa_demangle returns a malloc'ed buffer that the caller owns, so the text is copied into the
// QString before it is freed. If demangling fails, the raw name is used; freeing null is harmless.
QString demangle(const char* mangled)
{
    if (!mangled)
        return QStringLiteral("unknown");
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString name = QString::fromUtf8(status == 0 && readable ? readable : mangled);
    std::free(readable);
    return name;
}

// ---- runtime events -------------------------------------------------------------------

struct RuntimeEventSpec {
    const char* event;
    // Unused slots are nullptr and are skipped by safe_runtime_message, which also counts the used
    // ones to detect extra keys.
    const char* fields[2];
};

// Each event: its fields, in template order. The templates are in runtimeMessage().
constexpr RuntimeEventSpec kRuntimeEvents[] = {
    {"picker_hotkey", {nullptr, nullptr}},
    {"picker_start", {"pid", nullptr}},
    {"picker_ready", {nullptr, nullptr}},
    {"picker_displayed", {"pid", "elapsed_ms"}},
    {"picker_failed", {nullptr, nullptr}},
    {"history_start", {"pid", nullptr}},
    {"history_displayed", {"pid", "elapsed_ms"}},
    {"history_failed", {nullptr, nullptr}},
    {"login_completed", {"server_ms", "local_ms"}},
    {"config_unreadable", {"kind", "line"}},
};

// 2 to the power 53: below it a double holds every integer exactly, so a bound in this form works
// alike for the integer and floating-point checks in validField.
constexpr double kTwoTo53 = 9007199254740992.0;

// Integers are accepted too: 7 becomes "7.0" and 12.34 becomes "12.3". Values that passed
// validField have at most 16 digits before the point, so the buffer suffices.
QString oneDecimal(const Json& value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value.get<double>());
    return QString::fromLatin1(buf);
}

// nlohmann keeps unsigned and signed integers as different kinds, so each is read in its own type.
QString integerText(const Json& value)
{
    if (value.is_number_unsigned())
        return QString::number(value.get<std::uint64_t>());
    return QString::number(value.get<std::int64_t>());
}

// Admits nothing but non-negative numbers below 2 to the power 53, so no text can reach a runtime
// message through a field. A pid of 12 passes; 12.0, -1, true and "12" do not. An elapsed_ms of
// 12.5 passes, because the whole-number rule covers just pid, kind and line.
bool validField(const char* name, const Json& value)
{
    if (value.is_boolean() || !value.is_number())
        return false;
    if ((std::string_view(name) == "pid" || std::string_view(name) == "kind" || std::string_view(name) == "line")
        && !value.is_number_integer())
        return false;
    // runtimeMessage casts kind to yaml::Problem, so it must not exceed the last enumerator. A
    // huge unsigned value may turn negative in this conversion and get past this test, but the
    // range check further down refuses it.
    if (std::string_view(name) == "kind" && value.get<std::int64_t>() > static_cast<int>(yaml::Problem::Last))
        return false;
    if (value.is_number_float()) {
        const double v = value.get<double>();
        return std::isfinite(v) && v >= 0.0 && v < kTwoTo53;
    }
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() < static_cast<std::uint64_t>(kTwoTo53);
    const std::int64_t v = value.get<std::int64_t>();
    return v >= 0 && v < static_cast<std::int64_t>(kTwoTo53);
}

// Expects an object that safe_runtime_message has checked: operator[] on a const Json requires the
// key to exist. An event added to kRuntimeEvents needs a branch here as well, otherwise its
// message is empty.
QString runtimeMessage(const std::string& event, const Json& v)
{
    if (event == "picker_hotkey")
        return QStringLiteral("Document picker hotkey pressed.");
    if (event == "picker_start")
        return QStringLiteral("Document picker prewarm started PID=") + integerText(v["pid"]);
    if (event == "picker_ready")
        return QStringLiteral("Document picker UI ready (hidden)");
    if (event == "picker_displayed")
        return QStringLiteral("Document picker displayed PID=") + integerText(v["pid"]) + QStringLiteral(" elapsed_ms=") +
               oneDecimal(v["elapsed_ms"]);
    if (event == "picker_failed")
        return QStringLiteral("Document picker prewarm failed; background retry scheduled");
    if (event == "history_start")
        return QStringLiteral("History prewarm started PID=") + integerText(v["pid"]);
    if (event == "history_displayed")
        return QStringLiteral("History displayed PID=") + integerText(v["pid"]) + QStringLiteral(" elapsed_ms=") +
               oneDecimal(v["elapsed_ms"]);
    if (event == "history_failed")
        return QStringLiteral("History prewarm failed; background retry scheduled");
    if (event == "login_completed")
        return QStringLiteral("Member login completed server_ms=") + oneDecimal(v["server_ms"]) +
               QStringLiteral(" local_ms=") + oneDecimal(v["local_ms"]);
    if (event == "config_unreadable") {
        const auto kind = static_cast<yaml::Problem>(v["kind"].get<int>());
        const qint64 line = v["line"].get<qint64>();
        return QStringLiteral("config.yaml unreadable (") + QString::fromLatin1(yaml::problem_name(kind))
               + (line > 0 ? QStringLiteral(", line ") + QString::number(line) : QString())
               + QStringLiteral("); content storage stays off until it reads");
    }
    return {};
}

// Text from outside (a link, a server's answer, a file name) must not start
// a line of its own or send terminal escapes to whoever reads the log: every
// control character, and the Unicode line and paragraph separators that
// editors and viewers break lines at, is written as an escape.
// `keepLineBreaks` for a traceback, whose lines are ours.
QString escapeControls(const QString& text, bool keepLineBreaks)
{
    const auto isControl = [](char16_t u) {
        return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
    };
    // Ordinary text is returned as it is, which for a QString shares the data instead of building
    // a new string.
    if (std::none_of(text.begin(), text.end(), [&](QChar ch) { return isControl(ch.unicode()); }))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (!isControl(u) || (keepLineBreaks && u == u'\n'))
            out += ch;
        else if (u == u'\n')
            out += QLatin1String("\\n");
        else if (u == u'\r')
            out += QLatin1String("\\r");
        else if (u == u'\t')
            out += QLatin1String("\\t");
        else if (u > 0xff)
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
    }
    return out;
}

} // namespace

// ---- public -----------------------------------------------------------------------------

QString levelName(Level level)
{
    switch (level) {
    case Level::Debug: return QStringLiteral("DEBUG");
    case Level::Info: return QStringLiteral("INFO");
    case Level::Warning: return QStringLiteral("WARNING");
    case Level::Error: return QStringLiteral("ERROR");
    case Level::Critical: return QStringLiteral("CRITICAL");
    }
    return QStringLiteral("INFO");
}

// Accepts a known event with exactly its listed fields. {"event": "history_start", "pid": 41} has
// 2 members, 1 field plus the event, and passes; one more key makes 3 and is refused. The text is
// then built from a fixed template and checked numbers, which is why ContentSafeFormatter may
// write it without asking the content permission.
std::optional<QString> safe_runtime_message(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto eventIt = value.find("event");
    if (eventIt == value.end() || !eventIt->is_string())
        return std::nullopt;
    const std::string event = eventIt->get<std::string>();
    for (const RuntimeEventSpec& spec : kRuntimeEvents) {
        if (event != spec.event)
            continue;
        std::size_t fieldCount = 0;
        for (const char* field : spec.fields) {
            if (!field)
                continue;
            ++fieldCount;
            const auto it = value.find(field);
            if (it == value.end() || !validField(field, *it))
                return std::nullopt;
        }
        if (value.size() != fieldCount + 1)
            return std::nullopt;
        return runtimeMessage(event, value);
    }
    return std::nullopt;
}

// The pointer is atomic, so it can be set while other threads are logging. Until one is set,
// transport diagnostics fall under the ordinary content rule in ContentSafeFormatter.
void set_diagnostic_sanitizer(DiagnosticSanitizer sanitizer) { g_sanitizer.store(sanitizer); }

void set_content_permission(ContentPermission permission) { g_contentPermission.store(permission); }

Formatter::Formatter(QString format, QString dateFormat)
    : m_format(std::move(format)), m_dateFormat(std::move(dateFormat))
{
}

// Applies no content rule, though control characters are still escaped.
// ContentSafeFormatter::format decides what may be said and then uses the same formatUnchecked.
QString Formatter::format(const Record& record) const { return formatUnchecked(record); }

// Expands %(field)s placeholders and turns %% into a single percent sign. Anything malformed or
// unknown stays literal: the percent sign is copied and the scan goes on with the next character.
// For "%(name)s" at position 0 the bracket closes at 6, the field is the 4 characters from 2, and
// i moves to the final letter at 7, which the loop then steps past.
QString Formatter::formatUnchecked(const Record& record) const
{
    QString out;
    out.reserve(m_format.size() + record.message.size() + 64);
    const int n = static_cast<int>(m_format.size());
    for (int i = 0; i < n; ++i) {
        const QChar c = m_format.at(i);
        if (c != QLatin1Char('%') || i + 1 >= n) {
            out += c;
            continue;
        }
        if (m_format.at(i + 1) == QLatin1Char('%')) {
            out += QLatin1Char('%');
            ++i;
            continue;
        }
        const int close = m_format.indexOf(QLatin1Char(')'), i + 2);
        if (m_format.at(i + 1) != QLatin1Char('(') || close < 0 || close + 1 >= n) {
            out += c;
            continue;
        }
        const QString field = m_format.mid(i + 2, close - i - 2);
        QString value;
        if (field == QLatin1String("asctime"))
            value = record.time.toString(m_dateFormat);
        else if (field == QLatin1String("name"))
            value = record.loggerName;
        else if (field == QLatin1String("levelname"))
            value = levelName(record.level);
        else if (field == QLatin1String("filename"))
            value = record.fileName;
        else if (field == QLatin1String("lineno"))
            value = QString::number(record.line);
        else if (field == QLatin1String("message"))
            value = escapeControls(record.message, false);
        else {
            out += c;
            continue;
        }
        out += value;
        i = close + 1; // skips the conversion letter (s or d)
    }
    // The traceback follows on lines of its own. Its trailing line breaks are cut, as the sink or
    // stream ends the record and a blank line would otherwise appear in the log.
    if (!record.traceback.isEmpty()) {
        QString traceback = escapeControls(record.traceback, true);
        while (traceback.endsWith(QLatin1Char('\n')))
            traceback.chop(1);
        out += QLatin1Char('\n') + traceback;
    }
    return out;
}

ContentSafeFormatter::ContentSafeFormatter(QString format, QString dateFormat)
    : Formatter(std::move(format), std::move(dateFormat))
{
}

// Tries three routes in order: a valid runtime event, a sanitised transport diagnostic, then the
// content permission. The working copy drops the traceback at the start, so a traceback is written
// just on the last route, when the permission is granted and the original record is used.
QString ContentSafeFormatter::format(const Record& record) const
{
    Record copy = record;
    copy.traceback.clear();
    // The event is checked again and its text rebuilt, so the message in the record is not relied
    // on here. An event that fails the check is treated as ordinary content.
    if (record.runtimeDiagnostic) {
        if (const std::optional<QString> message = safe_runtime_message(*record.runtimeDiagnostic)) {
            copy.message = *message;
            return formatUnchecked(copy);
        }
    }
    if (record.transportDiagnostic && record.transportDiagnostic->is_object()) {
        if (const DiagnosticSanitizer sanitizer = g_sanitizer.load()) {
            // The sanitizer may throw, and dumps refuses NaN and infinities by throwing. Neither
            // may cost the log line, so both end in the content rule.
            try {
                copy.message = QStringLiteral("Relay diagnostic: ") +
                               QString::fromStdString(json::dumps(sanitizer(*record.transportDiagnostic)));
                return formatUnchecked(copy);
            } catch (...) {
                // falls through to the content rule
            }
        }
    }
    bool allowed = false;
    const ContentPermission permission = g_contentPermission.load();
    // A log call made inside the permission finds the flag set and gets the omission notice;
    // without the flag the two would call each other without end. The flag is per thread, so other
    // threads can still ask.
    if (permission && !t_formatting) {
        t_formatting = true;
        allowed = permission();
        t_formatting = false;
    }
    if (!allowed) {
        copy.message = QString::fromLatin1(CONTENT_OMITTED);
        return formatUnchecked(copy);
    }
    return formatUnchecked(record);
}

void write(Level level, const char* file, int line, const QString& message, const QString& traceback)
{
    emitRecord(productLogger(), makeRecord(level, file, line, message, traceback));
}

// Refuses an invalid event before anything is logged, so a mistake shows at the call. The event
// travels in the record beside the text, because ContentSafeFormatter recognises a runtime
// diagnostic by it.
void runtime_event(const char* file, int line, const Json& event)
{
    const std::optional<QString> message = safe_runtime_message(event);
    if (!message)
        throw InvalidValueError("Invalid runtime diagnostic");
    Record record = makeRecord(Level::Info, file, line, *message, {});
    record.runtimeDiagnostic = event;
    emitRecord(productLogger(), record);
}

// A diagnostic that cannot be serialised gives a placeholder instead of an exception in the
// caller. The original also goes into the record, since ContentSafeFormatter sanitises that itself
// and does not read this text unless it falls back to the content rule.
void transport_diagnostic(Level level, const char* file, int line, const Json& diagnostic)
{
    QString text;
    try {
        const DiagnosticSanitizer sanitizer = g_sanitizer.load();
        text = QString::fromStdString(json::dumps(sanitizer && diagnostic.is_object() ? sanitizer(diagnostic) : diagnostic));
    } catch (...) {
        text = QStringLiteral("(unprintable)");
    }
    Record record = makeRecord(level, file, line, QStringLiteral("Relay diagnostic: ") + text, {});
    record.transportDiagnostic = diagnostic;
    emitRecord(productLogger(), record);
}

QString setup_logger(const QString& name, const QString& logDir, Level level)
{
    // A relative folder is resolved against the base directory, not the current one, so the place
    // does not depend on where the process was started.
    const QString dir = QDir::cleanPath(QDir::isAbsolutePath(logDir) ? logDir
                                                                     : QDir(paths::get_base_dir()).filePath(logDir));
    std::shared_ptr<LoggerState> state;
    {
        // Held from the lookup to the registration, so two threads setting up the same name cannot
        // both open its files.
        std::lock_guard lock(g_registryMutex);
        try {
            durable::make_own_folder(dir);
        } catch (const OsError&) {
            throw OsError(QStringLiteral("로그 폴더를 만들 수 없습니다: %1").arg(dir));
        }
        const auto existing = g_loggers.find(name);
        // A second setup of the same name changes just the level; the sinks and the folder of the
        // first stay.
        if (existing != g_loggers.end()) {
            existing->second->level.store(static_cast<int>(level));
            return existing->second->dir;
        }
        state = std::make_shared<LoggerState>();
        state->name = name;
        state->dir = dir;
        state->level.store(static_cast<int>(level));
        try {
            auto mainSink = std::make_shared<RotatingFileSink>(
                QDir(dir).filePath(QString::fromLatin1(identity::LOG_FILENAME)), LOG_MAX_BYTES, LOG_BACKUP_COUNT);
            auto errorSink = std::make_shared<RotatingFileSink>(
                QDir(dir).filePath(QString::fromLatin1(ERROR_LOG_FILENAME)), LOG_MAX_BYTES, ERROR_LOG_BACKUP_COUNT);
            // The main file takes every line and the error file those from Error up, so an error
            // appears in both.
            mainSink->set_level(spdlog::level::trace);
            errorSink->set_level(spdlog::level::err);
            // emitRecord has already built the whole line; spdlog's default pattern would put a
            // second time and level in front of it.
            mainSink->set_pattern("%v");
            errorSink->set_pattern("%v");
            state->files = std::make_shared<spdlog::logger>(name.toStdString(),
                                                            spdlog::sinks_init_list{mainSink, errorSink});
        } catch (const spdlog::spdlog_ex& e) {
            throw OsError(QStringLiteral("로그 파일을 열 수 없습니다: %1 (%2)").arg(dir, QString::fromUtf8(e.what())));
        }
        // LoggerState::level is the one filter. spdlog's own default of info would drop Debug
        // lines here.
        state->files->set_level(spdlog::level::trace);
        state->files->flush_on(spdlog::level::trace);
        state->console = consoleWanted();
        // Registered after everything that can throw, so a failed setup leaves no half-built
        // logger behind and can be tried again.
        g_loggers[name] = state;
        if (name == QLatin1String(identity::PRODUCT_NAME))
            g_product = state;
    }
    // Runs after g_product is set and the registry mutex is released: both hooks lead to write(),
    // which needs the first and locks the second.
    if (name == QLatin1String(identity::PRODUCT_NAME)) {
        paths::setWarningSink([](const QString& message) { write(Level::Warning, "paths.cpp", 0, message); });
        set_sink(&write);
    }

    const QString rule(60, QLatin1Char('='));
    // Writes to this logger's state directly, so a logger other than the product one gets its
    // banner in its own files. The lines are Info: a higher level suppresses them, and the content
    // rule applies to them as to any message.
    const auto banner = [&](const QString& message) {
        emitRecord(state, makeRecord(Level::Info, __FILE__, __LINE__, message, {}));
    };
    banner(rule);
    banner(QString::fromLatin1(identity::PRODUCT_NAME) + QStringLiteral(" Logger initialized - ") +
           QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    banner(QStringLiteral("Log directory: ") + QDir(dir).absolutePath());
    banner(QStringLiteral("Log level: ") + levelName(level));
    banner(rule);
    return dir;
}

// Sets up the product logger with a single file, a line form of its own, and neither a console
// copy nor an error file. If a product logger exists, its sinks stay and just the level changes.
QString setup_file_logger(const QString& path, Level level)
{
    const QString file = QFileInfo(path).absoluteFilePath();
    const QString dir = QFileInfo(file).absolutePath();
    std::lock_guard lock(g_registryMutex);
    if (!QDir().mkpath(dir))
        throw OsError(QStringLiteral("로그 폴더를 만들 수 없습니다: %1").arg(dir));
    if (g_product) {
        g_product->level.store(static_cast<int>(level));
        return file;
    }
    auto state = std::make_shared<LoggerState>();
    state->name = QString::fromLatin1(identity::PRODUCT_NAME);
    state->dir = dir;
    state->level.store(static_cast<int>(level));
    state->formatter = std::make_shared<ContentSafeFormatter>(QStringLiteral("%(asctime)s %(levelname)s %(message)s"),
                                                              QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    try {
        auto sink = std::make_shared<RotatingFileSink>(file, LOG_MAX_BYTES, LOG_BACKUP_COUNT);
        sink->set_level(spdlog::level::trace);
        sink->set_pattern("%v");
        state->files = std::make_shared<spdlog::logger>(state->name.toStdString(), spdlog::sinks_init_list{sink});
    } catch (const spdlog::spdlog_ex& e) {
        throw OsError(QStringLiteral("로그 파일을 열 수 없습니다: %1 (%2)").arg(file, QString::fromUtf8(e.what())));
    }
    state->files->set_level(spdlog::level::trace);
    state->files->flush_on(spdlog::level::trace);
    state->console = false;
    // Stored under the product name, so a later setup_logger for that name finds this logger and
    // adjusts its level instead of opening more files.
    g_loggers[state->name] = state;
    g_product = state;
    set_sink(&write);
    return file;
}

// Call this before setup_logger: the console decision is made once, when the logger is created,
// and later changes do not affect it.
void set_process_arguments(const QStringList& arguments)
{
    std::lock_guard lock(g_argumentsMutex);
    g_arguments = arguments;
}

bool logger_ready() { return productLogger() != nullptr; }

// Takes the loggers out under the lock and flushes them after releasing it. From then on write()
// finds no product logger and sends just warnings and errors to standard error. A file closes when
// the last thread still holding its state lets go.
void shutdown_logger()
{
    std::map<QString, std::shared_ptr<LoggerState>> loggers;
    {
        std::lock_guard lock(g_registryMutex);
        loggers.swap(g_loggers);
        g_product.reset();
    }
    paths::setWarningSink({});
    set_sink(nullptr);
    for (auto& [name, state] : loggers) {
        if (state->files)
            state->files->flush();
    }
}

// The project's own errors name themselves; for others typeid gives the dynamic type, so an error
// caught as std::exception is still reported by its real class.
QString exception_type_name(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const qo::Error*>(&error))
        return QString::fromLatin1(own->typeName());
    return demangle(typeid(error).name());
}

QString describe_exception(const std::exception& error)
{
    return exception_type_name(error) + QStringLiteral(": ") + QString::fromUtf8(error.what());
}

// Meant to be called from a catch block; with no exception in flight the result is empty.
// Rethrowing is how the type is recovered: a standard exception is named by exception_type_name,
// and anything else through the C++ runtime, so a thrown 5 gives "int".
QString current_exception_type_name()
{
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return {};
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return exception_type_name(e);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return demangle(type ? type->name() : nullptr);
    }
}

QString describe_current_exception()
{
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return {};
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return describe_exception(e);
    } catch (...) {
        // A thrown value that is no std::exception has no what(), so the type name is all that can
        // be reported.
        return current_exception_type_name();
    }
}

} // namespace qo::log
