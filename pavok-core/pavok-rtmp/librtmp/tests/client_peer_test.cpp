// The client side against real servers: publishing an ffmpeg-made FLV to
// nginx's RTMP module (over a socket and over a TCP stream-client handle)
// while ffprobe reads the stream back, and playing from "ffmpeg -listen 1"
// and from nginx into an FLV that ffprobe opens with the source's streams
// and whose media tags are the source's; the same through the HTTP tunnel
// (peers::TcpServe's rtmpt bridge in front of nginx); and a play of an
// nginx recording that is cut after a key frame and resumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/nginx.h"
#include "peers/ports.h"
#include "peers/process.h"
#include "peers/tcpserve.h"
#include "peers/wait.h"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

// The streams ffprobe sees (codec, size, rate, channels), sorted.
std::vector<std::string> probe(const peers::TempDir& dir, const std::string& input,
                               const std::string& name) {
    peers::Process ff(
        {"/usr/bin/ffprobe", "-v", "error", "-rw_timeout", "20000000", "-show_entries",
         "stream=codec_type,codec_name,width,height,sample_rate,channels", "-of", "csv=p=0", input},
        peers::LogTo(dir.File(name + ".probe")));
    EXPECT_EQ(ff.Wait(60s), 0) << peers::ReadText(dir.File(name + ".probe"));
    std::vector<std::string> lines;
    std::istringstream in(peers::ReadText(dir.File(name + ".probe")));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string make_source(const peers::TempDir& dir, int seconds) {
    peers::ClipOptions clip;
    clip.seconds = seconds;
    clip.audio = "sine=frequency=1000:sample_rate=44100";
    clip.video_codec.insert(clip.video_codec.end(), {"-g", "25"});
    const std::string source = dir.File("source.flv");
    std::string errors;
    EXPECT_TRUE(peers::MakeClip(clip, source, &errors)) << errors;
    return source;
}

struct Client {
    explicit Client(const std::string& url, bool handle = false) : url_(url) {
        r = RTMP_Create();
        RTMP_SetDefaults(r);
        configured = RTMP_ConfigureFromURL(r, url_.data());
        r->m_link.timeout = 10;
        if (handle) {
            r->m_bUseClientWrapper = 1;
            r->m_nClientWrapperKind = 0;
        }
    }
    ~Client() {
        RTMP_Close(r);
        free(r);
    }
    RTMP* r;
    int configured;

private:
    std::string url_;
};

// Publishes the file's tags (at their pace when paced); true when all were
// written.
bool publish_file(const std::string& url, const std::string& path, bool handle, bool paced = true) {
    Client c(url, handle);
    if (!c.configured)
        return false;
    RTMP_EnablePublish(c.r);
    if (!RTMP_ConnectClient(c.r, nullptr) || !RTMP_ConnectStream(c.r, 0))
        return false;
    std::string data = peers::ReadText(path);
    size_t pos = 13;
    bool first = true;
    auto start = std::chrono::steady_clock::now();
    while (pos + 11 <= data.size()) {
        const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data()) + pos;
        size_t size = (d[1] << 16 | d[2] << 8 | d[3]) + 15;
        uint32_t ts = static_cast<uint32_t>(d[7]) << 24 | d[4] << 16 | d[5] << 8 | d[6];
        if (paced)
            std::this_thread::sleep_until(start + std::chrono::milliseconds(ts));
        // the file header goes with the first tag
        const char* from = data.data() + (first ? 0 : pos);
        size_t n = first ? pos + size : size;
        if (RTMP_Write(c.r, from, static_cast<int>(n)) != static_cast<int>(n))
            return false;
        first = false;
        pos += size;
    }
    return true;
}

// Plays the stream into an FLV file; the bytes written. `playing` is set
// once the server has started the play.
size_t play_to_file(const std::string& url, const std::string& out,
                    std::atomic<bool>* playing = nullptr) {
    Client c(url);
    if (!c.configured || !RTMP_ConnectClient(c.r, nullptr) || !RTMP_ConnectStream(c.r, 0))
        return 0;
    if (playing)
        *playing = true;
    std::ofstream f(out, std::ios::binary);
    std::vector<char> buf(65536);
    size_t total = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    int n;
    while ((n = RTMP_ReadFlv(c.r, buf.data(), static_cast<int>(buf.size()))) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        f.write(buf.data(), n);
        total += static_cast<size_t>(n);
    }
    return total;
}

