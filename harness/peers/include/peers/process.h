// Child processes for tests: started from an argument vector (never a
// shell), ended and reaped by their pid when their holder goes, however the
// test ended.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

// Where a child's standard output or error goes.
struct Sink {
    enum class Kind { kInherit, kDiscard, kFile, kPipe, kStdout };
    Kind kind = Kind::kInherit;
    std::string path;

    // The test program's own stream.
    static Sink Inherit() { return {}; }
    static Sink Discard() { return {Kind::kDiscard, {}}; }
    // A file, made or emptied.
    static Sink File(const std::string& path) { return {Kind::kFile, path}; }
    // Collected by the holder: output(), WaitFor(), ReadLine().
    static Sink Pipe() { return {Kind::kPipe, {}}; }
    // Standard error only: wherever standard output goes.
    static Sink Stdout() { return {Kind::kStdout, {}}; }
};

struct ProcessOptions {
    Sink out = Sink::Inherit();
    Sink err = Sink::Inherit();
    // Standard input is /dev/null unless the test writes to it.
    bool input_pipe = false;
    // VAR=value entries added to (or replacing in) this process's
    // environment.
    std::vector<std::string> env;
    // Descriptors the child keeps under the same numbers.
    std::vector<int> keep_fds;
    // Its working folder (else this process's).
    std::string cwd;
    // In a process group of its own: what a terminal sends to the
    // foreground group (Ctrl-C) does not reach it, so its holder decides
    // when it ends (a server the holder must outlive while it shuts down).
    bool own_process_group = false;
};

// Output of standard output and error together into one file, the usual
// choice for a peer whose log the test shows when something fails.
ProcessOptions LogTo(const std::string& path);
// Both collected through a pipe.
ProcessOptions Collect();

// A child process. A program named without a '/' is looked up on PATH.
// Not thread-safe: one test thread drives it. Collected output is read
// whenever the holder looks at it or waits; a child that fills the pipe
// meanwhile waits for that.
class Process {
public:
    Process();
    // Starts at once; started() says whether it could.
    explicit Process(const std::vector<std::string>& argv,
                     const ProcessOptions& options = ProcessOptions());
    // A child running `body` (in a copy of this process) that exits with
    // what it returns; for objects shared between processes.
    static Process Fork(const std::function<int()>& body);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Kills (SIGKILL) and reaps the child when it still runs.
    ~Process();

    bool Start(const std::vector<std::string>& argv,
               const ProcessOptions& options = ProcessOptions());
    bool started() const { return pid_ > 0 || ended_; }
    pid_t pid() const { return pid_; }
    // False once it ended (and was reaped).
    bool running();

    // The exit status (0..255, or 128 + the signal that ended it) once it
    // ended within `timeout`; -1 while it goes on.
    int Wait(std::chrono::milliseconds timeout);
    void Signal(int signal);
    // SIGTERM, then SIGKILL after `grace`; reaps. The exit status.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
    // SIGKILL at once, and reaps.
    void Kill();
    // The processor time (user and system, seconds) it used, once reaped:
    // for benchmarks that compare with an outside program.
    double cpu_seconds() const { return cpu_seconds_; }

    // Standard input, with input_pipe.
    bool Write(const std::string& text);
    void CloseInput();

    // Everything collected through the pipe so far.
    std::string output() const;
    // Waits until `text` appears in the collected output; false at the
    // time-out or when the output ended without it.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
    // Waits until the line holding `text` has ended: a peer's output comes
    // in pieces, and what follows `text` on its line may come later.
    bool WaitForLineWith(const std::string& text, std::chrono::milliseconds timeout);
    // The next whole line of collected output (without its newline);
    // false at the time-out or when the output ended.
    bool ReadLine(std::string* line, std::chrono::milliseconds timeout);

private:
    struct Pipe;
    void Reap(int status, const struct rusage& usage);
    void Release();

    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
    double cpu_seconds_ = 0;
    int input_ = -1;
    std::unique_ptr<Pipe> pipe_;
};

// Runs a program to its end: its exit status, or -1 when it could not start
// or had to be killed after `timeout`.
int Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
        const ProcessOptions& options = ProcessOptions());
// Runs a program to its end with its output discarded: the processor time
// (seconds) it used, or -1 when it could not start, ended with a status
// other than 0 or had to be killed after `timeout`. For benchmarks that
// compare with an outside program.
double RunForCpuSeconds(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
// Runs a program to its end with standard output and error collected into
// `output` (emptied first; what came before a time-out is kept): its exit
// status as Run's.
int RunForOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                 std::string* output);
// Runs a measuring program once for several measures: `command`, then each
// measure's words, joined by "and". Each line of its output answers one
// measure, as words each followed by a number ("hue 240.0 saturation 0.9"
// gives {240, 0.9}); `results` gets a list of numbers per line, `output`
// what it printed. Its exit status as Run's.
int RunMeasures(std::vector<std::string> command,
                const std::vector<std::vector<std::string>>& measures,
                std::chrono::milliseconds timeout, std::vector<std::vector<double>>* results,
                std::string* output);
// Runs `body` in a child process: what it returned, or 128 + the signal
// that ended it.
int RunInChild(const std::function<int()>& body);

// True when no process (not even a zombie) has this id.
bool ProcessGone(pid_t pid);
// The ids of the running processes whose parent is `parent`: with this
// process a child subreaper (prctl PR_SET_CHILD_SUBREAPER), what a program
// it started left behind.
std::vector<pid_t> ChildProcesses(pid_t parent);
// The processes (zombies included) of a session: what a program started as
// a session leader (setsid) left behind once it ended.
std::vector<pid_t> ProcessesInSession(pid_t session);
// Ends a child of this process that the code under test should have ended
// (a test's own clean-up after a failed check): SIGKILL, then reaps it.
void KillAndReap(pid_t pid);

// The names of this process's threads (as the system shows them: at most 15
// bytes), in no particular order.
std::vector<std::string> ThreadNames();
// How many descriptors this process has open (-1 when it cannot tell): a
// server's sockets coming and going. The reservations behind FreeTcpPort
// and FreeUdpPort are left out.
int OpenDescriptorCount();

// Starts one of our python servers (`python3 -m <module> <args>...`, output
// collected, standard input a pipe with `input_pipe`) in `process` and
// returns the port of its first line, "ready PORT", or 0 when it did not
// start or say so within 10 s.
uint16_t StartPythonServer(Process& process, const std::string& module,
                           const std::vector<std::string>& args, bool input_pipe = false);

}  // namespace peers
