// The RTMP send thread: queues, drop rules, the send loop and the FLV tag
// bodies of audio, video, metadata and the sequence headers.
#include "network/RTMPSendThread.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"
#include "network/H264Units.h"
#include "network/RTMPUtil.h"

namespace {

const char kSource[] = "..\\..\\..\\cpp\\network\\RTMPSendThread";
// Unlike RLOG in the receive thread, the function name here comes from __PRETTY_FUNCTION__.
#define SLOG(level, ...) zvf_log((level), kSource, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

constexpr int kItemAudio = 1;
constexpr int kItemVideo = 2;
// Every message SendMessage builds, audio, video and metadata alike, goes on this chunk stream.
constexpr int kMediaChunkStream = 4;
// The longest wait of an idle loop: a push or a stop ends it sooner; the
// watchdog (5 s steps) is looked at after each.
constexpr int kIdleWaitMs = 100;
constexpr size_t kAddressTextSize = 1025;
// Frame type and codec (1), packet type (1), composition time (3).
constexpr size_t kVideoTagHeaderSize = 5;
// Fixed 8-character text of the metadata's "copyright" member.
constexpr char kCopyright[] = "SDK-Live";
static_assert(sizeof(kCopyright) == 9, "the metadata body is 131 bytes with 8 characters");

// A rate's position in this list is the sampling frequency index that SendAACHeader writes into
// the AAC sequence header.
const int kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                         22050, 16000, 12000, 11025, 8000,  7350};

// Null selects zvf_gettimems; the clock is shared by every send thread in the process.
std::atomic<ZVRtmpSendClock> g_clock{nullptr};

// Writes the low `bytes` bytes of value, most significant first: value 9 with 2 bytes gives 00 09.
void PutBe(std::string* out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out->push_back((char)(value >> (8 * i)));
}

// AMF0 string: marker 0x02, a 2-byte length, then the characters with no terminator.
void PutAmfString(std::string* out, const char* text) {
    size_t length = strlen(text);
    out->push_back(0x02);
    PutBe(out, (uint32_t)length, 2);
    out->append(text, length);
}

// An object member: 2-byte name length and the bare name, then AMF_EncodeNumber's marker and
// 8-byte double, 9 bytes in all, which buf just holds.
void PutAmfNamedNumber(std::string* out, const char* name, double value) {
    size_t length = strlen(name);
    PutBe(out, (uint32_t)length, 2);
    out->append(name, length);
    char buf[9];
    char* end = AMF_EncodeNumber(buf, buf + sizeof(buf), value);
    out->append(buf, end - buf);
}

// The librtmp connection the thread publishes over outside tests.
class LibRtmpPublishLink : public ZVIRtmpPublishLink {
public:
    ~LibRtmpPublishLink() override { close(); }
    bool connect(const char* publishUrl, const char* addressUrl, bool useQuic,
                 ZVIRtmpOwner* owner) override {
        r_ = connectRtmp(publishUrl, addressUrl, useQuic, true, owner);
        return r_ != nullptr;
    }
    bool isConnected() override { return r_ && RTMP_IsConnected(r_); }
    // Stream id 0 when no connection is held.
    int streamId() override { return r_ ? r_->streamId : 0; }
    bool send(RTMPPacket* packet) override { return r_ && RTMP_SendPacket(r_, packet, false); }
    void connectInfo(int64_t* resolvedTime, int64_t* connectedTime,
                     std::string* serverAddress) override {
        char text[kAddressTextSize] = {0};
        int length = (int)sizeof(text);
        // r_ is handed on unchecked, so this is called only after connect has succeeded, as Run
        // does.
        RTMP_GetConnectInfo(r_, resolvedTime, connectedTime, text, &length);
        serverAddress->assign(text);
    }
    void close() override {
        // Once r_ is null, later calls do nothing, so the destructor can close after OnSendPacket
        // already has.
        if (!r_)
            return;
        RTMP_Close(r_);
        RTMP_Free(r_);
        r_ = nullptr;
    }

private:
    RTMP* r_ = nullptr;
};

}  // namespace

std::unique_ptr<ZVIRtmpPublishLink> zvf_make_rtmp_publish_link() {
    return std::make_unique<LibRtmpPublishLink>();
}

