#pragma once
// The process's one logger ("Quillorbit"). Use the macros: they carry the
// source location that every file line shows.
//
// File lines go through the content-safe formatter: while storing patient
// content is off, every message becomes "Content omitted (storage disabled)"
// except runtime events and sanitised relay diagnostics.

#include "utils/json.h"

#include <QString>

namespace qo::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// Writes one record. `traceback` (optional) follows the message on the next lines.
void write(Level level, const char* file, int line, const QString& message, const QString& traceback = {});

// One runtime event from the fixed table: {"event": name, fields...}.
// Throws InvalidValueError("Invalid runtime diagnostic") when it does not pass the schema.
void runtime_event(const char* file, int line, const Json& event);

// A relay transport diagnostic (a mapping); only its sanitised form reaches the files.
void transport_diagnostic(Level level, const char* file, int line, const Json& diagnostic);

} // namespace qo::log

#define QO_LOG_DEBUG(msg) ::qo::log::write(::qo::log::Level::Debug, __FILE__, __LINE__, (msg))
#define QO_LOG_INFO(msg) ::qo::log::write(::qo::log::Level::Info, __FILE__, __LINE__, (msg))
#define QO_LOG_WARNING(msg) ::qo::log::write(::qo::log::Level::Warning, __FILE__, __LINE__, (msg))
#define QO_LOG_ERROR(msg) ::qo::log::write(::qo::log::Level::Error, __FILE__, __LINE__, (msg))
#define QO_LOG_EXCEPTION(msg, traceback) \
    ::qo::log::write(::qo::log::Level::Error, __FILE__, __LINE__, (msg), (traceback))
#define QO_RUNTIME_EVENT(json) ::qo::log::runtime_event(__FILE__, __LINE__, (json))
#define QO_LOG_DIAGNOSTIC(level, json) ::qo::log::transport_diagnostic((level), __FILE__, __LINE__, (json))
