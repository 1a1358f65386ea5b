// The receive loop of one play. A read that gives nothing is retried after
// 50 ms, five times; the sixth ends the play with event 0, so a stalled
// stream is noticed about 250 ms after the connection's own read has given
// up: no byte for the stream client's receive bound, or no audio or video
// for the link time-out while the server kept sending other messages.
#include "network/RTMPRecvThread.h"

#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {

// Every log record carries this source path and its line number; RLOG also takes the calling
// function's name as text written at each call.
const char kSource[] = "..\\..\\..\\cpp\\network\\RTMPRecvThread";
#define RLOG(level, function, ...) zvf_log((level), kSource, __LINE__, (function), __VA_ARGS__)

constexpr int kEmptyReadPauseMs = 50;
constexpr int kEmptyReadsBeforeGivingUp = 5;
// A positive read that arrives more than this long after the previous one is only logged as a
// warning; the play goes on.
constexpr uint32_t kArrivalGapWarningMs = 500;
// Buffer for the server address text; its size goes in through addressLength in run.
constexpr int kAddressTextSize = 1025;

}  // namespace

CZVRtmpRecvThread::CZVRtmpRecvThread(const std::string& playUrl, const std::string& addressUrl,
                                     bool useQuic, void* userData,
                                     RtmpRecvEventCallback eventCallback,
                                     RtmpRecvAudioCallback audioCallback,
                                     RtmpRecvVideoCallback videoCallback, int /*reserved1*/,
                                     int /*reserved2*/, RtmpClientFactory factory)
    : playUrl_(playUrl),
      addressUrl_(addressUrl),
      useQuic_(useQuic),
      factory_(factory),
      eventCallback_(eventCallback),
      audioCallback_(audioCallback),
      videoCallback_(videoCallback),
      userData_(userData) {
    // startTime is read when the object is built, not when the thread starts its work.
    stats_.startTime = (int64_t)zvf_gettimems();
}

CZVRtmpRecvThread::~CZVRtmpRecvThread() {
    // Only when the thread never ran its loop to the end.
    if (rtmp_) {
        RTMP_Close(rtmp_);
        RTMP_Free(rtmp_);
    }
}

uint64_t CZVRtmpRecvThread::nowMs() {
    return zvf_gettimems();
}

void CZVRtmpRecvThread::pauseMs(int ms) {
    zvf_sleep_us(ms * 1000);
}

void CZVRtmpRecvThread::stop() {
    // raise and both media handlers load userData_ and test it for null before each call, so
    // clearing it here and then running_ keeps later events and frames from the owner.
    userData_.store(nullptr);
    running_.store(false);
    cancel_.cancel();
}

ZVSRtmpRecvStats CZVRtmpRecvThread::stats() {
    std::lock_guard<std::mutex> guard(statsLock_);
    // The copy is made under the lock, so the caller gets a consistent set of values while the
    // receive thread keeps writing.
    return stats_;
}

void CZVRtmpRecvThread::raise(int code, const char* text) {
    void* userData = userData_.load();
    // Events are dropped once stop has cleared the flag or the user data; a null text goes out as
    // an empty string.
    if (running_.load() && userData && eventCallback_)
        eventCallback_(userData, code, text ? text : "");
}

// Library events for this connection arrive here because run passes this object as the owner to
// connectRtmp.
void CZVRtmpRecvThread::onRtmpEvent(int code, const char* text) {
    raise(code, text);
}

void CZVRtmpRecvThread::OnThreadRun() {
    run();
    // finished() is signalled only after run has returned, by which time the loop has closed and
    // freed rtmp_, so a successful waitStopped means the connection is no longer used.
    cancel_.finished();
}

void CZVRtmpRecvThread::run() {
    RLOG(ZVLOG_DEBUG, "CZVRtmpRecvThread::OnThreadRun", "OnThreadRun : RtmpRecvThread running!");
    // The fourth argument is false here, while the publishing link in the send thread passes true.
    rtmp_ = connectRtmp(playUrl_.c_str(), addressUrl_.c_str(), useQuic_, false, this, factory_);
    if (!rtmp_) {
        RLOG(ZVLOG_ERROR, "CZVRtmpRecvThread::OnThreadRun",
             "connectRtmp failed, invoke rtmp reconnect");
        raise(kEventConnectFailed, "");
        RLOG(ZVLOG_ERROR, "CZVRtmpRecvThread::OnThreadRun",
             "connectRtmp failed, invoke rtmp reconnect");
        return;
    }
    int64_t resolved = 0, connected = 0;
    char address[kAddressTextSize] = {0};
    int addressLength = sizeof(address);
    // addressLength starts at the buffer size; the connect times and address are stored under
    // statsLock_ because the owner may copy the stats at any moment.
    RTMP_GetConnectInfo(rtmp_, &resolved, &connected, address, &addressLength);
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        stats_.resolvedTime = resolved;
        stats_.connectedTime = connected;
        stats_.serverAddress = address;
    }
    OnRecvPacket();
}