void CZVRtmpSendThread::SetClockForTesting(ZVRtmpSendClock clock) {
    g_clock = clock;
}

uint64_t CZVRtmpSendThread::Now() {
    ZVRtmpSendClock clock = g_clock.load();
    return clock ? clock() : zvf_gettimems();
}

void CZVRtmpSendThread::Owner::onRtmpEvent(int code, const char* text) {
    thread_->Raise(code, text);
}

CZVRtmpSendThread::CZVRtmpSendThread(const std::string& publishUrl, const std::string& addressUrl,
                                     bool useQuic, void* userData, int sampleRate, int channels,
                                     uint32_t modeFlags, int defaultFps, int maxVideoQueue,
                                     ZVRtmpEventCallback callback,
                                     ZVRtmpPublishLinkFactory linkFactory)
    : m_publishUrl(publishUrl),
      m_addressUrl(addressUrl),
      m_useQuic(useQuic),
      m_linkFactory(linkFactory ? linkFactory : &zvf_make_rtmp_publish_link),
      m_maxVideoQueue(maxVideoQueue),
      m_maxAudioQueue(kAudioQueueFactor * maxVideoQueue),
      m_keyFrameDropMode(!(modeFlags & ZV_SEND_MODE_DURATION_DROP)),
      m_frameRate(defaultFps),
      m_defaultFps(defaultFps),
      m_sampleRate(sampleRate),
      m_channels(channels),
      m_userData(userData),
      m_callback(callback) {
    m_bPureAudio = (modeFlags & ZV_SEND_MODE_PURE_AUDIO) != 0;
    m_stats.startTime = (int64_t)zvf_gettimems();
}

CZVRtmpSendThread::~CZVRtmpSendThread() {
    if (m_pRtmpCore)
        m_pRtmpCore->close();
}

void CZVRtmpSendThread::setLimits(bool keyFrameDropMode, int maxVideoQueue, int maxVideoQueueMs) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_keyFrameDropMode = keyFrameDropMode;
    m_maxVideoQueue = maxVideoQueue;
    m_maxAudioQueue = kAudioQueueFactor * maxVideoQueue;
    m_maxVideoQueueMs = maxVideoQueueMs;
}

void CZVRtmpSendThread::Raise(int eventId, const char* text) {
    // No running check: the send thread and the pushing threads both report through here, whatever
    // the state.
    if (m_callback)
        m_callback(m_userData, eventId, text ? text : "");
}

// --- the thread ---

void CZVRtmpSendThread::stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The flag is set under m_lock so the idle wait's predicate sees it; the notify wakes that
        // wait and cancel() ends a connect or a send in progress.
        m_bRunning = false;
    }
    m_itemQueued.notify_all();
    m_cancel.cancel();
}

void CZVRtmpSendThread::OnThreadRun() {
    Run();
    m_cancel.finished();
}

void CZVRtmpSendThread::Run() {
    SLOG(ZVLOG_INFO, "OnThreadRun : RtmpSendThread running!");
    // Stopped while the start was delayed: no connection is opened only to
    // be closed again.
    if (!m_bRunning)
        return;
    // A fresh link comes from the factory on every run.
    auto link = m_linkFactory();
    if (!link || !link->connect(m_publishUrl.c_str(), m_addressUrl.c_str(), m_useQuic, &m_owner)) {
        // A connect ended by a stop is no failure to reconnect from.
        if (!m_bRunning)
            return;
        // Event 1 reports a failed connect; a stop during the connect is checked first and raises
        // nothing.
        Raise(1, "");
        SLOG(ZVLOG_ERROR, "connectRtmp failed, invoke rtmp reconnect");
        return;
    }
    // m_pRtmpCore is set only after a successful connect, so the destructor sees null otherwise.
    m_pRtmpCore = std::move(link);
    {
        ZVSRtmpSendStats info;
        m_pRtmpCore->connectInfo(&info.resolvedTime, &info.connectedTime, &info.serverAddress);
        std::lock_guard<std::mutex> guard(m_lock);
        m_stats.resolvedTime = info.resolvedTime;
        m_stats.connectedTime = info.connectedTime;
        m_stats.serverAddress = info.serverAddress;
    }
    // The AAC sequence header must precede the first media message: the audio branch sends it, and
    // SendH264Packet does too when video is taken first.
    m_aacHeaderPending = true;
    OnSendPacket();
}

