// The quality-report builder through the real report channel: status
// values set under the builder's module id, the builder's clock driven by
// the test, and the packets read back from the python report server (and
// decoded by protoc) in a private network namespace of this program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ZVCDataReport.h"
#include "basic/ZVCModule.h"
#include "basic/log/zvlog.h"
#include "basic/log/zvlog_appender.h"
#include "basic/zvf_util.h"
#include "peers/files.h"
#include "peers/journal.h"
#include "peers/lines.h"
#include "peers/netns.h"
#include "peers/report.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;
using Packets = std::vector<peers::ReportPacket>;

constexpr char kId[] = "stream-under-test";
constexpr char kSecretUrl[] = "rtmp://127.0.0.1/live/AbC.flv?bizid=123&zvSecret=s3cr3t&txTime=5F00";
constexpr char kMaskedUrl[] = "rtmp://127.0.0.1/live/AbC.flv?bizid=123&zvSecret=***&txTime=5F00";

// Atomic because the builder reads the clock through TestNow; tests move it only through At().
std::atomic<uint64_t> g_now{0};
// Installed as the builder's clock in SetUp, so every time the builder reads is the last value
// stored by At().
uint64_t TestNow() {
    return g_now.load();
}

// Log appender that copies each line with its level into ProgramLines; a null info is recorded as
// level -1 and a null text as an empty string, so a missing field still leaves a countable line.
void Capture(const zvclogger_info* info, const char* log) {
    peers::ProgramLines().Add(info ? info->level : -1, log ? log : "");
}

// Keeps the body keys in packet order, duplicates included, so callers can check which key comes
// first.
std::vector<std::string> Keys(const peers::ReportPacket& packet) {
    std::vector<std::string> out;
    for (const auto& e : packet.body)
        out.push_back(e.first);
    return out;
}

// Drops order and duplicates, for comparing a packet's key set with a fixed list such as
// kPushBeginKeys.
std::set<std::string> KeySet(const peers::ReportPacket& packet) {
    std::vector<std::string> keys = Keys(packet);
    return std::set<std::string>(keys.begin(), keys.end());
}

// The event ids of one report period's packets, each checked to come from
// `module` under the period's one token with the stream's url first.
std::vector<std::string> PeriodEvents(const Packets& packets, const std::string& module) {
    std::vector<std::string> events;
    for (const auto& p : packets) {
        // Head field 9 holds the event id, 7 the module id and 11 the period's token; every packet
        // is compared with the first packet's token.
        events.push_back(p.Head(9));
        EXPECT_EQ(p.Head(7), module);
        EXPECT_EQ(p.Head(11), packets[0].Head(11)) << "one token for the period";
        EXPECT_EQ(Keys(p).front(), "str_stream_url");
    }
    return events;
}

// What the builder warns when a push or a play ("push", "play") ended
// before it began.
std::string FailedLine(const std::string& kind) {
    // The masked url is expected here, so a passing match also shows the secret was replaced
    // before logging.
    return kind + " " + kMaskedUrl + " failed!";
}

size_t CountKey(const peers::ReportPacket& packet, const std::string& key) {
    size_t n = 0;
    // Counts every occurrence, which lets a test prove a key appears exactly once.
    for (const auto& e : packet.body)
        n += e.first == key;
    return n;
}

