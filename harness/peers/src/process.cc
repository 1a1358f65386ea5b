// Child processes for tests, started with posix_spawn from an argument
// vector and reaped by pid.
#include "peers/process.h"

#include "keeper.h"
#include "peers/files.h"
#include "peers/ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

// The process's own environment, the base that MergedEnvironment copies.
extern char** environ;

namespace peers {

namespace {

using Clock = std::chrono::steady_clock;

// This process's environment with `extra` (VAR=value) added or replacing.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    for (const std::string& entry : extra) {
        // key keeps the '=', so an entry PATH=x replaces PATH but leaves PATHS alone.
        const std::string key = entry.substr(0, entry.find('=') + 1);
        auto same = [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; };
        // Removes every earlier entry for the key, duplicates in environ included, before
        // appending, so the child sees exactly one value for it.
        env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
        env.push_back(entry);
    }
    return env;
}

// The pointers point into the strings of words, so words must stay alive and unchanged until the
// spawn that uses them; the trailing null ends the array as exec expects.
std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (std::string& w : words) {
        out.push_back(w.data());
    }
    out.push_back(nullptr);
    return out;
}

// Maps a wait status as a shell does: exit code 3 gives 3, death by SIGKILL (9) gives 137;
// anything else gives -1.
int StatusOf(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

}  // namespace

// Both streams land in the file, truncated at start: stderr copies the child's fd 1 after the file
// was opened on it.
ProcessOptions LogTo(const std::string& path) {
    ProcessOptions o;
    o.out = Sink::File(path);
    o.err = Sink::Stdout();
    return o;
}

// stderr also lands in the pipe, since it copies the child's fd 1 after the pipe was put there.
ProcessOptions Collect() {
    ProcessOptions o;
    o.out = Sink::Pipe();
    o.err = Sink::Stdout();
    return o;
}

// The read end of the output pipe, read whenever the holder looks at the
// output or waits (no thread of its own: tests that fork stay
// single-threaded).
struct Process::Pipe {
    // Owns the read end and closes it when destroyed.
    explicit Pipe(int read_fd) : fd(read_fd) {}
    ~Pipe() { close(fd); }

    // Reads what arrives within `timeout` (at least what is there now).
    void Drain(std::chrono::milliseconds timeout) {
        // Each poll waits only what is left until end, so a stream of small writes cannot stretch
        // the call past the timeout; with a zero timeout it reads only what is already there.
        const auto end = Clock::now() + timeout;
        char chunk[4096];
        while (!ended) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{fd, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            // A timeout or a poll error leaves the pipe open for a later call.
            if (ready <= 0) {
                return;
            }
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // End of file (every write end closed) or a read error: ended stops all later reads.
            if (n <= 0) {
                ended = true;
                return;
            }
            text.append(chunk, static_cast<size_t>(n));
        }
    }

    // Reads until `done` holds or the time is up.
    bool DrainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        // Polls in slices of at most 20 ms so done is checked again after each batch of input;
        // once the time is up or the pipe has ended, one last read without waiting gives done a
        // final chance.
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || ended) {
                Drain(std::chrono::milliseconds(0));
                return done();
            }
            Drain(std::min(left, std::chrono::milliseconds(20)));
        }
        return true;
    }

    int fd;
    std::string text;
    size_t line_start = 0;  // where ReadLine goes on
    bool ended = false;
};

Process::Process() = default;

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Start(argv, options);
}

Process::Process(Process&& other) noexcept {
    *this = std::move(other);
}

// Release first kills and reaps any child this object still owns. The source is left with no pid,
// no input and no pipe, so its destructor does nothing to the child that moved.
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Release();
        pid_ = other.pid_;
        ended_ = other.ended_;
        status_ = other.status_;
        input_ = other.input_;
        pipe_ = std::move(other.pipe_);
        cpu_seconds_ = other.cpu_seconds_;
        other.pid_ = -1;
        other.ended_ = false;
        other.input_ = -1;
    }
    return *this;
}

Process::~Process() {
    Release();
}

// Kill blocks until the child is reaped, and the input and pipe are closed after it, so no
// descriptor outlives the child.
void Process::Release() {
    if (pid_ > 0) {
        Kill();
    }
    CloseInput();
    pipe_.reset();
}

