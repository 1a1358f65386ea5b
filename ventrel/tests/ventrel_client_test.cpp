// The channel client as a host uses it, against the python game responder
// in a second process: handshake, packages both ways, replies, rings,
// heartbeat, the manager's limits and its life cycle.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <set>

#include "kdx.h"
#include "peers/wait.h"
#include "ventrel_test_support.hpp"

namespace vqdtest {
namespace {

// Milliseconds of the monotonic clock, cut to 32 bits. The tests use it to bracket the request
// time and the package time stamps, which their assertions expect on the same scale.
uint32_t tickNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
}

// The library's threads alive in this process.
int threadCount() {
    // Counts this process's tasks by thread name. The "." and ".." entries have no comm file and
    // fail the getline, and a folder that cannot be opened gives 0.
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && (name == "VQDDispatcher" || name == "VQDHeartbeat"))
            n++;
    }
    if (d)
        closedir(d);
    return n;
}

// True when the object folder holds nothing but the handshake objects.
bool onlyHandshakeObjects(const std::vector<std::string>& files) {
    // An empty list passes too, since all_of is true when there are no elements.
    return std::all_of(files.begin(), files.end(), [](const std::string& f) {
        return f.find("VQD_HANDSHAKE_CHANNEL") != std::string::npos;
    });
}

using Channels = ClientFixture;

TEST_F(Channels, HandshakeCarriesTheRequestAndTheChannelUsesTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The answer differs from the proposal (version 115, slot size 60000), and the checks below
    // expect the channel to use the answer.
    game->ask("policy version=115 slot=60000", "ok");
    VQDChannelAddress a;
    int32_t version = 0;
    // before and after bracket the request time written into the record.
    uint32_t before = tickNow();
    ASSERT_EQ(0, connect(0xABCDEF, &a, &version, "game-client-1"));
    uint32_t after = tickNow();
    EXPECT_EQ(115, version);

    Fields req = game->expect("request");
    EXPECT_EQ(0xABCDEF, num(req, "peer"));
    EXPECT_EQ(getpid(), num(req, "pid"));
    // The proposal: kProtocolVersion 126, and the 53377-byte package buffer as the slot size.
    EXPECT_EQ(126, num(req, "version"));
    EXPECT_EQ(53377, num(req, "slot"));
    EXPECT_EQ("game-client-1", req["name"]);
    // 0 because request() stores status 0 as the last field of a request.
    EXPECT_EQ(0, num(req, "status"));
    // open() starts the shared counter at 1 when it finds 0, so it is never 0 here.
    EXPECT_GE(num(req, "counter"), 1);
    EXPECT_EQ(1, num(req, "out"));
    EXPECT_EQ(2, num(req, "in"));
    // The address receives the inbound ring id that the request carried.
    EXPECT_EQ(2, a.inRingId);
    EXPECT_GE((uint32_t)num(req, "time"), before);
    EXPECT_LE((uint32_t)num(req, "time"), after);
    const std::string& conn = req["conn"];
    // 32 hexadecimal digits, within the 35 bytes request() copies into the 36-byte field.
    EXPECT_EQ(32u, conn.size());
    EXPECT_EQ(std::string::npos, conn.find_first_not_of("0123456789ABCDEF")) << conn;

    // both rings are sized by the answered slot size
    Fields ch = game->expect("channel");
    // mappingSize(60000, 8): 60004 × 8 + 20 = 480052 bytes, for each direction.
    EXPECT_EQ((60000 + 4) * 8 + 20, num(ch, "out_size"));
    EXPECT_EQ((60000 + 4) * 8 + 20, num(ch, "in_size"));

    // the client packs at the answered version and stamps the head
    Package p = makePackage("hello", 7);
    int32_t seq = -1;
    ASSERT_EQ(0, table->send(p.data(), &a, &seq, 1000));
    // The head is stamped in place in the host's own buffer, so it can be read back from p.
    const auto* head = reinterpret_cast<const VQDPkgHead*>(p.data());
    EXPECT_EQ(115, head->version);
    EXPECT_EQ(getpid(), head->srcId);
    EXPECT_EQ(0xABCDEF, head->dstId);
    EXPECT_EQ(seq, head->seq);
    game->command("recv chan=0 n=1 kind=hello first=7");
    Fields got = game->expect("pkg");
    EXPECT_EQ(1, num(got, "match"));
    EXPECT_EQ(1, num(got, "raw_differs"));  // scrambled on the ring
    EXPECT_EQ(115, num(got, "ver"));
    EXPECT_EQ(seq, num(got, "seq"));
    EXPECT_EQ(getpid(), num(got, "src"));
    EXPECT_EQ(0xABCDEF, num(got, "dst"));
    EXPECT_EQ(head->timestamp, (uint32_t)num(got, "ts"));
    // The responder took exactly the one package sent.
    EXPECT_EQ(1, num(game->expect("recv"), "n"));

    // and unpacks at it: what is newer than 115 takes its defaults
    game->ask("send chan=0 kind=hello first=9 n=1", "sent");
    ASSERT_TRUE(Inbox::get().waitFor(1));
    Received r = Inbox::get().all()[0];
    EXPECT_EQ(101, r.head.cmdId);
    EXPECT_EQ(9, r.helloVersion);
    EXPECT_EQ(7, r.helloFlags);  // added in 120
    EXPECT_EQ("carpe diem", r.helloMotto);
    EXPECT_EQ(5, r.index);  // priority, added in 120
    EXPECT_EQ("pkg-9", r.note);
    // Packages from the game carry its process id as their source.
    EXPECT_EQ(game->gamePid, r.head.srcId);
}