class DataReport : public ::testing::Test {
protected:
    void SetUp() override {
        // The private network lets the report server own the loopback address inside this process
        // without touching the host; entering it needs root, so the test stops here otherwise.
        ASSERT_TRUE(peers::EnterPrivateNetwork()) << "needs root";
        // The registry file points the report server url at loopback, where server_ listens inside
        // the private network.
        ASSERT_TRUE(peers::WriteText(settings_,
                                     "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                     "\"ReportServerUrl\"=\"http://127.0.0.1/\"\n"));
        setenv("PAVOK_REGISTRY_FILE", settings_.c_str(), 1);
        peers::ProgramLines().Clear();
        // Routing logs to Capture at minimum level 0 records lines of every level, so tests can
        // count warnings and info lines.
        zvclogger_set_appender(&Capture);
        zvclogger_set_min_level(0);
        // Rounds the real time down to a whole second and adds 250 ms, so second boundaries are
        // known; for example 12,345,678 gives t0_ = 12,345,250, and t0_ + 6000 still falls 250 ms
        // past a second.
        t0_ = zvf_gettimems() / 1000 * 1000 + 250;
        g_now = t0_;
        // Set before the server starts and before any builder call, so no builder time comes from
        // the real clock.
        ZVCDataReport::SetClockForTesting(&TestNow);
        ASSERT_TRUE(server_.Start());
        // Both objects share one id, so statuses set on figures_ are what builder_ reads when it
        // reports.
        builder_.setID(kId);
        figures_.setID(kId);
        // A url with a secret parameter, set directly on the builder, so every test can check that
        // only kMaskedUrl is sent or logged.
        builder_.m_url = kSecretUrl;
    }
    void TearDown() override {
        // Undoes the clock and appender overrides so later tests see the real clock and default
        // logging.
        ZVCDataReport::SetClockForTesting(nullptr);
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
    }
    void At(uint64_t offset_ms) { g_now = t0_ + offset_ms; }
    // Waits for `count` packets, then a little longer to see that no more
    // come.
    Packets Received(size_t count) {
        // On a timeout the server's output is printed to show why packets did not arrive.
        EXPECT_TRUE(server_.WaitForPackets(count, 20s)) << server_.output();
        // The extra 800 ms catches packets beyond `count`, which the size check below would then
        // report.
        std::this_thread::sleep_for(800ms);
        Packets packets = server_.Packets();
        EXPECT_EQ(packets.size(), count);
        // Checks the raw bytes of every packet, not only decoded fields, for the secret value.
        for (const auto& p : packets)
            EXPECT_EQ(p.raw.find("s3cr3t"), std::string::npos) << p.raw;
        return packets;
    }
    void SetPushFigures() {
        // The first three timestamps are 100, 150 and 300 ms after t0_; the expected dns time 50
        // and connect time 200 equal 150 - 100 and 300 - 100.
        figures_.setStatus(7009, static_cast<int64_t>(t0_ + 100));
        figures_.setStatus(7010, static_cast<int64_t>(t0_ + 150));
        figures_.setStatus(7011, static_cast<int64_t>(t0_ + 300));
        figures_.setStatus(4001, 25.0);
        figures_.setStatus(4002, int64_t{800});
        figures_.setStatus(4003, "1280x720");
        figures_.setStatus(4004, int64_t{48000});
        figures_.setStatus(4005, int64_t{2});
        // Together with the next three values these give the expected statistics: 700 and 64 as
        // the averages, 650 + 60 = 710 as the net speed.
        figures_.setStatus(7001, int64_t{700});
        figures_.setStatus(7002, int64_t{64});
        figures_.setStatus(7003, int64_t{650});
        figures_.setStatus(7004, int64_t{60});
        figures_.setStatus(7005, int64_t{3});
        figures_.setStatus(7013, int64_t{1});
        figures_.setStatus(7016, int64_t{0});
        figures_.setStatus(7017, int64_t{0});
        figures_.setStatus(7018, int64_t{1});
    }
    void SetPlayFigures(int64_t linkType) {
        // Relative to 7107 at t0_ + 100, the timestamps give the expected begin values: 130 - 100
        // = 30 and 400 - 100 = 300.
        figures_.setStatus(7107, static_cast<int64_t>(t0_ + 100));
        figures_.setStatus(7108, static_cast<int64_t>(t0_ + 130));
        figures_.setStatus(7109, static_cast<int64_t>(t0_ + 200));
        figures_.setStatus(7110, "127.0.0.1:1935");
        figures_.setStatus(7103, static_cast<int64_t>(t0_ + 400));
        // The link type chooses the play mode: tests pass 1 for the normal events and 2 for the
        // real-time events.
        figures_.setStatus(7112, linkType);
        figures_.setStatus(7111, int64_t{1});
        figures_.setStatus(6002, 24.5);
        figures_.setStatus(7101, int64_t{500});
        figures_.setStatus(7102, int64_t{60});
        figures_.setStatus(2006, int64_t{4});
        // Initial value of the render gap counter that the block deltas in the play test are
        // measured from.
        figures_.setStatus(6004, int64_t{2});
    }

