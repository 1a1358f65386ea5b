// The report sender, the event functions and the statistics report against
// the python report server (peers::ReportServer) on its fixed ports, with
// this test program in a private network namespace of its own. The report
// service's address comes from the settings (a registry file named by
// PAVOK_REGISTRY_FILE).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZVLiveCommon.h"
#include "basic/datareport/ZVCDataReportBase.h"
#include "basic/datareport/ZVCDataReportNetThread.h"
#include "basic/datareport/zvreport.h"
#include "basic/log/zvlog.h"
#include "basic/log/zvlog_appender.h"
#include "basic/networks/ZVCSyncNetClientWrapper.h"
#include "basic/zvf_util.h"
#include "malvec/tcp/malvec_live_sync_tcp_client.h"
#include "peers/files.h"
#include "peers/journal.h"
#include "peers/lines.h"
#include "peers/netns.h"
#include "peers/process.h"
#include "peers/quicserver.h"
#include "peers/report.h"
#include "peers/tcpserve.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;
using Packets = std::vector<peers::ReportPacket>;

// Runs the report sender end to end. Each test sends events through the report store or the
// zvReport functions, then waits on the report server object for the packets it received. It
// checks their order, connection numbers, ports, head fields and body keys, along with the lines
// the program logged. SetUp writes the settings file the sender reads its addresses from, and
// routes every log line into a shared collector through Capture, which CountLines then searches.
// SteppedSleep stands in for the sender thread's pauses with a clock the test steps, so idle and
// retry timings pass without real waiting. The store, the sender thread and the pause hook are
// process-wide, so both tests that install the hook remove it again through a scope guard.
const std::string kDr =
    "\xA1\xBE"
    "DR"
    "\xA1\xBF";
// Event id used by SendEvent; a fresh token per call keeps events apart even though the id
// repeats.
constexpr int32_t kTestEvent = 40001;

// Log appender installed in SetUp. A missing info becomes level -1 and a null text becomes an
// empty one, so the collector never receives a null pointer.
void Capture(const zvclogger_info* info, const char* log) {
    peers::ProgramLines().Add(info ? info->level : -1, log ? log : "");
}

// Number of collected lines matched by `part`. The collector is cleared in SetUp, so counts cover
// only lines logged during the current test.
size_t CountLines(const std::string& part) {
    return peers::ProgramLines().Count(part);
}

// Each packet's "seq" body value in arrival order, or -1 for a packet without one. A comparison
// with {0, 1, 2} therefore also fails on any extra packet, such as a statistics event.
std::vector<int> Sequence(const Packets& packets) {
    std::vector<int> out;
    for (const auto& p : packets)
        out.push_back(p.HasBody("seq") ? std::stoi(p.Body("seq")) : -1);
    return out;
}

// Body keys in the order the packet holds them; tests compare whole vectors, so both the set of
// entries and their order are checked.
std::vector<std::string> Keys(const peers::ReportPacket& packet) {
    std::vector<std::string> out;
    for (const auto& e : packet.body)
        out.push_back(e.first);
    return out;
}

// One event of module 1004 carrying its number as "seq".
void SendEvent(int seq) {
    std::string token = zvf_create_guid();
    auto* store = CZVDataReportBase::GetInstance();
    // The module id is an ordinary event value; without it the report is refused, as the test on
    // events without a module shows.
    store->SetEventValue(token.c_str(), kTestEvent, "u32_module_id", "1004");
    store->SetEventValue(token.c_str(), kTestEvent, "seq", std::to_string(seq).c_str());
    // Builds the packet from the values stored under this token and id; callers then wait on the
    // server for its arrival.
    store->ReportEvtGenaral(token.c_str(), kTestEvent);
}

// The sender's pauses on a clock of the test's own: a pause returns at once
// while the time slept stays within what the test has allowed, and waits
// for more otherwise.
class SteppedSleep {
public:
    // The single instance behind the static Sleep hook, which must be a plain function pointer and
    // so carries no state of its own.
    static SteppedSleep& Get() {
        static SteppedSleep instance;
        return instance;
    }
    // Installed through SetSleepForTesting; the sender calls it with a pause length in
    // microseconds in place of sleeping.
    static void Sleep(int us) { Get().Take(us); }

    // Lets the sender sleep until `us` in all, then waits until it is held
    // there (false when it did not get there in time).
    bool RunUntil(int64_t us) {
        // Raising allowed_ wakes a held Take; the wait then ends once the sender is held again at
        // a pause that would overshoot the budget, or after 20 s with false. Example: budget 59 s,
        // pauses of 1 s: 59 pauses complete, and the 60th is held since 59 s + 1 s > 59 s.
        std::unique_lock<std::mutex> lock(mutex_);
        allowed_ = us;
        changed_.notify_all();
        return changed_.wait_for(lock, 20s, [&] { return held_ && slept_ + want_ > allowed_; });
    }
    // Total of completed pauses; tests take it as the base for a budget relative to where the
    // sender is now.
    int64_t Slept() {
        std::lock_guard<std::mutex> lock(mutex_);
        return slept_;
    }
    // Raises the budget so far that no later pause waits, letting the sender run freely again.
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        allowed_ = INT64_MAX / 2;
        changed_.notify_all();
    }

