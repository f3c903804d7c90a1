// One-line prefixed log messages on standard error, filtered by a process-wide threshold.
// The library logs only from the calling thread, outside parallel regions.
#pragma once

namespace tarnlight {

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, FATAL = 3 };

// The process-wide threshold (INFO by default). The library never changes it; an embedding
// program may lower it to see DEBUG lines.
int& GlobalLogLevel();

// Writes the level's prefix, the printf-formatted message and a newline, then flushes.
// A level number outside 0..3 is written without a prefix.
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tarnlight