    peers::TempDir dir_{"data-report"};
    std::string settings_ = dir_.File("registry.reg");
    peers::ReportServer server_;
    uint64_t t0_ = 0;
    ZVCDataReport builder_;
    ZVCModule figures_;
};

// Exact key set of a push begin event, used both when the begin succeeds and when it is reported
// as failed.
const std::set<std::string> kPushBeginKeys = {"str_stream_url",
                                              "u64_timestamp",
                                              "str_device_type",
                                              "u32_network_type",
                                              "u32_dns_time",
                                              "u32_server_ip",
                                              "u32_connect_server_time",
                                              "u32_video_resolution",
                                              "u32_video_bitrate",
                                              "u32_audio_samplerate",
                                              "str_user_id",
                                              "str_app_version",
                                              "dev_uuid",
                                              "str_package_name",
                                              "u32_channel_type",
                                              "str_opengl_version"};

TEST_F(DataReport, PushSendsBeginOnTheServerAddressStatisticsEveryFourthPassAndEnd) {
    SetPushFigures();
    builder_.start();
    At(1000);
    builder_.updatePushStatus();  // no server address yet
    // The server address is set only after the first pass, so the begin packet comes from the 2 s
    // pass.
    figures_.setStatus(7012, "127.0.0.1:1935");
    for (uint64_t pass = 2; pass <= 9; ++pass) {
        At(pass * 1000);
        builder_.updatePushStatus();
    }
    At(9500);
    builder_.stopPush();
    // Four packets: one begin, statistics at the 4 s and 8 s passes, and the end.
    Packets packets = Received(4);
    ASSERT_EQ(packets.size(), 4u);
    std::vector<std::string> events = PeriodEvents(packets, "1004");
    for (const auto& p : packets)
        EXPECT_EQ(p.Body("str_stream_url"), kMaskedUrl);
    // Passes at 2 s (begin), then 4,000 ms after start and every fourth pass.
    EXPECT_EQ(events, (std::vector<std::string>{"40001", "40000", "40000", "40002"}));

    const auto& begin = packets[0];
    EXPECT_EQ(begin.Head(8), "1");
    EXPECT_EQ(KeySet(begin), kPushBeginKeys);
    EXPECT_EQ(begin.Body("u32_dns_time"), "50");
    EXPECT_EQ(begin.Body("u32_connect_server_time"), "200");
    EXPECT_EQ(begin.Body("u32_server_ip"), "127.0.0.1:1935");
    EXPECT_EQ(begin.Body("u32_video_resolution"), "1280x720");
    EXPECT_EQ(begin.Body("u32_video_bitrate"), "800");
    EXPECT_EQ(begin.Body("u32_audio_samplerate"), "48000");
    EXPECT_EQ(begin.Body("u32_channel_type"), "1");
    EXPECT_EQ(begin.Body("u32_network_type"), "5");
    EXPECT_EQ(begin.Body("str_opengl_version"), "0.0");
    EXPECT_EQ(begin.Body("str_user_id"), zvf_get_device_id());
    EXPECT_EQ(begin.Body("dev_uuid"), zvf_get_device_id());
    EXPECT_EQ(begin.Body("str_device_type"), zvf_get_os_name());
    EXPECT_EQ(begin.Body("str_package_name"), zvf_get_app_name());
    // The begin time comes from the 2 s pass, so its timestamp is built from t0_ + 2000, not from
    // start().
    EXPECT_EQ(begin.Body("u64_timestamp"), std::to_string((t0_ + 2000) * 10));

    const auto& stats = packets[1];
    EXPECT_EQ(stats.Head(8), "2");
    EXPECT_EQ(stats.Body("u32_fps"), "25.000000");
    EXPECT_EQ(stats.Body("u32_avg_net_speed"), "710");
    EXPECT_EQ(stats.Body("u32_avg_video_bitrate"), "700");
    EXPECT_EQ(stats.Body("u32_avg_audio_bitrate"), "64");
    EXPECT_EQ(stats.Body("u32_avg_cache_size"), "3");
    EXPECT_EQ(stats.Body("u32_hw_enc"), "2");
    EXPECT_EQ(stats.Body("str_server_ip"), "127.0.0.1:1935");
    // The event's own "str_stream_url" goes where the store keeps the
    // stream's url, so the body carries it once, first.
    EXPECT_EQ(CountKey(stats, "str_stream_url"), 1u);
    // The key only has to be present; its value is not checked.
    EXPECT_TRUE(stats.HasBody("str_quic_connection_id"));
    // Per mille of the whole machine, whole numbers.
    const std::regex whole("[0-9]+");
    for (const char* usage : {"u32_cpu_usage", "u32_app_cpu_usage"}) {
        ASSERT_TRUE(std::regex_match(stats.Body(usage), whole))
            << usage << " " << stats.Body(usage);
        // Each value must be a whole number no larger than 1000.
        EXPECT_LE(std::stoul(stats.Body(usage)), 1000u) << usage;
    }

    const auto& end = packets[3];
    EXPECT_EQ(end.Body("u32_result"), "9");  // (9,500 - 100) / 1000
    EXPECT_EQ(end.Body("u32_connect_count_tcp"), "1");
    // The end is stamped from the clock at stopPush, 9,500 ms after t0_.
    EXPECT_EQ(end.Body("u64_timestamp"), std::to_string((t0_ + 9500) * 10));
    // The end event logs this line exactly once.
    EXPECT_EQ(peers::ProgramLines().Count("ZVLivePushStatsCollection reportEndEvt"), 1u);

    // protoc reads the statistics packet as the wire tables say.
    peers::DecodedReport decoded;
    // REPORT_SCHEMA lets protoc decode the raw packet on its own, checking the wire layout
    // independently of the test server's parser.
    ASSERT_TRUE(peers::DecodeReportWithProtoc(stats, REPORT_SCHEMA, &decoded)) << decoded.body;
    EXPECT_NE(decoded.head.find("module_id: 1004\nreport_status: 2\nevent_id: 40000\n"),
              std::string::npos)
        << decoded.head;
    EXPECT_NE(decoded.body.find("entry {\n  key: \"u32_fps\"\n  value: \"25.000000\"\n}\n"),
              std::string::npos)
        << decoded.body;
    // rfind from position 0 matches only at the start, so the stream url entry has to be the first
    // body entry.
    EXPECT_EQ(decoded.body.rfind("entry {\n  key: \"str_stream_url\"\n  value: \"" +
                                     std::string(kMaskedUrl) + "\"\n}\n",
                                 0),
              0u)
        << decoded.body;

    auto started = peers::ProgramLines().With("m_devid: ");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].level, ZVLOG_INFO);
    // Compares everything from "m_devid: " to the end, trailing space included, so the logged url
    // must be the masked one.
    EXPECT_EQ(started[0].text.substr(started[0].text.find("m_devid: ")),
              "m_devid: " + zvf_get_device_id() +
                  ", m_realTimeMode: false, m_isp2p: false, m_url: " + kMaskedUrl + " ");
    EXPECT_EQ(peers::ProgramLines().Count("s3cr3t"), 0u);
}