TEST_F(Channels, ThousandPackagesFlowEachWay) {
    ASSERT_NO_FATAL_FAILURE(start());
    VQDChannelAddress a;
    ASSERT_EQ(0, connect(77, &a));
    game->expect("channel");

    const int n = 1000;
    std::vector<int32_t> seqs(n, 0);
    std::vector<uint32_t> stamps(n, 0);
    std::atomic<int> failed{0};
    uint32_t t0 = tickNow();
    // The ring holds only seven packages, so the sender can finish only while the game keeps
    // reading; hence a thread of its own.
    std::thread sender([&] {
        for (int i = 0; i < n; i++) {
            Package p = makePackage("bulk", i);
            if (sendRetrying(p, a, &seqs[i]) != 0)
                failed++;
            stamps[i] = reinterpret_cast<VQDPkgHead*>(p.data())->timestamp;
        }
    });
    game->command("recv chan=0 n=1000 kind=bulk first=0 timeout=60000");
    std::vector<Fields> seen;
    for (int i = 0; i < n; i++) {
        Fields f = game->expect("pkg", 60000);
        // An empty result ends the loop early, and the size check below then reports it.
        if (f.empty())
            break;
        seen.push_back(f);
    }
    sender.join();
    uint32_t t1 = tickNow();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(n, num(game->expect("recv"), "n"));
    ASSERT_EQ((size_t)n, seen.size());
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        Fields& f = seen[i];
        EXPECT_EQ(1, num(f, "match"));
        EXPECT_EQ(1, num(f, "raw_differs"));
        EXPECT_EQ(seqs[i], num(f, "seq"));
        // drawn from the shared counter (a send the full ring refused
        // drew one too)
        if (i) {
            EXPECT_LT(seqs[i - 1], seqs[i]);
        }
        EXPECT_EQ(getpid(), num(f, "src"));
        EXPECT_EQ(77, num(f, "dst"));
        EXPECT_EQ(126, num(f, "ver"));
        EXPECT_EQ(stamps[i], (uint32_t)num(f, "ts"));
        EXPECT_GE(stamps[i], t0);
        EXPECT_LE(stamps[i], t1);
        // Stops at the first failing package instead of reporting up to a thousand.
        if (HasFailure())
            break;
    }

    game->ask("send chan=0 kind=bulk first=0 n=1000", "sent", 60000);
    // 30 s for the dispatcher to hand all 1000 packages to the callback.
    ASSERT_TRUE(Inbox::get().waitFor(n, 30000)) << Inbox::get().size();
    std::vector<Received> got = Inbox::get().all();
    ASSERT_EQ((size_t)n, got.size());
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i, got[i].index);
        EXPECT_TRUE(got[i].bulkOk);
        EXPECT_EQ("pkg-" + std::to_string(i), got[i].note);
        // The responder's own numbering: command ids cycle from 200 to 299, and sequence numbers
        // count from 1.
        EXPECT_EQ(200 + i % 100, got[i].head.cmdId);
        EXPECT_EQ(i + 1, got[i].head.seq);
        EXPECT_EQ(game->gamePid, got[i].head.srcId);
        if (HasFailure())
            break;
    }
}

TEST_F(Channels, RepliesAreDeliveredOnceWhileAwaited) {
    ASSERT_NO_FATAL_FAILURE(start());
    VQDChannelAddress a;
    ASSERT_EQ(0, connect(5, &a));
    game->expect("channel");

    // three requests: deadline = time stamp + time-out
    const uint32_t timeouts[3] = {1000, 100, 100};
    int32_t seq[3];
    uint32_t ts[3];
    for (int i = 0; i < 3; i++) {
        Package p = makePackage("request", i);
        // Deadlines become ts[0] + 1000, ts[1] + 100 and ts[2] + 100.
        ASSERT_EQ(0, table->send(p.data(), &a, &seq[i], timeouts[i]));
        ts[i] = reinterpret_cast<VQDPkgHead*>(p.data())->timestamp;
    }
    game->command("recv chan=0 n=3 kind=request first=0");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(1, num(game->expect("pkg"), "match"));
    game->expect("recv");

    struct Case {
        const char* what;
        int32_t ack;
        uint32_t ts;
        bool delivered;
    };
    // Through match(), case by case: seq[0] at ts+10 is before ts+1000 and frees its entry, so the
    // same reply again finds nothing. ackSeq 0 returns at once, and an unknown ack finds no entry.
    // seq[1] at ts+101 is past its deadline of ts+100. seq[2] at ts+100 equals its deadline, and
    // deadline >= timestamp lets it through.
    const Case cases[] = {
        {"in time", seq[0], ts[0] + 10, true},
        {"the same again", seq[0], ts[0] + 10, false},
        {"ackSeq 0", 0, ts[0], false},
        {"unknown ackSeq", seq[0] + 1000, ts[0], false},
        {"after its deadline", seq[1], ts[1] + 101, false},
        {"at its deadline", seq[2], ts[2] + 100, true},
    };
    // All of them, then a package that is no reply, behind a single signal:
    // a reply dropped on the way must not hold back what follows it.
    int result = 10;
    // Results 11 to 16 mark the cases in order, so the ones expected to arrive are 11 and 16.
    for (const Case& c : cases) {
        game->ask("send chan=0 kind=reply n=1 event=0 first=" + std::to_string(++result) +
                      " ack=" + std::to_string(c.ack) + " ts=" + std::to_string(c.ts),
                  "sent");
    }
    game->ask("send chan=0 kind=hello first=99 n=1 event=0", "sent");
    game->ask("signal chan=0", "ok");

    ASSERT_TRUE(Inbox::get().waitFor(3));
    // The wait ends at three packages; the pause gives any wrongly delivered package time to show
    // up before the count is checked.
    sleepMs(200);
    std::vector<Received> got = Inbox::get().all();
    std::vector<int> expect;
    result = 10;
    for (const Case& c : cases) {
        ++result;
        if (c.delivered)
            expect.push_back(result);
    }
    ASSERT_EQ(expect.size() + 1, got.size());
    for (size_t i = 0; i < expect.size(); i++) {
        EXPECT_EQ(103, got[i].head.cmdId);
        EXPECT_EQ(expect[i], got[i].replyResult);
    }
    EXPECT_EQ(101, got.back().head.cmdId);
    EXPECT_EQ(99, got.back().helloVersion);
}

