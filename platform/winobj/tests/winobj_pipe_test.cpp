// Named message pipes: message boundaries, ends that vanish, cancel from
// another thread, and ends of other users turned away. Every test works in
// a folder of its own (WINOBJ_DIR).
#include "winobj_pipe.h"

#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <peers/files.h>
#include <peers/process.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The capture pipe's real name: a backslash prefix and a form-feed byte.
const char kName[] = "\\\\.\\pipe\\\\.pipe\x0clv_capture_pipe";

// Each test runs with WINOBJ_DIR set to its own fresh temporary folder, overwriting any inherited
// value, before any pipe call reads it.
class WinObjPipe : public ::testing::Test {
protected:
    void SetUp() override { setenv("WINOBJ_DIR", dir_.c_str(), 1); }

    // A connected pair: server end and client end.
    void pair(winobj_pipe** server, winobj_pipe** client) {
        // Create, open, then accept: the client connects to the listening server before accept
        // runs, and accept then waits up to 5000 ms to take that pending client.
        ASSERT_EQ(winobj_pipe_create(kName, server), 0);
        ASSERT_EQ(winobj_pipe_open(kName, client), 0);
        ASSERT_EQ(winobj_pipe_accept(*server, 5000), 0);
    }

    peers::TempDir folder_{"winobj-pipe"};
    // Members are built in declaration order, so folder_ exists before its path is copied here.
    std::string dir_ = folder_.path();
};

// Reads one message into a buffer of cap bytes, waiting up to 5000 ms, and returns the n bytes the
// read reported. The status goes to *rc only when the caller passes a place for it.
std::string read_one(winobj_pipe* p, size_t cap = 2048, int* rc = nullptr) {
    std::vector<char> buf(cap);
    size_t n = 0;
    int r = winobj_pipe_read(p, buf.data(), buf.size(), &n, 5000);
    if (rc)
        *rc = r;
    return std::string(buf.data(), n);
}

TEST_F(WinObjPipe, KeepsMessageBoundariesBothWays) {
    winobj_pipe *server, *client;
    pair(&server, &client);
    // One byte, four NUL bytes (so lengths, not C strings, are compared), 1024 bytes, exactly the
    // largest allowed message, and a short one last to show the large one did not run into it.
    const std::vector<std::string> messages = {"a", std::string(4, '\0'), std::string(1024, 'x'),
                                               std::string(WINOBJ_PIPE_MAX_MESSAGE, 'y'), "last"};
    // The client writes with the wait flag set, on its own thread, while this thread reads. A
    // write that finds the pipe full can then block until the reader drains it.
    std::thread writer([&] {
        for (auto& m : messages)
            EXPECT_EQ(winobj_pipe_write(client, m.data(), m.size(), 1), 0);
    });
    for (auto& m : messages) {
        int rc = -1;
        // A buffer of WINOBJ_PIPE_MAX_MESSAGE bytes holds the largest message exactly, so every
        // read here must return status 0.
        EXPECT_EQ(read_one(server, WINOBJ_PIPE_MAX_MESSAGE, &rc), m);
        EXPECT_EQ(rc, 0);
    }
    writer.join();
    // and back from the server
    ASSERT_EQ(winobj_pipe_write(server, "\x02\0\0\0", 4, 0), 0);
    EXPECT_EQ(read_one(client), std::string("\x02\0\0\0", 4));
    // A zero-length message is refused with EINVAL.
    EXPECT_EQ(winobj_pipe_write(client, "", 0, 1), EINVAL);

    struct stat st;
    char path[512];
    // The path goes through snprintf as a format, so each %% prints one %. The file is "pipe."
    // followed by the percent-escaped pipe name, inside the test's folder.
    snprintf(path, sizeof(path), "%s/pipe.%%5C%%5C%%2E%%5Cpipe%%5C%%5C%%2Epipe%%0Clv_capture_pipe",
             dir_.c_str());
    // lstat checks the socket file itself, not anything a link there might point to.
    ASSERT_EQ(lstat(path, &st), 0) << path;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    winobj_pipe_close(client);
    winobj_pipe_close(server);
    EXPECT_NE(lstat(path, &st), 0) << "the server removes its name";
}