TEST_F(DataReport, PushStoppedBeforeTheServerAddressReportsAFailedBeginUnderEachToken) {
    SetPushFigures();
    builder_.start();
    // No update pass runs in either period, so both begins carry -1 times and an empty address,
    // even though the address is set before the second start.
    builder_.stopPush();
    figures_.setStatus(7012, "127.0.0.1:1935");  // too late for the first period
    builder_.start();
    builder_.stopPush();
    Packets packets = Received(2);
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& p : packets) {
        EXPECT_EQ(p.Head(9), "40001");
        EXPECT_EQ(p.Head(7), "1004");
        EXPECT_EQ(KeySet(p), kPushBeginKeys);
        EXPECT_EQ(p.Body("u32_dns_time"), "-1");
        EXPECT_EQ(p.Body("u32_connect_server_time"), "-1");
        EXPECT_EQ(p.Body("u32_server_ip"), "");
        EXPECT_EQ(p.Body("u32_video_bitrate"), "800");
    }
    EXPECT_NE(packets[0].Head(11), packets[1].Head(11)) << "a second start, a new token";
    // Every failed begin logs one warning with the masked url.
    auto failed = peers::ProgramLines().With(FailedLine("push"));
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].level, ZVLOG_WARN);
    EXPECT_EQ(peers::ProgramLines().Count("s3cr3t"), 0u);
}