void CZVRtmpRecvThread::OnRecvPacket() {
    RLOG(ZVLOG_DEBUG, "CZVRtmpRecvThread::OnRecvPacket",
         "OnRecvPacket: start rtmp recv thread loop");
    // Counts reads in a row that gave nothing; any positive read resets it, whether or not it held
    // media.
    int emptyReads = 0;
    uint64_t lastArrival = 0;
    while (running_.load()) {
        RTMPPacket packet = {};
        // The packet is freed on both paths, including a read that gave nothing.
        int result = RTMP_ReadMediaPacket(rtmp_, &packet);
        if (result <= 0) {
            RTMPPacket_Free(&packet);
            if (emptyReads >= kEmptyReadsBeforeGivingUp) {
                RLOG(ZVLOG_WARN, "CZVRtmpRecvThread::OnRecvPacket",
                     "OnRecvPacket: without receiving rtmp media packet over 250 ms, retry rtmp "
                     "reconnect!");
                raise(kEventNoMedia, "");
                break;
            }
            pauseMs(kEmptyReadPauseMs);
            ++emptyReads;
            continue;
        }
        // Other message types, and media messages with no body, are only freed, yet they still
        // count as arrivals below.
        if (packet.body && packet.bodySize) {
            if (packet.packetType == RTMP_PACKET_TYPE_VIDEO)
                onVideo(packet);
            else if (packet.packetType == RTMP_PACKET_TYPE_AUDIO)
                onAudio(packet);
        }
        RTMPPacket_Free(&packet);
        uint64_t now = nowMs();
        // lastArrival 0 means no earlier arrival, so the first message never warns.
        if (lastArrival && now - lastArrival > kArrivalGapWarningMs)
            RLOG(ZVLOG_WARN, "CZVRtmpRecvThread::OnRecvPacket",
                 "OnRecvPacket packet-recv interval[%llu] > %u",
                 (unsigned long long)(now - lastArrival), kArrivalGapWarningMs);
        lastArrival = now;
        emptyReads = 0;
    }
    RLOG(ZVLOG_DEBUG, "CZVRtmpRecvThread::OnRecvPacket",
         "OnRecvPacket: rtmp recv thread loop finished");
    RTMP_Close(rtmp_);
    RTMP_Free(rtmp_);
    // Nulling rtmp_ after freeing keeps the destructor from closing the connection a second time.
    rtmp_ = nullptr;
}

void CZVRtmpRecvThread::onVideo(const RTMPPacket& packet) {
    if (!running_.load())
        return;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        // firstVideoTime and videoBytes are taken before parsing, so they include bodies the
        // parser does not turn into frames.
        if (!firstVideo_)
            stats_.firstVideoTime = (int64_t)nowMs();
        stats_.videoBytes += packet.bodySize;
    }
    firstVideo_ = true;
    ZVSRtmpVideoFrame frame = {};
    // Only a body the parser reports as kFrame reaches the owner; any other result ends here with
    // its bytes already counted.
    if (parser_.parseData((const uint8_t*)packet.body, (int)packet.bodySize, &frame) !=
        CZVFlvParser::kFrame)
        return;
    frame.timestamp = packet.timeStamp;
    // The parser's composition time is added to the message time: stamp 1000 with composition 40
    // gives pts 1040 and dts 1000.
    frame.pts = (int64_t)packet.timeStamp + parser_.compositionTime();
    frame.dts = packet.timeStamp;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        stats_.videoPayloadBytes += (uint32_t)frame.size;
    }
    void* userData = userData_.load();
    // running_ is tested again because stop may have run while the body was parsed.
    if (running_.load() && userData && videoCallback_)
        videoCallback_(userData, &frame);
}

void CZVRtmpRecvThread::onAudio(const RTMPPacket& packet) {
    if (!running_.load())
        return;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        if (!firstAudio_)
            stats_.firstAudioTime = (int64_t)nowMs();
        stats_.audioBytes += packet.bodySize;
    }
    firstAudio_ = true;
    ZVSRtmpAudioFrame frame = {};
    // The message time goes into the reader rather than being set on the frame afterwards, as the
    // video path does.
    if (!audio_.read((const uint8_t*)packet.body, (int)packet.bodySize, packet.timeStamp, &frame))
        return;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        stats_.audioPayloadBytes += (uint32_t)frame.size;
    }
    void* userData = userData_.load();
    if (running_.load() && userData && audioCallback_)
        audioCallback_(userData, &frame);
}