TEST_F(WinObjPipe, LongMessageIsCutAndTheNextOneStillArrives) {
    winobj_pipe *server, *client;
    pair(&server, &client);
    std::string big(1500, 'b');
    ASSERT_EQ(winobj_pipe_write(client, big.data(), big.size(), 1), 0);
    ASSERT_EQ(winobj_pipe_write(client, "next", 4, 1), 0);
    int rc = 0;
    // The 1500-byte message is read into 1024 bytes: the first 1024 arrive with EMSGSIZE. The
    // following read returns "next", so the other 476 bytes were dropped rather than coming back
    // as a message of their own.
    EXPECT_EQ(read_one(server, 1024, &rc), big.substr(0, 1024));
    EXPECT_EQ(rc, EMSGSIZE);
    EXPECT_EQ(read_one(server, 1024, &rc), "next");
    EXPECT_EQ(rc, 0);
    winobj_pipe_close(client);
    winobj_pipe_close(server);
}

TEST_F(WinObjPipe, EndsThatGoAway) {
    winobj_pipe* p = nullptr;
    EXPECT_EQ(winobj_pipe_open(kName, &p), ENOENT) << "no server yet";

    winobj_pipe *server, *client;
    pair(&server, &client);
    winobj_pipe* second = nullptr;
    // While a live server holds the name, a second create gets EADDRINUSE.
    EXPECT_EQ(winobj_pipe_create(kName, &second), EADDRINUSE);

    // The client goes: reads see the end, writes fail without SIGPIPE.
    winobj_pipe_close(client);
    int rc = 0;
    read_one(server, 64, &rc);
    EXPECT_EQ(rc, EPIPE);
    // A SIGPIPE would end the whole test program, so getting past this write shows none was
    // raised.
    EXPECT_EQ(winobj_pipe_write(server, "x", 1, 1), EPIPE);
    winobj_pipe_close(server);

    // A server that died left its socket file: opening is refused, and a
    // new server takes the name over.
    EXPECT_EQ(peers::RunInChild([] {
                  winobj_pipe* s;
                  return winobj_pipe_create(kName, &s);
              }),
              0);
    // The stale file makes open fail with ECONNREFUSED rather than ENOENT. The create that follows
    // still succeeds on the same name.
    EXPECT_EQ(winobj_pipe_open(kName, &p), ECONNREFUSED);
    ASSERT_EQ(winobj_pipe_create(kName, &server), 0);
    ASSERT_EQ(winobj_pipe_open(kName, &client), 0);
    winobj_pipe_close(client);
    winobj_pipe_close(server);

    // A server end that never got a client cannot write.
    ASSERT_EQ(winobj_pipe_create(kName, &server), 0);
    // Even with the wait flag clear, a server end with no accepted client reports EPIPE.
    EXPECT_EQ(winobj_pipe_write(server, "x", 1, 0), EPIPE);
    winobj_pipe_close(server);
}

TEST_F(WinObjPipe, FullPipeAndTimeOuts) {
    winobj_pipe *server, *client;
    pair(&server, &client);
    int rc = 0;
    size_t n = 0;
    char buf[16];
    EXPECT_EQ(winobj_pipe_read(server, buf, sizeof(buf), &n, 50), ETIMEDOUT);
    // Writes 4-byte messages without waiting until the first nonzero status, at most 100000 times
    // (400000 bytes). EAGAIN shows the pipe filled before that cap and the write returned instead
    // of blocking.
    for (int i = 0; i < 100000 && rc == 0; i++)
        rc = winobj_pipe_write(server, "\x04\0\0\0", 4, 0);
    EXPECT_EQ(rc, EAGAIN) << "a reader that does not read never blocks a "
                             "writer that does not wait";
    winobj_pipe_close(client);
    winobj_pipe_close(server);

    ASSERT_EQ(winobj_pipe_create(kName, &server), 0);
    EXPECT_EQ(winobj_pipe_accept(server, 50), ETIMEDOUT);
    winobj_pipe_close(server);
}