TEST_F(DataReport, PlayBeginsWithMediaReportsBlockDeltasAndEnds) {
    SetPlayFigures(1);
    builder_.start();
    At(1000);
    builder_.updatePlayStatus();  // no media yet
    // Media is set after the 1 s pass; the expected first i-frame time 1400 equals 1500 - 100 from
    // 7107.
    figures_.setStatus(6001, static_cast<int64_t>(t0_ + 1500));
    // Passes every second; statistics at 4, 8, 12 and 16 s with the render
    // gap counter at 2, 5, 1 (a reset of the render statistics) and 4.
    const std::vector<std::pair<uint64_t, int64_t>> counters = {
        {4000, 2}, {8000, 5}, {12000, 1}, {16000, 4}};
    for (uint64_t pass = 2; pass <= 16; ++pass) {
        // The counter is changed before the pass at the same second, so each statistics packet
        // sees the new value.
        for (const auto& [at, count] : counters)
            if (at == pass * 1000)
                figures_.setStatus(6004, count);
        At(pass * 1000);
        builder_.updatePlayStatus();
    }
    At(17000);
    builder_.stopPlay();
    // Six packets: a begin on the 2 s pass, statistics at 4, 8, 12 and 16 s, and the end.
    Packets packets = Received(6);
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_EQ(PeriodEvents(packets, "1005"),
              (std::vector<std::string>{"40101", "40100", "40100", "40100", "40100", "40102"}));
    const auto& begin = packets[0];
    EXPECT_EQ(begin.Body("u32_dns_time"), "30");
    EXPECT_EQ(begin.Body("u32_connect_server_time"), "100");
    EXPECT_EQ(begin.Body("u32_server_ip"), "127.0.0.1:1935");
    // No status set in this test gives a stream begin time, and -1 is expected for it.
    EXPECT_EQ(begin.Body("u32_stream_begin"), "-1");
    EXPECT_EQ(begin.Body("u32_first_frame_down"), "300");
    EXPECT_EQ(begin.Body("u32_first_i_frame"), "1400");
    EXPECT_EQ(begin.Body("u32_isp2p"), "0");
    EXPECT_EQ(peers::ProgramLines().Count("ZVCDataReport reportPlayBeginEvt"), 1u);

    std::vector<std::string> deltas;
    for (size_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(packets[i].Head(8), "2");
        // 560 equals 500 + 60, the values set under 7101 and 7102.
        EXPECT_EQ(packets[i].Body("u32_avg_net_speed"), "560");
        EXPECT_EQ(packets[i].Body("u32_fps"), "24.500000");
        EXPECT_EQ(packets[i].Body("u32_avg_cache_count"), "4");
        deltas.push_back(packets[i].Body("u32_avg_block_count"));
    }
    // Deltas from the initial counter of 2: 2 - 2 = 0, 5 - 2 = 3, then 0 where the counter falls
    // to 1, then 4 - 1 = 3.
    EXPECT_EQ(deltas, (std::vector<std::string>{"0", "3", "0", "3"}));
    const auto& end = packets[5];
    EXPECT_EQ(end.Body("u32_result"), "16");  // (17,000 - 100) / 1000
    EXPECT_EQ(end.Body("u32_first_i_frame"), "1400");
    // Keys for which no status is set are sent as 0 rather than left out.
    for (const char* unstored :
         {"u32_avg_load", "u32_load_cnt", "u32_max_load", "u32_speed_cnt", "u32_nodata_cnt"})
        EXPECT_EQ(end.Body(unstored), "0") << unstored;
}

