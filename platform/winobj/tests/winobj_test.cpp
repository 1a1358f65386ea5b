// The Windows-objects layer across processes: every test works in a folder
// of its own (WINOBJ_DIR) and checks what another process sees.
#include "winobj.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <peers/files.h>
#include <peers/process.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since t. duration_cast truncates, so timing checks use
// lower bounds.
long ms_since(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Children run a function in a copy of this process (peers::Process::Fork)
// and exit with its result (0 success); one that hangs fails its test and is
// killed when its holder goes.
constexpr std::chrono::seconds kChildTime{60};

// Returns the names in dir other than "." and "..", in readdir's order. A folder that does not
// exist gives an empty list, so emptiness checks also pass when nothing was ever made.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

// root is the test's temporary folder and dir a subfolder that is not created here, so the first
// object call must make it. Members are built in declaration order, so dir reads root after root
// is set.
class WinObj : public ::testing::Test {
protected:
    peers::TempDir folder{"winobj-test"};
    std::string root = folder.path(), dir = root + "/objects";
    void SetUp() override { setenv("WINOBJ_DIR", dir.c_str(), 1); }
};

TEST_F(WinObj, NamesStayInsideTheFolder) {
    struct Case {
        std::string name;
        const char* file;  // nullptr: refused
        int rc;
    };
    // Each case gives a name, the file expected in dir (an empty string accepts any name) and the
    // status. The file is "map." plus three bytes per escaped dot: 78 dots make 4 + 234 = 238
    // bytes, and 79 make 241 and are refused. 236 plain letters make 240 and fit, and 237 make
    // 241, so 240 bytes is the longest file name accepted.
    const Case cases[] = {
        {"MyFileMappingObject", "map.MyFileMappingObject", 0},
        {"VQD_HANDSHAKE-1", "map.VQD_HANDSHAKE-1", 0},
        {"a/b", "map.a%2Fb", 0},
        {"..", "map.%2E%2E", 0},
        {"../../etc/passwd", "map.%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", 0},
        {"Local\\x y", "map.Local%5Cx%20y", 0},
        {"\xc3\xa9t\xc3\xa9", "map.%C3%A9t%C3%A9", 0},
        {"", nullptr, EINVAL},
        {std::string(78, '.'), "", 0},  // 4 + 3 * 78 = 238 bytes: still fits
        {std::string(79, '.'), nullptr, ENAMETOOLONG},
        {std::string(236, 'x'), "", 0},
        {std::string(237, 'x'), nullptr, ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        char path[4096];
        // winobj_object_path only works out the path. mapping_create must give the same status for
        // the same name.
        int rc = winobj_object_path("map", c.name.c_str(), path, sizeof(path));
        EXPECT_EQ(c.rc, rc) << c.name;
        winobj_mapping* m = nullptr;
        EXPECT_EQ(c.rc, winobj_mapping_create(c.name.c_str(), 64, &m)) << c.name;
        if (!c.file) {
            EXPECT_EQ(nullptr, m);
            continue;
        }
        if (*c.file) {
            EXPECT_EQ(dir + "/" + c.file, path);
        }
        // the object is that file, and nothing appeared anywhere else
        EXPECT_EQ(std::vector<std::string>{std::string(path).substr(dir.size() + 1)}, list_dir(dir))
            << c.name;
        EXPECT_EQ(std::vector<std::string>{"objects"}, list_dir(root));
        // Closing the only handle removes the file, so the next case starts again from an empty
        // folder.
        winobj_mapping_close(m);
    }
}

TEST_F(WinObj, FolderMustBeTheUsersAlone) {
    // made on first use, closed to others
    winobj_event* e = nullptr;
    // The first create makes the folder, with mode 0700.
    ASSERT_EQ(0, winobj_event_create("x", 0, 0, &e));
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    winobj_event_close(e);

    // A folder its group may read and enter is refused with EACCES. Restoring 0700 lets the next
    // step reach the link check.
    ASSERT_EQ(0, chmod(dir.c_str(), 0750));
    winobj_mutex* m = nullptr;
    EXPECT_EQ(EACCES, winobj_mutex_create("x", &m));
    ASSERT_EQ(0, chmod(dir.c_str(), 0700));

    // a link to another folder is not the folder
    std::string link = root + "/link";
    ASSERT_EQ(0, symlink(dir.c_str(), link.c_str()));
    // Points the layer at a symlink to the real folder. The next test's SetUp sets WINOBJ_DIR
    // afresh, so this does not carry over.
    setenv("WINOBJ_DIR", link.c_str(), 1);
    winobj_mapping* map = nullptr;
    // A link is not taken as the folder even though it leads to a good one: the result is ENOTDIR,
    // and the handle stays null.
    EXPECT_EQ(ENOTDIR, winobj_mapping_create("x", 16, &map));
    EXPECT_EQ(nullptr, map);
}

TEST_F(WinObj, ObjectFilesAreTheUsersAlone) {
    winobj_mapping* m = nullptr;
    winobj_mutex* mx = nullptr;
    winobj_event* e = nullptr;
    ASSERT_EQ(0, winobj_mapping_create("obj", 16, &m));
    ASSERT_EQ(0, winobj_mutex_create("obj", &mx));
    ASSERT_EQ(0, winobj_event_create("obj", 1, 0, &e));
    // A mapping, a mutex and an event of one name make three separate files, each 0600. lstat
    // looks at the entries themselves.
    for (const std::string& f : list_dir(dir)) {
        struct stat st;
        ASSERT_EQ(0, lstat((dir + "/" + f).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << f;
    }
    EXPECT_EQ(3u, list_dir(dir).size());
    winobj_event_close(e);
    winobj_mutex_close(mx);
    winobj_mapping_close(m);
}

TEST_F(WinObj, MappingIsSharedAndLivesWhileHeld) {
    winobj_mapping* m = nullptr;
    ASSERT_EQ(0, winobj_mapping_create("MyFileMappingObject", 4096, &m));
    // volatile makes every access go to the shared memory, so the read of p[1] after the child ran
    // is not served from an earlier value.
    auto* p = static_cast<volatile uint8_t*>(winobj_mapping_map(m));
    ASSERT_NE(nullptr, p);
    // Mapping twice gives the same address, not a second view.
    EXPECT_EQ(p, winobj_mapping_map(m));
    p[0] = 7;
    p[4095] = 9;

    // another process opens it by name, sees the bytes and writes its own
    EXPECT_EQ(0, peers::RunInChild([] {
                  winobj_mapping* c = nullptr;
                  if (winobj_mapping_create("MyFileMappingObject", 4096, &c))
                      return 1;
                  auto* q = static_cast<volatile uint8_t*>(winobj_mapping_map(c));
                  if (!q || q[0] != 7 || q[4095] != 9)
                      return 2;
                  q[1] = 8;
                  winobj_mapping_close(c);
                  return 0;
              }));
    EXPECT_EQ(8, p[1]);

    // smaller views of it are fine, larger ones are refused
    winobj_mapping* small = nullptr;
    // Opening an existing mapping with a smaller size succeeds. Asking for more than its 4096
    // bytes gives ERANGE and no handle.
    EXPECT_EQ(0, winobj_mapping_create("MyFileMappingObject", 100, &small));
    winobj_mapping_close(small);
    winobj_mapping* big = nullptr;
    EXPECT_EQ(ERANGE, winobj_mapping_create("MyFileMappingObject", 4097, &big));
    EXPECT_EQ(nullptr, big);

    // the last handle takes the object away: a new one starts zeroed
    winobj_mapping_close(m);
    // Closing the last handle removes the file, so the following create with 8192 bytes makes a
    // new object whose bytes read zero.
    EXPECT_TRUE(list_dir(dir).empty());
    ASSERT_EQ(0, winobj_mapping_create("MyFileMappingObject", 8192, &m));
    p = static_cast<volatile uint8_t*>(winobj_mapping_map(m));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, p[0] | p[1] | p[4095] | p[8191]);
    winobj_mapping_close(m);
}

TEST_F(WinObj, MappingLeftByDeadHoldersStartsAfresh) {
    // a holder that dies keeps nothing alive: the next opener is its creator
    ASSERT_EQ(0, peers::RunInChild([] {
                  winobj_mapping* c = nullptr;
                  if (winobj_mapping_create("left", 64, &c))
                      return 1;
                  auto* q = static_cast<uint8_t*>(winobj_mapping_map(c));
                  if (!q)
                      return 2;
                  memset(q, 0xAB, 64);
                  return 0;  // no close
              }));
    ASSERT_EQ(1u, list_dir(dir).size());
    winobj_mapping* m = nullptr;
    // Asking for 128 bytes, twice the child's 64, succeeds and every byte is zero: the object left
    // behind was made anew, not reused.
    ASSERT_EQ(0, winobj_mapping_create("left", 128, &m));
    auto* p = static_cast<uint8_t*>(winobj_mapping_map(m));
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(0, p[i]) << i;

    // while this handle holds it, another opener shares its contents
    p[5] = 5;
    // This child opens with 64 bytes, less than the 128 now held, and must see the 5 written
    // above.
    EXPECT_EQ(0, peers::RunInChild([] {
                  winobj_mapping* c = nullptr;
                  if (winobj_mapping_create("left", 64, &c))
                      return 1;
                  auto* q = static_cast<uint8_t*>(winobj_mapping_map(c));
                  int rc = q && q[5] == 5 ? 0 : 2;
                  winobj_mapping_close(c);
                  return rc;
              }));
    // The file stays while this process still holds a handle, and goes with the last close.
    EXPECT_EQ(1u, list_dir(dir).size());
    winobj_mapping_close(m);
    EXPECT_TRUE(list_dir(dir).empty());
}

TEST_F(WinObj, ManyProcessesOpenAndCloseOneMapping) {
    // openers race closers that remove the file: every process must meet
    // the others in the same object while they overlap
    winobj_mapping* m = nullptr;
    // The parent's handle lasts for the whole race, so every child opens the same living object. 4
    // children times 200 atomic increments must give 800, and a child that met a different object
    // would leave the count short.
    ASSERT_EQ(0, winobj_mapping_create("race", 4, &m));
    auto* word = static_cast<volatile int32_t*>(winobj_mapping_map(m));
    ASSERT_NE(nullptr, word);
    std::vector<peers::Process> kids;
    for (int k = 0; k < 4; k++) {
        kids.push_back(peers::Process::Fork([] {
            for (int i = 0; i < 200; i++) {
                winobj_mapping* c = nullptr;
                if (winobj_mapping_create("race", 4, &c))
                    return 1;
                auto* w = static_cast<volatile int32_t*>(winobj_mapping_map(c));
                if (!w)
                    return 2;
                winobj_fetch_add32(w, 1);
                winobj_mapping_close(c);
            }
            return 0;
        }));
    }
    for (auto& k : kids)
        EXPECT_EQ(0, k.Wait(kChildTime));
    EXPECT_EQ(800, *word);
    winobj_mapping_close(m);
    EXPECT_TRUE(list_dir(dir).empty());
}

TEST_F(WinObj, MutexExcludesOtherProcessesWithTimeOuts) {
    winobj_mutex* m = nullptr;
    ASSERT_EQ(0, winobj_mutex_create("VQD_HANDSHAKE_CHANNEL_MUTEX", &m));
    // the holder gives the mutex back when told to, not after a time
    // that a loaded machine may overrun
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    peers::Process holder = peers::Process::Fork([&] {
        winobj_mutex* c = nullptr;
        if (winobj_mutex_create("VQD_HANDSHAKE_CHANNEL_MUTEX", &c))
            return 1;
        if (winobj_mutex_wait(c, 0) != WINOBJ_WAIT_OBJECT_0)
            return 2;
        (void)!write(ready[1], "x", 1);
        char y;
        if (read(go[0], &y, 1) != 1)
            return 4;
        sleep_ms(100);
        if (winobj_mutex_release(c))
            return 3;
        winobj_mutex_close(c);
        return 0;
    });
    char x;
    ASSERT_EQ(1, read(ready[0], &x, 1));

    auto t = Clock::now();
    // While the child owns the mutex, a zero wait and a 50 ms wait both time out, the second
    // taking at least 50 ms. A release by a non-owner then gives EPERM.
    EXPECT_EQ(WINOBJ_WAIT_TIMEOUT, winobj_mutex_wait(m, 0));
    EXPECT_EQ(WINOBJ_WAIT_TIMEOUT, winobj_mutex_wait(m, 50));
    EXPECT_GE(ms_since(t), 50);
    EXPECT_EQ(EPERM, winobj_mutex_release(m));
    // a wait long enough sees the release, and it is not an abandonment
    ASSERT_EQ(1, write(go[1], "x", 1));
    t = Clock::now();
    EXPECT_EQ(WINOBJ_WAIT_OBJECT_0, winobj_mutex_wait(m, 10000));
    // The child may read go and start its 100 ms sleep before t is taken, and ms_since truncates,
    // so the bound is 90 rather than 100.
    EXPECT_GE(ms_since(t), 90);
    EXPECT_EQ(0, holder.Wait(kChildTime));
    // The parent now owns the mutex, so its release succeeds.
    EXPECT_EQ(0, winobj_mutex_release(m));
    winobj_mutex_close(m);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

TEST_F(WinObj, MutexReportsAnOwnerThatEndedWithoutRelease) {
    struct Case {
        const char* how;
        std::function<int()> child;
    };
    // Two ways an owner ends without releasing. In one its process exits while owning; in the
    // other it closes its handle while owning and lives 50 ms more. Child codes 1 and 2 mark a
    // failed open or wait.
    const Case cases[] = {
        {"process died owning it",
         [] {
             winobj_mutex* c = nullptr;
             if (winobj_mutex_create("m", &c))
                 return 1;
             return winobj_mutex_wait(c, 0) == WINOBJ_WAIT_OBJECT_0 ? 0 : 2;
         }},
        {"handle closed while owned",
         [] {
             winobj_mutex* c = nullptr;
             if (winobj_mutex_create("m", &c))
                 return 1;
             if (winobj_mutex_wait(c, 0) != WINOBJ_WAIT_OBJECT_0)
                 return 2;
             winobj_mutex_close(c);
             sleep_ms(50);
             return 0;
         }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, peers::RunInChild(c.child)) << c.how;
        winobj_mutex* m = nullptr;
        ASSERT_EQ(0, winobj_mutex_create("m", &m));
        // The next wait is granted but reports WINOBJ_WAIT_ABANDONED. The waiter then owns the
        // mutex, so its release returns 0.
        EXPECT_EQ(WINOBJ_WAIT_ABANDONED, winobj_mutex_wait(m, 1000)) << c.how;
        EXPECT_EQ(0, winobj_mutex_release(m));
        // given back properly, the next owner finds nothing wrong
        EXPECT_EQ(WINOBJ_WAIT_OBJECT_0, winobj_mutex_wait(m, 0)) << c.how;
        EXPECT_EQ(0, winobj_mutex_release(m));
        winobj_mutex_close(m);
    }
}

TEST_F(WinObj, MutexIsOwnedByAThreadAndTakenAgainByIt) {
    winobj_mutex* m = nullptr;
    ASSERT_EQ(0, winobj_mutex_create("m", &m));
    ASSERT_EQ(WINOBJ_WAIT_OBJECT_0, winobj_mutex_wait(m, 0));
    // The owning thread takes the mutex again and now holds two counts.
    ASSERT_EQ(WINOBJ_WAIT_OBJECT_0, winobj_mutex_wait(m, 0));

    // another thread of the same handle is kept out, and cannot release it
    uint32_t other = 0;
    int other_release = 0;
    // Ownership belongs to the thread, not the handle: this thread shares m but times out after 30
    // ms and cannot release.
    std::thread([&] {
        other = winobj_mutex_wait(m, 30);
        other_release = winobj_mutex_release(m);
    }).join();
    EXPECT_EQ(WINOBJ_WAIT_TIMEOUT, other);
    EXPECT_EQ(EPERM, other_release);

    // one release of two leaves it owned: another process still cannot
    // take it
    EXPECT_EQ(0, winobj_mutex_release(m));
    // Child codes: 1 timed out, 0 took it (and gave it back), 8 any other result, 9 open failed.
    auto try_elsewhere = [] {
        winobj_mutex* c = nullptr;
        if (winobj_mutex_create("m", &c))
            return 9;
        uint32_t r = winobj_mutex_wait(c, 0);
        if (r == WINOBJ_WAIT_OBJECT_0)
            winobj_mutex_release(c);
        winobj_mutex_close(c);
        return r == WINOBJ_WAIT_TIMEOUT ? 1 : r == WINOBJ_WAIT_OBJECT_0 ? 0 : 8;
    };
    // One count of two still held keeps another process out. The second release frees it, and a
    // third finds no ownership and gives EPERM.
    EXPECT_EQ(1, peers::RunInChild(try_elsewhere));
    EXPECT_EQ(0, winobj_mutex_release(m));
    EXPECT_EQ(0, peers::RunInChild(try_elsewhere));
    EXPECT_EQ(EPERM, winobj_mutex_release(m));

    // threads of one handle take turns: a counter behind it stays exact
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; i++) {
                if (winobj_mutex_wait(m, WINOBJ_INFINITE) != WINOBJ_WAIT_OBJECT_0)
                    return;
                // The yield between read and write widens the gap, so any overlap between two
                // holders would lose an increment. 4 threads times 500 give 2000, and a thread
                // leaves early only on a failed wait.
                int v = counter;
                std::this_thread::yield();
                counter = v + 1;
                winobj_mutex_release(m);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(2000, counter);
    winobj_mutex_close(m);
}

TEST_F(WinObj, EventsResetAsTheirKindSays) {
    struct Case {
        const char* name;  // nullptr: unnamed
        int manual;
    };
    const Case cases[] = {{"ev", 0}, {"ev", 1}, {nullptr, 0}, {nullptr, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name ? "named" : "unnamed") + (c.manual ? " manual" : " auto"));
        winobj_event* e = nullptr;
        ASSERT_EQ(0, winobj_event_create(c.name, c.manual, 0, &e));
        EXPECT_EQ(WINOBJ_WAIT_TIMEOUT, winobj_event_wait(e, 0));
        // setting twice is setting once
        EXPECT_EQ(0, winobj_event_set(e));
        EXPECT_EQ(0, winobj_event_set(e));
        EXPECT_EQ(WINOBJ_WAIT_OBJECT_0, winobj_event_wait(e, 0));
        EXPECT_EQ(c.manual ? WINOBJ_WAIT_OBJECT_0 : WINOBJ_WAIT_TIMEOUT, winobj_event_wait(e, 0));
        EXPECT_EQ(c.manual ? WINOBJ_WAIT_OBJECT_0 : WINOBJ_WAIT_TIMEOUT, winobj_event_wait(e, 0));
        EXPECT_EQ(0, winobj_event_reset(e));
        auto t = Clock::now();
        // After reset, a 40 ms wait times out and takes at least 40 ms.
        EXPECT_EQ(WINOBJ_WAIT_TIMEOUT, winobj_event_wait(e, 40));
        EXPECT_GE(ms_since(t), 40);
        winobj_event_close(e);

        // initial state
        ASSERT_EQ(0, winobj_event_create(c.name, c.manual, 1, &e));
        EXPECT_EQ(WINOBJ_WAIT_OBJECT_0, winobj_event_wait(e, 0));
        winobj_event_close(e);
    }
    // Unnamed events make no file and named ones go with their last close, so the folder ends
    // empty.
    EXPECT_TRUE(list_dir(dir).empty());
}

TEST_F(WinObj, NamedEventKeepsItsStateForLaterOpeners) {
    winobj_event* e = nullptr;
    ASSERT_EQ(0, winobj_event_create("ev", 1, 0, &e));
    // an opener's initial state does not touch an existing event
    winobj_event* again = nullptr;
    // Opening "ev" again with initial state 1 leaves the existing event not set.
    ASSERT_EQ(0, winobj_event_create("ev", 1, 1, &again));
    EXPECT_EQ(WINOBJ_WAIT_TIMEOUT, winobj_event_wait(e, 0));
    // a state set in another process is seen here, and the reverse
    EXPECT_EQ(0, peers::RunInChild([] {
                  winobj_event* c = nullptr;
                  if (winobj_event_create("ev", 1, 0, &c))
                      return 1;
                  winobj_event_set(c);
                  winobj_event_close(c);
                  return 0;
              }));
    EXPECT_EQ(WINOBJ_WAIT_OBJECT_0, winobj_event_wait(again, 0));
    EXPECT_EQ(0, winobj_event_reset(again));
    // This child returns 1 when it finds the event not set (9 if opening fails), so 1 shows the
    // reset here reached it.
    EXPECT_EQ(1, peers::RunInChild([] {
                  winobj_event* c = nullptr;
                  if (winobj_event_create("ev", 1, 0, &c))
                      return 9;
                  int r = winobj_event_wait(c, 0) == WINOBJ_WAIT_OBJECT_0 ? 0 : 1;
                  winobj_event_close(c);
                  return r;
              }));
    winobj_event_close(again);
    winobj_event_close(e);
    // with no holder left its state is gone with it
    ASSERT_EQ(0, winobj_event_create("ev", 1, 0, &e));
    EXPECT_EQ(WINOBJ_WAIT_TIMEOUT, winobj_event_wait(e, 0));
    winobj_event_close(e);
}

TEST_F(WinObj, AutoResetEventReleasesOneWaiter) {
    winobj_event* e = nullptr;
    ASSERT_EQ(0, winobj_event_create("one", 0, 0, &e));
    std::vector<peers::Process> waiters;
    for (int i = 0; i < 3; i++) {
        // Each waiter returns 1 if released, 0 on time-out, 8 on any other result and 9 if opening
        // fails. A sum of 1 therefore means exactly one was released.
        waiters.push_back(peers::Process::Fork([] {
            winobj_event* c = nullptr;
            if (winobj_event_create("one", 0, 0, &c))
                return 9;
            uint32_t r = winobj_event_wait(c, 1500);
            winobj_event_close(c);
            return r == WINOBJ_WAIT_OBJECT_0 ? 1 : r == WINOBJ_WAIT_TIMEOUT ? 0 : 8;
        }));
    }
    // Gives the children time to start their 1500 ms waits before the set.
    sleep_ms(200);
    EXPECT_EQ(0, winobj_event_set(e));
    int released = 0;
    for (auto& w : waiters)
        released += w.Wait(kChildTime);
    EXPECT_EQ(1, released);
    winobj_event_close(e);
}

TEST_F(WinObj, WaitAnyGivesTheLowestSignalledIndex) {
    std::vector<winobj_event*> ev(WINOBJ_MAX_WAIT);
    for (int i = 0; i < WINOBJ_MAX_WAIT; i++) {
        std::string name = "w" + std::to_string(i);
        // named and unnamed, manual and automatic, mixed
        ASSERT_EQ(0, winobj_event_create(i % 3 ? name.c_str() : nullptr, i % 2, 0, &ev[i]));
    }
    EXPECT_EQ(WINOBJ_WAIT_TIMEOUT, winobj_wait_any(ev.data(), WINOBJ_MAX_WAIT, 0));
    // Index 4 is auto-reset; 9 and 15 are manual-reset.
    winobj_event_set(ev[15]);
    winobj_event_set(ev[9]);
    winobj_event_set(ev[4]);
    // 4 is the lowest set index, and the wait resets it. The next call returns 9, which stays set
    // until the explicit reset.
    EXPECT_EQ(4u, winobj_wait_any(ev.data(), WINOBJ_MAX_WAIT,
                                  0));  // automatic: now reset
    EXPECT_EQ(9u, winobj_wait_any(ev.data(), WINOBJ_MAX_WAIT,
                                  0));  // manual: stays set
    EXPECT_EQ(9u, winobj_wait_any(ev.data(), WINOBJ_MAX_WAIT, 0));
    winobj_event_reset(ev[9]);
    EXPECT_EQ(15u, winobj_wait_any(ev.data(), WINOBJ_MAX_WAIT, 0));
    // With a count of 16 the set index 15 is seen at once. With 15 it lies outside, so the 20 ms
    // wait times out.
    EXPECT_EQ(15u, winobj_wait_any(ev.data(), 16, 100));
    EXPECT_EQ(WINOBJ_WAIT_TIMEOUT, winobj_wait_any(ev.data(), 15, 20));

    // a set from another process wakes a wait without time-out
    peers::Process setter = peers::Process::Fork([] {
        sleep_ms(100);
        winobj_event* c = nullptr;
        if (winobj_event_create("w7", 1, 0, &c))
            return 1;
        winobj_event_set(c);
        winobj_event_close(c);
        return 0;
    });
    // Index 15 is still set but lies outside the count of 15, so only the child's set of 7 ends
    // this wait.
    EXPECT_EQ(7u, winobj_wait_any(ev.data(), 15, WINOBJ_INFINITE));
    EXPECT_EQ(0, setter.Wait(kChildTime));

    // A count of 0 or more than WINOBJ_MAX_WAIT fails.
    EXPECT_EQ(WINOBJ_WAIT_FAILED, winobj_wait_any(ev.data(), 0, 0));
    EXPECT_EQ(WINOBJ_WAIT_FAILED, winobj_wait_any(ev.data(), WINOBJ_MAX_WAIT + 1, 0));
    for (auto* e : ev)
        winobj_event_close(e);
}

TEST_F(WinObj, SignalAndWaitPingPongLosesNoWakeUp) {
    winobj_event *ping = nullptr, *pong = nullptr;
    ASSERT_EQ(0, winobj_event_create("ping", 0, 0, &ping));
    ASSERT_EQ(0, winobj_event_create("pong", 0, 0, &pong));
    // Each parent round sets ping and waits for pong. The peer waits for the first ping, then for
    // 999 rounds sets pong and waits for ping, and sets pong once more at the end: 1000 pongs for
    // 1000 rounds. A lost wake-up leaves one side waiting out its 5000 ms and the count short.
    const int rounds = 1000;
    peers::Process peer = peers::Process::Fork([] {
        winobj_event *a = nullptr, *b = nullptr;
        if (winobj_event_create("ping", 0, 0, &a) || winobj_event_create("pong", 0, 0, &b))
            return 1;
        if (winobj_event_wait(a, 5000) != WINOBJ_WAIT_OBJECT_0)
            return 2;
        for (int i = 1; i < rounds; i++) {
            if (winobj_signal_and_wait(b, a, 5000) != WINOBJ_WAIT_OBJECT_0)
                return 3;
        }
        winobj_event_set(b);
        return 0;
    });
    int done = 0;
    for (; done < rounds; done++) {
        if (winobj_signal_and_wait(ping, pong, 5000) != WINOBJ_WAIT_OBJECT_0)
            break;
    }
    EXPECT_EQ(rounds, done);
    EXPECT_EQ(0, peer.Wait(kChildTime));
    winobj_event_close(ping);
    winobj_event_close(pong);
}

TEST(WinObjMisc, GuidsAreRandomVersionFour) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; i++) {
        winobj_guid g;
        ASSERT_EQ(0, winobj_guid_create(&g));
        // Version 4 sits in the top four bits of data3, and the variant bits 10 in the top two
        // bits of data4[0]. 1000 distinct byte images show the rest varies.
        EXPECT_EQ(0x4000, g.data3 & 0xF000);
        EXPECT_EQ(0x80, g.data4[0] & 0xC0);
        seen.insert(std::string(reinterpret_cast<const char*>(&g), sizeof(g)));
    }
    EXPECT_EQ(1000u, seen.size());
    EXPECT_EQ(EINVAL, winobj_guid_create(nullptr));
}

TEST(WinObjMisc, TickCountsMillisecondsAlikeInEveryProcess) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    uint32_t before = winobj_tick_ms();
    peers::Process child = peers::Process::Fork([&] {
        uint32_t t = winobj_tick_ms();
        return write(fds[1], &t, sizeof(t)) == sizeof(t) ? 0 : 1;
    });
    uint32_t theirs = 0;
    ASSERT_EQ((ssize_t)sizeof(theirs), read(fds[0], &theirs, sizeof(theirs)));
    uint32_t after = winobj_tick_ms();
    EXPECT_EQ(0, child.Wait(kChildTime));
    // The child's tick falls between the parent's readings taken before and after it, so the
    // processes count from one clock.
    EXPECT_LE(before, theirs);
    EXPECT_LE(theirs, after);
    sleep_ms(100);
    uint32_t later = winobj_tick_ms();
    // Unsigned subtraction keeps the difference right across a wrap of the 32-bit count. 100 ms of
    // sleep must show at least 100, and 10000 bounds it from above.
    EXPECT_GE(later - after, 100u);
    EXPECT_LT(later - after, 10000u);
    close(fds[0]);
    close(fds[1]);
}

