// MP4 recording over libavformat's MP4 muxer, in fragments. Samples carry
// their own durations: a sample's decode time is the sum of the durations
// written before it in its track, so the stretching of audio durations is
// what the file plays.
#include "recorder/MP4Encoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "basic/filesystem/ZVCRegularFile.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"
#include "network/H264Units.h"

namespace {

// The audio track is always 48 kHz mono AAC, matching kAudioConfig.
constexpr int kAudioSampleRate = 48000;
constexpr int kAudioChannels = 1;
// AudioSpecificConfig of AAC-LC, 48000 Hz, one channel.
constexpr uint8_t kAudioConfig[2] = {0x11, 0x88};
// Ticks per AAC frame at 48 kHz, about 21.3 ms.
constexpr int64_t kAacFrameTicks = 1024;
// The first audio sample of a file covers the encoder's start-up.
constexpr int64_t kFirstAudioTicks = 30720;
// The first video sample of a file is taken to follow a frame 66 ms earlier.
constexpr int64_t kFirstVideoGapMs = 66;
// A window longer than this closes and its drift is measured.
constexpr int64_t kSyncWindowMs = 10000;
// Drift within this many milliseconds is carried, not corrected.
constexpr int64_t kSyncDeadBandMs = 49;
// A corrected audio sample is at most 300 ticks shorter or longer than 1024, that is 6.25 ms.
constexpr int64_t kMaxStepTicks = 300;
// A limit outside 60..7200 seconds turns the limit off (max_duration_ms_ 0).
constexpr int64_t kMinLimitSeconds = 60;
constexpr int64_t kMaxLimitSeconds = 7200;
// An empty index up front and one fragment per key frame: what was written
// plays without the index a finished file would get at its end. A fragment
// lasts at most this long, which bounds what a failing disk can cost.
constexpr char kMovFlags[] = "frag_keyframe+empty_moov+default_base_moof";
// One second in microseconds, passed as text to the muxer's options.
constexpr char kMaxFragmentMicroseconds[] = "1000000";
// The muxer's output buffer.
constexpr int kOutputBufferSize = 64 * 1024;
// The recording replaces what was at its path; a link there is not
// followed, so nothing elsewhere is overwritten.
constexpr int kRecordingOpenFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
// The side log is opened read-write and then wrapped with fdopen in "wb+" mode.
constexpr int kSideLogOpenFlags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;

// The muxer's output to the recording's descriptor: a short write is
// carried on, a failed one is the muxer's error.
int WriteToFile(void* opaque, uint8_t* bytes, int size) {
    // opaque points at the fd_ member, so fd_ must stay open as long as the I/O context exists;
    // releaseOutput frees the context before it closes the descriptor.
    const int fd = *static_cast<const int*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        if (n == 0)
            return AVERROR(EIO);
        done += static_cast<int>(n);
    }
    return size;
}

// Seeks for the boxes the muxer patches after writing them.
int64_t SeekInFile(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<const int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat info;
        return fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : AVERROR(errno);
    }
    const off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// Builds an avcC record. Version 1, then profile, compatibility and level copied from SPS bytes 1
// to 3, then 0xFF for 4-byte unit lengths and 0xE1 for one SPS. Each set follows its 16-bit
// big-endian length. The SPS must have at least 4 bytes.
std::vector<uint8_t> AvcDecoderConfig(const std::vector<uint8_t>& sps,
                                      const std::vector<uint8_t>& pps) {
    std::vector<uint8_t> config = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    config.push_back(static_cast<uint8_t>(sps.size() >> 8));
    config.push_back(static_cast<uint8_t>(sps.size()));
    config.insert(config.end(), sps.begin(), sps.end());
    // Exactly one PPS.
    config.push_back(1);
    config.push_back(static_cast<uint8_t>(pps.size() >> 8));
    config.push_back(static_cast<uint8_t>(pps.size()));
    config.insert(config.end(), pps.begin(), pps.end());
    return config;
}

// Zeroed padding follows the bytes, as libavcodec expects of extradata. The buffer is then owned
// by the codec parameters and freed with the context.
bool SetExtradata(AVCodecParameters* parameters, const uint8_t* bytes, size_t size) {
    parameters->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters->extradata == nullptr)
        return false;
    memcpy(parameters->extradata, bytes, size);
    parameters->extradata_size = static_cast<int>(size);
    return true;
}