void CZVRtmpSendThread::OnSendPacket() {
    m_firstAudioSent = m_firstVideoSent = false;
    SLOG(ZVLOG_INFO, "OnSendPacket : start rtmp send thread loop");
    // The watchdog counts from the start of the loop, so a stream that never sends video is also
    // caught.
    uint64_t lastVideoTick = Now();
    SLOG(ZVLOG_INFO, "OnSendPacket _lastSend264Tick:%llu", (unsigned long long)lastVideoTick);
    int watchdog = 0;
    bool failed = false;
    while (m_bRunning) {
        Item item;
        bool taken = QueryItem(&item);
        if (taken && item.kind == kItemAudio) {
            bool sent = true;
            if (m_aacHeaderPending) {
                sent = SendAACHeader(m_sampleRate, m_channels);
                if (sent) {
                    m_aacHeaderPending = false;
                    // With pure audio no key frame headers are ever sent, so 11002 is raised here,
                    // after the AAC header.
                    if (m_bPureAudio)
                        Raise(11002, "");
                }
            }
            if (!sent || !SendAACPacket(item.data, item.timeStamp)) {
                SLOG(ZVLOG_ERROR, "OnSendPacket: SendAACPacket failed, try to reconnect");
                failed = true;
                break;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            // The counters hold payload bytes as pushed, without tag headers.
            m_stats.audioBytesSent += (uint32_t)item.data.size();
        } else if (taken && item.kind == kItemVideo) {
            if (!SendH264Packet(item)) {
                SLOG(ZVLOG_ERROR,
                     "OnSendPacket: SendH264Packet failed, try to reconnect  _lastSend264Tick:%llu",
                     (unsigned long long)lastVideoTick);
                failed = true;
                break;
            }
            lastVideoTick = Now();
            watchdog = 0;
            std::lock_guard<std::mutex> guard(m_lock);
            m_stats.videoBytesSent += (uint32_t)item.data.size();
        } else {
            // Asleep until something is pushed rather than looking every
            // few milliseconds.
            std::unique_lock<std::mutex> guard(m_lock);
            // QueryItem clears m_itemPushed under this same lock, so a push landing between
            // QueryItem and this wait ends it at once instead of after kIdleWaitMs.
            m_itemQueued.wait_for(guard, std::chrono::milliseconds(kIdleWaitMs),
                                  [this] { return !m_bRunning || m_itemPushed; });
        }
        if (m_bPureAudio)
            continue;
        uint64_t now = Now();
        // Each kWatchdogStepMs without a sent video frame adds one step, and lastVideoTick moves
        // up so the next step needs a full interval again; kWatchdogCounts steps end the loop with
        // 11013 and no event 0.
        if (now > lastVideoTick + kWatchdogStepMs) {
            ++watchdog;
            lastVideoTick = now;
        }
        if (watchdog >= kWatchdogCounts) {
            SLOG(ZVLOG_ERROR,
                 "OnSendPacket: [ERROR] no data for send Over 30s, disconnect!!!!!!!!!!!!!!!!");
            Raise(11013, "");
            break;
        }
    }
    // Only a failed send raises event 0; a stop or the watchdog ends the loop without it.
    if (failed)
        Raise(0, "try to reconnect");
    SLOG(ZVLOG_INFO, "OnSendPacket : rtmp send thread loop finished");
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_videoQueue.clear();
        m_audioQueue.clear();
    }
    // Never null here, since Run calls OnSendPacket only after storing a connected link.
    m_pRtmpCore->close();
    m_pRtmpCore.reset();
}

