#pragma once
// Log lines of the layers below utils (platform, base), which cannot reach the
// process logger of utils/logging.h. setup_logger installs that logger as the
// sink; until then, and after shutdown_logger, warnings and errors go to
// standard error alone, as the process logger itself does before it is set up.

#include <QString>
#include <cstdio>

namespace qo::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

using Sink = void (*)(Level level, const char* file, int line, const QString& message, const QString& traceback);

// Installs the sink; nullptr goes back to standard error.
void set_sink(Sink sink);

// One record through the sink.
void write_to_sink(Level level, const char* file, int line, const QString& message, const QString& traceback = {});

// Writes the text and a line break as UTF-8 and flushes; one writer at a time,
// so lines of different threads never mix.
void write_stream(FILE* stream, const QString& text);

} // namespace qo::log

#define QO_SINK_WARNING(msg) ::qo::log::write_to_sink(::qo::log::Level::Warning, __FILE__, __LINE__, (msg))
#define QO_SINK_ERROR(msg) ::qo::log::write_to_sink(::qo::log::Level::Error, __FILE__, __LINE__, (msg))
#define QO_SINK_EXCEPTION(msg, traceback) \
    ::qo::log::write_to_sink(::qo::log::Level::Error, __FILE__, __LINE__, (msg), (traceback))