TEST_F(Channels, ThirtyThirdRequestReplacesTheEarliestDeadline) {
    ASSERT_NO_FATAL_FAILURE(start());
    VQDChannelAddress a;
    ASSERT_EQ(0, connect(6, &a));
    game->expect("channel");
    // The game keeps reading, so the seven-slot ring never refuses for long.
    game->ask("drain chan=0 on=1", "ok");

    const int n = 33, earliest = 5;
    int32_t seq[n];
    uint32_t ts[n];
    for (int i = 0; i < n; i++) {
        Package p = makePackage("request", i);
        // Only request 5 gets 1000 ms; the others get 100000. Its deadline is therefore the
        // earliest when the 33rd insert finds all 32 entries taken and replaces one.
        ASSERT_EQ(0, sendRetrying(p, a, &seq[i], i == earliest ? 1000 : 100000));
        ts[i] = reinterpret_cast<VQDPkgHead*>(p.data())->timestamp;
    }
    // Each reply carries its request's own stamp, inside every deadline, so only the replaced
    // request 5 goes undelivered.
    for (int i = 0; i < n; i++) {
        game->ask("send chan=0 kind=reply n=1 first=" + std::to_string(i) +
                      " ack=" + std::to_string(seq[i]) + " ts=" + std::to_string(ts[i]),
                  "sent");
    }
    game->ask("send chan=0 kind=hello first=99 n=1", "sent");
    ASSERT_TRUE(Inbox::get().waitFor(n));
    sleepMs(200);
    std::vector<Received> got = Inbox::get().all();
    ASSERT_EQ((size_t)n, got.size());  // 32 replies and the hello
    int k = 0;
    for (int i = 0; i < n; i++) {
        if (i == earliest)
            continue;
        EXPECT_EQ(103, got[k].head.cmdId);
        EXPECT_EQ(i, got[k].replyResult);
        k++;
    }
    EXPECT_EQ(101, got.back().head.cmdId);
}

TEST_F(Channels, RequestsTheRingRefusedAwaitNoReply) {
    ASSERT_NO_FATAL_FAILURE(start());
    VQDChannelAddress a;
    ASSERT_EQ(0, connect(7, &a));
    game->expect("channel");

    // seven requests fill the ring; 32 more are refused, and a host that
    // retries would keep making them: none may push the seven sent ones
    // out of the table of awaited replies
    const int sent = 7;
    int32_t seq[sent];
    uint32_t ts[sent];
    for (int i = 0; i < sent; i++) {
        Package p = makePackage("request", i);
        ASSERT_EQ(0, table->send(p.data(), &a, &seq[i], 100000));
        ts[i] = reinterpret_cast<VQDPkgHead*>(p.data())->timestamp;
    }
    // If each refused send kept an entry, 7 + 32 = 39 would exceed the 32 entries. The last seven
    // inserts would each replace the earliest deadline, and with one time-out for all, those are
    // the seven sent requests.
    for (int i = 0; i < 32; i++) {
        Package p = makePackage("request", 100 + i);
        ASSERT_EQ(1, table->send(p.data(), &a, nullptr, 100000));
    }
    game->command("recv chan=0 n=7 kind=request first=0");
    for (int i = 0; i < sent; i++)
        EXPECT_EQ(1, num(game->expect("pkg"), "match"));
    EXPECT_EQ(sent, num(game->expect("recv"), "n"));

    for (int i = 0; i < sent; i++) {
        game->ask("send chan=0 kind=reply n=1 first=" + std::to_string(i) +
                      " ack=" + std::to_string(seq[i]) + " ts=" + std::to_string(ts[i] + 5),
                  "sent");
    }
    game->ask("send chan=0 kind=hello first=99 n=1", "sent");
    ASSERT_TRUE(Inbox::get().waitFor(sent + 1));
    sleepMs(200);
    std::vector<Received> got = Inbox::get().all();
    ASSERT_EQ((size_t)sent + 1, got.size());
    for (int i = 0; i < sent; i++) {
        EXPECT_EQ(103, got[i].head.cmdId);
        EXPECT_EQ(i, got[i].replyResult);
    }
    EXPECT_EQ(101, got.back().head.cmdId);
}

TEST_F(Channels, RefusalsAndUnusableSlotSizesLeaveNoChannel) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        int status;
        int slot;  // -1: the proposal
        int host;
    };
    // Statuses 8 and 9 are refusals and give 2; answers that are neither 1 nor a refusal (0, 2, 7,
    // -3) give 1. With status 1, slot sizes 0, -2, 300000000 and 268435450 give 2. 268435450 is
    // kMaxSlotSize + 1, and (268435450 + 4) × 8 + 20 = 2147483652 no longer fits in 31 bits.
    const Case cases[] = {
        {8, -1, 2},  {9, -1, 2}, {0, -1, 1},        {2, -1, 1},        {7, -1, 1},
        {-3, -1, 1}, {1, 0, 2},  {1, 300000000, 2}, {1, 268435450, 2}, {1, -2, 2},
    };
    int peer = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status) + " slot " + std::to_string(c.slot));
        game->ask(
            "policy open=0 status=" + std::to_string(c.status) + " slot=" + std::to_string(c.slot),
            "ok");
        VQDChannelAddress a;
        EXPECT_EQ(c.host, connect(++peer, &a));
        EXPECT_EQ(std::to_string(c.status), game->expect("request")["answer"]);
        Package p = makePackage("hello", 1);
        // No channel came of the answer, so the send has nowhere to go.
        EXPECT_EQ(1, table->send(p.data(), &a, nullptr, 100));
    }
    // None of the ten answers left a ring object behind.
    EXPECT_TRUE(onlyHandshakeObjects(objectFiles()));

    // an ordinary answer still makes a channel afterwards
    game->ask("policy open=1 status=1 slot=-1", "ok");
    VQDChannelAddress a;
    ASSERT_EQ(0, connect(++peer, &a));
    Package p = makePackage("hello", 3);
    ASSERT_EQ(0, table->send(p.data(), &a, nullptr, 100));
    game->command("recv chan=0 n=1 kind=hello first=3");
    EXPECT_EQ(1, num(game->expect("pkg"), "match"));
}