TEST_F(DataReport, RealTimePlayUsesItsOwnEventsAndSummarisesOnceAtTheStop) {
    SetPlayFigures(2);
    // Values read by the real-time events and the stop summary; the summary's block count of 5
    // equals the value set under 6004.
    figures_.setStatus(6003, int64_t{4});
    figures_.setStatus(6004, int64_t{5});
    figures_.setStatus(6005, int64_t{900});
    figures_.setStatus(6006, int64_t{2000});
    figures_.setStatus(6008, int64_t{30});
    figures_.setStatus(6009, int64_t{80});
    figures_.setStatus(7105, int64_t{0});
    figures_.setStatus(7106, "ok");
    builder_.start();
    figures_.setStatus(7104, static_cast<int64_t>(t0_ + 600));  // first audio tag
    // Media arrives before the first pass, so the real-time begin comes from the 1 s pass and its
    // first i-frame time is 900 - 100 = 800.
    figures_.setStatus(6001, static_cast<int64_t>(t0_ + 900));
    At(1000);
    builder_.updatePlayStatus();
    At(5000);
    builder_.updatePlayStatus();
    At(6000);
    builder_.stopPlay();
    At(7000);
    builder_.stopPlay();  // no new start: a failed begin, no second summary
    // Five packets: real-time begin, one statistics packet from the 5 s pass, the end, the
    // summary, and the failed normal play begin from the second stop.
    Packets packets = Received(5);
    ASSERT_EQ(packets.size(), 5u);
    std::vector<std::string> events;
    for (const auto& p : packets)
        events.push_back(p.Head(9));
    EXPECT_EQ(events, (std::vector<std::string>{"40501", "40500", "40502", "40402", "40101"}));

    const auto& begin = packets[0];
    EXPECT_EQ(begin.Head(7), "1005");
    EXPECT_EQ(begin.Body("u32_link_type"), "2");
    EXPECT_EQ(begin.Body("str_dev_uuid"), zvf_get_device_id());
    EXPECT_EQ(begin.Body("str_err_info"), "ok");
    EXPECT_EQ(begin.Body("u32_first_i_frame"), "800");
    const auto& stats = packets[1];
    EXPECT_EQ(stats.Head(8), "2");
    EXPECT_EQ(stats.Body("u32_video_decode_type"), "2");
    EXPECT_EQ(stats.Body("u32_audio_decode_type"), "2");
    EXPECT_EQ(stats.Body("u32_video_block_count"), "0");
    // Play time counts whole seconds from the 1 s pass: (5000 - 1000) / 1000 = 4 here, and 5 at
    // the end from 6000.
    EXPECT_EQ(stats.Body("u64_playtime"), "4");
    EXPECT_EQ(stats.Body("u32_net_speed"), "560");
    const auto& end = packets[2];
    EXPECT_EQ(end.Body("u64_begin_timestamp"), std::to_string(t0_ + 1000));
    EXPECT_EQ(end.Body("u64_playtime"), "5");
    EXPECT_EQ(end.Body("u64_block_duration_avg"), "500");
    EXPECT_EQ(end.Body("u64_jitter_cache_max"), "80");
    EXPECT_EQ(end.Body("u64_audio_cache_avg"), "0");

    const auto& summary = packets[3];
    // The summary goes out under module 1004 with its own event id 40402, not under the play
    // module.
    EXPECT_EQ(summary.Head(7), "1004");
    EXPECT_NE(summary.Head(11), begin.Head(11)) << "a token of its own";
    // The summary token is 36 characters long and differs from the period's token.
    EXPECT_EQ(summary.Head(11).size(), 36u);
    EXPECT_EQ(Keys(summary).front(), "app_name") << "the common values come first";
    EXPECT_EQ(summary.Body("event_comm"), "LINKMIC");
    EXPECT_EQ(summary.Body("stream_url"), kMaskedUrl);
    EXPECT_EQ(summary.Body("bizid"), "123");
    // The stream name comes from the url's last path part, lower-cased, with the query removed.
    EXPECT_EQ(summary.Body("stream_id"), "abc.flv");
    EXPECT_EQ(summary.Body("jitter_cache_max"), "0");
    EXPECT_EQ(summary.Body("jitter_cache_avg"), "0");
    EXPECT_EQ(summary.Body("block_count"), "5");
    EXPECT_EQ(summary.Body("block_duration_avg"), "400");
    EXPECT_EQ(summary.Body("err_info"), "ok");
    // Both times are rounded down to whole seconds; since t0_ ends 250 ms past a second, this is
    // exactly 6000.
    EXPECT_EQ(summary.Body("total_time"),
              std::to_string((t0_ + 6000) / 1000 * 1000 - t0_ / 1000 * 1000));
    const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{4}");
    EXPECT_TRUE(std::regex_match(summary.Body("start_time"), stamp)) << summary.Body("start_time");
    // The start and end times are formatted from whole seconds, cast to int32_t.
    EXPECT_EQ(summary.Body("start_time"), zvTimeToString(static_cast<int32_t>(t0_ / 1000)));
    EXPECT_EQ(summary.Body("end_time"), zvTimeToString(static_cast<int32_t>((t0_ + 6000) / 1000)));

    auto lines = peers::ProgramLines().With("RealTimePlayStatisticInfo: ");
    // The summary is logged as 14 lines with this prefix, the first of them a warning; exactly one
    // carries the masked url.
    EXPECT_EQ(lines.size(), 14u);
    EXPECT_EQ(peers::ProgramLines().Count(std::string("RealTimePlayStatisticInfo: stream_url = ") +
                                          kMaskedUrl),
              1u);
    EXPECT_EQ(lines[0].level, ZVLOG_WARN);
    EXPECT_EQ(peers::ProgramLines().Count(FailedLine("play")), 1u);
    EXPECT_EQ(peers::ProgramLines().Count("s3cr3t"), 0u);
}