// What one access unit holds: its parameter sets and the units a sample
// carries (everything but SEI, SPS and PPS), each behind its 4-byte length.
struct AccessUnit {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    std::vector<uint8_t> sample;
    bool idr = false;
};

// Returns false only when the split fails. A later SPS or PPS in the same unit replaces an earlier
// one, and idr is set if any carried unit is an IDR slice.
bool ReadAccessUnit(const uint8_t* data, size_t size, AccessUnit* unit) {
    std::vector<ZVSNalUnitSpan> spans;
    if (!zvf_split_annexb(data, size, &spans))
        return false;
    for (const auto& span : spans) {
        // Empty units are skipped, so they never reach zvf_nal_type.
        if (span.size == 0)
            continue;
        const uint8_t* nal = data + span.offset;
        int type = zvf_nal_type(nal);
        // A parameter set longer than the avcC's 16-bit length cannot be
        // stored; four bytes carry the profile and level.
        if (type == ZV_NAL_SPS && span.size >= 4 && span.size <= 0xFFFF) {
            unit->sps.assign(nal, nal + span.size);
        } else if (type == ZV_NAL_PPS && span.size <= 0xFFFF) {
            unit->pps.assign(nal, nal + span.size);
        } else if (type != ZV_NAL_SEI && type != ZV_NAL_SPS && type != ZV_NAL_PPS) {
            // A big-endian 4-byte length, matching the 4-byte length size declared in the avcC.
            uint32_t length = static_cast<uint32_t>(span.size);
            uint8_t prefix[4] = {static_cast<uint8_t>(length >> 24),
                                 static_cast<uint8_t>(length >> 16),
                                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
            unit->sample.insert(unit->sample.end(), prefix, prefix + 4);
            unit->sample.insert(unit->sample.end(), nal, nal + span.size);
            unit->idr = unit->idr || type == ZV_NAL_SLICE_IDR;
        }
    }
    return true;
}

}  // namespace

// An empty clock falls back to zvf_gettimems.
MP4Encoder::MP4Encoder(Clock clock) : clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] { return zvf_gettimems(); };
}

// Closing writes the trailer and reports any failure that is still pending.
MP4Encoder::~MP4Encoder() {
    close();
}

void MP4Encoder::setFailureListener(FailureListener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_listener_ = std::move(listener);
}

// The path is swapped out under the lock, so each failure is reported once. The listener runs
// after the lock is released, so it can call back into the encoder without blocking on the
// non-recursive mutex.
void MP4Encoder::reportFailure() {
    std::string path;
    Failure failure;
    FailureListener listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path.swap(failed_path_);
        failure = failed_kind_;
        listener = failure_listener_;
    }
    if (!path.empty() && listener)
        listener(failure, path);
}

void MP4Encoder::setVideoSize(int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = width;
    height_ = height;
}

// A scale of zero or below is ignored, so time_scale_ never divides by zero.
void MP4Encoder::setVideoTimeScale(int scale) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scale > 0)
        time_scale_ = scale;
}

void MP4Encoder::setFrameRate(int fps) {
    std::lock_guard<std::mutex> lock(mutex_);
    fps_ = fps;
}

std::string MP4Encoder::currentPath() {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr ? file_path_ : std::string();
}

// Fails while a file is open, on a null path, or when the name's last dot is not followed by
// exactly ".mp4". For example, "C:\rec\a.mp4" gives folder "C:/rec/" and base "a", parts
// "C:/rec/a_1.mp4", "C:/rec/a_2.mp4" and so on, and the side log "C:/rec/log/a.log".
bool MP4Encoder::open(const char* path, int64_t max_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr || path == nullptr)
        return false;
    std::string full(path);
    // The path is kept as given, before backslashes become slashes; a start failure reports this
    // form.
    recording_path_ = full;
    std::replace(full.begin(), full.end(), '\\', '/');
    size_t slash = full.rfind('/');
    size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = full.rfind('.');
    // A dot only in a folder name, as in "dir.x/file", does not count as an extension.
    if (dot == std::string::npos || dot < name_start)
        return false;
    if (full.compare(dot, std::string::npos, ".mp4") != 0)
        return false;
    folder_ = full.substr(0, name_start);
    base_ = full.substr(name_start, dot - name_start);
    extension_ = full.substr(dot);
    side_log_path_ = folder_ + "log/" + base_ + ".log";
    // For example, 30 seconds gives no limit and 600 gives 600,000 ms.
    max_duration_ms_ =
        max_seconds >= kMinLimitSeconds && max_seconds <= kMaxLimitSeconds ? max_seconds * 1000 : 0;
    part_ = 1;
    split_ = true;
    return createFile();
}