// Media tags as the reader keeps them: bodies of more than 5 (video) or 1
// (audio) bytes.
std::vector<peers::FlvTag> media_tags(const std::string& path) {
    std::vector<peers::FlvTag> out;
    for (peers::FlvTag& t : peers::ReadFlvTags(path)) {
        if ((t.type == RTMP_PACKET_TYPE_VIDEO && t.body.size() > 5) ||
            (t.type == RTMP_PACKET_TYPE_AUDIO && t.body.size() > 1))
            out.push_back(std::move(t));
    }
    return out;
}

// Per track: the configuration first, then the source's tags from some
// point to the end, bodies intact.
void expect_source_tags(const std::vector<peers::FlvTag>& got,
                        const std::vector<peers::FlvTag>& src, bool from_start) {
    for (uint8_t type : {RTMP_PACKET_TYPE_AUDIO, RTMP_PACKET_TYPE_VIDEO}) {
        std::vector<const peers::FlvTag*> g, s;
        for (const auto& t : got)
            if (t.type == type)
                g.push_back(&t);
        for (const auto& t : src)
            if (t.type == type)
                s.push_back(&t);
        ASSERT_GE(g.size(), 2u) << int(type);
        EXPECT_EQ(g[0]->body, s[0]->body) << "configuration of type " << int(type);
        size_t k = 1;
        while (k < s.size() && s[k]->body != g[1]->body)
            k++;
        ASSERT_LT(k, s.size()) << "type " << int(type);
        if (from_start) {
            EXPECT_EQ(k, 1u) << "type " << int(type);
        }
        ASSERT_EQ(g.size() - 1, s.size() - k) << "type " << int(type);
        size_t bad = 0;
        for (size_t i = 1; i < g.size(); i++)
            bad += g[i]->body != s[k + i - 1]->body;
        EXPECT_EQ(bad, 0u) << "type " << int(type);
    }
}

class ClientPeers : public ::testing::Test {
protected:
    void SetUp() override { RTMP_SetLogLevel(RTMP_LOGDEBUG); }
    peers::TempDir dir_;
};

TEST_F(ClientPeers, PublishesToNginx) {
    // long enough for ffprobe to finish looking while the stream runs
    std::string source = make_source(dir_, 8);
    auto want = probe(dir_, source, "source");
    ASSERT_EQ(want.size(), 2u);
    peers::NginxRtmp nginx("application live { live on; record off; }");
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    // Both ways at once, each on a stream of its own: the streams run at
    // their pace, so one after the other would only add their lengths.
    struct Way {
        bool handle;
        std::string url;
        peers::TempDir probe_dir;
        std::vector<std::string> got;
        bool published = false;
    };
    Way ways[2];
    std::vector<std::thread> threads;
    for (bool handle : {false, true}) {
        Way& way = ways[handle];
        way.handle = handle;
        way.url = "rtmp://127.0.0.1:" + std::to_string(nginx.port()) + "/live/cam" +
                  std::to_string(handle);
        // ffprobe waits for the stream to be published
        threads.emplace_back([&way] { way.got = probe(way.probe_dir, way.url, "live"); });
    }
    std::this_thread::sleep_for(500ms);
    for (Way& way : ways)
        threads.emplace_back(
            [&way, &source] { way.published = publish_file(way.url, source, way.handle); });
    for (std::thread& t : threads)
        t.join();
    for (const Way& way : ways) {
        EXPECT_TRUE(way.published) << "handle " << way.handle;
        EXPECT_EQ(way.got, want) << "handle " << way.handle;
    }
    EXPECT_EQ(nginx.Stop(), 0);
}

TEST_F(ClientPeers, PlaysFromFfmpegListening) {
    std::string source = make_source(dir_, 3);
    int port = peers::FreeTcpPort();
    peers::Process server({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "warning", "-re", "-i",
                           source, "-c", "copy", "-f", "flv", "-listen", "1", "-timeout", "20",
                           "rtmp://127.0.0.1:" + std::to_string(port) + "/app/key"},
                          peers::LogTo(dir_.File("server.log")));
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            // ffmpeg takes a single connection: look without connecting
            std::ifstream tcp("/proc/net/tcp");
            std::string line;
            char want[16];
            std::snprintf(want, sizeof(want), ":%04X ", port);
            while (std::getline(tcp, line))
                if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos)
                    return true;
            return false;
        },
        10s));
    std::string out = dir_.File("played.flv");
    EXPECT_GT(play_to_file("rtmp://127.0.0.1:" + std::to_string(port) + "/app/key", out), 0u);
    EXPECT_EQ(server.Wait(30s), 0) << peers::ReadText(dir_.File("server.log"));
    EXPECT_EQ(probe(dir_, out, "played"), probe(dir_, source, "source"));
    expect_source_tags(media_tags(out), media_tags(source), true);
}

