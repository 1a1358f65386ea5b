// The local MP4 recording of a push: H.264 access units and AAC frames into
// numbered files (base_1.mp4, base_2.mp4, ...) split at a maximum duration,
// with audio sample durations stretched or shrunk so audio keeps step with
// its timestamps, and a plain-text synchronisation log beside the files.
//
// Tracks are built from the stream: the video track from the first key
// frame's SPS and PPS; a key frame whose parameter sets differ from the
// track's (an encoder restarted at another size) starts the next file, so
// every file stays decodable. The muxer needs all its tracks before its
// header, so the audio track (AAC-LC, 48000 Hz, mono) is made with the video
// track and counts as present from the first AAC frame on.
//
// A file whose header cannot be written (a full disk at the first key
// frame) fails as a write does; when it is the recording's first file,
// nothing was recorded: the listener hears that the recording could not
// start, and the empty file is removed.
//
// Files are fragmented MP4: a fragment ends at every video key frame and
// after a second at most, and is handed to the system as soon as it is
// made, so a recording cut short (a full disk, a crash) still plays up to
// its last whole fragment. A write that fails ends the file there: it is
// cut back to its last whole fragment, nothing more is written to it, and
// the failure listener hears of it once.
//
// Every operation takes one mutex: video arrives on the encoder's thread,
// audio on the audio engine's, open and close on the pusher's loop. The
// failure listener is called on the writing thread after the mutex is let
// go.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVStream;

class MP4Encoder {
public:
    // Results of the write operations, one name for each meaning, alike
    // for video and audio.
    enum class WriteResult : int8_t {
        kWritten = 0,       // or the file was split
        kReachedLimit = 2,  // the file was closed at its length limit
        kWriteFailed = -1,  // the file could not take the sample (it ends)
        // Dropped while no key frame has brought the video track (audio
        // waits for it too).
        kBeforeVideoTrack = -2,
        // Null or empty data, or no file open.
        kNoFile = -3,
        // Audio: the audio track cannot be made.
        kNoAudioTrack = -4,
    };

    // Why a recording's file ended before its close.
    enum class Failure {
        // The recording's first file could not take its header: nothing
        // was recorded, and the file is not kept.
        kCannotStart,
        // A later write failed (a sample, a later file's header, or making
        // the next file at a split): what was written stays.
        kWriteFailed,
    };

    // Milliseconds; zvf_gettimems unless a test brings its own.
    using Clock = std::function<uint64_t()>;
    explicit MP4Encoder(Clock clock = Clock());
    // Told why a file ended on a failure, once per file, with the path
    // the recording was opened with (kCannotStart) or the file's own
    // (kWriteFailed); set before the first open. The recording writes
    // nothing more until the next open.
    using FailureListener = std::function<void(Failure failure, const std::string& path)>;
    void setFailureListener(FailureListener listener);
    ~MP4Encoder();
    MP4Encoder(const MP4Encoder&) = delete;
    MP4Encoder& operator=(const MP4Encoder&) = delete;

    void setVideoSize(int width, int height);
    void setVideoTimeScale(int scale);
    void setFrameRate(int fps);

    // False when a file is open, the path is null, its extension is not
    // exactly ".mp4" or the first file cannot be created as a regular file
    // (a FIFO or a device there is refused without waiting; a link there is
    // not followed). A maximum outside 60..7200 seconds means no limit. "/"
    // and "\" both separate folders.
    bool open(const char* path, int64_t max_seconds);
    // kWritten, kNoFile, kBeforeVideoTrack, kWriteFailed or kReachedLimit.
    WriteResult writeH264Nalu(const uint8_t* data, int size, bool key_frame, int64_t pts_ms);
    // kWritten, kNoFile, kBeforeVideoTrack, kNoAudioTrack, kWriteFailed or
    // kReachedLimit.
    WriteResult writeAACSample(const uint8_t* data, int size, int64_t timestamp_ms);
    bool close();

    // The file being written ("" when none), for the host and the tests.
    std::string currentPath();

private:
    bool createFile();
    void closeFile();
    bool nextFile();
    // The file could not be written: cuts it back to its last whole
    // fragment (a file with none is removed), drops it and notes the
    // failure for the listener.
    void failFile();
    // Frees the muxer and its output; the file stays as it is.
    void releaseOutput();
    // Hands what the muxer wrote to the system; false when that failed.
    bool flushFile();
    void reportFailure();
    WriteResult writeVideoLocked(const uint8_t* data, int size, bool key_frame, int64_t pts_ms);
    WriteResult writeAudioLocked(const uint8_t* data, int size, int64_t timestamp_ms);
    bool createTracks(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);
    bool writePacket(AVStream* stream, const uint8_t* bytes, size_t size, int64_t dts,
                     int64_t duration, bool sync);
    void openSideLog();
    void sideLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool limitReached();
    // At the length limit: closes the file, or goes on in the next one when
    // splitting, sets the write's answer and returns true.
    bool handleLimit(WriteResult* result);

    std::mutex mutex_;
    Clock clock_;
    FailureListener failure_listener_;
    // A failed file's path and why, reported once the mutex is let go.
    std::string failed_path_;
    Failure failed_kind_ = Failure::kWriteFailed;
    // Bytes of the file that hold whole boxes (header and fragments).
    int64_t whole_bytes_ = 0;

    AVFormatContext* file_ = nullptr;
    // The file's descriptor, which the muxer's output writes through.
    int fd_ = -1;
    AVStream* video_stream_ = nullptr;
    AVStream* audio_stream_ = nullptr;
    bool video_track_ = false;
    bool audio_track_ = false;
    std::vector<uint8_t> track_sps_;
    std::vector<uint8_t> track_pps_;

    int time_scale_ = 90000;
    int fps_ = 15;
    int width_ = 320;
    int height_ = 240;

    std::string folder_;
    std::string base_;
    std::string extension_;
    std::string file_path_;
    // The path open() was given.
    std::string recording_path_;
    bool split_ = true;
    int part_ = 0;

    uint64_t max_duration_ms_ = 0;
    uint64_t file_start_ms_ = 0;

    int64_t last_video_ms_ = 0;
    int64_t last_audio_ms_ = 0;
    int64_t video_dts_ = 0;
    int64_t audio_dts_ = 0;
    int64_t audio_samples_in_file_ = 0;

    // The synchronisation window.
    int64_t window_start_ms_ = 0;
    int64_t window_video_ticks_ = 0;
    int64_t window_audio_ticks_ = 0;
    int64_t window_audio_samples_ = 0;
    int64_t unsync_ = 0;
    int64_t correction_ = 0;
    int64_t carried_ = 0;

    FILE* side_log_ = nullptr;
    std::string side_log_path_;
};