bool CZVRtmpSendThread::QueryItem(Item* out) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_itemPushed = false;
    bool haveAudio = !m_audioQueue.empty(), haveVideo = !m_videoQueue.empty();
    std::deque<Item>* from = nullptr;
    if (haveAudio && haveVideo) {
        // Stamps are compared as signed 32-bit values and ties go to video: audio 40 and video 40
        // gives video.
        bool audioFirst =
            (int32_t)m_audioQueue.front().timeStamp < (int32_t)m_videoQueue.front().timeStamp;
        from = audioFirst ? &m_audioQueue : &m_videoQueue;
    } else if (haveAudio) {
        // Audio alone is held so it can be interleaved with video, unless more than
        // kHeldAudioLimit frames are waiting or the stream has no video.
        if ((int)m_audioQueue.size() > kHeldAudioLimit || m_bPureAudio)
            from = &m_audioQueue;
    } else if (haveVideo) {
        from = &m_videoQueue;
    }
    if (!from)
        return false;
    *out = std::move(from->front());
    from->pop_front();
    if (out->kind == kItemAudio && !m_firstAudioTaken) {
        m_firstAudioTaken = true;
        SLOG(ZVLOG_INFO, "QueryItem : fisrt Audio with timestamp:%d", (int)out->timeStamp);
    }
    if (out->kind == kItemVideo && !m_firstVideoTaken) {
        m_firstVideoTaken = true;
        SLOG(ZVLOG_INFO, "QueryItem : fisrt Video with timestamp:%d", (int)out->timeStamp);
    }
    return true;
}

// --- queuing and dropping ---

void CZVRtmpSendThread::PushVideoPacket(const uint8_t* data, uint32_t size, int frameType,
                                        uint64_t /*frameIndex*/, int64_t pts, int64_t dts) {
    // frameType 0 marks a key frame here, in the drop rules and in SendRtmpVideoPacket.
    if (!m_bRunning || !data || !size)
        return;
    Item item;
    item.kind = kItemVideo;
    item.frameType = frameType;
    item.pts = pts;
    item.dts = dts;
    // timeStamp serves only QueryItem's ordering, with a negative dts clamped to 0; sending uses
    // dts itself.
    item.timeStamp = dts < 0 ? 0 : (uint32_t)dts;
    item.data.assign((const char*)data, size);
    bool congested = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A key frame clears the wait before the check, so it is the first frame queued again.
        if (frameType == 0)
            m_waitKeyFrame = false;
        if (m_waitKeyFrame)
            return;
        m_stats.videoBytesQueued += size;
        m_videoQueue.push_back(std::move(item));
        // Drops are judged with the new frame already queued; m_itemPushed is set even if the drop
        // emptied the queue.
        congested = DropVideoLocked(frameType == 0);
        m_itemPushed = true;
    }
    m_itemQueued.notify_one();
    // Raised outside the lock: the uploader's listener may call back in.
    if (congested)
        Raise(11003, "");
}

bool CZVRtmpSendThread::DropVideoLocked(bool newIsKeyFrame) {
    int queued = (int)m_videoQueue.size();
    size_t dropCount = 0;
    if (m_keyFrameDropMode) {
        // Non-key frames past the bound are queued without any drop; a key frame arriving at the
        // bound with drops enabled removes all older frames and stays alone.
        if (queued >= m_maxVideoQueue && newIsKeyFrame && m_bDropEnable)
            dropCount = m_videoQueue.size() - 1;
    } else {
        // The span is the absolute difference of newest and oldest stamps; either the count or the
        // span can start a drop, and m_bDropEnable is not consulted in this mode.
        int64_t span = (int64_t)m_videoQueue.back().timeStamp - m_videoQueue.front().timeStamp;
        if (span < 0)
            span = -span;
        if (queued < m_maxVideoQueue && span <= m_maxVideoQueueMs)
            return false;
        // newestKey starts past the end to mean none found; a queue K P P K P gives 3, so three
        // frames go and K P stay.
        size_t newestKey = m_videoQueue.size();
        for (size_t i = m_videoQueue.size(); i-- > 0;) {
            if (m_videoQueue[i].frameType == 0) {
                newestKey = i;
                break;
            }
        }
        if (newestKey == m_videoQueue.size()) {
            // With no key frame queued, everything goes and PushVideoPacket turns frames away
            // until the next key frame.
            dropCount = m_videoQueue.size();
            m_waitKeyFrame = true;
        } else {
            dropCount = newestKey;
        }
    }
    if (!dropCount)
        return false;
    m_videoQueue.erase(m_videoQueue.begin(), m_videoQueue.begin() + (long)dropCount);
    m_stats.videoFramesDropped += (uint32_t)dropCount;
    return NewCongestionLocked();
}