// Any child this object had is killed first, and the status is reset so that a failed start reads
// as not ended with -1.
bool Process::Start(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Release();
    ended_ = false;
    status_ = -1;
    if (argv.empty()) {
        return false;
    }
    // A copy, because Pointers needs writable strings that live until posix_spawn returns.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = MergedEnvironment(options.env);
    std::vector<char*> arg_ptrs = Pointers(args);
    std::vector<char*> env_ptrs = Pointers(env);

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    const bool wants_pipe =
        options.out.kind == Sink::Kind::kPipe || options.err.kind == Sink::Kind::kPipe;
    // Both pipes are close-on-exec: the child keeps only the ends dup2'd onto 0, 1 or 2. If either
    // pipe cannot be made, whichever ends exist are closed.
    if ((options.input_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (wants_pipe && pipe2(out_pipe, O_CLOEXEC) != 0)) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without an input pipe stdin is /dev/null, so a child that reads it sees end of file at once.
    if (options.input_pipe) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // The child applies file actions in the order they were added, so a kStdout sink copies the
    // child's fd 1 as already routed: stderr follows stdout into a file or pipe.
    auto route = [&](const Sink& sink, int target) {
        switch (sink.kind) {
            case Sink::Kind::kInherit:
                break;
            case Sink::Kind::kDiscard:
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
                break;
            case Sink::Kind::kFile:
                posix_spawn_file_actions_addopen(&actions, target, sink.path.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
                break;
            case Sink::Kind::kPipe:
                posix_spawn_file_actions_adddup2(&actions, out_pipe[1], target);
                break;
            case Sink::Kind::kStdout:
                posix_spawn_file_actions_adddup2(&actions, 1, target);
                break;
        }
    };
    route(options.out, 1);
    route(options.err, 2);
    // The chdir runs after the opens above, so a relative file sink path is resolved against this
    // process's directory, not cwd.
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    // Lets a descriptor this process opened close-on-exec reach the child under the same number.
    for (int fd : options.keep_fds) {
        // dup2 onto itself clears close-on-exec in the child only.
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child leader of a new process group whose id is its own pid.
    if (options.own_process_group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    // A bare name such as python3 is looked up on PATH; any name holding a slash, even ./x, is
    // used as given.
    const bool on_path = args[0].find('/') == std::string::npos;
    const int rc = on_path ? posix_spawnp(&pid_, arg_ptrs[0], &actions, &attributes,
                                          arg_ptrs.data(), env_ptrs.data())
                           : posix_spawn(&pid_, arg_ptrs[0], &actions, &attributes, arg_ptrs.data(),
                                         env_ptrs.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here so that only the child and its descendants hold the output
    // pipe's write end, and end of file arrives once they all close it.
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
    }
    if (out_pipe[1] >= 0) {
        close(out_pipe[1]);
    }
    // posix_spawn reports failure by its return value rather than errno, hence strerror(rc).
    if (rc != 0) {
        pid_ = -1;
        for (int fd : {in_pipe[1], out_pipe[0]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        std::fprintf(stderr, "peers::Process: cannot start %s: %s\n", args[0].c_str(),
                     std::strerror(rc));
        return false;
    }
    keeper::Watch(pid_, options.own_process_group);
    input_ = in_pipe[1];
    if (out_pipe[0] >= 0) {
        pipe_ = std::make_unique<Pipe>(out_pipe[0]);
    }
    return true;
}

// The child runs body and leaves through _exit with its result, skipping this process's atexit
// handlers and stream flushes; an exception gives 127. A failed fork gives a Process with pid -1,
// whose Wait returns -1 at once.
Process Process::Fork(const std::function<int()>& body) {
    Process child;
    const pid_t pid = fork();
    if (pid == 0) {
        int rc = 127;
        try {
            rc = body();
        } catch (...) {
        }
        _exit(rc);
    }
    if (pid > 0)
        keeper::Watch(pid, false);
    child.pid_ = pid;
    return child;
}

// The rusage from wait4 covers the reaped child, user plus system time: 1.5 s user and 0.7 s
// system give 2.2. With pid_ at -1, Signal and Kill no longer act on that pid.
void Process::Reap(int raw, const struct rusage& usage) {
    status_ = StatusOf(raw);
    cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    pid_ = -1;
    ended_ = true;
}

// A zero wait reaps the child if it has ended; true only while the pid is still held.
bool Process::running() {
    return Wait(std::chrono::milliseconds(0)) < 0 && pid_ > 0;
}

int Process::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    // Sleeps 1, 2, 4, 8, 16, then 20 ms between checks, and drains the pipe each round so a child
    // blocked on a full pipe can go on.
    while (pid_ > 0) {
        if (pipe_) {
            pipe_->Drain(std::chrono::milliseconds(0));
        }
        int raw = 0;
        struct rusage usage = {};
        const pid_t r = wait4(pid_, &raw, WNOHANG, &usage);
        if (r == pid_) {
            Reap(raw, usage);
            break;
        }
        if (r < 0 && errno != EINTR) {
            // Reaped elsewhere: the status is lost.
            pid_ = -1;
            ended_ = true;
            status_ = -1;
            break;
        }
        if (Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    // -1 when the deadline passed, nothing was started, or the status was lost.
    return ended_ ? status_ : -1;
}

void Process::Signal(int signal) {
    if (pid_ > 0) {
        kill(pid_, signal);
    }
}

// Closes stdin first, then sends SIGTERM; a child still running after grace gets SIGKILL. A signal
// death shows as 128 plus the signal, 143 for SIGTERM.
int Process::Stop(std::chrono::milliseconds grace) {
    CloseInput();
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (Wait(grace) < 0) {
            Kill();
        }
    }
    return ended_ ? status_ : -1;
}

// Waits without WNOHANG, retrying on EINTR, so the child is reaped before this returns.
void Process::Kill() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGKILL);
    int raw = 0;
    struct rusage usage = {};
    while (wait4(pid_, &raw, 0, &usage) < 0 && errno == EINTR) {
    }
    Reap(raw, usage);
}

// Loops over short writes; false on a write error or when no input pipe is open, including after
// CloseInput.
bool Process::Write(const std::string& text) {
    size_t done = 0;
    while (input_ >= 0 && done < text.size()) {
        const ssize_t n = write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return input_ >= 0;
}

void Process::CloseInput() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

// The pipe sits behind a pointer, so this const method may still drain it; it returns everything
// read so far, from the start.
std::string Process::output() const {
    if (!pipe_) {
        return {};
    }
    pipe_->Drain(std::chrono::milliseconds(0));
    return pipe_->text;
}

// False at once when no output pipe was asked for.
bool Process::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    return pipe_ &&
           pipe_->DrainUntil([&] { return pipe_->text.find(text) != std::string::npos; }, timeout);
}

// True once text appears and a newline follows it, so the line holding it is complete.
bool Process::WaitForLineWith(const std::string& text, std::chrono::milliseconds timeout) {
    return pipe_ && pipe_->DrainUntil(
                        [&] {
                            const size_t at = pipe_->text.find(text);
                            return at != std::string::npos &&
                                   pipe_->text.find('\n', at) != std::string::npos;
                        },
                        timeout);
}

// Hands out lines one at a time from line_start, without their newline; after the pipe ends an
// unterminated remainder comes back as a last line. With text "a\nb" at end of file: "a", then
// "b", then false.
bool Process::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
    if (!pipe_) {
        return false;
    }
    Pipe& p = *pipe_;
    p.DrainUntil([&] { return p.text.find('\n', p.line_start) != std::string::npos; }, timeout);
    const size_t end = p.text.find('\n', p.line_start);
    if (end != std::string::npos) {
        *line = p.text.substr(p.line_start, end - p.line_start);
        p.line_start = end + 1;
        return true;
    }
    if (p.ended && p.line_start < p.text.size()) {
        *line = p.text.substr(p.line_start);
        p.line_start = p.text.size();
        return true;
    }
    return false;
}

// Returns the exit status, 128 plus the signal for a signal death, or -1 when the child cannot
// start or outlives timeout, in which case it is killed.
int Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
        const ProcessOptions& options) {
    Process child(argv, options);
    if (!child.started()) {
        return -1;
    }
    const int status = child.Wait(timeout);
    if (status < 0) {
        std::fprintf(stderr, "peers::Run: %s did not end within %lld ms: killed\n", argv[0].c_str(),
                     static_cast<long long>(timeout.count()));
        child.Kill();
        return -1;
    }
    return status;
}

// Any status but 0, a timeout included, gives -1; otherwise the child's user plus system CPU
// seconds.
double RunForCpuSeconds(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    ProcessOptions quiet;
    quiet.out = Sink::Discard();
    quiet.err = Sink::Discard();
    Process child(argv, quiet);
    if (!child.started())
        return -1;
    if (child.Wait(timeout) != 0) {
        child.Kill();
        return -1;
    }
    return child.cpu_seconds();
}

// On a timeout the child is killed, yet the output read until then still comes back along with -1.
int RunForOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                 std::string* output) {
    output->clear();
    Process child(argv, Collect());
    if (!child.started())
        return -1;
    const int status = child.Wait(timeout);
    if (status < 0) {
        std::fprintf(stderr, "peers::RunForOutput: %s did not end within %lld ms: killed\n",
                     argv[0].c_str(), static_cast<long long>(timeout.count()));
        child.Kill();
    }
    *output = child.output();
    return status;
}

// Joins the measures onto command with "and" between them: command {t} and measures {{a}, {b, c}}
// give t a and b c. Each output line becomes one list of the numbers from its leading word-number
// pairs: "cpu 1.5 mem 20 x" gives {1.5, 20}, and a line without pairs gives an empty list.
int RunMeasures(std::vector<std::string> command,
                const std::vector<std::vector<std::string>>& measures,
                std::chrono::milliseconds timeout, std::vector<std::vector<double>>* results,
                std::string* output) {
    for (const std::vector<std::string>& measure : measures) {
        if (&measure != &measures.front())
            command.push_back("and");
        command.insert(command.end(), measure.begin(), measure.end());
    }
    const int status = RunForOutput(command, timeout, output);
    results->clear();
    std::istringstream lines(*output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<double> numbers;
        char word[32];
        double value = 0;
        int used = 0;
        for (const char* at = line.c_str();
             std::sscanf(at, " %31s %lf%n", word, &value, &used) == 2; at += used)
            numbers.push_back(value);
        results->push_back(numbers);
    }
    return status;
}

// Forks, runs body in the child and waits up to a day; the result is its exit code, or 128 plus
// the signal.
int RunInChild(const std::function<int()>& body) {
    Process child = Process::Fork(body);
    return child.Wait(std::chrono::hours(24));
}

// Only ESRCH counts as gone: a process this one may not signal (EPERM) still exists.
bool ProcessGone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

namespace {

// Calls `visit` with the id of every process on the machine.
template <typename Visit>
void ForEachProcess(Visit visit) {
    // Only all-digit entries of /proc are processes; names such as self parse to 0 or leave text
    // after the digits and are skipped.
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return;
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0')
            visit(static_cast<pid_t>(pid));
    }
    closedir(processes);
}

}  // namespace