// Allocates the muxer, opens the part's file and attaches the custom I/O. Each failure releases
// what was made before it, and leaves file_ null.
bool MP4Encoder::createFile() {
    file_path_ = folder_ + base_ + "_" + std::to_string(part_) + extension_;
    AVFormatContext* context = nullptr;
    if (avformat_alloc_output_context2(&context, nullptr, "mp4", file_path_.c_str()) < 0)
        return false;
    fd_ = zvf_open_regular_file(file_path_.c_str(), kRecordingOpenFlags, 0666);
    if (fd_ < 0) {
        ZVLOG(ZVLOG_ERROR, "creating %s failed: %s", file_path_.c_str(), strerror(errno));
        avformat_free_context(context);
        return false;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kOutputBufferSize));
    // Write-only I/O (flag 1) with no read callback; fd_ is passed as the opaque pointer to both
    // callbacks.
    context->pb = buffer != nullptr ? avio_alloc_context(buffer, kOutputBufferSize, 1, &fd_,
                                                         nullptr, &WriteToFile, &SeekInFile)
                                    : nullptr;
    if (context->pb == nullptr) {
        av_free(buffer);
        avformat_free_context(context);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // Custom I/O, so freeing the format context does not free pb; releaseOutput frees pb itself.
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    file_ = context;
    // Nothing in this part is known to be on disk yet, so a failure would cut it back to nothing.
    whole_bytes_ = 0;
    return true;
}

// The buffer is freed through pb->buffer, since the I/O context may have replaced the one passed
// in. The descriptor is closed last.
void MP4Encoder::releaseOutput() {
    if (file_ == nullptr)
        return;
    if (file_->pb != nullptr) {
        av_freep(&file_->pb->buffer);
        avio_context_free(&file_->pb);
    }
    avformat_free_context(file_);
    file_ = nullptr;
    ::close(fd_);
    fd_ = -1;
}

// Pushes the buffered bytes through WriteToFile. Only after a flush with no error is the offset
// kept as the length failFile may cut back to.
bool MP4Encoder::flushFile() {
    avio_flush(file_->pb);
    if (file_->pb->error < 0)
        return false;
    whole_bytes_ = avio_tell(file_->pb);
    return true;
}

void MP4Encoder::failFile() {
    ZVLOG(ZVLOG_ERROR, "writing %s failed, kept %lld bytes", file_path_.c_str(),
          static_cast<long long>(whole_bytes_));
    // The failed write stopped the muxer's output (it writes nothing once
    // its output has an error), and the cut leaves whole boxes only.
    if (ftruncate(fd_, whole_bytes_) != 0)
        ZVLOG(ZVLOG_ERROR, "cutting %s back failed", file_path_.c_str());
    releaseOutput();
    // Without a header the file is no recording at all.
    if (whole_bytes_ == 0 && unlink(file_path_.c_str()) != 0)
        ZVLOG(ZVLOG_ERROR, "removing %s failed", file_path_.c_str());
    // A failure in part 1 before any video track means the recording never started, and it is
    // reported under the path given to open; later failures report the part's own file.
    failed_kind_ = part_ == 1 && !video_track_ ? Failure::kCannotStart : Failure::kWriteFailed;
    failed_path_ = failed_kind_ == Failure::kCannotStart ? recording_path_ : file_path_;
    // file_ is null by now, so closeFile writes no trailer and only resets the track state.
    closeFile();
}

// A trailer is written only when a header exists (a video track). A failure goes to failFile,
// which calls closeFile again with file_ already null, so the recursion stops there.
void MP4Encoder::closeFile() {
    if (file_ != nullptr && video_track_ &&
        (av_write_trailer(file_) < 0 || file_->pb->error < 0 || !flushFile())) {
        failFile();
        return;
    }
    releaseOutput();
    video_stream_ = nullptr;
    audio_stream_ = nullptr;
    video_track_ = false;
    audio_track_ = false;
    track_sps_.clear();
    track_pps_.clear();
    last_video_ms_ = 0;
    last_audio_ms_ = 0;
    video_dts_ = 0;
    audio_dts_ = 0;
    audio_samples_in_file_ = 0;
    window_start_ms_ = 0;
    window_video_ticks_ = 0;
    window_audio_ticks_ = 0;
    window_audio_samples_ = 0;
}