TEST_F(Channels, SilentGameGivesOneAfterItsWait) {
    ASSERT_NO_FATAL_FAILURE(start());
    game->ask("policy silent=1", "ok");
    VQDChannelAddress a;
    auto t = Clock::now();
    EXPECT_EQ(1, connect(9, &a));
    long took = msSince(t);
    // The 200 ms response wait of request(), less a little slack.
    EXPECT_GE(took, 195);
    EXPECT_LT(took, 2000);
    EXPECT_EQ("none", game->expect("request")["answer"]);
    Package p = makePackage("hello", 1);
    EXPECT_EQ(1, table->send(p.data(), &a, nullptr, 100));
    // The time-out left no ring objects.
    EXPECT_TRUE(onlyHandshakeObjects(objectFiles()));

    // the handshake objects were left ready for the next request
    game->ask("policy silent=0", "ok");
    // This works because request() resets both events on the time-out path too.
    EXPECT_EQ(0, connect(9, &a));
}

TEST_F(Channels, BusyHandshakeMutexesGiveOne) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* mutex;
        bool waited;
    };
    // another process holds each until told: the handshake mutex is waited
    // for 50 ms, the write mutex only tried. A wait is never shorter than
    // asked, so every try of the first takes 50 ms at least and returns (it
    // gave up, the mutex is still held); the shortest of a few tries shows
    // how long each waits, however busy the machine: about 50 ms for the
    // first, none for the second.
    const Case cases[] = {{"VQD_HANDSHAKE_CHANNEL_MUTEX", true},
                          {"VQD_HANDSHAKE_CHANNEL_WRITE_MUTEX", false}};
    int peer = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mutex);
        long handled = num(game->ask("requests", "requests"), "n");
        std::vector<std::string> files = objectFiles();
        game->ask(std::string("hold name=") + c.mutex, "held");
        long shortest = LONG_MAX;
        for (int attempt = 0; attempt < 5; ++attempt) {
            VQDChannelAddress a;
            auto t = Clock::now();
            EXPECT_EQ(1, connect(++peer, &a));
            long took = msSince(t);
            if (c.waited)
                EXPECT_GE(took, 45);
            shortest = std::min(shortest, took);
        }
        if (c.waited)
            EXPECT_LE(shortest, 150);
        else
            EXPECT_LT(shortest, 45);
        // given up before a request was written
        EXPECT_EQ(handled, num(game->ask("requests", "requests"), "n"));
        // The failed connects made no ring object.
        EXPECT_EQ(files, objectFiles());
        game->ask(std::string("give name=") + c.mutex, "released");
        VQDChannelAddress a;
        // Once the mutex is given back, the next connect goes through.
        EXPECT_EQ(0, connect(++peer, &a));
        game->expect("request");
    }
}

TEST_F(Channels, AbandonedHandshakeMutexesAreTakenOver) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* mutex;
        int first;  // the connect that finds it abandoned
    };
    // the handshake mutex is owned all the same; the write mutex is given
    // back and the request refused
    const Case cases[] = {{"VQD_HANDSHAKE_CHANNEL_MUTEX", 0},
                          {"VQD_HANDSHAKE_CHANNEL_WRITE_MUTEX", 1}};
    int peer = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mutex);
        // Leaves the named mutex abandoned, as when its owner ends while still holding it.
        game->ask(std::string("abandon name=") + c.mutex, "abandoned");
        VQDChannelAddress a;
        EXPECT_EQ(c.first, connect(++peer, &a));
        // The first connect took the abandoned mutex over and released it, so this one finds it
        // free.
        EXPECT_EQ(0, connect(++peer, &a));
    }
}

TEST_F(Channels, RingHoldsSevenPackages) {
    ASSERT_NO_FATAL_FAILURE(start());
    VQDChannelAddress a;
    ASSERT_EQ(0, connect(8, &a));
    game->expect("channel");
    int i = 0;
    // Eight slots starting at read 0 and reserve 1: seven claims take slots 1 to 7 and bring
    // reserve to 0, the read index, so the eighth send finds the ring full.
    for (; i < 7; i++) {
        Package p = makePackage("bulk", i);
        ASSERT_EQ(0, table->send(p.data(), &a, nullptr, 100)) << i;
    }
    Package p = makePackage("bulk", i);
    EXPECT_EQ(1, table->send(p.data(), &a, nullptr, 100));
    Fields ring = game->ask("ring chan=0", "ring");
    EXPECT_EQ(0, num(ring, "out_read"));
    EXPECT_EQ(0, num(ring, "out_write"));  // slot 0 is the one never written
    EXPECT_EQ(0, num(ring, "out_reserve"));

    // one read makes room for one
    game->command("recv chan=0 n=1 kind=bulk first=0");
    EXPECT_EQ(1, num(game->expect("pkg"), "match"));
    game->expect("recv");
    // The read moved readIndex to 1, so package 7 goes into slot 0 and reserve becomes 1, making
    // the ring full again for q.
    EXPECT_EQ(0, table->send(p.data(), &a, nullptr, 100));
    Package q = makePackage("bulk", 8);
    EXPECT_EQ(1, table->send(q.data(), &a, nullptr, 100));
    // Packages 1 to 6 come from slots 2 to 7, then package 7 from slot 0.
    game->command("recv chan=0 n=7 kind=bulk first=1");
    for (int k = 1; k <= 7; k++)
        EXPECT_EQ(1, num(game->expect("pkg"), "match")) << k;
    EXPECT_EQ(7, num(game->expect("recv"), "n"));
}