private:
    // Records the request and marks the sender held before waiting, which is what RunUntil waits
    // to see. The pause counts into slept_ only once the budget covers all of it, so slept_ grows
    // in whole pauses.
    void Take(int us) {
        std::unique_lock<std::mutex> lock(mutex_);
        want_ = us;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return slept_ + us <= allowed_; });
        held_ = false;
        slept_ += us;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // Budget of total microseconds the sender may sleep; it starts at 0, so the first hooked pause
    // is held until RunUntil.
    int64_t allowed_ = 0;
    int64_t slept_ = 0;
    // Length of the pause being requested, so RunUntil can tell whether it would cross the budget.
    int64_t want_ = 0;
    // True only while Take waits for budget.
    bool held_ = false;
};

// Each test gets a fresh temporary directory, settings file and log collector.
class ReportSender : public ::testing::Test {
protected:
    void SetUp() override {
        // Without root the namespace cannot be entered and the test stops here.
        ASSERT_TRUE(peers::EnterPrivateNetwork()) << "needs root";
        WriteSettings("http://127.0.0.1/", "");
        // The third argument 1 overwrites any earlier value, so the sender reads this test's file.
        setenv("PAVOK_REGISTRY_FILE", settings_.c_str(), 1);
        peers::ProgramLines().Clear();
        // Minimum level 0 lets every line through Capture; TearDown removes the appender and sets
        // the level back to 6.
        zvclogger_set_appender(&Capture);
        zvclogger_set_min_level(0);
    }
    void TearDown() override {
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
    }
    // Registry-format text with the report URL and the fallback list. An empty URL leaves the
    // sender only the fallbacks, and both empty leave it no address at all.
    void WriteSettings(const std::string& url, const std::string& fallbacks) {
        ASSERT_TRUE(peers::WriteText(settings_,
                                     "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                     "\"ReportServerUrl\"=\"" +
                                         url +
                                         "\"\n"
                                         "\"ReportFallbackAddresses\"=\"" +
                                         fallbacks + "\"\n"));
    }
    // Sends the event and waits for its packet and the reply behind it.
    void SendAndWait(peers::ReportServer& server, int seq, size_t expected) {
        // `expected` is the server's running total of packets, not a count for this event; the 300
        // ms afterwards gives the reply time to reach the sender, since the server wait covers
        // only packets.
        SendEvent(seq);
        ASSERT_TRUE(server.WaitForPackets(expected, 15s)) << server.output();
        std::this_thread::sleep_for(300ms);
    }

    // Declared before settings_, which is built from it; members initialize in declaration order.
    peers::TempDir dir_{"report-sender"};
    std::string settings_ = dir_.File("registry.reg");
};

TEST_F(ReportSender, LongConnectionCarriesEveryPacketOnceInOrder) {
    peers::ReportServer server;
    ASSERT_TRUE(server.Start());
    // Five events back to back, without waiting between them.
    for (int i = 0; i < 5; ++i)
        SendEvent(i);
    ASSERT_TRUE(server.WaitForPackets(5, 20s)) << server.output();
    // Extra time, so that a late duplicate would still be in the list read next.
    std::this_thread::sleep_for(500ms);
    Packets packets = server.Packets();
    EXPECT_EQ(Sequence(packets), (std::vector<int>{0, 1, 2, 3, 4}));
    for (const auto& p : packets) {
        EXPECT_EQ(p.port, 20166);
        // Every packet on the server's first connection and on the default port 20166.
        EXPECT_EQ(p.connection, 1) << "one long connection";
    }
}

