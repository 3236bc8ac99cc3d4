#pragma once
// The process's one logger ("Quillorbit"). Use the macros: they carry the
// source location that every file line shows.
//
// File lines go through the content-safe formatter: unless the installed
// content permission allows storing patient content now, every message becomes
// "Content omitted (storage disabled)" except runtime events and sanitised
// relay diagnostics.
//
// Files (after setup_logger): logs/quillorbit.log (5,242,880 bytes, backups
// .1 to .5) and logs/error.log (errors only, backups .1 to .3). A copy goes
// to standard error unless the process was started with --memory (its
// standard error is read with its answer); standard output stays for the
// answer a role gives its caller. Before setup_logger, warnings and errors go
// to standard error only.

#include "base/log_sink.h"
#include "utils/app_identity.h"
#include "utils/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

namespace qo::log {

// Level is in base/log_sink.h, shared with the log sink of the lower layers.

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
QString levelName(Level level);

// Writes one record. `traceback` (optional) follows the message on the next lines.
void write(Level level, const char* file, int line, const QString& message, const QString& traceback = {});

// One runtime event from the fixed table: {"event": name, fields...}.
// Throws InvalidValueError("Invalid runtime diagnostic") when it does not pass the schema.
void runtime_event(const char* file, int line, const Json& event);

// A relay transport diagnostic (a mapping); only its sanitised form reaches the files.
void transport_diagnostic(Level level, const char* file, int line, const Json& diagnostic);

// The message of a runtime event, or nothing when the value is not a valid
// event of the table (unknown event, a missing or extra field, a field that
// is not a finite number in [0, 2^53), a pid that is not an integer).
std::optional<QString> safe_runtime_message(const Json& value);

// The relay area installs its whitelisting function (safe_diagnostic) here.
// Without one, diagnostics are treated like any other message.
using DiagnosticSanitizer = Json (*)(const Json& diagnostic);
void set_diagnostic_sanitizer(DiagnosticSanitizer sanitizer);

// Whether patient content may be written now. Each process installs the
// storage policy's check (storage::storage_allowed) at start; without one,
// every message is omitted, as when the settings cannot be read.
using ContentPermission = bool (*)();
void set_content_permission(ContentPermission permission);

// One log record as the formatters see it.
struct Record {
    Level level = Level::Info;
    QString loggerName;
    QString fileName; // base name of the source file
    int line = 0;
    QDateTime time;
    QString message;
    QString traceback;
    std::optional<Json> runtimeDiagnostic;
    std::optional<Json> transportDiagnostic;
};

// A line formatter with the %(field)s placeholders asctime, name, levelname,
// filename, lineno, message (and %(lineno)d). The traceback, when present,
// follows on the next lines.
class Formatter {
public:
    explicit Formatter(QString format, QString dateFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    virtual ~Formatter() = default;
    virtual QString format(const Record& record) const;

protected:
    QString formatUnchecked(const Record& record) const;

private:
    QString m_format;
    QString m_dateFormat;
};

// The formatter of every file line: in order, a valid runtime event prints its
// template; a relay diagnostic prints "Relay diagnostic: " with its sanitised
// JSON; unless the content permission allows it the message becomes "Content
// omitted (storage disabled)" without traceback; otherwise the record as it is.
class ContentSafeFormatter : public Formatter {
public:
    static constexpr const char* DETAILED_FORMAT =
        "%(asctime)s - %(name)s - %(levelname)s - [%(filename)s:%(lineno)d] - %(message)s";
    explicit ContentSafeFormatter(QString format = QString::fromLatin1(DETAILED_FORMAT),
                                  QString dateFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QString format(const Record& record) const override;
};

inline constexpr const char* CONTENT_OMITTED = "Content omitted (storage disabled)";
inline constexpr const char* ERROR_LOG_FILENAME = "error.log";
inline constexpr qint64 LOG_MAX_BYTES = 5242880;
inline constexpr int LOG_BACKUP_COUNT = 5;
inline constexpr int ERROR_LOG_BACKUP_COUNT = 3;

// Sets up the named logger with its two rotating files in `logDir` (relative:
// inside the base directory, created when missing) and, unless --memory or
// --internal-streamdeck-setup is among the process's arguments, the console
// copy; then logs the banner.
// A second call only sets the level. Returns the absolute log folder.
QString setup_logger(const QString& name = QString::fromLatin1(identity::PRODUCT_NAME),
                     const QString& logDir = QStringLiteral("logs"), Level level = Level::Info);

// For a process whose only log is one file of its own: the product logger
// writes `path` alone (rotated at LOG_MAX_BYTES, LOG_BACKUP_COUNT backups), no
// console, no error.log, lines "<local time>,<ms> <LEVEL> <message>" through
// the content-safe formatter. Returns the absolute path.
QString setup_file_logger(const QString& path, Level level = Level::Info);

// The process's command line as started (the dispatch records it first thing).
void set_process_arguments(const QStringList& arguments);

// True once setup_logger has run for the product logger.
bool logger_ready();

// Flushes and closes the files and forgets every logger (tests; process end).
void shutdown_logger();

// "qo::InvalidValueError" style type name of an exception (our own errors give their typeName()).
QString exception_type_name(const std::exception& error);
// "<type>: <message>", the traceback text of a caught exception.
QString describe_exception(const std::exception& error);
// The same for the exception being handled now (inside a catch block); empty outside one.
QString current_exception_type_name();
QString describe_current_exception();

} // namespace qo::log

#define QO_LOG_DEBUG(msg) ::qo::log::write(::qo::log::Level::Debug, __FILE__, __LINE__, (msg))
#define QO_LOG_INFO(msg) ::qo::log::write(::qo::log::Level::Info, __FILE__, __LINE__, (msg))
#define QO_LOG_WARNING(msg) ::qo::log::write(::qo::log::Level::Warning, __FILE__, __LINE__, (msg))
#define QO_LOG_ERROR(msg) ::qo::log::write(::qo::log::Level::Error, __FILE__, __LINE__, (msg))
#define QO_LOG_EXCEPTION(msg, traceback) \
    ::qo::log::write(::qo::log::Level::Error, __FILE__, __LINE__, (msg), (traceback))
#define QO_RUNTIME_EVENT(json) ::qo::log::runtime_event(__FILE__, __LINE__, (json))
#define QO_LOG_DIAGNOSTIC(level, json) ::qo::log::transport_diagnostic((level), __FILE__, __LINE__, (json))