TEST_F(Channels, PackageOfTheSlotSizePassesOneByteMoreDoesNot) {
    // the packed size of a package, by the same library and metalib
    KDXMetaLib* lib = nullptr;
    ASSERT_EQ(0, kdx_load_metalib(&lib, KDX_TEST_METALIB));
    const KDXMeta* meta = kdx_get_meta_by_name(lib, "VQDPkg");
    ASSERT_NE(nullptr, meta);
    Package p = makePackage("hello", 1);
    // The packed length at version 126 comes back in n.iBuff and becomes the answered slot size.
    std::vector<char> net(kPackageSize);
    KDXData n{net.data(), (uint32_t)net.size()};
    KDXData h{reinterpret_cast<char*>(p.data()), KDXT_VQDPkg_SIZE};
    ASSERT_EQ(0, kdx_net_pack(meta, &n, &h, 126));
    kdx_free_metalib(&lib);
    const uint32_t size = n.iBuff;

    ASSERT_NO_FATAL_FAILURE(start());
    game->ask("policy slot=" + std::to_string(size), "ok");
    VQDChannelAddress a;
    ASSERT_EQ(0, connect(3, &a));
    EXPECT_EQ(size, (uint32_t)num(game->expect("channel"), "slot"));
    Package longer = makePackage("hello", 1);
    // A note one character longer packs one byte over the slot, which write() refuses.
    putText(longer, KDXT_VQDPkg_note, "pkg-1x");
    EXPECT_EQ(1, table->send(longer.data(), &a, nullptr, 100));
    EXPECT_EQ(0, table->send(p.data(), &a, nullptr, 100));
    // Two are asked for within 300 ms, but only one arrives.
    game->command("recv chan=0 n=2 kind=hello first=1 timeout=300");
    Fields got = game->expect("pkg");
    EXPECT_EQ(1, num(got, "match"));
    EXPECT_EQ(size, (uint32_t)num(got, "len"));
    EXPECT_EQ(1, num(game->expect("recv"), "n"));
}

TEST_F(Channels, GameThatStopsTheHeartbeatLosesItsChannelAtTheSixthCheck) {
    ASSERT_NO_FATAL_FAILURE(start());
    VQDChannelAddress alive, silent;
    ASSERT_EQ(0, connect(1, &alive));
    // Only the second channel's game stops touching its heartbeat words.
    game->ask("policy heartbeat=0", "ok");
    ASSERT_EQ(0, connect(2, &silent));
    auto t0 = Clock::now();
    game->expect("channel");
    game->expect("channel");
    // Both rings are drained, so a send fails only once the channel is gone, never because its
    // ring is full.
    game->ask("drain chan=1 on=1", "ok");
    game->ask("drain chan=0 on=1", "ok");

    long gone = -1;
    while (msSince(t0) < 9000) {
        Package p = makePackage("hello", 1);
        if (table->send(p.data(), &silent, nullptr, 100) != 0) {
            gone = msSince(t0);
            break;
        }
        // Polling every 50 ms places the loss within 50 ms of when it happened.
        sleepMs(50);
    }
    // five checks pass, the sixth (within a second after the fifth) ends it
    EXPECT_GE(gone, 4900);
    EXPECT_LE(gone, 7000);
    Package p = makePackage("hello", 2);
    // The lost channel stays lost.
    EXPECT_EQ(1, table->send(p.data(), &silent, nullptr, 100));
    // the channel whose game keeps touching its words lives on
    EXPECT_EQ(0, table->send(p.data(), &alive, nullptr, 100));
}

TEST_F(Channels, OverLongSlotsStayUnreadAndBlockTheirRing) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        int slot;     // answered slot size
        long length;  // slot length field the game writes
        int bytes;    // bytes it writes into the slot
    };
    // Each case fails read()'s check. 60000 exceeds the 53377-byte package buffer; 1001 exceeds a
    // 1000-byte slot; 0xFFFFFFFF read back as a length exceeds both.
    const Case cases[] = {
        {100000, 60000, 60000},  // fits its slot, not the package buffer
        {1000, 1001, 1000},      // longer than its slot, not the buffer
        {-1, 0xFFFFFFFFL, 16},   // negative as a signed length
    };
    int peer = 0;
    for (const Case& c : cases) {
        game->ask("policy slot=" + std::to_string(c.slot), "ok");
        VQDChannelAddress a;
        ASSERT_EQ(0, connect(++peer, &a));
    }
    // A fourth, ordinary channel shows that the dispatcher still serves the others.
    game->ask("policy slot=-1", "ok");
    VQDChannelAddress good;
    ASSERT_EQ(0, connect(++peer, &good));

    for (int k = 0; k < 3; k++) {
        game->ask("raw chan=" + std::to_string(k) + " length=" + std::to_string(cases[k].length) +
                      " bytes=" + std::to_string(cases[k].bytes),
                  "sent");
        // a good package behind it stays behind it
        game->ask("send chan=" + std::to_string(k) + " kind=hello n=1 first=" + std::to_string(k),
                  "sent");
    }
    game->ask("send chan=3 kind=hello n=1 first=50", "sent");
    ASSERT_TRUE(Inbox::get().waitFor(1));
    // Time for anything behind the bad slots to come through, had the rings not been blocked.
    sleepMs(300);
    std::vector<Received> got = Inbox::get().all();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(50, got[0].helloVersion);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        Fields ring = game->ask("ring chan=" + std::to_string(k), "ring");
        // Slot 1 holds the bad length and slot 2 the hello. Read index 0 and write index 3 show
        // both published and neither consumed.
        EXPECT_EQ(0, num(ring, "in_read"));  // nothing consumed
        EXPECT_EQ(3, num(ring, "in_write"));
    }
}

