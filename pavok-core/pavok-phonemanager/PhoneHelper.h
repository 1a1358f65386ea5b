// Helpers shared by the Android and iOS sides: the log line form and the
// runner of outside programs.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

// Logs at info level in the form "[info][<file>:<line> <function>]<message>".
void phoneLog(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
#define PHONE_LOG(...) phoneLog(__FILE__, __LINE__, __func__, __VA_ARGS__)

// Called with each chunk of output (zero-terminated as well); false stops
// reading.
using ShellChunkCallback = std::function<bool(const char* chunk, size_t size)>;

// The collected output is kept below this many bytes; the callback still
// sees every chunk.
constexpr size_t kShellOutputLimit = 10240;
constexpr size_t kShellChunkSize = 4096;

// Every call to endAllShellPrograms moves this on; a run started in an older
// epoch stops (or does not start).
uint64_t currentShellEpoch();

// Starts `command` (program first, then its arguments; no shell), collects
// what it prints on standard output and standard error and returns it.
// Reading stops when the program ends, when `couldRun` reads false, when the
// callback returns false, or when endAllShellPrograms is called; a program
// still running then is ended (SIGTERM, SIGKILL after half a second) and
// reaped. A program that cannot be started gives empty output.
QString runShell(const QStringList& command, const std::atomic<bool>* couldRun = nullptr,
                 const ShellChunkCallback& callback = nullptr,
                 uint64_t epoch = currentShellEpoch());

// Ends the program of every run in progress and of every run whose epoch has
// passed.
void endAllShellPrograms();

// Where a program name leads: a bare name is left to the PATH search; a name
// with a directory part is taken from the configured program folder
// (PAVOK_PHONE_PROGRAM_DIR, when it is an absolute path) or else from the
// folder of this library, never from the current directory. Empty when no
// folder is known.
QString resolveProgramPath(const QString& program);