TEST_F(ReportSender, LongConnectionClosesAfterSixtySecondsIdleAndTheNextPacketReconnects) {
    peers::ReportServer server;
    ASSERT_TRUE(server.Start());
    SteppedSleep& clock = SteppedSleep::Get();
    // From here each sender pause goes through the test's clock.
    CZVDataReportNetThread::SetSleepForTesting(&SteppedSleep::Sleep);
    // Scope guard that runs on every exit, including a failed ASSERT, so the sender is never left
    // held or hooked.
    struct Restore {
        ~Restore() {
            CZVDataReportNetThread::SetSleepForTesting(nullptr);
            SteppedSleep::Get().Release();
        }
    } restore;
    // Pauses are counted in microseconds.
    constexpr int64_t kSecond = 1000 * 1000;
    const std::string closing = kDr + "Idle time > 60s Close TCP";

    // The first packet, then 59 s without one: it is still the same
    // connection that carries the second.
    SendEvent(0);
    ASSERT_TRUE(server.WaitForPackets(1, 15s)) << server.output();
    // Held after 59 s of pauses: the connection has been idle for less than a minute.
    ASSERT_TRUE(clock.RunUntil(59 * kSecond));
    SendEvent(1);
    // The next budget is taken from the pauses already made, so the second packet gets one more
    // second to go out.
    const int64_t second = clock.Slept();
    ASSERT_TRUE(clock.RunUntil(second + kSecond));
    ASSERT_TRUE(server.WaitForPackets(2, 15s)) << server.output();

    // Idle from the second packet on: open at 60 s, closed by 61 s.
    const int64_t idle = clock.Slept();
    // At 60 s of idle pauses no close line has appeared; by 61 s exactly one has.
    ASSERT_TRUE(clock.RunUntil(idle + 60 * kSecond));
    EXPECT_EQ(CountLines(closing), 0u);
    ASSERT_TRUE(clock.RunUntil(idle + 61 * kSecond));
    EXPECT_EQ(CountLines(closing), 1u);
    // 200 s of idle pauses still leave only that one close line.
    ASSERT_TRUE(clock.RunUntil(idle + 200 * kSecond));
    EXPECT_EQ(CountLines(closing), 1u) << "a closed connection is not closed again";

    // The next packet opens a new connection.
    SendEvent(2);
    // Freed from the clock, the sender picks up event 2 and must open a fresh connection for it.
    clock.Release();
    ASSERT_TRUE(server.WaitForPackets(3, 15s)) << server.output();
    Packets packets = server.Packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(Sequence(packets), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(packets[0].connection, 1);
    EXPECT_EQ(packets[1].connection, 1);
    EXPECT_EQ(packets[2].connection, 2);
}

TEST_F(ReportSender, ShortConnectionsReconnectForEveryPacketWithoutLossOrRepeat) {
    peers::ReportServerOptions options;
    // The server ends each connection after its reply, so the sender has to connect again.
    options.short_connection = true;
    peers::ReportServer server(options);
    ASSERT_TRUE(server.Start());
    for (int i = 0; i < 6; ++i)
        SendAndWait(server, i, i + 1);
    std::this_thread::sleep_for(500ms);
    Packets packets = server.Packets();
    EXPECT_EQ(Sequence(packets), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    std::set<int> connections;
    for (const auto& p : packets)
        connections.insert(p.connection);
    // Once a reply without field 5 was read (the next close reads it), each
    // exchange ends its connection; the client connects again every time.
    EXPECT_GE(connections.size(), 3u) << "a new connection after each exchange";
    // No write ran into the blocking timeout the sender logs under this text.
    EXPECT_EQ(CountLines("tcp write data blocking timeout"), 0u);
}

TEST_F(ReportSender, PacketsWaitingWhileTheServerIsDownArriveOnceAfterItsRestart) {
    peers::ReportServerOptions options;
    options.short_connection = true;
    peers::ReportServer server(options);
    ASSERT_TRUE(server.Start());
    SendAndWait(server, 0, 1);
    SendAndWait(server, 1, 2);
    // With the server gone, connects are refused and events 2 to 4 stay in the sender's queue.
    server.Kill();
    for (int i = 2; i < 5; ++i)
        SendEvent(i);
    // Leaves the sender time to try while nothing listens.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(server.Start());
    // 30 s allows for the sender's pause after a refused connect before its next try.
    ASSERT_TRUE(server.WaitForPackets(5, 30s)) << server.output();
    std::this_thread::sleep_for(500ms);
    // Exactly 0 to 4: across the restart, waiting packets are neither lost nor sent twice.
    EXPECT_EQ(Sequence(server.Packets()), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(ReportSender, ResendTimesFromAReplyDropAPacketAtItsThirdFailedSendButRefusalsNeverCount) {
    // Short connections, so that a killed server is seen as refused
    // connects (on a long one the next packet is written into the dead
    // connection and lost).
    peers::ReportServerOptions options;
    // The server's replies carry a resend limit of 2. It takes effect only after the sender has
    // read a reply, which is why two exchanges run first.
    options.resend_times = 2;
    options.short_connection = true;
    peers::ReportServer server(options);
    ASSERT_TRUE(server.Start());
    SendAndWait(server, 0, 1);
    SendAndWait(server, 1, 2);  // its close reads the first reply: resend times 2
    // The next three socket writes fail. With a limit of 2, the first send and two resends all
    // fail, and the packet is dropped at the third.
    malvec::MalvecLiveSyncTcpClientImpl::FailWritesForTesting(3);
    SendEvent(2);
    ASSERT_TRUE(peers::WaitUntil(
        [] { return CountLines("packet dropped after 3 failed sends") == 1; }, 20s));
    // Packet 3 still goes through, so the server holds 3 packets, since packet 2 never arrived.
    SendAndWait(server, 3, 3);
    EXPECT_EQ(Sequence(server.Packets()), (std::vector<int>{0, 1, 3}));

    // Refused connects leave the waiting packet alone, however many: ten
    // seconds of the sender's pauses (a refused connect pauses 3 s) on the
    // test's clock, from when the packet waits (before, the clock would
    // run through idle pauses).
    server.Kill();
    SendEvent(4);
    // Packet 4 waits in the queue once a connect has been refused and the packet put back.
    ASSERT_TRUE(peers::WaitUntil(
        [] { return CZVDataReportNetThread::GetInstance()->QueuedForTesting() == 1; }, 20s));
    {
        // The sender is held in its pause while the packet is looked at.
        struct Restore {
            ~Restore() {
                CZVDataReportNetThread::SetSleepForTesting(nullptr);
                SteppedSleep::Get().Release();
            }
        } restore;
        CZVDataReportNetThread::SetSleepForTesting(&SteppedSleep::Sleep);
        // Ten seconds of pauses at 3 s per refused connect: three refusals complete (9 s) and the
        // fourth pause is held. The drop count stays at the one from packet 2, and packet 4 is
        // still queued.
        ASSERT_TRUE(SteppedSleep::Get().RunUntil(10 * 1000 * 1000));
        EXPECT_EQ(CountLines("packet dropped"), 1u);
        EXPECT_EQ(CZVDataReportNetThread::GetInstance()->QueuedForTesting(), 1u);
        // back before the sender's next try
        ASSERT_TRUE(server.Start());
    }
    // Once the guard frees the clock, the sender connects to the restarted server and delivers
    // packet 4.
    ASSERT_TRUE(server.WaitForPackets(4, 20s)) << server.output();
    EXPECT_EQ(Sequence(server.Packets()), (std::vector<int>{0, 1, 3, 4})) << server.output();
}

TEST_F(ReportSender, ASendIntervalBeyondAMinuteFromTheServerIsBounded) {
    // 3,000,000 ms: as microseconds it does not fit 32 bits, and it would
    // hold the sender for 50 minutes after every exchange.
    peers::ReportServerOptions options;
    // In milliseconds, as the log text below shows.
    options.send_interval = 3000000;
    peers::ReportServer server(options);
    ASSERT_TRUE(server.Start());
    SendAndWait(server, 0, 1);
    SendAndWait(server, 1, 2);  // reads the first reply; the pause follows this exchange
    // The sender logs the server's value together with the bound it uses instead, 60000 ms.
    ASSERT_TRUE(peers::WaitUntil(
        [] { return CountLines("send interval 3000000 ms from the server, 60000 ms used") >= 1; },
        20s));
    // SendInterval gives the bounded value, which equals the class's maximum.
    EXPECT_EQ(CZVDataReportNetThread::GetInstance()->SendInterval(),
              CZVDataReportNetThread::kMaxSendIntervalMs);
    // Only the two packets sent, and nothing more during the wait.
    EXPECT_EQ(Sequence(server.Packets()), (std::vector<int>{0, 1}));
}

TEST_F(ReportSender, TheTwoHundredFirstWaitingPacketDropsTheQueueTo150) {
    // With no URL and no fallbacks the sender resolves an empty list, so every packet stays
    // queued.
    WriteSettings("", "");  // no server: packets wait
    auto* sender = CZVDataReportNetThread::GetInstance();
    // Ten heap bytes per packet; the test never frees a buffer after handing it to SendData.
    auto packet = [] {
        auto* bytes = static_cast<uint8_t*>(malloc(10));
        memcpy(bytes, "(\0\0\0\0\0\0\0\0)", 10);
        return bytes;
    };
    ASSERT_TRUE(sender->SendData(packet(), 10));
    // The thread found no address and put the packet back; it now pauses
    // for 3 s.
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            return CountLines("report server addresses: []") == 1 &&
                   sender->QueuedForTesting() == 1;
        },
        5s));
    // 199 more make 200 queued, a count the queue holds without dropping any.
    for (int i = 0; i < 199; ++i)
        sender->SendData(packet(), 10);
    EXPECT_EQ(sender->QueuedForTesting(), 200u);
    EXPECT_EQ(CountLines("DropSendCache!"), 0u);
    // The 201st arrives, and the queue falls to 150. 201 entries less 51 dropped leaves 150, with
    // one DropSendCache line for each dropped packet.
    sender->SendData(packet(), 10);
    EXPECT_EQ(sender->QueuedForTesting(), 150u);
    EXPECT_EQ(CountLines(kDr + "CZVDataReportNetThread\xA3\xAC"
                               "DropSendCache!"),
              51u);
    // A null buffer is refused.
    EXPECT_FALSE(sender->SendData(nullptr, 10));
}

TEST_F(ReportSender, FallbackAddressesFollowTheServerAndRefusedOnesAreSkipped) {
    // No URL, so the four fallback texts alone give the addresses.
    WriteSettings("", "127.0.0.3, 127.0.0.1,not-an-ip,127.0.0.4");
    peers::ReportServer server;
    ASSERT_TRUE(server.Start());
    SendAndWait(server, 0, 1);
    EXPECT_EQ(CountLines("report server addresses: [127.0.0.3,127.0.0.1] (default)"), 1u)
        << "at most three entries, IPv4 texts only";
}

TEST_F(ReportSender, ProxiesChooseTheServerAndTheSameProxyKeepsTheResolvedList) {
    peers::ReportServerOptions options;
    // The server listens on the default 20166, on 10003, where setProxy sends, and on 20999 for
    // the report proxy.
    options.ports = {20166, 10003, 20999};
    options.short_connection = true;
    peers::ReportServer server(options);
    ASSERT_TRUE(server.Start());
    auto* common = ZVLiveCommon::getInstance();
    // The port given here is 5000, yet the packet goes to 10003, as checked at the end.
    common->setProxy("127.0.0.1", 5000);
    EXPECT_EQ(**zvGetProxyAddress(), "127.0.0.1");
    SendAndWait(server, 0, 1);
    // The first reply read sets short connections from now on.
    ASSERT_TRUE(peers::WaitUntil(
        [] { return CZVDataReportBase::GetInstance()->RecvResponse() != -1; }, 30s));
    std::this_thread::sleep_for(300ms);
    const std::string resolved = "report server addresses: [127.0.0.1] (proxy)";
    EXPECT_EQ(CountLines(resolved), 1u);

    // A report proxy on a different port makes the sender resolve its list once more.
    common->setReportProxy("127.0.0.1", 20999);
    SendAndWait(server, 1, 2);
    EXPECT_EQ(CountLines(resolved), 2u) << "another port resolves again";
    // Setting the identical proxy again does not.
    common->setReportProxy("127.0.0.1", 20999);
    SendAndWait(server, 2, 3);
    EXPECT_EQ(CountLines(resolved), 2u) << "the same proxy keeps the list";
    // Port 0 returns the sender to the default server.
    common->setReportProxy("127.0.0.1", 0);
    SendAndWait(server, 3, 4);
    EXPECT_EQ(CountLines("report server addresses: [127.0.0.1] (default)"), 1u);
    EXPECT_EQ(**zvGetProxyAddress(), "127.0.0.1") << "setReportProxy leaves the holder";

    Packets packets = server.Packets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].port, 10003) << "setProxy: port 10003 whatever was given";
    EXPECT_EQ(packets[1].port, 20999);
    EXPECT_EQ(packets[2].port, 20999);
    EXPECT_EQ(packets[3].port, 20166) << "port 0: the default server";
    // The holder is process-wide, so clearing it keeps later tests on the default server.
    common->setProxy(nullptr, 0);
    EXPECT_EQ(**zvGetProxyAddress(), "");
}

