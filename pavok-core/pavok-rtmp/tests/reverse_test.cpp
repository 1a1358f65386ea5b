// The reverse connection against a python phone: greeting and token, an
// ffmpeg publisher relayed by the phone, changes of the target ending the
// connection, and targets that stay silent or answer wrongly.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "server_support.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace std::chrono_literals;

const std::string kToken = "test-token-ABCDEF";

// A python phone in one mode; its events read back from a file.
class FakePhone {
public:
    FakePhone(const peers::TempDir& dir, const std::string& name, const std::string& mode,
              const std::string& address = "127.0.0.1", int relay_port = 0, int port = 0)
        : port_(port ? port : peers::FreeTcpPort()),
          events_(dir.File(name + ".events")),
          log_(dir.File(name + ".log")) {
        std::vector<std::string> argv = {"/usr/bin/python3", PHONE_SCRIPT,
                                         "--address",        address,
                                         "--port",           std::to_string(port_),
                                         "--token",          kToken,
                                         "--mode",           mode,
                                         "--events",         events_,
                                         "--seconds",        "60"};
        if (relay_port)
            argv.insert(argv.end(), {"--relay-port", std::to_string(relay_port)});
        process_.Start(argv, peers::LogTo(log_));
        EXPECT_TRUE(peers::WaitUntil([&] { return count("listening") > 0; }, 10s))
            << name << " does not listen: " << peers::ReadText(log_);
    }
    int port() const { return port_; }
    // Times (s) of an event, in order.
    std::vector<double> times(const std::string& event) const {
        std::vector<double> out;
        std::istringstream in(peers::ReadText(events_));
        std::string name;
        double t;
        while (in >> name >> t) {
            if (name == event)
                out.push_back(t);
        }
        return out;
    }
    size_t count(const std::string& event) const { return times(event).size(); }
    bool wait(const std::string& event, size_t n, std::chrono::milliseconds limit) const {
        return peers::WaitUntil([&] { return count(event) >= n; }, limit);
    }

private:
    int port_;
    std::string events_;
    std::string log_;
    peers::Process process_;
};

std::atomic<int> pictures{0};
void count_picture(void*, AVFrame* frame, int64_t) {
    if (frame)
        pictures++;
}

// A long enough H.264 + AAC source for ffmpeg to publish in real time.
std::string make_source(const peers::TempDir& dir, int seconds) {
    peers::ClipOptions clip;
    clip.seconds = seconds;
    clip.video = "testsrc=size=160x120:rate=25";
    clip.video_codec.insert(clip.video_codec.end(), {"-tune", "zerolatency", "-g", "25"});
    const std::string source = dir.File("source.flv");
    std::string errors;
    EXPECT_TRUE(peers::MakeClip(clip, source, &errors)) << errors;
    return source;
}

peers::Process publish_to(const peers::TempDir& dir, const std::string& source, int port) {
    return peers::Process(
        {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "warning", "-re", "-i", source, "-c", "copy",
         "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/phone"},
        peers::LogTo(dir.File("publish.log")));
}

class ReverseConnection : public ::testing::Test {
protected:
    void SetUp() override {
        pictures = 0;
        setRtmpInitiativeConnectPhoneIpAdd("127.0.0.1");
    }
    void TearDown() override { setRtmpInitiativeConnectPort(1937); }
    peers::TempDir dir_;
};

TEST_F(ReverseConnection, CarriesAPublisherRelayedByThePhone) {
    // The publisher is waiting at the phone before the server greets it:
    // a greeted phone has 5 s to send its first bytes, and ffmpeg may need
    // longer than that just to start on a busy machine.
    std::string source = make_source(dir_, 3);
    int relay_port = peers::FreeTcpPort();
    FakePhone phone(dir_, "phone", "relay", "127.0.0.1", relay_port);
    LogCapture log;
    peers::Process ff = publish_to(dir_, source, relay_port);
    setRtmpInitiativeConnectPort(phone.port());
    ServerUnderTest server;
    setFlvMediaCallback(count_picture, nullptr, nullptr, nullptr);
    ASSERT_TRUE(phone.wait("greeting-ok", 1, 10s)) << "the phone was not greeted with its token";

    EXPECT_EQ(ff.Wait(30s), 0) << peers::ReadText(dir_.File("publish.log"));
    // a loaded decoder paces late pictures out, so not all 75 arrive
    EXPECT_TRUE(peers::WaitUntil([&] { return pictures.load() >= 10; }, 30s)) << pictures.load();
    EXPECT_TRUE(log.contains("Connect to Phone reverse Socket OK!"));
    EXPECT_EQ(phone.count("greeting-bad"), 0u);
}

TEST_F(ReverseConnection, ChangingTheTargetEndsTheRunningConnection) {
    const struct {
        const char* what;
        bool change_address;
    } table[] = {{"port", false}, {"address", true}};
    std::string source = make_source(dir_, 20);
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        pictures = 0;
        setRtmpInitiativeConnectPhoneIpAdd("127.0.0.1");
        int relay_port = peers::FreeTcpPort();
        FakePhone first(dir_, std::string("first-") + row.what, "relay", "127.0.0.1", relay_port);
        // waiting at the phone before the server greets it, as above
        peers::Process ff = publish_to(dir_, source, relay_port);
        setRtmpInitiativeConnectPort(first.port());
        ServerUnderTest server;
        setFlvMediaCallback(count_picture, nullptr, nullptr, nullptr);
        ASSERT_TRUE(first.wait("greeting-ok", 1, 10s));
        // only catches a hang: the pictures come in real time once published
        ASSERT_TRUE(peers::WaitUntil([&] { return pictures.load() >= 10; }, 40s))
            << pictures.load();

        // the new target: another port, or the same port on another
        // loopback address
        FakePhone second(dir_, std::string("second-") + row.what, "silent",
                         row.change_address ? "127.0.0.2" : "127.0.0.1", 0,
                         row.change_address ? first.port() : 0);
        if (row.change_address)
            setRtmpInitiativeConnectPhoneIpAdd("127.0.0.2");
        else
            setRtmpInitiativeConnectPort(second.port());
        EXPECT_TRUE(first.wait("closed", 1, 10s)) << "the served connection did not end";
        EXPECT_TRUE(second.wait("greeting-ok", 1, 10s)) << "the new target was not tried";
        ff.Signal(SIGTERM);
        ff.Wait(10s);
    }
}

TEST_F(ReverseConnection, TargetsThatDoNotAnswerAreClosedAndRetried) {
    const struct {
        const char* mode;
        double min_s, max_s;  // from acceptance to close
    } table[] = {
        // nothing within the greeting time-out (1 s here)
        {"silent", 0.8, 3.0},
        // three reads without the token
        {"wrong", 0.0, 1.0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.mode);
        FakePhone phone(dir_, row.mode, row.mode);
        rtmp_server_settings s = test_settings();
        s.greeting_timeout_ms = 1000;
        setRtmpInitiativeConnectPort(phone.port());
        ServerUnderTest server(&s);
        ASSERT_TRUE(phone.wait("closed", 2, 15s));
        auto accepted = phone.times("accepted");
        auto closed = phone.times("closed");
        ASSERT_GE(accepted.size(), 2u);
        EXPECT_EQ(phone.count("greeting-ok"), accepted.size());
        double held = closed[0] - accepted[0];
        EXPECT_GE(held, row.min_s);
        EXPECT_LE(held, row.max_s);
        // tried again after a short pause
        EXPECT_LT(accepted[1] - closed[0], 2.0);
    }
}

}  // namespace
