#include "PhoneHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <util/base.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<uint64_t> g_shellEpoch{0};

// How often a blocked run looks at its stop conditions.
constexpr int kPollSliceMs = 100;
// A program that closed its output gets this long to exit by itself.
constexpr auto kExitAfterEofGrace = 1000ms;
// Between SIGTERM and SIGKILL.
constexpr auto kTerminateGrace = 500ms;

const char* baseName(const char* path, size_t* length) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const char* dot = std::strrchr(base, '.');
    *length = dot ? static_cast<size_t>(dot - base) : std::strlen(base);
    return base;
}

// Reaps `pid` if it has ended; true when it is gone (or not our child any
// more, e.g. reaped by a SIGCHLD handler of the host).
bool reapIfEnded(pid_t pid) {
    for (;;) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid)
            return true;
        if (r == 0)
            return false;
        if (errno == EINTR)
            continue;
        return true;
    }
}

// True when the program ended within `grace`; gives up early when
// `giveUp` says so.
bool waitForExit(pid_t pid, std::chrono::milliseconds grace,
                 const std::function<bool()>& giveUp = nullptr) {
    auto deadline = Clock::now() + grace;
    for (;;) {
        if (reapIfEnded(pid))
            return true;
        if (Clock::now() >= deadline || (giveUp && giveUp()))
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

void endProgram(pid_t pid) {
    if (reapIfEnded(pid))
        return;
    kill(pid, SIGTERM);
    if (waitForExit(pid, kTerminateGrace))
        return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

QString libraryFolder() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&libraryFolder), &info) == 0 || !info.dli_fname)
        return QString();
    QFileInfo file(QString::fromLocal8Bit(info.dli_fname));
    if (!file.isAbsolute())
        return QString();
    return file.absolutePath();
}

pid_t spawnProgram(const QStringList& command, int outputFd) {
    QString path = resolveProgramPath(command.first());
    if (path.isEmpty())
        return -1;
    std::vector<QByteArray> args;
    args.reserve(command.size());
    args.push_back(path.toLocal8Bit());
    for (int i = 1; i < command.size(); ++i)
        args.push_back(command[i].toLocal8Bit());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);

    // The program starts with default signal handling whatever the host set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const bool bare = !command.first().contains('/');
    int rc = bare ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                  : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

void phoneLog(const char* file, int line, const char* function, const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    size_t length;
    const char* base = baseName(file, &length);
    std::string name(base, length);
    blog(LOG_INFO, "%s[%s:%d %s]%s", "[info]", name.c_str(), line, function, message);
}

uint64_t currentShellEpoch() {
    return g_shellEpoch.load();
}

void endAllShellPrograms() {
    g_shellEpoch.fetch_add(1);
}

QString resolveProgramPath(const QString& program) {
    if (program.isEmpty())
        return QString();
    if (!program.contains('/'))
        return program;
    if (QDir::isAbsolutePath(program))
        return program;
    QString folder = qEnvironmentVariable("PAVOK_PHONE_PROGRAM_DIR");
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        folder = libraryFolder();
    if (folder.isEmpty())
        return QString();
    return QDir::cleanPath(folder + '/' + program);
}

QString runShell(const QStringList& command, const std::atomic<bool>* couldRun,
                 const ShellChunkCallback& callback, uint64_t epoch) {
    auto stopRequested = [&] { return (couldRun && !couldRun->load()) || g_shellEpoch != epoch; };
    if (command.isEmpty() || stopRequested())
        return QString();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return QString();
    pid_t pid = spawnProgram(command, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return QString();
    }

    QByteArray collected;
    bool full = false;
    bool exited = false;
    bool sawEof = false;
    char chunk[kShellChunkSize + 1];

    // false: stop reading
    auto handleChunk = [&](size_t size) {
        chunk[size] = '\0';
        if (!full && static_cast<size_t>(collected.size()) + size < kShellOutputLimit)
            collected.append(chunk, static_cast<int>(size));
        else
            // Once a chunk does not fit, later ones are dropped too: the
            // result is always an unbroken beginning of the output.
            full = true;
        if (callback && !callback(chunk, size)) {
            // (inside a lambda: name the function)
            phoneLog(__FILE__, __LINE__, "runShell",
                     "runShell quit when tp_runShellCallBackFunc == false");
            return false;
        }
        return true;
    };

    for (;;) {
        if (stopRequested()) {
            if (couldRun && !couldRun->load())
                PHONE_LOG("runShell quit when couldRun == FALSE");
            break;
        }
        pollfd p = {fds[0], POLLIN, 0};
        int n = poll(&p, 1, kPollSliceMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0) {
            // Nothing to read. A program that has ended may have left
            // children that hold the pipe open: take what it wrote and stop.
            if (reapIfEnded(pid)) {
                exited = true;
                fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
                ssize_t r;
                while ((r = read(fds[0], chunk, kShellChunkSize)) > 0)
                    if (!handleChunk(static_cast<size_t>(r)))
                        break;
                break;
            }
            continue;
        }
        ssize_t r = read(fds[0], chunk, kShellChunkSize);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            sawEof = true;
            break;
        }
        if (!handleChunk(static_cast<size_t>(r)))
            break;
    }
    close(fds[0]);

    if (!exited) {
        // A program that closed its output is normally about to exit.
        if (!(sawEof && waitForExit(pid, kExitAfterEofGrace, stopRequested)))
            endProgram(pid);
    }
    return QString::fromLocal8Bit(collected);
}