TEST_F(Channels, TwoClientProcessesDrawDistinctSequenceNumbers) {
    // No start() here: the child is forked before the parent loads anything, so each process loads
    // the library and makes its own manager. The responder is the only part they share.
    game = std::make_unique<Responder>(GAME_RESPONDER, kScrambleKey);
    const int n = 200;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    auto client = [&](int32_t peer, std::vector<int32_t>& seqs) -> int {
        if (!handle) {
            handle = dlopen((libDir + "/libVentrelClient.so").c_str(), RTLD_NOW);
            if (!handle)
                return 10;
            vqdManager = reinterpret_cast<VQDManagerFunc>(dlsym(handle, "VQD_manager"));
            vqdDestroy = reinterpret_cast<VQDDestroyFunc>(dlsym(handle, "destroy"));
        }
        if (vqdManager(&table) != 0)
            return 11;
        VQDChannelAddress a{peer, 0};
        int rc = 1;
        // Up to 20 tries while connect gives 1, since both processes may want the handshake mutex
        // at the same time.
        for (int tries = 0; rc == 1 && tries < 20; tries++)
            rc = table->connect("two", Inbox::callback, &a, nullptr);
        if (rc)
            return 12;
        for (int i = 0; i < n; i++) {
            Package p = makePackage("bulk", i);
            if (sendRetrying(p, a, &seqs[i]) != 0)
                return 13;
        }
        return 0;
    };
    std::vector<int32_t> theirs(n), ours(n);
    peers::Process other = peers::Process::Fork([&] {
        int rc = client(2, theirs);
        // The child's numbers live in its own copy of the vectors, so they reach the parent as 800
        // bytes through the pipe.
        if (!rc && write(fds[1], theirs.data(), n * 4) != n * 4)
            rc = 14;
        if (table)
            vqdDestroy(table);
        return rc;
    });
    std::thread drainer([&] {
        // the game drains both channels as they come
        for (int k = 0; k < 2; k++)
            game->ask("drain on=1 chan=" + std::to_string(k), "ok", 20000);
    });
    // The parent connects as peer 1 while the child connects as peer 2.
    int rc = client(1, ours);
    drainer.join();
    EXPECT_EQ(0, rc);
    ASSERT_EQ((ssize_t)(n * 4), read(fds[0], theirs.data(), n * 4));
    EXPECT_EQ(other.Wait(std::chrono::seconds(60)), 0);
    std::set<int32_t> all(ours.begin(), ours.end());
    all.insert(theirs.begin(), theirs.end());
    // Both processes draw from the counter in the shared handshake record, so 400 sends give 400
    // different numbers.
    EXPECT_EQ((size_t)(2 * n), all.size());
    EXPECT_TRUE(std::is_sorted(ours.begin(), ours.end()));
    EXPECT_TRUE(std::is_sorted(theirs.begin(), theirs.end()));
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Channels, FifteenChannelsWorkAtOnceAndASixteenthIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<VQDChannelAddress> a(16);
    for (int k = 0; k < 15; k++)
        ASSERT_EQ(0, connect(1000 + k, &a[k])) << k;
    EXPECT_EQ(2, connect(1015, &a[15]));
    // refused before the game was asked
    EXPECT_EQ(15, num(game->ask("requests", "requests"), "n"));
    std::map<long long, long long> peers;  // the game's channel index: peer
    for (int k = 0; k < 15; k++) {
        Fields f = game->expect("channel");
        peers[num(f, "chan")] = num(f, "peer");
    }
    ASSERT_EQ(15u, peers.size());
    for (int k = 0; k < 15; k++)
        EXPECT_EQ(1000 + k, peers[k]);

    // One hello per channel from the game, with first=k to tell them apart.
    for (int k = 0; k < 15; k++)
        game->ask("send kind=hello n=1 chan=" + std::to_string(k) + " first=" + std::to_string(k),
                  "sent");
    for (int k = 0; k < 15; k++) {
        Package p = makePackage("hello", 100 + k);
        EXPECT_EQ(0, table->send(p.data(), &a[k], nullptr, 100)) << k;
    }
    for (int k = 0; k < 15; k++) {
        game->command("recv n=1 kind=hello chan=" + std::to_string(k) +
                      " first=" + std::to_string(100 + k));
        Fields f = game->expect("pkg");
        EXPECT_EQ(1, num(f, "match")) << k;
        EXPECT_EQ(1000 + k, num(f, "dst"));
        game->expect("recv");
    }
    ASSERT_TRUE(Inbox::get().waitFor(15));
    std::set<int> versions;
    for (const Received& r : Inbox::get().all())
        versions.insert(r.helloVersion);
    // Versions 0 to 14, each once: every channel delivered to the one callback.
    EXPECT_EQ(15u, versions.size());
    EXPECT_EQ(0, *versions.begin());
    EXPECT_EQ(14, *versions.rbegin());
}