// Common body keys in the order packets carry them, ahead of any event values; tests append the
// event keys they expect.
const std::vector<std::string> kCommonNames = {"app_name",   "dev_id",   "dev_type", "dev_uuid",
                                               "event_comm", "net_type", "sdk_id",   "sys_version"};

TEST_F(ReportSender, DailyUseEventCarriesTheHeadAndCommonValuesAndDecodesWithProtoc) {
    peers::ReportServer server;
    ASSERT_TRUE(server.Start());
    // In seconds, as a lower bound for head field 10, the send time.
    uint64_t before = zvf_gettimems() / 1000;
    zvReportDAU(1999);
    ASSERT_TRUE(server.WaitForPackets(1, 15s)) << server.output();
    std::this_thread::sleep_for(300ms);
    Packets packets = server.Packets();
    ASSERT_EQ(packets.size(), 1u);
    const auto& p = packets[0];
    std::vector<int> numbers;
    for (const auto& f : p.head)
        numbers.push_back(f.first);
    // Head fields 1 to 11, all present and in order.
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(p.Head(1), "1");
    EXPECT_EQ(p.Head(2), "7");
    EXPECT_EQ(p.Head(3), "3.2.1");
    EXPECT_EQ(p.Head(4), "0");
    EXPECT_EQ(p.Head(5), "5000");
    EXPECT_EQ(p.Head(6), "");
    EXPECT_EQ(p.Head(7), "1004");
    EXPECT_EQ(p.Head(8), "1");
    EXPECT_EQ(p.Head(9), "49999");
    EXPECT_GE(std::stoull(p.Head(10)), before);
    EXPECT_LE(std::stoull(p.Head(10)), zvf_gettimems() / 1000);
    // Field 11 is the token, 36 characters long.
    EXPECT_EQ(p.Head(11).size(), 36u);
    std::vector<std::string> keys = kCommonNames;
    keys.insert(keys.end(), {"err_code", "err_info", "event_id", "ext"});
    EXPECT_EQ(Keys(p), keys);
    EXPECT_EQ(p.Body("event_comm"), "DAU");
    EXPECT_EQ(p.Body("event_id"), "1999");
    EXPECT_EQ(p.Body("net_type"), "5");
    EXPECT_EQ(p.Body("sdk_id"), "0");
    EXPECT_EQ(p.Body("dev_id"), zvf_get_device_id());
    EXPECT_EQ(p.Body("dev_uuid"), zvf_get_device_id());
    // The log line ends with this packet's token, so exactly one line matches it.
    EXPECT_EQ(CountLines(kDr + "DAU report, eventid=1999, errCode=0, token=" + p.Head(11)), 1u);

    // An independent decoder: protoc with a schema written from the tables.
    uint32_t head_length = 0;
    // Bytes 1 to 4 hold the head length, most significant first; 00 00 00 2A, for example, gives
    // 42.
    for (int i = 1; i < 5; ++i)
        head_length = (head_length << 8) | static_cast<uint8_t>(p.raw[i]);
    // The head starts at byte 9, and the body takes the rest but the last byte. With a size of 200
    // and a head of 42, the body starts at 51 and is 200 - 10 - 42 = 148 bytes long.
    std::string head = p.raw.substr(9, head_length);
    std::string body = p.raw.substr(9 + head_length, p.raw.size() - 10 - head_length);
    // Feeds the bytes to protoc on its input and returns the text it prints; a nonzero exit fails
    // the test and shows that text.
    auto decode = [](const std::string& type, const std::string& bytes) {
        peers::ProcessOptions options = peers::Collect();
        options.input_pipe = true;
        peers::Process protoc(
            {"protoc",
             "--proto_path=" + std::filesystem::path(REPORT_SCHEMA).parent_path().string(),
             "--decode=pavok.report." + type, REPORT_SCHEMA},
            options);
        protoc.Write(bytes);
        protoc.CloseInput();
        EXPECT_EQ(protoc.Wait(10s), 0) << protoc.output();
        return protoc.output();
    };
    // The field names come from the schema file; in the text format, numbers print bare and
    // strings quoted.
    EXPECT_EQ(decode("Head", head),
              "one: 1\nplatform: 7\nsdk_version: \"3.2.1\"\nzero: 0\n"
              "fixed_text: \"5000\"\nstream_id: \"\"\nmodule_id: 1004\n"
              "report_status: 1\nevent_id: 49999\nsend_time: " +
                  p.Head(10) + "\ntoken: \"" + p.Head(11) + "\"\n");
    std::string decoded_body = decode("Body", body);
    // The body is a list of key/value entries; only the event_id entry and the first key are
    // checked.
    EXPECT_NE(decoded_body.find("entry {\n  key: \"event_id\"\n  value: \"1999\"\n}\n"),
              std::string::npos)
        << decoded_body;
    // rfind at position 0 is a prefix test: the decoded body must start with the app_name entry.
    EXPECT_EQ(decoded_body.rfind("entry {\n  key: \"app_name\"", 0), 0u) << decoded_body;
}