std::vector<pid_t> ChildProcesses(pid_t parent) {
    std::vector<pid_t> children;
    // The keeper process is left out of the result.
    const pid_t keeper = keeper::Pid();
    ForEachProcess([&](pid_t pid) {
        if (pid == keeper)
            return;
        // "pid (name) state ppid ...": the name may hold anything but the
        // last ')' ends it.
        const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            return;
        char state = 0;
        long ppid = 0;
        // Zombies are not counted: they have ended and only wait to be reaped.
        if (std::sscanf(stat.c_str() + name_end + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == parent && state != 'Z')
            children.push_back(pid);
    });
    return children;
}

// getsid returns -1 for a process that ended during the scan, so it matches no real session id.
std::vector<pid_t> ProcessesInSession(pid_t session) {
    std::vector<pid_t> found;
    ForEachProcess([&](pid_t pid) {
        if (getsid(pid) == session)
            found.push_back(pid);
    });
    return found;
}

// waitpid reaps only a child of this process; for any other pid it returns at once after the kill.
void KillAndReap(pid_t pid) {
    if (pid <= 0 || ProcessGone(pid)) {
        return;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return names;
    while (struct dirent* entry = readdir(tasks)) {
        // Skips . and ..; every other entry is a thread id.
        if (entry->d_name[0] == '.')
            continue;
        // A thread that ended between the listing and the read leaves
        // nothing (its file fails to read with ESRCH, which a stream would
        // throw for).
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[64];
        const ssize_t n = read(fd, buf, sizeof(buf));
        close(fd);
        // A failed read gives an empty name, which is not listed; comm ends with a newline,
        // removed below.
        std::string name(buf, n > 0 ? static_cast<size_t>(n) : 0);
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        if (!name.empty())
            names.push_back(name);
    }
    closedir(tasks);
    return names;
}

// Counts this process's open descriptors, less those the harness holds itself: the listing's own,
// the port reservation sockets and the keeper's. -1 if /proc/self/fd cannot be listed.
int OpenDescriptorCount() {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return -1;
    int count = 0;
    while (struct dirent* entry = readdir(fds))
        count += entry->d_name[0] != '.';
    closedir(fds);
    // the listing's own
    return count - 1 - PortReservationCount() - keeper::DescriptorCount();
}

// The module must print "ready PORT" as its first line; "ready 8123" gives 8123. Gives 0 if it
// cannot start, prints anything else first or stays silent for 10 s; the process stays in process
// either way.
uint16_t StartPythonServer(Process& process, const std::string& module,
                           const std::vector<std::string>& args, bool input_pipe) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", module};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options = Collect();
    options.input_pipe = input_pipe;
    if (!process.Start(argv, options))
        return 0;
    std::string line;
    if (!process.ReadLine(&line, std::chrono::seconds(10)) || line.rfind("ready ", 0) != 0)
        return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(6)));
}

}  // namespace peers