// Zeroing file_start_ms_ first means the new part's limit clock only starts when its tracks are
// written.
bool MP4Encoder::nextFile() {
    file_start_ms_ = 0;
    closeFile();
    ++part_;
    if (createFile())
        return true;
    failed_path_ = file_path_;
    failed_kind_ = Failure::kWriteFailed;
    return false;
}

// Always returns true; any failure goes to the listener instead. The side log is closed with the
// file and is opened again at the next write.
bool MP4Encoder::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (side_log_ != nullptr) {
            fclose(side_log_);
            side_log_ = nullptr;
        }
        closeFile();
        file_start_ms_ = 0;
    }
    reportFailure();
    return true;
}

// Video is made before audio. Both streams belong to the format context and are recorded on the
// encoder only after the header and its flush succeed.
bool MP4Encoder::createTracks(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
    AVStream* video = avformat_new_stream(file_, nullptr);
    AVStream* audio = video != nullptr ? avformat_new_stream(file_, nullptr) : nullptr;
    if (audio == nullptr)
        return false;
    video->time_base = AVRational{1, time_scale_};
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_H264;
    video->codecpar->width = width_;
    video->codecpar->height = height_;
    std::vector<uint8_t> avcc = AvcDecoderConfig(sps, pps);
    if (!SetExtradata(video->codecpar, avcc.data(), avcc.size()))
        return false;
    audio->time_base = AVRational{1, kAudioSampleRate};
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_AAC;
    audio->codecpar->sample_rate = kAudioSampleRate;
    av_channel_layout_default(&audio->codecpar->ch_layout, kAudioChannels);
    audio->codecpar->frame_size = static_cast<int>(kAacFrameTicks);
    if (!SetExtradata(audio->codecpar, kAudioConfig, sizeof kAudioConfig))
        return false;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", kMovFlags, 0);
    av_dict_set(&options, "frag_duration", kMaxFragmentMicroseconds, 0);
    // The header is written with the fragmented flags; the flush after it makes the header length
    // the first cut-back point.
    const int header = avformat_write_header(file_, &options);
    av_dict_free(&options);
    if (header < 0 || !flushFile())
        return false;
    video_stream_ = video;
    audio_stream_ = audio;
    video_track_ = true;
    track_sps_ = sps;
    track_pps_ = pps;
    return true;
}

// Sample times arrive in the track's own ticks and are rescaled to the stream's time base, which
// the muxer may choose when the header is written. pts equals dts, so no reordering is recorded.
bool MP4Encoder::writePacket(AVStream* stream, const uint8_t* bytes, size_t size, int64_t dts,
                             int64_t duration, bool sync) {
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr)
        return false;
    packet->data = const_cast<uint8_t*>(bytes);
    packet->size = static_cast<int>(size);
    packet->stream_index = stream->index;
    packet->dts = dts;
    packet->pts = dts;
    packet->duration = duration;
    packet->flags = sync ? AV_PKT_FLAG_KEY : 0;
    AVRational ticks =
        stream == video_stream_ ? AVRational{1, time_scale_} : AVRational{1, kAudioSampleRate};
    av_packet_rescale_ts(packet, ticks, stream->time_base);
    // av_write_frame rather than the interleaving call, so samples land in the order they were
    // given.
    bool ok = av_write_frame(file_, packet) >= 0;
    av_packet_free(&packet);
    // A refused sample loses only itself; a file the system cannot take
    // more of ends here.
    if (!flushFile()) {
        failFile();
        return false;
    }
    return ok;
}

// Opened at most once per open file. If the open fails, side logging stays off and the next write
// tries again.
void MP4Encoder::openSideLog() {
    if (side_log_ != nullptr)
        return;
    const int fd = zvf_open_regular_file(side_log_path_.c_str(), kSideLogOpenFlags, 0666);
    if (fd < 0)
        return;
    side_log_ = fdopen(fd, "wb+");
    if (side_log_ == nullptr)
        ::close(fd);
}