bool CZVRtmpSendThread::NewCongestionLocked() {
    // One report per congestion: the flag stays set until SendRtmpVideoPacket has sent more than
    // kCongestionClearFrames frames since, and audio drops set it too.
    if (m_congestionReported)
        return false;
    m_congestionReported = true;
    m_framesSinceCongestion = 0;
    return true;
}

int CZVRtmpSendThread::PushAudioPacket(const uint8_t* data, uint32_t size, uint32_t timeStamp) {
    // -2 for null or empty input; 0 for every other case, including a stopped thread that queues
    // nothing.
    if (!data || !size)
        return -2;
    if (!m_bRunning)
        return 0;
    Item item;
    item.kind = kItemAudio;
    item.timeStamp = timeStamp;
    item.data.assign((const char*)data, size);
    bool congested = false;
    bool sendable = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stats.audioBytesQueued += size;
        // With drops disabled the queue grows past m_maxAudioQueue; the empty test ends the loop
        // when the bound is 0 or less.
        if ((int)m_audioQueue.size() >= m_maxAudioQueue && m_bDropEnable) {
            // One place is left for the new frame.
            while (!m_audioQueue.empty() && (int)m_audioQueue.size() >= m_maxAudioQueue) {
                m_audioQueue.pop_front();
                ++m_stats.audioFramesDropped;
            }
            congested = NewCongestionLocked();
        }
        m_audioQueue.push_back(std::move(item));
        // Audio that QueryItem holds back for the next video frame would
        // wake the sender for nothing some 50 times a second; the video
        // push that lets it go wakes it.
        sendable =
            m_bPureAudio || !m_videoQueue.empty() || (int)m_audioQueue.size() > kHeldAudioLimit;
        if (sendable)
            m_itemPushed = true;
    }
    if (sendable)
        m_itemQueued.notify_one();
    if (congested)
        Raise(11003, "");
    return 0;
}

ZVSRtmpSendStats CZVRtmpSendThread::GetSendStats() {
    std::lock_guard<std::mutex> guard(m_lock);
    // The queue lengths are refreshed on each call; the other members are kept up to date as
    // frames are queued and sent.
    m_stats.videoQueueLength = (uint32_t)m_videoQueue.size();
    m_stats.audioQueueLength = (uint32_t)m_audioQueue.size();
    return m_stats;
}

// --- messages ---

bool CZVRtmpSendThread::SendMessage(int type, uint32_t timeStamp, const std::string& body) {
    RTMPPacket packet = {};
    // The packet is freed after the send whatever its outcome.
    if (!RTMPPacket_Alloc(&packet, (uint32_t)body.size())) {
        SLOG(ZVLOG_ERROR, "RTMPPacket_Alloc failed ");
        return false;
    }
    memcpy(packet.body, body.data(), body.size());
    packet.packetType = (uint8_t)type;
    packet.m_nChannel = kMediaChunkStream;
    packet.headerType = RTMP_PACKET_SIZE_LARGE;
    packet.timeStamp = timeStamp;
    // hasAbsTimestamp 0 leaves the library to write the stamp relative to the previous message on
    // the chunk stream.
    packet.hasAbsTimestamp = 0;
    packet.streamId = m_pRtmpCore->streamId();
    packet.bodySize = (uint32_t)body.size();
    // isConnected is tested first, so a dropped connection fails without a send attempt.
    bool sent = m_pRtmpCore->isConnected() && m_pRtmpCore->send(&packet);
    RTMPPacket_Free(&packet);
    return sent;
}

bool CZVRtmpSendThread::SendAACHeader(int sampleRate, int channels) {
    if (!m_pRtmpCore || !sampleRate)
        return false;
    int index = -1;
    for (int i = 0; i < (int)(sizeof(kAacRates) / sizeof(kAacRates[0])); ++i)
        if (kAacRates[i] == sampleRate)
            index = i;
    // An unlisted rate fails the header, and through it the first audio or video send, which ends
    // the loop with event 0.
    if (index < 0) {
        SLOG(ZVLOG_ERROR, "SendAACHeader: no support for current sampleRate[%d]!", sampleRate);
        return false;
    }
    // Byte 0x00 marks the AAC sequence header, as 0x01 in SendAACPacket marks a raw frame.
    std::string body = {(char)0xAF, 0x00};
    // AudioSpecificConfig: object type 2 in the top 5 bits (the 0x10), the 4-bit frequency index
    // across both bytes, then the channel count in bits 6 to 3; 44100 Hz (index 4) with 2 channels
    // gives 0x12 0x10.
    body.push_back((char)(0x10 | (index >> 1)));
    body.push_back((char)(((index & 1) << 7) | ((channels << 3) & 0x7F)));
    bool sent = SendMessage(RTMP_PACKET_TYPE_AUDIO, 0, body);
    SLOG(sent ? ZVLOG_INFO : ZVLOG_ERROR,
         sent ? "SendAACHeader successed!" : "SendAACHeader failed!");
    return sent;
}