TEST_F(Channels, NamesPeerIdsAndNullArguments) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct NameCase {
        const char* name;
        int result;
    };
    const std::string n31(31, 'c'), n32(32, 'c');
    // 31 characters fill the 32-byte clientName together with its NUL. 32 characters, an empty
    // name and a null one each give 3.
    const NameCase names[] = {{n31.c_str(), 0}, {n32.c_str(), 3}, {"", 3}, {nullptr, 3}};
    int peer = 0;
    for (const NameCase& c : names) {
        VQDChannelAddress a{++peer, 0};
        EXPECT_EQ(c.result, table->connect(c.name, Inbox::callback, &a, nullptr));
        if (c.result == 0) {
            EXPECT_EQ(n31, game->expect("request")["name"]);
        }
    }
    VQDChannelAddress d{++peer, 0};
    EXPECT_EQ(0, table->connectDefault(Inbox::callback, &d, nullptr));
    EXPECT_EQ("OLD_CLIENT_NAME", game->expect("request")["name"]);

    // ids that ring names cannot hold are refused before any request
    struct PeerCase {
        int32_t peer;
        int result;
    };
    // Ring names hold seven hexadecimal digits. 1 << 28 is the first id that needs eight, and (1
    // << 28) - 1 = 0xFFFFFFF is the last that fits; -1 and 0x7FFFFFFF are refused as well.
    const PeerCase peers[] = {{1 << 28, 2}, {-1, 2}, {0x7FFFFFFF, 2}, {(1 << 28) - 1, 0}, {0, 0}};
    for (const PeerCase& c : peers) {
        SCOPED_TRACE(c.peer);
        long before = num(game->ask("requests", "requests"), "n");
        VQDChannelAddress a{c.peer, 0};
        EXPECT_EQ(c.result, table->connect("x", Inbox::callback, &a, nullptr));
        // The responder's count grows by one only for an accepted peer.
        EXPECT_EQ(before + (c.result == 0), num(game->ask("requests", "requests"), "n"));
        if (c.result) {
            EXPECT_EQ(0, a.inRingId);
        }
    }

    // sends that name no channel touch nothing
    Package p = makePackage("hello", 1);
    int32_t seq = -7;
    VQDChannelAddress unknownPeer{555, d.inRingId}, unknownRing{d.peerId, d.inRingId + 100};
    EXPECT_EQ(1, table->send(nullptr, &d, &seq, 100));
    EXPECT_EQ(1, table->send(p.data(), nullptr, &seq, 100));
    EXPECT_EQ(1, table->send(p.data(), &unknownPeer, &seq, 100));
    EXPECT_EQ(1, table->send(p.data(), &unknownRing, &seq, 100));
    // A failed send writes neither the sequence number nor the head.
    EXPECT_EQ(-7, seq);
    EXPECT_EQ(0, reinterpret_cast<VQDPkgHead*>(p.data())->seq);

    // the table's words
    EXPECT_EQ(8 * sizeof(void*), table->size);
    EXPECT_EQ(0u, table->zero);
    EXPECT_EQ(nullptr, table->unused5);
    EXPECT_EQ(nullptr, table->unused8);
    EXPECT_EQ(0, table->nothing());
}

TEST_F(Channels, CallbackMaySendOnTheDispatcherThread) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Static, because only a lambda without captures converts to the plain function pointer that
    // connect() takes.
    static VQDManagerTable* t;
    static VQDChannelAddress addr;
    static std::atomic<int> answered{0};
    t = table;
    ASSERT_EQ(0, connect(4, &addr));
    // every package is answered from inside the callback
    ASSERT_EQ(0, table->connect(
                     "echo",
                     [](void* pkg) {
                         Inbox::callback(pkg);
                         Package p = makePackage("hello", 200 + answered.load());
                         // This send runs on the dispatcher thread, inside the callback. The
                         // numbers 200 to 204 follow the count of answers already made.
                         if (t->send(p.data(), &addr, nullptr, 100) == 0)
                             answered++;
                         return 1;
                     },
                     &addr, nullptr));
    game->expect("channel");
    game->expect("channel");
    game->ask("send chan=1 kind=bulk first=0 n=5", "sent");
    ASSERT_TRUE(Inbox::get().waitFor(5));
    game->command("recv chan=1 n=5 kind=hello first=200");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(1, num(game->expect("pkg"), "match")) << i;
    EXPECT_EQ(5, num(game->expect("recv"), "n"));
}