TEST_F(DataReport, PlayStoppedBeforeMediaReportsAFailedBegin) {
    SetPlayFigures(1);
    builder_.start();
    At(1000);
    builder_.updatePlayStatus();
    builder_.stopPlay();
    Packets packets = Received(1);
    ASSERT_EQ(packets.size(), 1u);
    const auto& p = packets[0];
    EXPECT_EQ(p.Head(9), "40101");
    EXPECT_EQ(p.Head(7), "1005");
    for (const char* key : {"u32_dns_time", "u32_connect_server_time", "u32_stream_begin",
                            "u32_first_frame_down", "u32_first_i_frame"})
        EXPECT_EQ(p.Body(key), "-1") << key;
    EXPECT_EQ(p.Body("u32_server_ip"), "");
    auto failed = peers::ProgramLines().With(FailedLine("play"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, ZVLOG_WARN);
    EXPECT_EQ(peers::ProgramLines().Count("reportPlayBeginEvt"), 0u);
}

TEST_F(DataReport, SecretsReachNeitherTheLogFilesNorTheServer) {
    // Without the capture appender, logs go to files in the folder set below, so the test checks
    // what is actually written.
    zvclogger_set_appender(nullptr);
    std::string logs = dir_.File("log");
    setenv("PAVOK_BRINDO_LOG_DIR", logs.c_str(), 1);
    zvInitLog();
    SetPlayFigures(2);
    figures_.setStatus(7012, "127.0.0.1:1935");
    builder_.start();
    builder_.stopPush();  // failed push
    builder_.start();
    builder_.updatePushStatus();
    builder_.stopPush();
    builder_.start();
    builder_.stopPlay();  // failed play
    builder_.start();
    figures_.setStatus(6001, static_cast<int64_t>(t0_ + 900));
    builder_.updatePlayStatus();
    // This play has link type 2, so the stop sends the real-time end and the summary.
    builder_.stopPlay();  // real-time: 40502 and the summary
    // Waiting for all seven packets means every report has been sent before the logs are flushed.
    Received(7);
    zvclogger_appender_flush();
    std::string text;
    // Decodes the log folder again until the summary line appears or 10 s pass, since the files
    // may be written after the flush returns.
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            text = peers::DecodeLogFolder(logs);
            return text.find("RealTimePlayStatisticInfo: stream_url") != std::string::npos;
        },
        10s))
        << text;
    EXPECT_NE(text.find(FailedLine("push")), std::string::npos);
    EXPECT_NE(text.find(FailedLine("play")), std::string::npos);
    // The masked url must appear in the failure lines while the secret appears nowhere in the
    // decoded logs.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