// A play's summary (LINKMIC) is still open when its closing connection opens
// and sends its statistics (QUIC) from another thread: each event goes out
// with the tag it was opened with, not the one opened last.
TEST_F(ReportSender, EventsOpenTogetherEachCarryTheTagTheyWereOpenedWith) {
    peers::ReportServer server;
    ASSERT_TRUE(server.Start());
    const std::string summary = zvf_create_guid();
    stReportItem item;
    item.eventComm = "LINKMIC";
    // Opens event 40402 with the LINKMIC tag; it stays open until it is reported below.
    zvReportInitEvtFromItem(summary, 40402, kReportModulePush, item);
    zvReportSetEvtValue(summary, "stream_id", "s1", 40402);
    // The statistics come from another thread that is joined before the summary is reported, so
    // their packet arrives first.
    std::thread([] { zvReportConnectionStatistics({{"ip", "127.0.0.1"}}); }).join();
    zvReportEvtGenaral(summary, 40402);
    ASSERT_TRUE(server.WaitForPackets(2, 15s)) << server.output();
    Packets packets = server.Packets();
    ASSERT_EQ(packets.size(), 2u);
    // 40403 with QUIC, then 40402 with LINKMIC: each event keeps its own tag.
    EXPECT_EQ(packets[0].Head(9), "40403");
    EXPECT_EQ(packets[0].Body("event_comm"), "QUIC");
    EXPECT_EQ(packets[1].Head(9), "40402");
    EXPECT_EQ(packets[1].Body("event_comm"), "LINKMIC");
    std::vector<std::string> keys = kCommonNames;
    keys.push_back("stream_id");
    EXPECT_EQ(Keys(packets[1]), keys) << "the tag is the common entry, not a second one";
}

