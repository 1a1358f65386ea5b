// The C++ side of the keeper: starts it once a process, and hands it each
// child as a pidfd over a socket pair whose end this process alone holds.
#include "keeper.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace peers {
namespace keeper {

namespace {

const char kPython[] = "/usr/bin/python3";

// Guards the connection. A fork copies it locked if another thread held it
// then: the child starts from a fresh one (below).
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
int connection = -1;
pid_t keeper = -1;
bool said_cannot = false;
pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;

// A forked copy (Process::Fork, a test's own fork) is a process of its
// own: it must not hold this process's connection open (the keeper would
// outlive this process with it), and its own children go to a keeper of
// its own.
void ForgetInChild() {
    mutex = PTHREAD_MUTEX_INITIALIZER;
    if (connection >= 0)
        close(connection);
    connection = -1;
    keeper = -1;
}

void InstallForkHandler() {
    pthread_atfork(nullptr, nullptr, ForgetInChild);
}

// Starts the keeper with its end of a new socket pair as descriptor 3 and
// nothing else of this process's: in a session of its own, out of reach of
// a terminal's signals to this process's group.
bool StartLocked() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    char python[sizeof kPython];
    std::memcpy(python, kPython, sizeof kPython);
    char isolated[] = "-I";
    char no_site[] = "-S";
    char script[] = PEERS_KEEPER;
    char* argv[] = {python, isolated, no_site, script, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kPython, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (rc != 0) {
        close(ends[0]);
        if (!said_cannot)
            std::fprintf(stderr, "peers: cannot start the keeper (%s): %s\n", kPython,
                         std::strerror(rc));
        said_cannot = true;
        return false;
    }
    connection = ends[0];
    keeper = pid;
    return true;
}

// A keeper that ended early (killed from outside) is reaped and replaced.
void DropLocked() {
    close(connection);
    connection = -1;
    if (keeper > 0)
        waitpid(keeper, nullptr, WNOHANG);
    keeper = -1;
}

bool SendLocked(pid_t child, bool own_group, int pidfd) {
    const int32_t message[2] = {static_cast<int32_t>(child), own_group ? 1 : 0};
    iovec data = {const_cast<int32_t*>(message), sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header = {};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &pidfd, sizeof pidfd);
    ssize_t sent;
    do {
        sent = sendmsg(connection, &header, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof message);
}

}  // namespace

void Watch(pid_t child, bool own_group) {
    pthread_once(&fork_handler_once, InstallForkHandler);
    // Opened before the child can have been reaped: it names that process
    // and no later one with the same id.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0)
        return;
    pthread_mutex_lock(&mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (connection < 0 && !StartLocked())
            break;
        if (SendLocked(child, own_group, pidfd))
            break;
        DropLocked();
    }
    pthread_mutex_unlock(&mutex);
    close(pidfd);
}

pid_t Pid() {
    pthread_mutex_lock(&mutex);
    const pid_t pid = keeper;
    pthread_mutex_unlock(&mutex);
    return pid;
}

int DescriptorCount() {
    pthread_mutex_lock(&mutex);
    const int count = connection >= 0 ? 1 : 0;
    pthread_mutex_unlock(&mutex);
    return count;
}

}  // namespace keeper
}  // namespace peers