// Each line is flushed as it is written.
void MP4Encoder::sideLog(const char* format, ...) {
    if (side_log_ == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    vfprintf(side_log_, format, arguments);
    va_end(arguments);
    fflush(side_log_);
}

// Off without a limit or before the tracks exist. A clock reading earlier than the start counts as
// not reached.
bool MP4Encoder::limitReached() {
    if (max_duration_ms_ == 0 || file_start_ms_ == 0)
        return false;
    uint64_t now = clock_();
    return now >= file_start_ms_ && now - file_start_ms_ >= max_duration_ms_;
}

// Returns true when the limit took the sample. With splitting, the next part's tracks wait for a
// key frame that carries parameter sets.
bool MP4Encoder::handleLimit(WriteResult* result) {
    if (!limitReached())
        return false;
    if (!split_) {
        closeFile();
        *result = WriteResult::kReachedLimit;
        return true;
    }
    // The sample that reached the limit is not written.
    nextFile();
    *result = WriteResult::kWritten;
    return true;
}

// Writes under the lock, then reports any failure outside it.
MP4Encoder::WriteResult MP4Encoder::writeH264Nalu(const uint8_t* data, int size, bool key_frame,
                                                  int64_t pts_ms) {
    WriteResult result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result = writeVideoLocked(data, size, key_frame, pts_ms);
    }
    reportFailure();
    return result;
}

MP4Encoder::WriteResult MP4Encoder::writeAACSample(const uint8_t* data, int size,
                                                   int64_t timestamp_ms) {
    WriteResult result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result = writeAudioLocked(data, size, timestamp_ms);
    }
    reportFailure();
    return result;
}

MP4Encoder::WriteResult MP4Encoder::writeVideoLocked(const uint8_t* data, int size, bool key_frame,
                                                     int64_t pts_ms) {
    if (data == nullptr || size <= 0 || file_ == nullptr)
        return WriteResult::kNoFile;
    openSideLog();
    AccessUnit unit;
    // The split's result is not checked; a unit that cannot be split stays empty and adds no sets.
    ReadAccessUnit(data, static_cast<size_t>(size), &unit);

    // New parameter sets mean a new encoder: its pictures need a file of
    // their own, which this key frame opens.
    if (video_track_ && key_frame && !unit.sps.empty() && !unit.pps.empty() &&
        (unit.sps != track_sps_ || unit.pps != track_pps_)) {
        if (!nextFile())
            return WriteResult::kNoFile;
    }
    if (!video_track_ && key_frame && !unit.sps.empty() && !unit.pps.empty()) {
        if (!createTracks(unit.sps, unit.pps)) {
            ZVLOG(ZVLOG_ERROR, "add video track failed.\n");
            // A header that cannot be written (no room, a failing disk) is
            // a failed file: making it again at every key frame would start
            // the recording silently wherever room came back.
            failFile();
            return WriteResult::kNoFile;
        }
        // The limit is measured from the moment the tracks exist.
        file_start_ms_ = clock_();
    }
    if (!video_track_) {
        sideLog("output_sysn_info delete nalu packet \n");
        return WriteResult::kBeforeVideoTrack;
    }
    WriteResult at_limit;
    if (handleLimit(&at_limit))
        return at_limit;

    // The first sample gets a 66 ms duration. With a 90,000 scale, a 40 ms step gives 40 × 90,000
    // / 1000 = 3,600 ticks.
    if (last_video_ms_ == 0)
        last_video_ms_ = pts_ms - kFirstVideoGapMs;
    int64_t duration = (pts_ms - last_video_ms_) * time_scale_ / 1000;
    sideLog("output_sysn_info [writeH264Nalu]- curDuration[%llu], size[%d] \n",
            static_cast<unsigned long long>(duration), size);
    last_video_ms_ = pts_ms;
    // A unit of parameter sets only moves the clock and the window but writes no sample.
    window_video_ticks_ += duration;
    if (unit.sample.empty())
        return WriteResult::kWritten;
    // The sync flag comes from an IDR slice in the data, not from key_frame.
    if (!writePacket(video_stream_, unit.sample.data(), unit.sample.size(), video_dts_, duration,
                     unit.idr))
        return WriteResult::kWriteFailed;
    video_dts_ += duration;
    return WriteResult::kWritten;
}