TEST_F(ReportSender, UploadDropEventCarriesTheMaskedUrlFirstAndNoCommonValue) {
    peers::ReportServer server;
    ASSERT_TRUE(server.Start());
    // The secret follows zvSecret=; only the masked form may appear in the packet or the log.
    zvReportEvt40003("rtmp://10.1.1.1/live/room9?zvSecret=s3cr3t&x=1");
    ASSERT_TRUE(server.WaitForPackets(1, 15s)) << server.output();
    const auto p = server.Packets()[0];
    EXPECT_EQ(p.Head(9), "40003");
    EXPECT_EQ(p.Head(7), "1004");
    // Head field 6 takes the last path segment before the query, room9.
    EXPECT_EQ(p.Head(6), "room9");
    // The masked URL first and then the error fields, with no common value in the body.
    EXPECT_EQ(Keys(p), (std::vector<std::string>{"str_stream_url", "str_error_msg", "str_msg_more",
                                                 "u32_error_code"}));
    EXPECT_EQ(p.Body("str_stream_url"), "rtmp://10.1.1.1/live/room9?zvSecret=***&x=1");
    EXPECT_EQ(p.Body("str_msg_more"), "ECONNRESET or EPIPE");
    EXPECT_EQ(p.raw.find("s3cr3t"), std::string::npos);
    // The log line is a space, the prefix, the masked URL and code 1000.
    EXPECT_EQ(CountLines(" " + kDr +
                         "40003 report,url=rtmp://10.1.1.1/live/room9?zvSecret=***&x=1"
                         ", code=1000"),
              1u);
    EXPECT_EQ(CountLines("s3cr3t"), 0u);
}

