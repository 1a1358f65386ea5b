// Shared by the channel client's tests: the library loaded from a folder of
// the test's own (with its protocol file and settings), the python game
// responder in a second process, and test packages in the host layout of
// the test "VQDPkg".
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <peers/files.h>
#include <peers/process.h>
#include <peers/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "VentrelClient.h"
#include "kdx_test_layout.h"

namespace vqdtest {

using Clock = std::chrono::steady_clock;
constexpr size_t kPackageSize = 53377;
constexpr int kScrambleKey = 0xC3;

inline long msSince(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
inline void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- the game, in a second process ----------------------------------------

using Fields = std::map<std::string, std::string>;

inline long long num(const Fields& f, const std::string& key) {
    auto it = f.find(key);
    EXPECT_NE(f.end(), it) << "no field " << key;
    return it == f.end() ? -1 : std::stoll(it->second, nullptr, 0);
}

class Responder {
public:
    Responder(const std::string& script, int key) {
        peers::ProcessOptions options;
        options.input_pipe = true;
        options.out = peers::Sink::Pipe();
        EXPECT_TRUE(game_.Start({"/usr/bin/python3", script, std::to_string(key)}, options));
        Fields ready = expect("ready", 10000);
        gamePid = ready.empty() ? -1 : (int)num(ready, "pid");
    }

    // Asks it to quit; killed (by its holder) when it takes more than 2 s.
    ~Responder() {
        command("quit");
        game_.CloseInput();
        game_.Wait(std::chrono::seconds(2));
    }

    void command(const std::string& line) { game_.Write(line + "\n"); }

    // The next line that starts with `word` (others are kept for later);
    // empty after the time-out, which fails the test.
    Fields expect(const std::string& word, int timeoutMs = 10000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
                if (it->rfind("error", 0) == 0) {
                    ADD_FAILURE() << "responder: " << *it;
                    backlog_.erase(it);
                    return {};
                }
                if (it->compare(0, word.size(), word) == 0 &&
                    (it->size() == word.size() || (*it)[word.size()] == ' ')) {
                    Fields f = parse(*it);
                    backlog_.erase(it);
                    return f;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            std::string line;
            if (left.count() <= 0 || !game_.ReadLine(&line, left)) {
                ADD_FAILURE() << "responder said no '" << word << "' in time";
                return {};
            }
            backlog_.push_back(line);
        }
    }

    // Runs a command and waits for its reply line.
    Fields ask(const std::string& line, const std::string& reply, int timeoutMs = 10000) {
        command(line);
        return expect(reply, timeoutMs);
    }

    int gamePid = -1;

private:
    static Fields parse(const std::string& line) {
        Fields f;
        size_t pos = line.find(' ');
        while (pos != std::string::npos) {
            size_t start = pos + 1, end = line.find(' ', start);
            std::string w = line.substr(start, end == std::string::npos ? end : end - start);
            size_t eq = w.find('=');
            if (eq != std::string::npos)
                f[w.substr(0, eq)] = w.substr(eq + 1);
            pos = end;
        }
        return f;
    }

    peers::Process game_;
    std::deque<std::string> backlog_;  // lines read but not yet expected
};

// ---- test packages ----------------------------------------------------------

using Package = std::vector<uint8_t>;

template <class T>
void put(Package& p, size_t off, T v) {
    memcpy(p.data() + off, &v, sizeof(T));
}
template <class T>
T get(const uint8_t* p, size_t off) {
    T v;
    memcpy(&v, p + off, sizeof(T));
    return v;
}
inline void putText(Package& p, size_t off, const std::string& s) {
    memcpy(p.data() + off, s.c_str(), s.size() + 1);
}
inline std::string getText(const uint8_t* p, size_t off) {
    return std::string(reinterpret_cast<const char*>(p + off));
}

inline int32_t bulkSample(int i, int k) {
    return (int32_t)(((int64_t)i * 131 + k * 7) & 0x7FFFFFFF);
}

// The same packages as the responder's values(): kind and index fix every
// field but the head's stamps.
inline Package makePackage(const std::string& kind, int i, int32_t ackSeq = 0) {
    Package p(kPackageSize);
    const size_t body = KDXT_VQDPkg_body;
    put<int32_t>(p, KDXT_VQDPkg_ackSeq, ackSeq);
    put<int32_t>(p, KDXT_VQDPkg_priority, i);
    putText(p, KDXT_VQDPkg_note, "pkg-" + std::to_string(i));
    if (kind == "bulk") {
        int n = i % 64 + 1;
        put<int32_t>(p, KDXT_VQDPkg_cmdId, 200 + i % 100);
        put<int32_t>(p, body + KDXT_Bulk_count, n);
        for (int k = 0; k < n; k++)
            put<int32_t>(p, body + KDXT_Bulk_samples + 4 * k, bulkSample(i, k));
    } else if (kind == "hello") {
        put<int32_t>(p, KDXT_VQDPkg_cmdId, 101);
        put<uint32_t>(p, body + KDXT_Hello_clientVersion, (uint32_t)i);
        putText(p, body + KDXT_Hello_name, "n" + std::to_string(i));
        std::string t = "t" + std::to_string(i);
        for (size_t k = 0; k <= t.size(); k++)
            put<uint16_t>(p, body + KDXT_Hello_title + 2 * k, k < t.size() ? (uint16_t)t[k] : 0);
        put<int32_t>(p, body + KDXT_Hello_flags, i + 1);
        putText(p, body + KDXT_Hello_motto, "m" + std::to_string(i));
    } else if (kind == "request") {
        put<int32_t>(p, KDXT_VQDPkg_cmdId, 102);
        put<int64_t>(p, body + KDXT_Request_cookie, i);
        for (int k = 0; k < 4; k++)
            put<int8_t>(p, body + KDXT_Request_tags + k, (int8_t)(k + 1));
    } else if (kind == "reply") {
        put<int32_t>(p, KDXT_VQDPkg_cmdId, 103);
        put<int32_t>(p, body + KDXT_Reply_result, i);
        putText(p, body + KDXT_Reply_message, "r" + std::to_string(i));
    } else {
        ADD_FAILURE() << kind;
    }
    return p;
}

// What the host's callback saw of one package.
struct Received {
    VQDPkgHead head;
    int32_t index;  // priority: the index the package was made with
    std::string note;
    bool bulkOk = false;  // a bulk body as the index makes it
    int32_t helloVersion = 0, helloFlags = 0, replyResult = 0;
    std::string helloMotto;
};

// The packages every channel's callback received, in order.
class Inbox {
public:
    static Inbox& get() {
        static Inbox box;
        return box;
    }
    static int callback(void* package) {
        const auto* p = static_cast<const uint8_t*>(package);
        Received r;
        memcpy(&r.head, p, sizeof(r.head));
        r.index = vqdtest::get<int32_t>(p, KDXT_VQDPkg_priority);
        r.note = getText(p, KDXT_VQDPkg_note);
        const size_t body = KDXT_VQDPkg_body;
        if (r.head.cmdId >= 200 && r.head.cmdId < 300) {
            int n = vqdtest::get<int32_t>(p, body + KDXT_Bulk_count);
            r.bulkOk = n == r.index % 64 + 1;
            for (int k = 0; r.bulkOk && k < n; k++)
                r.bulkOk = vqdtest::get<int32_t>(p, body + KDXT_Bulk_samples + 4 * k) ==
                           bulkSample(r.index, k);
        } else if (r.head.cmdId == 101) {
            r.helloVersion = vqdtest::get<int32_t>(p, body + KDXT_Hello_clientVersion);
            r.helloFlags = vqdtest::get<int32_t>(p, body + KDXT_Hello_flags);
            r.helloMotto = getText(p, body + KDXT_Hello_motto);
        } else if (r.head.cmdId == 103) {
            r.replyResult = vqdtest::get<int32_t>(p, body + KDXT_Reply_result);
        }
        Inbox& box = get();
        auto hold = box.arrivals_.Lock();
        box.got_.push_back(r);
        box.arrivals_.Notify();
        return 1;
    }
    // Waits until `n` packages arrived in all; false after the time-out.
    bool waitFor(size_t n, int timeoutMs = 10000) {
        return arrivals_.WaitUntil([&] { return got_.size() >= n; },
                                   std::chrono::milliseconds(timeoutMs));
    }
    std::vector<Received> all() {
        auto hold = arrivals_.Lock();
        return got_;
    }
    size_t size() {
        auto hold = arrivals_.Lock();
        return got_.size();
    }

private:
    peers::Notifier arrivals_;
    std::vector<Received> got_;  // under arrivals_.Lock()
};

// ---- the library, loaded as a host loads it ---------------------------------

// A folder of the test's own holding a copy of the library, the protocol
// file and the settings; the objects' folder beside it.
class ClientFixture : public ::testing::Test {
protected:
    peers::TempDir folder_{"ventrel-test"};
    std::string root = folder_.path(), libDir = root + "/lib", objDir = root + "/objects";
    void* handle = nullptr;
    VQDManagerFunc vqdManager = nullptr;
    VQDDestroyFunc vqdDestroy = nullptr;
    VQDManagerTable* table = nullptr;
    std::unique_ptr<Responder> game;

    void SetUp() override {
        ASSERT_EQ(0, mkdir(libDir.c_str(), 0700));
        ASSERT_TRUE(peers::CopyFile(VENTREL_CLIENT_LIBRARY, libDir + "/libVentrelClient.so"));
        ASSERT_TRUE(peers::CopyFile(KDX_TEST_METALIB, libDir + "/VQDOpenProtocol.kdx"));
        ASSERT_TRUE(peers::WriteText(
            libDir + "/VentrelClient.conf",
            "# the games' constant\nscramble_key = " + std::to_string(kScrambleKey) + "\n"));
        setenv("WINOBJ_DIR", objDir.c_str(), 1);
    }

    void TearDown() override {
        if (table)
            vqdDestroy(table);
        table = nullptr;
        game.reset();
        if (handle)
            dlclose(handle);
    }

    void load() {
        handle = dlopen((libDir + "/libVentrelClient.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        vqdManager = reinterpret_cast<VQDManagerFunc>(dlsym(handle, "VQD_manager"));
        vqdDestroy = reinterpret_cast<VQDDestroyFunc>(dlsym(handle, "destroy"));
        ASSERT_NE(nullptr, vqdManager);
        ASSERT_NE(nullptr, vqdDestroy);
    }

    // Loads the library, starts the manager and the game.
    void start() {
        ASSERT_NO_FATAL_FAILURE(load());
        ASSERT_EQ(0, vqdManager(&table));
        ASSERT_NE(nullptr, table);
        game = std::make_unique<Responder>(GAME_RESPONDER, kScrambleKey);
    }

    int connect(int32_t peerId, VQDChannelAddress* address, int32_t* version = nullptr,
                const char* name = "test-client") {
        address->peerId = peerId;
        address->inRingId = 0;
        return table->connect(name, Inbox::callback, address, version);
    }

    // Sends, retrying while the ring is full (the library never retries).
    int sendRetrying(Package& p, const VQDChannelAddress& a, int32_t* seq = nullptr,
                     uint32_t timeoutMs = 1000, int waitMs = 10000) {
        auto t = Clock::now();
        for (;;) {
            int rc = table->send(p.data(), &a, seq, timeoutMs);
            if (rc == 0 || msSince(t) > waitMs)
                return rc;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // The names in the objects' folder, sorted.
    std::vector<std::string> objectFiles() {
        std::vector<std::string> names;
        if (DIR* d = opendir(objDir.c_str())) {
            while (dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace vqdtest