TEST_F(Channels, ManagerIsMadeOnceUntilDestroyed) {
    ASSERT_NO_FATAL_FAILURE(load());
    VQDManagerTable *first = nullptr, *second = nullptr;
    ASSERT_EQ(0, vqdManager(&first));
    table = first;
    EXPECT_EQ(2, threadCount());  // dispatcher and heartbeat
    // a second call loads nothing again
    ASSERT_EQ(0, unlink((libDir + "/VQDOpenProtocol.kdx").c_str()));
    ASSERT_EQ(0, vqdManager(&second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(2, threadCount());

    // another pointer changes nothing
    VQDManagerTable copy = *first;
    // A copy with the same words at another address, and then a null pointer; neither one ends the
    // manager.
    vqdDestroy(&copy);
    vqdDestroy(nullptr);
    game = std::make_unique<Responder>(GAME_RESPONDER, kScrambleKey);
    VQDChannelAddress a;
    ASSERT_EQ(0, connect(1, &a));
    Package p = makePackage("hello", 1);
    ASSERT_EQ(0, table->send(p.data(), &a, nullptr, 100));
    game->command("recv chan=0 n=1 kind=hello first=1");
    EXPECT_EQ(1, num(game->expect("pkg"), "match"));

    // the real one ends it: threads joined, and the next call starts anew
    vqdDestroy(first);
    table = nullptr;
    EXPECT_EQ(0, threadCount());
    // 2 because the protocol file is still gone, so the fresh start cannot load it.
    EXPECT_EQ(2, vqdManager(&second));
    ASSERT_TRUE(peers::CopyFile(KDX_TEST_METALIB, libDir + "/VQDOpenProtocol.kdx"));
    ASSERT_EQ(0, vqdManager(&table));
    EXPECT_EQ(2, threadCount());
}

TEST_F(Channels, ProtocolFilesThatCannotBeUsedGiveTwo) {
    ASSERT_NO_FATAL_FAILURE(load());
    const std::string kdx = libDir + "/VQDOpenProtocol.kdx", conf = libDir + "/VentrelClient.conf";
    // unlink fails on a folder, which rmdir then removes.
    auto removeEntry = [](const std::string& path) {
        if (unlink(path.c_str()) != 0)
            rmdir(path.c_str());
    };
    auto replace = [&](const std::string& path, const std::function<int(const char*)>& make) {
        removeEntry(path);
        ASSERT_EQ(0, make(path.c_str())) << path;
    };
    auto fifo = [](const char* path) { return mkfifo(path, 0600); };
    auto folder = [](const char* path) { return mkdir(path, 0700); };
    auto linkToFifo = [&](const char* path) {
        const std::string target = root + "/fifo";
        unlink(target.c_str());
        // Using | instead of || runs both calls, and the result is 0 only when both gave 0.
        return mkfifo(target.c_str(), 0600) | symlink(target.c_str(), path);
    };
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    // "0x5Q" stops strtoul at the Q, and 256 parses but exceeds 255. A line with no '=' is
    // refused. A folder opens but is not a regular file, and a FIFO opened without waiting fails
    // the same check.
    const Case cases[] = {
        {"no protocol file", [&] { unlink(kdx.c_str()); }},
        {"no VQDPkg in it", [&] { ASSERT_TRUE(peers::CopyFile(KDX_NOPKG_METALIB, kdx)); }},
        {"cut short", [&] { (void)!truncate(kdx.c_str(), 300); }},
        {"a scramble key above a byte", [&] { peers::WriteText(conf, "scramble_key = 256\n"); }},
        {"a scramble key that is no number",
         [&] { peers::WriteText(conf, "scramble_key = 0x5Q\n"); }},
        {"a settings line without a value", [&] { peers::WriteText(conf, "scramble_key\n"); }},
        // Files that a reader would wait on, or that hold no data.
        {"a FIFO for the protocol file", [&] { replace(kdx, fifo); }},
        {"a link to a FIFO for the protocol file", [&] { replace(kdx, linkToFifo); }},
        {"a folder for the protocol file", [&] { replace(kdx, folder); }},
        {"a FIFO for the settings file", [&] { replace(conf, fifo); }},
        {"a folder for the settings file", [&] { replace(conf, folder); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeEntry(kdx);
        removeEntry(conf);
        ASSERT_TRUE(peers::CopyFile(KDX_TEST_METALIB, kdx));
        // Each case starts again from usable files before spoiling one of them.
        peers::WriteText(conf, "scramble_key = 7\n");
        c.spoil();
        // On a thread of its own, so that a call that waits on a FIFO fails
        // the test instead of holding it: it is then released by opening the
        // FIFO for writing.
        VQDManagerTable* t = nullptr;
        std::atomic<bool> returned{false};
        int rc = -1;
        std::thread caller([&] {
            rc = vqdManager(&t);
            returned = true;
        });
        EXPECT_TRUE(peers::WaitUntil([&] { return returned.load(); }, std::chrono::seconds(10)))
            << "VQD_manager waits on a file";
        while (!returned) {
            // Opening a FIFO for writing without blocking fails while no reader is there, and
            // succeeds once the library waits in its open. Closing it again lets that reader see
            // end of file.
            for (const std::string& path : {kdx, conf, root + "/fifo"}) {
                int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        caller.join();
        EXPECT_EQ(2, rc);
        EXPECT_EQ(nullptr, t);
        EXPECT_EQ(0, threadCount());
        // The object folder does not exist: the manager gave up before making any named object.
        EXPECT_NE(0, access(objDir.c_str(), F_OK));  // no object was made
        if (t)
            vqdDestroy(t);
    }
    // no settings file at all keeps the defaults
    removeEntry(kdx);
    removeEntry(conf);
    ASSERT_TRUE(peers::CopyFile(KDX_TEST_METALIB, kdx));
    // With no settings file, readSettings sees ENOENT and keeps the defaults.
    EXPECT_EQ(0, vqdManager(&table));
}

TEST_F(Channels, StartFailureLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(load());
    // objects cannot be made in a folder others may enter
    ASSERT_EQ(0, mkdir(objDir.c_str(), 0755));
    VQDManagerTable* t = nullptr;
    // 3 when the objects cannot be made, with no table and no thread left over.
    EXPECT_EQ(3, vqdManager(&t));
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(0, threadCount());
    // Once only the owner may enter the same folder, it serves.
    ASSERT_EQ(0, chmod(objDir.c_str(), 0700));
    ASSERT_EQ(0, vqdManager(&table));
    game = std::make_unique<Responder>(GAME_RESPONDER, kScrambleKey);
    VQDChannelAddress a;
    EXPECT_EQ(0, connect(1, &a));
}

TEST_F(Channels, DestroyWhilePackagesFlowJoinsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    VQDChannelAddress a;
    ASSERT_EQ(0, connect(1, &a));
    game->expect("channel");
    // The game keeps sending and reading, so the dispatcher is busy when destroy comes.
    game->ask("flood chan=0 on=1", "ok");
    game->ask("drain chan=0 on=1", "ok");
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int i = 0; !stop; i++) {
            Package p = makePackage("bulk", i);
            table->send(p.data(), &a, nullptr, 100);
        }
    });
    ASSERT_TRUE(Inbox::get().waitFor(50));
    stop = true;
    sender.join();
    auto t = Clock::now();
    vqdDestroy(table);
    table = nullptr;
    // Destroy returns within 300 ms even while packages are still arriving.
    EXPECT_LT(msSince(t), 300);
    EXPECT_EQ(0, threadCount());
    size_t after = Inbox::get().size();
    // No callback runs after destroy has returned: the inbox keeps its size for 200 ms.
    sleepMs(200);
    EXPECT_EQ(after, Inbox::get().size());
}

}  // namespace
}  // namespace vqdtest