bool CZVRtmpSendThread::SendAACPacket(const std::string& frame, uint32_t timeStamp) {
    if (!m_pRtmpCore || frame.empty()) {
        SLOG(ZVLOG_ERROR, "SendAACHeader : invalid rtmp handler[%p] or invalid size[%u]!",
             (void*)m_pRtmpCore.get(), (unsigned)frame.size());
        return false;
    }
    std::string body = {(char)0xAF, 0x01};
    body += frame;
    if (!SendMessage(RTMP_PACKET_TYPE_AUDIO, timeStamp, body)) {
        SLOG(ZVLOG_ERROR, "SendAACPacket failed");
        return false;
    }
    if (!m_firstAudioSent) {
        m_firstAudioSent = true;
        SLOG(ZVLOG_INFO, "Send First AACPacket Successed");
    }
    return true;
}

bool CZVRtmpSendThread::SendH264Packet(const Item& item) {
    // The audio header precedes every media message, even when video is sent before any audio.
    if (m_aacHeaderPending) {
        if (!SendAACHeader(m_sampleRate, m_channels))
            return false;
        m_aacHeaderPending = false;
    }
    const auto* data = (const uint8_t*)item.data.data();
    std::vector<ZVSNalUnitSpan> spans;
    if (!zvf_split_annexb(data, item.data.size(), &spans)) {
        SLOG(ZVLOG_ERROR, "SendH264Packet: This is not the frame start!");
        return false;
    }
    // The tag body is built in one piece: its header is filled in once the
    // stamps are known, behind it the units each after a 4-byte length.
    std::string sps, pps;
    // Five placeholder bytes, overwritten by SendRtmpVideoPacket once the composition time is
    // known.
    std::string tag(kVideoTagHeaderSize, '\0');
    // Start codes are removed and each unit gains 4 length bytes, so the tag never outgrows this
    // reserve.
    tag.reserve(kVideoTagHeaderSize + item.data.size() + 4 * spans.size());
    for (const auto& span : spans) {
        int type = zvf_nal_type(data + span.offset);
        // When an access unit repeats a parameter set, the last copy is used.
        if (type == ZV_NAL_SPS)
            sps.assign((const char*)data + span.offset, span.size);
        else if (type == ZV_NAL_PPS)
            pps.assign((const char*)data + span.offset, span.size);
        // SPS and PPS travel in the sequence header instead, and delimiters are dropped; SEI and
        // slices stay in the frame.
        if (type == ZV_NAL_SPS || type == ZV_NAL_PPS || type == ZV_NAL_AUD)
            continue;
        // 4-byte lengths, matching the length size that SendVideoSpsPps declares with 0xFF.
        PutBe(&tag, (uint32_t)span.size, 4);
        tag.append((const char*)data + span.offset, span.size);
    }
    // A key frame's headers go out before the frame, and a key frame lacking SPS or PPS fails the
    // send.
    if (item.frameType == 0 && !SendKeyFrameHeaders(item, sps, pps))
        return false;
    // Left empty when the access unit held only parameter sets and delimiters.
    if (tag.size() == kVideoTagHeaderSize) {
        SLOG(ZVLOG_ERROR, "SendH264Packet: This is not the frame start!");
        return false;
    }
    return SendRtmpVideoPacket(&tag, item);
}

