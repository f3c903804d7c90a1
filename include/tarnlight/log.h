// One-line prefixed log messages, filtered by a process-wide threshold, written to standard
// error or handed to a sink that an embedding program installs (the Python package forwards
// them to its logger). The library logs only from the calling thread, outside parallel regions.
#pragma once

#include <functional>
#include <string>

namespace tarnlight {

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, FATAL = 3 };

// The process-wide threshold (INFO by default). The library never changes it; an embedding
// program may lower it to see DEBUG lines.
int& GlobalLogLevel();

// Writes the level's prefix, the printf-formatted message and a newline, then flushes.
// A level number outside 0..3 is written without a prefix. With a sink installed, the sink
// receives the level and the formatted message (no prefix, no newline) instead.
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Receives every line that passes the threshold, on the thread that logs it. It may be called
// from several threads at once and must not log itself.
using LogSink = std::function<void(LogLevel level, const std::string& message)>;

// Installs sink for every later line; an empty sink writes to standard error again. Safe to call
// while other threads log: a line goes wholly to the old or wholly to the new sink.
void SetLogSink(LogSink sink);

}  // namespace tarnlight