TEST_F(ReportSender, EventsWithoutValuesOrModuleSendNothingAndOptionsShapeThePacket) {
    peers::ReportServer server;
    ASSERT_TRUE(server.Start());
    auto* store = CZVDataReportBase::GetInstance();
    std::string never = zvf_create_guid();
    // No value was ever set under this token.
    store->ReportEvtGenaral(never.c_str(), 40100);
    EXPECT_EQ(CountLines(kDr + " no data to report!"), 1u);
    EXPECT_EQ(store->OpenEventsForTesting(never), 0u);

    std::string no_module = zvf_create_guid();
    // A value, but no u32_module_id.
    store->SetEventValue(no_module.c_str(), 40100, "k", "v");
    store->ReportEvtGenaral(no_module.c_str(), 40100);
    EXPECT_EQ(CountLines(kDr + " invalid mModuleId, mModuleId may not be set!"), 1u);
    EXPECT_EQ(store->OpenEventsForTesting(no_module), 0u) << "the emptied token is removed";

    // Common values off: the url instead; head values never in the body.
    store->SetCommonValue("platform", "9");
    store->SetCommonValue("sdk_version", "4.5.6");
    store->SetCommonValue("net_type", "5");
    std::string token = zvf_create_guid();
    store->SetEventValue(token.c_str(), 40100, "u32_module_id", "1005");
    store->SetEventValue(token.c_str(), 40100, "str_stream_url", "rtmp://h/live/s1?token=t0k");
    // Both are read as options and never sent. report_common = no puts the URL in the body in
    // place of the common values; report_status = yes makes head field 8 a 2 instead of 1.
    store->SetEventValue(token.c_str(), 40100, "report_common", "no");
    store->SetEventValue(token.c_str(), 40100, "report_status", "yes");
    store->SetEventValue(token.c_str(), 40100, "k", "v");
    store->ReportEvtGenaral(token.c_str(), 40100);
    // The same options on: the common values, no url.
    std::string second = zvf_create_guid();
    store->SetEventValue(second.c_str(), 40101, "u32_module_id", "1005");
    store->SetEventValue(second.c_str(), 40101, "k", "w");
    store->ReportEvtGenaral(second.c_str(), 40101);
    ASSERT_TRUE(server.WaitForPackets(2, 15s)) << server.output();
    std::this_thread::sleep_for(300ms);
    Packets packets = server.Packets();
    ASSERT_EQ(packets.size(), 2u) << "nothing was sent for the first two";
    EXPECT_EQ(Keys(packets[0]), (std::vector<std::string>{"str_stream_url", "k"}));
    // The token in the URL query is masked too.
    EXPECT_EQ(packets[0].Body("str_stream_url"), "rtmp://h/live/s1?token=***");
    EXPECT_EQ(packets[0].Head(2), "9");
    EXPECT_EQ(packets[0].Head(3), "4.5.6");
    // Head field 6 is s1, the last path segment of the URL.
    EXPECT_EQ(packets[0].Head(6), "s1");
    EXPECT_EQ(packets[0].Head(7), "1005");
    EXPECT_EQ(packets[0].Head(8), "2");
    // Of the three common values set, only net_type reaches the body.
    EXPECT_EQ(Keys(packets[1]), (std::vector<std::string>{"net_type", "k"}))
        << "platform and sdk_version change only the head";
    EXPECT_EQ(packets[1].Head(8), "1");
}

TEST_F(ReportSender, DestroyedTcpWrappersReportTheirConnectionStatistics) {
    peers::ReportServer server;
    ASSERT_TRUE(server.Start());
    // An echo server, so the three bytes sent come back to recv.
    peers::TcpServe echo("echo");
    ASSERT_TRUE(echo.ok());
    {
        // false here; the QUIC test passes true and gets quic_version 1.
        CZVSyncNetClientWrapper wrapper(false);
        ASSERT_TRUE(wrapper.connect("127.0.0.1", echo.port(), 5000));
        char buffer[8];
        ASSERT_EQ(wrapper.send("abc", 3), 3);
        ASSERT_EQ(wrapper.recv(buffer, sizeof(buffer)), 3);
        wrapper.close();
    }
    { CZVSyncNetClientWrapper never(false); }
    // One packet per wrapper, in the order they were destroyed.
    ASSERT_TRUE(server.WaitForPackets(2, 15s)) << server.output();
    Packets packets = server.Packets();
    const std::vector<std::string> keys = {"app_name",
                                           "dev_id",
                                           "dev_type",
                                           "dev_uuid",
                                           "event_comm",
                                           "net_type",
                                           "sdk_id",
                                           "sys_version",
                                           "conn_close_reason",
                                           "conn_close_time",
                                           "conn_errcode",
                                           "data_pending_nums",
                                           "end_time",
                                           "host",
                                           "ip",
                                           "lastest_update_rtt",
                                           "port",
                                           "public_rest_packet_nums",
                                           "quic_version",
                                           "rtt_list_str",
                                           "start_time",
                                           "total_lost_packets_nums",
                                           "total_packets_nums",
                                           "total_ping_nums"};
    for (const auto& p : packets) {
        EXPECT_EQ(p.Head(9), "40403");
        EXPECT_EQ(p.Head(7), "1004");
        EXPECT_EQ(Keys(p), keys);
        EXPECT_EQ(p.Body("event_comm"), "QUIC");
        EXPECT_EQ(p.Body("host"), "");
        EXPECT_EQ(p.Body("rtt_list_str"), "");
        EXPECT_EQ(p.Body("quic_version"), "0");
        // lastest_update_rtt equals conn_errcode in each packet checked here.
        EXPECT_EQ(p.Body("lastest_update_rtt"), p.Body("conn_errcode"));
    }
    const auto& used = packets[0];
    EXPECT_EQ(used.Body("ip"), "127.0.0.1");
    EXPECT_EQ(used.Body("port"), std::to_string(echo.port()));
    EXPECT_EQ(used.Body("conn_errcode"), "0");
    EXPECT_NE(used.Body("start_time"), "0");
    // Start, end and close times never decrease.
    EXPECT_LE(std::stoll(used.Body("start_time")), std::stoll(used.Body("end_time")));
    EXPECT_LE(std::stoll(used.Body("end_time")), std::stoll(used.Body("conn_close_time")));
    const auto& unused = packets[1];
    for (const char* number :
         {"start_time", "end_time", "conn_close_time", "conn_errcode", "conn_close_reason",
          "data_pending_nums", "port", "quic_version", "total_ping_nums", "total_packets_nums",
          "total_lost_packets_nums", "public_rest_packet_nums", "lastest_update_rtt"})
        EXPECT_EQ(unused.Body(number), "0") << number;
    EXPECT_EQ(unused.Body("ip"), "");
}