TEST(DataReportHelpers, UrlParametersAndStreamNames) {
    // A ".flv" name keeps its extension only when a query follows; paths outside "live" give an
    // empty name, the "live" segment matches in any case, and names are lower-cased.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"rtmp://h/live/AbC.flv?x=1", "abc.flv"},
        {"rtmp://h/live/AbC.flv", "abc"},
        {"rtmp://h/app/AbC.flv", ""},
        {"/live/", ""},
        {"rtmp://h/LIVE/Room?x=1", "room"},
        {"rtmp://h/live/room", "room"},
        {"", ""},
    };
    for (const auto& [url, name] : names)
        EXPECT_EQ(zvGetStreamNameFromUrl(url), name) << url;
    // The parameter name is lower-cased before it is searched for, but the url is not, so an
    // upper-case name in the url is never found; an empty name or url gives "".
    const std::vector<std::tuple<std::string, std::string, std::string>> params = {
        {"bizid", "rtmp://h/live/a?bizid=123&x=1", "123"},
        {"bizid", "rtmp://h/live/a?x=1&bizid=77", "77"},
        {"BIZID", "rtmp://h/live/a?bizid=5", "5"},  // the name is lower-cased
        {"bizid", "rtmp://h/live/a?BIZID=5", ""},   // the url is not
        {"bizid", "rtmp://h/live/a?x=1", ""},
        {"", "rtmp://h/live/a?bizid=5", ""},
        {"bizid", "", ""},
    };
    for (const auto& [name, url, value] : params)
        EXPECT_EQ(zvGetUrlParam(name, url), value) << name << " in " << url;
    EXPECT_EQ(zvLongLongToString(-1), "-1");
    EXPECT_EQ(zvDoubleToString(25.0), "25.000000");
    // Fixed notation prints 1e300 as 301 digits plus ".000000", which is 308 characters, so the
    // conversion does not truncate it.
    EXPECT_EQ(zvDoubleToString(1e300).size(), 308u) << "the largest doubles fit";
    EXPECT_EQ(zvToLower("AbC-9"), "abc-9");
}

}  // namespace