TEST(WinObjMisc, ModuleFolderIsTheFolderOfTheModulesFile) {
    char exe[4096] = {0};
    // The zeroed buffer and the size minus one keep the result terminated, since readlink adds no
    // NUL. want is the program's folder with its slash.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    std::string want(exe);
    want = want.substr(0, want.rfind('/') + 1);

    char buf[4096];
    static int here;
    // the test program's own code and data
    ASSERT_EQ(0, winobj_module_folder(reinterpret_cast<const void*>(&ms_since), buf, sizeof(buf)));
    char real[4096];
    // realpath makes the reported folder comparable with the program's resolved path. It comes
    // back without a trailing slash, hence the "/" added.
    ASSERT_NE(nullptr, realpath(buf, real));
    EXPECT_EQ(want, std::string(real) + "/");
    // A static variable is data in the program's own image.
    ASSERT_EQ(0, winobj_module_folder(&here, buf, sizeof(buf)));
    // code of a shared library: the library's folder, not the program's.
    // Taken from the C library itself: a name the address sanitizer
    // intercepts (memcpy) is defined in the program when its run time is
    // linked in statically, as clang does.
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(nullptr, libc);
    const void* in_libc = dlsym(libc, "getpid");
    dlclose(libc);
    ASSERT_NE(nullptr, in_libc);
    ASSERT_EQ(0, winobj_module_folder(in_libc, buf, sizeof(buf)));
    // The library's folder ends with a slash and differs from the program's folder.
    EXPECT_EQ('/', buf[strlen(buf) - 1]);
    EXPECT_NE(want, std::string(buf));
    // nothing there; no room
    EXPECT_EQ(ENOENT, winobj_module_folder(reinterpret_cast<const void*>(16), buf, sizeof(buf)));
    EXPECT_EQ(ERANGE, winobj_module_folder(&here, buf, 3));
}

}  // namespace