bool CZVRtmpSendThread::SendKeyFrameHeaders(const Item& item, const std::string& sps,
                                            const std::string& pps) {
    if (sps.empty() || pps.empty()) {
        SLOG(ZVLOG_ERROR, "SendH264Packet : Read nalu for SPS PPS failed ");
        return false;
    }
    ZVSSpsInfo info;
    // The result is not checked: a failure before the picture size leaves width and height 0, and
    // a frame rate of 0 falls back to m_defaultFps.
    zvf_parse_sps((const uint8_t*)sps.data(), sps.size(), &info);
    m_frameRate = info.frameRate ? info.frameRate : m_defaultFps;
    if (m_keyFrameCount == 0)
        SLOG(ZVLOG_INFO, "SendH264Packet video info width[%d], height[%d], fps[%d]", info.width,
             info.height, m_frameRate);
    ++m_keyFrameCount;
    // Unchanged parameter sets resend nothing and keep the current DTS offset.
    if (sps == m_lastSps && pps == m_lastPps)
        return true;
    m_lastSps = sps;
    m_lastPps = pps;
    if (m_lastVideoTimeStamp < item.dts) {
        m_nDTSOffset = 0;
        SLOG(ZVLOG_INFO,
             "SendRtmpVideoPacket : adjust dts offset to[%d] , when lastVideoDts[%lld] < "
             "currentVideoDts[%lld] !!",
             m_nDTSOffset, (long long)m_lastVideoTimeStamp, (long long)item.dts);
    } else {
        // m_lastVideoTimeStamp holds the last stamp already offset: last 5000 with a new key frame
        // dts 1000 gives offset 4001 and stamp 5001, so stamps keep rising.
        m_nDTSOffset = (int32_t)(uint32_t)(m_lastVideoTimeStamp - item.dts + 1);
        SLOG(ZVLOG_INFO,
             "SendRtmpVideoPacket : adjust dts offset to[%d] , when lastVideoDts[%lld] >= "
             "currentVideoDts[%lld] !!",
             m_nDTSOffset, (long long)m_lastVideoTimeStamp, (long long)item.dts);
    }
    // The metadata and the configuration carry the same stamp as the key frame after them.
    uint32_t stamp = (uint32_t)item.dts + (uint32_t)m_nDTSOffset;
    bool sent = SendMetadata(info.width, info.height, m_frameRate, stamp) &&
                SendVideoSpsPps(pps, sps, stamp);
    SLOG(ZVLOG_INFO, "SendRtmpVideoPacket : 发送metaData, sps pps dts:%lld,pts:%lld,ts:%u",
         (long long)item.dts, (long long)item.pts, 0u);
    // 11002 is raised only when the headers of the very first key frame are sent.
    if (sent && m_keyFrameCount == 1)
        Raise(11002, "");
    return sent;
}

bool CZVRtmpSendThread::SendMetadata(int width, int height, int frameRate, uint32_t timeStamp) {
    std::string body;
    PutAmfString(&body, "@setDataFrame");
    PutAmfString(&body, "onMetaData");
    body.push_back(0x03);
    PutBe(&body, 9, 2);
    body += "copyright";
    PutAmfString(&body, kCopyright);
    PutAmfNamedNumber(&body, "width", width);
    PutAmfNamedNumber(&body, "height", height);
    PutAmfNamedNumber(&body, "framerate", frameRate);
    if (!m_bPureAudio)
        PutAmfNamedNumber(&body, "videocodecid", 7.0);
    // Empty name plus 0x09 ends the object.
    body += std::string("\x00\x00\x09", 3);
    bool sent = SendMessage(RTMP_PACKET_TYPE_INFO, timeStamp, body);
    SLOG(sent ? ZVLOG_INFO : ZVLOG_ERROR,
         sent ? "Send Video(metadata) successed!" : "Send Video(metadata) failed ");
    return sent;
}

bool CZVRtmpSendThread::SendVideoSpsPps(const std::string& pps, const std::string& sps,
                                        uint32_t timeStamp) {
    // Bytes 1 to 3 of the SPS are copied below, so it needs at least 4.
    if (pps.empty() || sps.size() < 4)
        return false;
    if (sps.size() + pps.size() >= kParameterSetsLimit) {
        SLOG(ZVLOG_ERROR, "[ERROR] sps len : %d, pps len : %d, too long. send failed!",
             (int)sps.size(), (int)pps.size());
        return false;
    }
    // Key frame tag header with packet type 0 and composition 0, then configuration version 1;
    // profile, compatibility and level follow from the SPS.
    std::string body = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01};
    body.append(sps, 1, 3);
    // 0xFF declares 4-byte unit lengths, 0xE1 one SPS.
    body.push_back((char)0xFF);
    body.push_back((char)0xE1);
    PutBe(&body, (uint32_t)sps.size(), 2);
    body += sps;
    body.push_back(0x01);
    PutBe(&body, (uint32_t)pps.size(), 2);
    body += pps;
    bool sent = SendMessage(RTMP_PACKET_TYPE_VIDEO, timeStamp, body);
    SLOG(sent ? ZVLOG_INFO : ZVLOG_ERROR,
         sent ? "Send Video(SpsPps) successed!" : "Send Video(SpsPps) failed!");
    return sent;
}