// nginx tells a player when its publisher leaves, and the play ends there
// instead of at the read time-out.
const char kLiveNotifying[] = "application live { live on; record off; publish_notify on; }";

TEST_F(ClientPeers, PlaysFromNginx) {
    std::string source = make_source(dir_, 4);
    peers::NginxRtmp nginx(kLiveNotifying);
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    std::string url = "rtmp://127.0.0.1:" + std::to_string(nginx.port()) + "/live/cam";
    std::string out = dir_.File("played.flv");
    size_t played = 0;
    std::atomic<bool> playing{false};
    std::thread player([&] { played = play_to_file(url, out, &playing); });
    EXPECT_TRUE(peers::WaitUntil([&] { return playing.load(); }, 20s));
    peers::Process pub({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "warning", "-re", "-i", source,
                        "-c", "copy", "-f", "flv", url},
                       peers::LogTo(dir_.File("publish.log")));
    EXPECT_EQ(pub.Wait(30s), 0) << peers::ReadText(dir_.File("publish.log"));
    player.join();
    EXPECT_GT(played, 0u);
    EXPECT_EQ(probe(dir_, out, "played"), probe(dir_, source, "source"));
    expect_source_tags(media_tags(out), media_tags(source), false);
    EXPECT_EQ(nginx.Stop(), 0);
}

// The proxy's standard output, line by line.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(peers::ReadText(path));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

TEST_F(ClientPeers, ConnectsThroughASocksProxy) {
    peers::NginxRtmp nginx("application live { live on; record off; }");
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    for (bool refuse : {false, true}) {
        int port = peers::FreeTcpPort();
        std::string log = dir_.File(refuse ? "refusing.log" : "proxy.log");
        std::vector<std::string> argv = {"/usr/bin/python3", SOCKS_PROXY, "--port",
                                         std::to_string(port)};
        if (refuse)
            argv.push_back("--refuse");
        peers::Process proxy(argv, peers::LogTo(log));
        ASSERT_TRUE(peers::WaitUntil([&] { return !lines_of(log).empty(); }, 10s));
        Client c("rtmp://127.0.0.1:" + std::to_string(nginx.port()) +
                 "/live/x socks=127.0.0.1:" + std::to_string(port));
        ASSERT_EQ(c.configured, 1);
        RTMP_EnablePublish(c.r);
        LogCapture capture;
        bool connected = RTMP_ConnectClient(c.r, nullptr) && RTMP_ConnectStream(c.r, 0);
        EXPECT_EQ(connected, !refuse) << "refuse " << refuse;
        ASSERT_TRUE(peers::WaitUntil([&] { return lines_of(log).size() >= 2; }, 5s));
        EXPECT_EQ(lines_of(log)[1],
                  "target 127.0.0.1:" + std::to_string(nginx.port()) + " version 4 command 1");
        if (refuse) {
            EXPECT_TRUE(capture.contains("SOCKS returned error code 91"));
        }
    }
    EXPECT_EQ(nginx.Stop(), 0);
}

// ---- the HTTP tunnel ------------------------------------------------------

// The rtmpt bridge in front of an RTMP server, checking every post's tunnel
// id and sequence number.
struct Tunnel {
    explicit Tunnel(int target)
        : serve("rtmpt", {"--target", std::to_string(target), "--strict"}) {}
    std::string url(const std::string& app_and_stream) {
        return "rtmpt://127.0.0.1:" + std::to_string(serve.port()) + "/" + app_and_stream;
    }
    // Waits for a post whose line holds `part` ("post /send/tunnel1/2 1537").
    bool saw(const std::string& part) { return serve.process().WaitFor(part, 20s); }
    std::string output() { return serve.process().output(); }
    peers::TcpServe serve;
};

// nginx records a track's configuration of its own before the stream's:
// the recording without the copies.
std::vector<peers::FlvTag> without_repeated_configuration(std::vector<peers::FlvTag> tags) {
    std::vector<peers::FlvTag> out;
    for (auto& t : tags) {
        auto first = std::find_if(out.begin(), out.end(),
                                  [&](const peers::FlvTag& o) { return o.type == t.type; });
        if (first == out.end() || first->body != t.body)
            out.push_back(std::move(t));
    }
    return out;
}

// Every picture of `got` is the picture of `source` at the same place
// from its end (a live play may join after the first).
void expect_same_pictures(const std::string& got, const std::string& source, bool all) {
    auto pictures = peers::DecodeVideoFrames(got, 320, 240);
    auto reference = peers::DecodeVideoFrames(source, 320, 240);
    ASSERT_FALSE(pictures.empty()) << got;
    ASSERT_LE(pictures.size(), reference.size());
    if (all) {
        EXPECT_EQ(pictures.size(), reference.size());
    }
    size_t offset = reference.size() - pictures.size();
    size_t differing = 0;
    for (size_t i = 0; i < pictures.size(); i++)
        differing += pictures[i] != reference[offset + i];
    EXPECT_EQ(differing, 0u) << "of " << pictures.size();
}