TEST_F(ReportSender, DestroyedQuicWrapperReportsVersionOneTheAddressIndexAndPacketsWritten) {
    peers::ReportServer server;
    ASSERT_TRUE(server.Start());
    // A QUIC server with its own certificate; UseQuicSettings points the client at its CA file and
    // name.
    peers::QuicServer quic(dir_.File("quic"), "quic.pavok.test");
    ASSERT_TRUE(quic.ok()) << quic.log();
    // The report settings stay; the QUIC ones come beside them.
    peers::UseQuicSettings(settings_, "quic.pavok.test", quic.ca_file(), "h3",
                           "\"ReportServerUrl\"=\"http://127.0.0.1/\"\n");
    {
        CZVSyncNetClientWrapper wrapper(true);
        ASSERT_TRUE(wrapper.connect("127.0.0.1", quic.port(), 5000)) << quic.log();
        wrapper.close();
    }
    ASSERT_TRUE(server.WaitForPackets(1, 15s)) << server.output();
    Packets packets = server.Packets();
    ASSERT_EQ(packets.size(), 1u);
    const auto& p = packets[0];
    EXPECT_EQ(p.Head(9), "40403");
    EXPECT_EQ(p.Body("event_comm"), "QUIC");
    EXPECT_EQ(p.Body("quic_version"), "1");
    // 1 here, against 0 for the unused TCP wrapper.
    EXPECT_EQ(p.Body("data_pending_nums"), "1");
    EXPECT_EQ(p.Body("host"), "quic.pavok.test");
    EXPECT_GT(std::stoi(p.Body("total_packets_nums")), 0);
    EXPECT_EQ(p.Body("conn_errcode"), "0");
    EXPECT_EQ(p.Body("lastest_update_rtt"), p.Body("conn_errcode"));
    EXPECT_EQ(p.Body("conn_close_reason"), "70");
}

TEST_F(ReportSender, SecretsReachNeitherTheLogFilesNorTheServer) {
    // Without Capture, lines go to the log files set up below.
    zvclogger_set_appender(nullptr);
    std::string logs = dir_.File("log");
    // The log files land here, where DecodeLogFolder reads them back.
    setenv("PAVOK_BRINDO_LOG_DIR", logs.c_str(), 1);
    zvInitLog();
    peers::ReportServer server;
    ASSERT_TRUE(server.Start());
    // The secret appears twice, after zvSecret= and as token=, and neither may leak.
    const char* url = "rtmp://10.1.1.1/live/room9?zvSecret=s3cr3t&expire=1 token=s3cr3t";
    zvReportEvt40003(url);
    std::string token = zvf_create_guid();
    stReportItem item;
    item.streamUrl = url;
    // Common values off, so the URL goes into the body.
    item.reportCommon = false;
    zvReportInitEvtFromItem(token, 40002, kReportModulePush, item);
    zvReportSetEvtValue(token, "stream_url", url, 40002);
    zvReportEvtGenaral(token, 40002);
    ASSERT_TRUE(server.WaitForPackets(2, 15s)) << server.output();
    for (const auto& p : server.Packets()) {
        EXPECT_EQ(p.raw.find("s3cr3t"), std::string::npos) << p.raw;
        EXPECT_NE(p.raw.find("zvSecret=***"), std::string::npos);
    }
    // Pushes buffered lines out before the files are read.
    zvclogger_appender_flush();
    std::string text;
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            // Decoded again until the 40003 line appears, since the files may lag behind the
            // flush.
            text = peers::DecodeLogFolder(logs);
            return text.find("40003 report,url=") != std::string::npos;
        },
        10s))
        << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

}  // namespace