TEST_F(WinObjPipe, CancelWakesBlockedAcceptAndRead) {
    winobj_pipe* server;
    ASSERT_EQ(winobj_pipe_create(kName, &server), 0);
    auto t0 = Clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        winobj_pipe_cancel(server);
    });
    // This accept would wait forever. The cancel from the other thread after 100 ms ends it with
    // ECANCELED, and the 5000 ms bound shows it woke promptly.
    EXPECT_EQ(winobj_pipe_accept(server, WINOBJ_PIPE_FOREVER), ECANCELED);
    canceller.join();
    EXPECT_LT(ms_since(t0), 5000);
    winobj_pipe_close(server);

    winobj_pipe* client;
    // A fresh connected pair: cancel also wakes a read that waits forever on a connected server
    // end.
    pair(&server, &client);
    std::thread canceller2([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        winobj_pipe_cancel(server);
    });
    size_t n;
    char buf[8];
    EXPECT_EQ(winobj_pipe_read(server, buf, sizeof(buf), &n, WINOBJ_PIPE_FOREVER), ECANCELED);
    canceller2.join();
    winobj_pipe_close(client);
    winobj_pipe_close(server);
}

// Takes another effective user id while keeping the capabilities that let
// root reach the 0600 socket: only the pipe's own check of the peer's user
// id stands between that process and the other end.
const sockaddr* address_of(const std::string& path) {
    // One static address: each call overwrites the last, so the pointer is good only until the
    // next call. Zeroing first keeps sun_path terminated, and snprintf cuts a path longer than
    // sun_path.
    static sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    return (const sockaddr*)&addr;
}

bool become_other_user() {
    // SECBIT_NO_SETUID_FIXUP stops the kernel from clearing capabilities when the effective user
    // id leaves 0. seteuid changes the effective id only, and both steps must succeed.
    return prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) == 0 && seteuid(65534) == 0;
}

TEST_F(WinObjPipe, EndsOfOtherUsersAreTurnedAway) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    winobj_pipe* server;
    ASSERT_EQ(winobj_pipe_create(kName, &server), 0);
    std::string path = dir_ + "/pipe.%5C%5C%2E%5Cpipe%5C%5C%2Epipe%0Clv_capture_pipe";
    // The child returns 2 if it cannot switch users and 5 if connect fails; the test expects 0, so
    // both must work. It sends a message and stays connected for 2 s, so its connection is still
    // there while the server accepts.
    peers::Process intruder = peers::Process::Fork([&] {
        // Connect as another user, bypassing the client's own check.
        if (!become_other_user())
            return 2;
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (connect(fd, address_of(path), sizeof(sockaddr_un)) != 0)
            return 5;
        send(fd, "evil", 4, MSG_NOSIGNAL);
        sleep(2);
        return 0;
    });
    // Gives the intruder time to connect first, so its connection is queued ahead of the real
    // client.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Within 300 ms the accept returns nothing, so the foreign connection is not handed out.
    EXPECT_EQ(winobj_pipe_accept(server, 300), ETIMEDOUT)
        << "a client of another user is not accepted";
    winobj_pipe* client;
    ASSERT_EQ(winobj_pipe_open(kName, &client), 0);
    ASSERT_EQ(winobj_pipe_write(client, "good", 4, 1), 0);
    ASSERT_EQ(winobj_pipe_accept(server, 5000), 0);
    // Reading "good", not "evil", shows the intruder's bytes never reached the server's reader.
    EXPECT_EQ(read_one(server), "good");
    EXPECT_EQ(intruder.Wait(std::chrono::seconds(30)), 0);
    winobj_pipe_close(client);
    winobj_pipe_close(server);

    // A socket planted by another user under a pipe's name: the client
    // refuses to talk to it.
    int fds[2];
    // The pipe tells the parent that the planted socket is bound and listening. Without it, the
    // open below could run before the file exists.
    ASSERT_EQ(pipe(fds), 0);
    std::string other = dir_ + "/pipe.other";
    peers::Process planter = peers::Process::Fork([&] {
        close(fds[0]);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        // The socket is made as root but bound after the switch, so the socket file belongs to the
        // other user.
        if (!become_other_user() || bind(fd, address_of(other), sizeof(sockaddr_un)) != 0 ||
            listen(fd, 4) != 0)
            return 2;
        ssize_t w = write(fds[1], "r", 1);
        (void)w;
        sleep(10);
        return 0;
    });
    close(fds[1]);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    // The file for the name "other" is the socket planted by another user, so open refuses with
    // EACCES.
    EXPECT_EQ(winobj_pipe_open("other", &client), EACCES);
    // Ends the child, which would otherwise sleep for 10 s.
    planter.Kill();
}

}  // namespace