TEST_F(ClientPeers, TunnelPlaysFromNginx) {
    std::string source = make_source(dir_, 4);
    peers::NginxRtmp nginx(kLiveNotifying);
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    Tunnel tunnel(nginx.port());
    ASSERT_TRUE(tunnel.serve.ok());
    std::string out = dir_.File("played.flv");
    size_t played = 0;
    std::atomic<bool> playing{false};
    std::thread player([&] { played = play_to_file(tunnel.url("live/cam"), out, &playing); });
    EXPECT_TRUE(peers::WaitUntil([&] { return playing.load(); }, 20s));
    peers::Process pub({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "warning", "-re", "-i", source,
                        "-c", "copy", "-f", "flv", nginx.Url("live", "cam")},
                       peers::LogTo(dir_.File("publish.log")));
    EXPECT_EQ(pub.Wait(30s), 0) << peers::ReadText(dir_.File("publish.log"));
    player.join();
    EXPECT_GT(played, 0u);
    expect_source_tags(media_tags(out), media_tags(source), false);
    expect_same_pictures(out, source, false);
    // it all went through the tunnel, which saw the right ids and numbers
    EXPECT_TRUE(tunnel.saw("post /open/1 1\n"));
    EXPECT_TRUE(tunnel.saw("post /send/tunnel1/2 1537\n"));  // C0 and C1
    EXPECT_TRUE(tunnel.saw("post /idle/tunnel1/"));
    EXPECT_TRUE(tunnel.saw("post /close/tunnel1/"));
    EXPECT_EQ(tunnel.output().find("refused"), std::string::npos) << tunnel.output();
    EXPECT_EQ(nginx.Stop(), 0);
}

TEST_F(ClientPeers, TunnelPublishIsRecordedByNginx) {
    std::string source = make_source(dir_, 4);
    auto want = media_tags(source);
    peers::NginxRtmp nginx(peers::NginxRtmp::kRecordAll);
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    Tunnel tunnel(nginx.port());
    ASSERT_TRUE(tunnel.serve.ok());
    for (bool handle : {false, true}) {
        std::string name = "cam" + std::to_string(handle);
        EXPECT_TRUE(publish_file(tunnel.url("live/" + name), source, handle, false))
            << "handle " << handle;
        // nginx has the whole stream once its recording holds every tag
        std::string recording = nginx.recording_folder() + "/" + name + ".flv";
        auto recorded = [&] { return without_repeated_configuration(media_tags(recording)); };
        EXPECT_TRUE(peers::WaitUntil([&] { return recorded().size() >= want.size(); }, 30s))
            << "handle " << handle << ": " << recorded().size() << " of " << want.size();
        expect_source_tags(recorded(), want, true);
        expect_same_pictures(recording, source, true);
    }
    EXPECT_TRUE(tunnel.saw("post /close/tunnel2/"));
    EXPECT_EQ(tunnel.output().find("refused"), std::string::npos) << tunnel.output();
    EXPECT_EQ(nginx.Stop(), 0);
}

// ---- resuming a play --------------------------------------------------------

bool is_key_frame(const peers::FlvTag& t) {
    return t.type == RTMP_PACKET_TYPE_VIDEO && !t.body.empty() && (t.body[0] >> 4) == 1;
}

// Where the tag after tag `index` starts in FLV bytes.
size_t end_of_tag(const peers::Bytes& flv, size_t index) {
    size_t at = 13;
    for (size_t i = 0; i <= index; i++) {
        size_t size = flv[at + 1] << 16 | flv[at + 2] << 8 | flv[at + 3];
        at += 11 + size + 4;
    }
    return at;
}