// Audio is refused until a video track exists, so every file starts with a key frame.
MP4Encoder::WriteResult MP4Encoder::writeAudioLocked(const uint8_t* data, int size,
                                                     int64_t timestamp_ms) {
    if (data == nullptr || size <= 0 || file_ == nullptr)
        return WriteResult::kNoFile;
    if (!video_track_)
        return WriteResult::kBeforeVideoTrack;
    openSideLog();
    // The first audio in a file opens the drift window at its timestamp and clears the earlier
    // correction.
    if (!audio_track_) {
        if (audio_stream_ == nullptr)
            return WriteResult::kNoAudioTrack;
        audio_track_ = true;
        window_start_ms_ = timestamp_ms;
        window_video_ticks_ = 0;
        window_audio_ticks_ = 0;
        window_audio_samples_ = 0;
        unsync_ = 0;
        correction_ = 0;
        carried_ = 0;
        last_audio_ms_ = 0;
    }
    WriteResult at_limit;
    if (handleLimit(&at_limit))
        return at_limit;

    // Drift is carried_ plus the wall time of the window minus the audio written in ms. A 10,020
    // ms window holding 480,000 ticks (10,000 ms) gives 20 plus carried_; when that stays within
    // ±49 it is carried instead of corrected.
    if (timestamp_ms - window_start_ms_ > kSyncWindowMs) {
        unsync_ = carried_ + (timestamp_ms - window_start_ms_) -
                  window_audio_ticks_ * 1000 / kAudioSampleRate;
        if (unsync_ >= -kSyncDeadBandMs && unsync_ <= kSyncDeadBandMs) {
            carried_ = unsync_;
            unsync_ = 0;
        } else {
            carried_ = 0;
        }
        ZVLOG(ZVLOG_DEBUG,
              "output_sysn_info - m_i64VideoTotalTicket[%llu], m_i64AudioTotalTicket[%llu], "
              "m_i64AudioTotalPacket[%llu]",
              static_cast<unsigned long long>(window_video_ticks_ / time_scale_),
              static_cast<unsigned long long>(window_audio_ticks_ / kAudioSampleRate),
              static_cast<unsigned long long>(window_audio_samples_));
        sideLog(
            "output_sysn_info - m_i64VideoTotalTicket[%llu], m_i64AudioTotalTicket[%llu], "
            "m_i64AudioTotalPacket[%llu], m_i64AudioUnSyncTicket[%lld] \n",
            static_cast<unsigned long long>(window_video_ticks_ / time_scale_),
            static_cast<unsigned long long>(window_audio_ticks_ * 1000 / kAudioSampleRate),
            static_cast<unsigned long long>(window_audio_samples_),
            static_cast<long long>(unsync_));
        window_start_ms_ = timestamp_ms;
        window_video_ticks_ = 0;
        window_audio_ticks_ = 0;
        window_audio_samples_ = 0;
    }

    int64_t duration = kAacFrameTicks;
    // A file's first audio sample always spans the start-up interval, whatever the drift.
    if (audio_samples_in_file_ == 0) {
        duration = kFirstAudioTicks;
    } else if (unsync_ > 0) {
        // For unsync_ 100: steps of 100 / 48 = 2 ticks give samples of 1022 ticks, until
        // correction_ reaches 100, 50 samples later.
        int64_t step = std::min(unsync_ / 48, kMaxStepTicks);
        duration = kAacFrameTicks - step;
        correction_ += step;
        if (correction_ >= unsync_) {
            correction_ = 0;
            unsync_ = 0;
            carried_ = 0;
        }
    } else if (unsync_ < 0) {
        int64_t magnitude = -unsync_;
        int64_t step = std::min(magnitude / 48, kMaxStepTicks);
        duration = kAacFrameTicks + step;
        correction_ += step;
        if (correction_ >= magnitude) {
            correction_ = 0;
            unsync_ = 0;
            // After lengthened samples, a remainder is carried into the next window.
            carried_ = -(magnitude / 48);
        }
    }
    // The debug line prints the nominal frame ticks; only the side log shows the duration actually
    // used.
    ZVLOG(ZVLOG_DEBUG, "output_sysn_info [writeAACSample]- curDuration[%llu], size[%d]",
          static_cast<unsigned long long>(kAacFrameTicks), size);
    sideLog("output_sysn_info [writeAACSample]- curDuration[%llu], size[%d] \n",
            static_cast<unsigned long long>(duration), size);

    // The window counts the sample before it is written, so a failed write still counts.
    ++window_audio_samples_;
    window_audio_ticks_ += duration;
    last_audio_ms_ = timestamp_ms;
    if (!writePacket(audio_stream_, data, static_cast<size_t>(size), audio_dts_, duration, true))
        return WriteResult::kWriteFailed;
    // The file's count and the decode time move only after a successful write.
    ++audio_samples_in_file_;
    audio_dts_ += duration;
    return WriteResult::kWritten;
}