bool CZVRtmpSendThread::SendRtmpVideoPacket(std::string* tag, const Item& item) {
    if (!m_pRtmpCore || tag->size() <= kVideoTagHeaderSize) {
        SLOG(ZVLOG_ERROR, "SendRtmpVideoPacket : m_pRtmpCore[%p] data[%p] !!",
             (void*)m_pRtmpCore.get(), (const void*)(tag->data() + kVideoTagHeaderSize));
        return false;
    }
    // Offset and dts are added in 32 bits, so the sum wraps rather than overflows.
    uint32_t stamp = (uint32_t)item.dts + (uint32_t)m_nDTSOffset;
    // These checks only log; the frame is sent as it is.
    if (m_lastVideoTimeStamp > (int64_t)stamp)
        SLOG(
            ZVLOG_WARN,
            "SendRtmpVideoPacket : lastVideoDts[%lld] > currentVideoDts[%u] ,pts[%lld], dts[%lld], "
            "m_nDTSOffset[%d]",
            (long long)m_lastVideoTimeStamp, stamp, (long long)item.pts, (long long)item.dts,
            m_nDTSOffset);
    if (item.pts < item.dts)
        SLOG(ZVLOG_WARN, "SendRtmpVideoPacket : pts[%lld] < dts[%lld]!!", (long long)item.pts,
             (long long)item.dts);
    if ((int32_t)stamp < 0)
        SLOG(ZVLOG_WARN,
             "SendRtmpVideoPacket : now dts[%d] is nagtive, pts[%lld], dts[%lld], m_nDTSOffset[%d]",
             (int32_t)stamp, (long long)item.pts, (long long)item.dts, m_nDTSOffset);
    int64_t composition = item.pts - item.dts;
    if (composition < 0)
        SLOG(ZVLOG_WARN,
             "SendRtmpVideoPacket : nCompostionTime[%lld] is nagtive, pts[%lld], dts[%lld], "
             "m_nDTSOffset[%d]",
             (long long)composition, (long long)item.pts, (long long)item.dts, m_nDTSOffset);
    // The reference moves before the send, so even a frame that fails to send sets it.
    m_lastVideoTimeStamp = stamp;
    // The composition is cut to 24 bits: pts 1040 and dts 1000 give 00 00 28, and -40 gives FF FF
    // D8.
    uint32_t composition24 = (uint32_t)composition & 0xFFFFFF;
    (*tag)[0] = item.frameType == 0 ? 0x17 : 0x27;
    (*tag)[1] = 0x01;
    (*tag)[2] = (char)(composition24 >> 16);
    (*tag)[3] = (char)(composition24 >> 8);
    (*tag)[4] = (char)composition24;
    bool sent = SendMessage(RTMP_PACKET_TYPE_VIDEO, stamp, *tag);
    // m_lock guards the congestion state because the pushing threads change it too.
    std::lock_guard<std::mutex> guard(m_lock);
    if (sent) {
        ++m_framesSinceCongestion;
        if (!m_firstVideoSent) {
            m_firstVideoSent = true;
            SLOG(ZVLOG_INFO, "Send First VideoPacket Successed");
        }
    } else {
        SLOG(ZVLOG_ERROR, "Send VideoPacket failed!");
    }
    // The cap keeps the count from growing without bound, and the clear test runs after failed
    // sends as well.
    if (m_framesSinceCongestion > kCongestionFrameCap)
        m_framesSinceCongestion = kCongestionFrameCap;
    if (m_framesSinceCongestion > kCongestionClearFrames)
        m_congestionReported = false;
    return sent;
}