TEST_F(ClientPeers, ResumedPlayOfARecordingMissesAndRepeatsNoTag) {
    peers::ClipOptions clip;
    clip.seconds = 6;
    clip.audio = "sine=frequency=1000:sample_rate=44100";
    clip.video_codec.insert(clip.video_codec.end(), {"-g", "25"});
    const std::string source = dir_.File("source.flv");
    std::string errors;
    ASSERT_TRUE(peers::MakeClip(clip, source, &errors)) << errors;
    peers::NginxRtmp nginx(
        "application live { live on; record all; record_path @RECORDINGS@; }\n"
        "application vod { play @RECORDINGS@; }");
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    peers::Process pub({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "warning", "-i", source, "-c",
                        "copy", "-f", "flv", nginx.Url("live", "cam")},
                       peers::LogTo(dir_.File("publish.log")));
    ASSERT_EQ(pub.Wait(60s), 0) << peers::ReadText(dir_.File("publish.log"));
    const std::string recording = nginx.recording_folder() + "/cam.flv";
    const size_t source_tags = media_tags(source).size();
    ASSERT_TRUE(peers::WaitUntil([&] { return media_tags(recording).size() >= source_tags; }, 30s));
    // nginx seeks only in a file whose metadata lists its key frames:
    // ffmpeg copies the recording into one.
    const std::string indexed = nginx.recording_folder() + "/indexed.flv";
    peers::Process remux({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "warning", "-i", recording,
                          "-c", "copy", "-flvflags", "add_keyframe_index", indexed},
                         peers::LogTo(dir_.File("remux.log")));
    ASSERT_EQ(remux.Wait(60s), 0) << peers::ReadText(dir_.File("remux.log"));
    // nginx wants the file's name as it is: ".flv" is kept
    const std::string url = nginx.Url("vod", "indexed.flv") + " playpath=indexed.flv";

    // The first play stops after a key frame past 2 s: the file ends there.
    peers::Bytes file;
    {
        Client c(url);
        ASSERT_TRUE(c.configured);
        ASSERT_TRUE(RTMP_ConnectClient(c.r, nullptr) && RTMP_ConnectStream(c.r, 0));
        std::vector<char> buf(4096);
        size_t cut = 0;
        while (!cut) {
            int n = RTMP_ReadFlv(c.r, buf.data(), static_cast<int>(buf.size()));
            ASSERT_GT(n, 0) << "the recording ended before a key frame past 2 s";
            file.insert(file.end(), buf.begin(), buf.begin() + n);
            peers::Flv flv = peers::ParseFlv(file);
            for (size_t i = 0; i < flv.tags.size() && !cut; i++)
                if (is_key_frame(flv.tags[i]) && flv.tags[i].timestamp >= 2000)
                    cut = end_of_tag(file, i);
        }
        file.resize(cut);
    }
    peers::Flv first = peers::ParseFlv(file);
    ASSERT_TRUE(first.valid);
    const peers::FlvTag& key = first.tags.back();
    ASSERT_TRUE(is_key_frame(key));
    const peers::FlvTag* meta = nullptr;
    for (const auto& t : first.tags)
        if (t.type == peers::kFlvScript)
            meta = &t;

    // The second continues it.
    {
        Client c(url);
        ASSERT_TRUE(c.configured);
        ASSERT_TRUE(RTMP_SetResume(
            c.r, key.timestamp, key.type, reinterpret_cast<const char*>(key.body.data()),
            static_cast<uint32_t>(key.body.size()),
            meta ? reinterpret_cast<const char*>(meta->body.data()) : nullptr,
            meta ? static_cast<uint32_t>(meta->body.size()) : 0));
        // nginx starts a seek at the first key frame after the position
        // asked for: ask for one just before the frame
        c.r->m_link.seekTime = static_cast<int32_t>(key.timestamp) - 1;
        LogCapture capture;
        ASSERT_TRUE(RTMP_ConnectClient(c.r, nullptr) && RTMP_ConnectStream(c.r, 0));
        std::vector<char> buf(65536);
        int n;
        while ((n = RTMP_ReadFlv(c.r, buf.data(), static_cast<int>(buf.size()))) > 0)
            file.insert(file.end(), buf.begin(), buf.begin() + n);
        std::string said;
        for (const auto& e : capture.entries())
            if (e.level <= LOG_WARNING)
                said += e.text + "\n";
        EXPECT_EQ(n, 0) << "the resumed read failed:\n" << said;
        EXPECT_TRUE(capture.contains("Checked keyframe successfully!"));
    }
    peers::Flv joined = peers::ParseFlv(file);
    EXPECT_FALSE(joined.truncated);
    const std::string joined_path = dir_.File("joined.flv");
    peers::WriteFile(joined_path, file);

    // Tag for tag what nginx recorded: none twice, none missing.
    auto got = without_repeated_configuration(media_tags(joined_path));
    auto want = without_repeated_configuration(media_tags(recording));
    ASSERT_EQ(got.size(), want.size());
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); i++)
        differing += got[i].type != want[i].type || got[i].timestamp != want[i].timestamp ||
                     got[i].body != want[i].body;
    EXPECT_EQ(differing, 0u);
    expect_same_pictures(joined_path, source, true);
    EXPECT_EQ(nginx.Stop(), 0);
}

}  // namespace
