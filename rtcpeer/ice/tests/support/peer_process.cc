/*
 * Runs an outside program as a child process through posix_spawnp, with one pipe to its standard
 * input and one pipe shared by its standard output and error. Output is collected only when Pump
 * runs, directly or from WaitFor and Wait, appending what is readable to output_; nothing reads in
 * the background. Start comes before the other calls; Stop closes the input, asks the child to end
 * and reaps it, and the destructor calls Stop. Two free helpers pick a value out of collected text
 * and write a temporary file.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace rtcpeer_test {

PeerProcess::~PeerProcess() {
    Stop();
}

bool PeerProcess::Start(const std::vector<std::string>& argv) {
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies on descriptors 0, 1
    // and 2 do not carry the flag, so only those survive the exec.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // Standard output and error share one pipe, so output_ holds both, interleaved in the order
    // the child wrote them.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed in the parent whether or not the spawn worked; a kept copy of
    // the write end would stop out_fd_ from ever reaching end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    // After a failed spawn the parent's ends stay in in_fd_ and out_fd_, and Stop closes them.
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

void PeerProcess::Pump(int timeout_ms) {
    if (out_fd_ < 0) {
        return;
    }
    // Only the first poll waits timeout_ms; once data arrives wait drops to 0, so the loop drains
    // what is already buffered and returns when the pipe is empty. A read of 0 means every writer
    // has closed, and the descriptor is closed so later calls return at once.
    pollfd p{out_fd_, POLLIN, 0};
    int wait = timeout_ms;
    while (poll(&p, 1, wait) > 0) {
        char buffer[4096];
        ssize_t n = read(out_fd_, buffer, sizeof(buffer));
        if (n <= 0) {
            close(out_fd_);
            out_fd_ = -1;
            return;
        }
        output_.append(buffer, static_cast<size_t>(n));
        wait = 0;
    }
}

bool PeerProcess::WaitFor(const std::string& text, int timeout_ms) {
    // Pumps in slices of at most 50 ms and searches after each; it stops at the deadline or once
    // the output pipe has closed, with one last search. Example: timeout_ms 120 gives slices of
    // about 50, 50 and 20 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (output_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || out_fd_ < 0) {
            return output_.find(text) != std::string::npos;
        }
        Pump(static_cast<int>(std::min<long>(left, 50)));
    }
    return true;
}

void PeerProcess::Write(const std::string& text) {
    if (in_fd_ >= 0) {
        // A failed or partial write is not reported to the caller.
        ssize_t ignored = write(in_fd_, text.data(), text.size());
        (void)ignored;
    }
}

void PeerProcess::CloseInput() {
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
}

// Checks for the exit every 10 ms and pumps output each round, so a child blocked on a full output
// pipe can go on; the Pump after reaping picks up the last output. A child ended by signal 15
// gives 143.
int PeerProcess::Wait(int timeout_ms) {
    if (pid_ < 0) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        Pump(0);
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            Pump(0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void PeerProcess::Stop() {
    CloseInput();
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // The child gets 2 s after SIGTERM; an exit status is never negative, so -1 here means the
        // wait timed out, and SIGKILL with a blocking waitpid then reaps it.
        if (Wait(2000) < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

void PeerProcess::Kill() {
    // Unlike Stop, the pipes stay open, so output still in the pipe can be pumped afterwards.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Example: text "x\nport: 5000\r\ny" with key "port: " gives "5000"; the key may stand anywhere in
// the line, and only its first occurrence counts.
std::string ValueAfter(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) {
        return {};
    }
    at += key.size();
    size_t end = text.find_first_of("\r\n", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string WriteTempFile(const std::string& name, const std::string& content) {
    // An unset or empty TMPDIR falls back to /tmp, and the pid keeps files of parallel test
    // processes apart: pid 4321 and name "a.pem" give /tmp/rtcpeer-4321-a.pem. A failed write is
    // not reported; the path is returned anyway.
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/rtcpeer-" +
                       std::to_string(getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

}  // namespace rtcpeer_test
