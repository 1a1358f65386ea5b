// Snapshots as a host sees them: JPEG files that djpeg reads back in the
// picture's colours, Base64 copies that base64 -d turns back into the JPEG,
// results in request order, and write failures reported, not fatal.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZVCSnapShotCapture.h"
#include "basic/zvf_util.h"
#include "peers/files.h"
#include "peers/gate.h"
#include "peers/process.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;

struct Result {
    int code;
    std::wstring path;
    std::thread::id thread;
};

// Records every result; can hold the worker inside its first callback so a
// test can queue more while that worker still runs.
class RecordingCallback : public ZVISnapShotCallback {
public:
    // Stores the report under the notifier's lock, then notifies, and only then passes the gate. A
    // waiter therefore sees the result while the worker is still held inside this callback, which
    // is what lets a test act during a report in progress.
    void onSnapShot(int result, std::wstring path) override {
        {
            auto lock = notifier.Lock();
            results.push_back({result, path, std::this_thread::get_id()});
        }
        notifier.Notify();
        gate.Pass();
    }
    // Returns the notifier's verdict on whether at least count results have been recorded; tests
    // assert on it rather than assuming the worker finished.
    bool WaitForCount(size_t count) {
        return notifier.WaitUntil([&] { return results.size() >= count; });
    }
    // Copies the results under the same lock the worker takes to append, so a test never reads the
    // vector while a push_back is under way.
    std::vector<Result> Results() {
        auto lock = notifier.Lock();
        return results;
    }

    peers::Notifier notifier;
    std::vector<Result> results;
    // Held, the worker waits in its callback.
    peers::Gate gate;
};

struct Yuv {
    uint8_t y, u, v;
};

// Left half one colour, right half another (whole 16-pixel blocks, so the
// JPEG's blocks do not mix them).
std::vector<uint8_t> TwoColourI420(int width, int height, Yuv left, Yuv right) {
    // I420 is a full-size luma plane plus two quarter-size chroma planes; for 64x48 that is 3072 +
    // 768 + 768 = 4608 bytes.
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3 / 2);
    uint8_t* y = picture.data();
    uint8_t* u = y + width * height;
    // The U plane is (width/2)*(height/2) bytes, so V starts that far past U.
    uint8_t* v = u + (width / 2) * (height / 2);
    for (int r = 0; r < height; ++r)
        for (int i = 0; i < width; ++i)
            y[r * width + i] = i < width / 2 ? left.y : right.y;
    for (int r = 0; r < height / 2; ++r)
        for (int i = 0; i < width / 2; ++i) {
            // Chroma rows are half as wide, so the colour split falls at width/4. For width 64,
            // chroma columns 0..15 cover luma columns 0..31, keeping both halves aligned.
            u[r * (width / 2) + i] = i < width / 4 ? left.u : right.u;
            v[r * (width / 2) + i] = i < width / 4 ? left.v : right.v;
        }
    return picture;
}

std::vector<uint8_t> NoiseI420(int width, int height) {
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3 / 2);
    // The fixed seed gives the same noise on every run; each byte takes bits 16..23 of the state
    // rather than its low bits.
    uint32_t state = 12345;
    for (auto& byte : picture) {
        state = state * 1103515245 + 12345;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return picture;
}

struct Ppm {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// djpeg's decoding of a JPEG file, as binary PPM.
Ppm DecodeWithDjpeg(const std::string& jpeg, const peers::TempDir& dir) {
    // Every failure returns a Ppm with width 0, so the callers' width assertions fail before any
    // pixel is indexed.
    Ppm ppm;
    std::string out = dir.File("decoded.ppm");
    if (peers::Run({"djpeg", "-pnm", "-outfile", out, jpeg}, 30s) != 0)
        return ppm;
    peers::Bytes bytes = peers::ReadFile(out);
    std::string text(bytes.begin(), bytes.end());
    int maxval = 0;
    int header = 0;
    // %n records the offset just past maxval; a single whitespace byte follows it, hence the +1
    // below. Only 8-bit samples (maxval 255) are accepted, matching the 3-bytes-per-pixel size
    // below.
    if (sscanf(text.c_str(), "P6 %d %d %d%n", &ppm.width, &ppm.height, &maxval, &header) != 3 ||
        maxval != 255)
        return Ppm();
    size_t start = static_cast<size_t>(header) + 1;
    // A 640x480 picture needs 640*480*3 = 921600 bytes; a shorter file yields an empty Ppm.
    size_t needed = static_cast<size_t>(ppm.width) * ppm.height * 3;
    if (bytes.size() < start + needed)
        return Ppm();
    ppm.rgb.assign(bytes.begin() + start, bytes.begin() + start + needed);
    return ppm;
}

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string Base64Decode(const std::string& text, const peers::TempDir& dir) {
    std::string in = dir.File("b64.txt");
    std::string out = dir.File("b64.out");
    peers::WriteText(in, text);
    peers::ProcessOptions options;
    options.out = peers::Sink::File(out);
    // The input path is passed to sh as $0 rather than spliced into the command text. The failure
    // marker makes the caller's comparison fail with a readable message.
    if (peers::Run({"sh", "-c", "base64 -d < \"$0\"", in}, 30s, options) != 0)
        return "<base64 -d failed>";
    return peers::ReadText(out);
}

std::string WithoutCrLf(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n')
            out.push_back(c);
    return out;
}

// Full lines of 76 characters each end in CR LF; the last, shorter line has
// no line break.
void ExpectLineLayout(const std::string& text, size_t data_size) {
    // Every 3 bytes become 4 characters, rounding up with padding. For 58 bytes: (58+2)/3*4 = 80
    // characters, which is one full line of 76 plus a 4-character tail, so the expected text
    // length is 80 + 2 = 82.
    size_t chars = (data_size + 2) / 3 * 4;
    size_t full_lines = chars / 76;
    size_t tail = chars % 76;
    ASSERT_EQ(text.size(), chars + full_lines * 2);
    for (size_t line = 0; line < full_lines; ++line) {
        // With its CR LF, each full line takes 78 characters, so line k's break starts at k*78+76.
        size_t end = line * 78 + 76;
        EXPECT_EQ(text.substr(end, 2), "\r\n") << "line " << line;
        EXPECT_EQ(text.substr(line * 78, 76).find_first_of("\r\n"), std::string::npos);
    }
    // When the character count is an exact multiple of 76 (57 bytes give 76 characters), there is
    // no tail and the text ends with the last full line's CR LF.
    if (tail > 0)
        EXPECT_EQ(text.substr(text.size() - tail).find_first_of("\r\n"), std::string::npos);
    else
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(SnapShotCapture, Base64LinesDecodeBackAndBreakOnlyAfterFullLines) {
    peers::TempDir dir;
    // Sizes around one line (57 bytes), two lines, and the padding cases.
    for (size_t size : {1u, 2u, 3u, 56u, 57u, 58u, 113u, 114u, 115u, 1000u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>(i * 37 + 11);
        std::string text = zv_snapshot::Base64Lines(data.data(), data.size());
        ExpectLineLayout(text, size);
        EXPECT_EQ(Base64Decode(WithoutCrLf(text), dir), std::string(data.begin(), data.end()));
    }
}

TEST(SnapShotCapture, ClearingTheCallbackWaitsForAReportInProgress) {
    peers::TempDir dir;
    auto callback = std::make_unique<RecordingCallback>();
    ZVCSnapShotCapture capture;
    capture.setCallback(callback.get());
    const int width = 64, height = 48;
    auto picture = TwoColourI420(width, height, {76, 85, 255}, {150, 44, 21});

    // The gate is held before the job is queued, so the worker's first callback blocks in
    // gate.Pass.
    callback->gate.Hold();
    ASSERT_EQ(capture.addSnapShot(zvf_utf8_to_wstring(dir.File("held.jpg")), picture.data(),
                                  static_cast<int>(picture.size()), width, height, 100),
              0);
    ASSERT_TRUE(callback->WaitForCount(1));
    // The worker is inside the report: an owner clearing itself must not
    // get back before the report has left its object.
    std::atomic<bool> cleared{false};
    // clearCallback runs on another thread because it is expected to block until the held report
    // returns.
    std::thread owner([&] {
        capture.clearCallback(callback.get());
        cleared = true;
    });
    // While the gate stays held, the owner must still be waiting after 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(cleared.load());
    callback->gate.Release();
    owner.join();
    EXPECT_TRUE(cleared.load());
    EXPECT_EQ(capture.callback(), nullptr);
    // Once cleared the object may go; later results reach nobody.
    callback.reset();
    ASSERT_EQ(capture.addSnapShot(zvf_utf8_to_wstring(dir.File("after.jpg")), picture.data(),
                                  static_cast<int>(picture.size()), width, height, 100),
              0);
    // With no callback to report completion, the Base64 copy beside the JPEG appearing within 10 s
    // marks the job as done.
    EXPECT_TRUE(
        peers::WaitUntil([&] { return access(dir.File("after.jpg.binary").c_str(), F_OK) == 0; },
                         std::chrono::seconds(10)));
    // Clearing another object's place leaves the callback alone.
    RecordingCallback other, stranger;
    capture.setCallback(&other);
    capture.clearCallback(&stranger);
    EXPECT_EQ(capture.callback(), &other);
    // other and stranger are destroyed before capture, so the pointer is cleared first.
    capture.setCallback(nullptr);
}

TEST(SnapShotCapture, TwoJobsBackToBackWriteTwoJpegsInOrderFromOneWorkerRun) {
    peers::TempDir dir;
    RecordingCallback callback;
    ZVCSnapShotCapture capture;
    capture.setCallback(&callback);
    const int width = 640, height = 480;
    // Full-range red and green as JPEG's YCbCr has them.
    auto first = TwoColourI420(width, height, {76, 85, 255}, {150, 44, 21});
    auto second = TwoColourI420(width, height, {29, 255, 107}, {255, 128, 128});
    std::wstring first_path = zvf_utf8_to_wstring(dir.File("one.jpg"));
    // The non-ASCII name checks that the wide path reaches the file system correctly.
    std::wstring second_path = zvf_utf8_to_wstring(dir.File("twö.jpg"));

    callback.gate.Hold();
    ASSERT_EQ(capture.addSnapShot(first_path, first.data(), static_cast<int>(first.size()), width,
                                  height, 100),
              0);
    // The first result is recorded while the worker is still held inside its callback, so the
    // second job is queued during that same run.
    ASSERT_TRUE(callback.WaitForCount(1));
    // The worker is inside the first job's callback: the second job must be
    // taken by the same run.
    ASSERT_EQ(capture.addSnapShot(second_path, second.data(), static_cast<int>(second.size()),
                                  width, height, 100),
              0);
    callback.gate.Release();
    ASSERT_TRUE(callback.WaitForCount(2));

    auto results = callback.Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].code, 0);
    EXPECT_EQ(results[0].path, first_path);
    EXPECT_EQ(results[1].code, 0);
    EXPECT_EQ(results[1].path, second_path);
    // Equal thread ids show that one worker run took both jobs.
    EXPECT_EQ(results[0].thread, results[1].thread);

    struct Expect {
        std::wstring path;
        uint8_t left[3], right[3];
    };
    const Expect expects[] = {{first_path, {254, 0, 0}, {0, 255, 1}},
                              {second_path, {0, 0, 255}, {255, 255, 255}}};
    for (const auto& expect : expects) {
        std::string path = zvf_wstring_to_utf8(expect.path);
        SCOPED_TRACE(path);
        Ppm decoded = DecodeWithDjpeg(path, dir);
        ASSERT_EQ(decoded.width, width);
        ASSERT_EQ(decoded.height, height);
        // RGB triples are stored row by row. The samples are taken at the centres of each half,
        // e.g. (160, 240) and (480, 240) for 640x480.
        auto pixel = [&](int x, int y) { return &decoded.rgb[(y * width + x) * 3]; };
        for (int c = 0; c < 3; ++c) {
            // A tolerance of 6 absorbs JPEG loss and rounding in the colour conversion.
            EXPECT_NEAR(pixel(width / 4, height / 2)[c], expect.left[c], 6) << "channel " << c;
            EXPECT_NEAR(pixel(width * 3 / 4, height / 2)[c], expect.right[c], 6) << "channel " << c;
        }
        peers::Bytes jpeg = peers::ReadFile(path);
        // The Base64 copy is written at the JPEG's path plus ".binary" and must decode back to the
        // JPEG's exact bytes.
        std::string text = peers::ReadText(path + ".binary");
        ExpectLineLayout(text, jpeg.size());
        EXPECT_EQ(Base64Decode(WithoutCrLf(text), dir), std::string(jpeg.begin(), jpeg.end()));
    }
}

TEST(SnapShotCapture, MissingFolderReportsCannotWriteAndLeavesNoFile) {
    peers::TempDir dir;
    RecordingCallback callback;
    ZVCSnapShotCapture capture;
    capture.setCallback(&callback);
    auto picture = NoiseI420(64, 48);
    std::string path = dir.File("missing/a.jpg");
    ASSERT_EQ(capture.addSnapShot(zvf_utf8_to_wstring(path), picture.data(),
                                  static_cast<int>(picture.size()), 64, 48, 80),
              0);
    ASSERT_TRUE(callback.WaitForCount(1));
    // A missing folder is reported through the callback, not by addSnapShot's return value, which
    // is still 0.
    EXPECT_EQ(callback.Results()[0].code, ZV_SNAPSHOT_CANNOT_WRITE);
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + ".binary"));
}

// A file size limit makes libjpeg's writes fail; the process must go on and
// hear -3, with no truncated JPEG left behind.
TEST(SnapShotCapture, WriteErrorReportsCannotWriteAndTheProcessGoesOn) {
    peers::TempDir dir;
    std::string path = dir.File("big.jpg");
    // Running in a child keeps the file-size limit and the ignored signal out of the test process;
    // the lambda's return value becomes status.
    int status = peers::RunInChild([&] {
        // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; with it
        // ignored, the write fails instead.
        signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes is far below what a 640x480 noise picture encodes to at quality 100, since
        // noise barely compresses.
        struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        RecordingCallback callback;
        ZVCSnapShotCapture capture;
        capture.setCallback(&callback);
        auto picture = NoiseI420(640, 480);
        if (capture.addSnapShot(zvf_utf8_to_wstring(path), picture.data(),
                                static_cast<int>(picture.size()), 640, 480, 100) != 0)
            return 11;
        if (!callback.WaitForCount(1))
            return 12;
        if (callback.Results()[0].code != ZV_SNAPSHOT_CANNOT_WRITE)
            return 13;
        return Exists(path) ? 14 : 0;
    });
    EXPECT_EQ(status, 0) << "10 rlimit, 11 refused, 12 no result, 13 wrong result, 14 file left";
}

TEST(SnapShotCapture, RefusesInvalidPicturesAndAFullQueueWithoutCallback) {
    peers::TempDir dir;
    RecordingCallback callback;
    ZVCSnapShotCapture capture;
    capture.setCallback(&callback);
    auto picture = NoiseI420(64, 48);
    const int size = static_cast<int>(picture.size());
    std::wstring path = zvf_utf8_to_wstring(dir.File("x.jpg"));
    // Each row breaks one rule for the picture or its size, and each must be refused with -1.
    struct Case {
        const char* what;
        const uint8_t* data;
        int size, width, height;
    } cases[] = {
        {"null picture", nullptr, size, 64, 48},
        {"size below width x height x 3 / 2", picture.data(), size - 1, 64, 48},
        {"odd width", picture.data(), size, 63, 48},
        {"zero height", picture.data(), size, 64, 0},
        {"negative width", picture.data(), size, -64, 48},
        {"too wide", picture.data(), size, 1 << 20, 2},
    };
    // Refusals return -1 at once and produce no callback, which the count check at the end
    // confirms.
    for (const auto& c : cases)
        EXPECT_EQ(capture.addSnapShot(path, c.data, c.size, c.width, c.height, 80), -1) << c.what;

    // Hold the worker in its first callback, fill the queue, and one more
    // is refused.
    callback.gate.Hold();
    // This job is taken by the worker and held in its callback, so the queue is empty when the
    // filling starts.
    ASSERT_EQ(capture.addSnapShot(path, picture.data(), size, 64, 48, 80), 0);
    ASSERT_TRUE(callback.WaitForCount(1));
    for (size_t i = 0; i < ZVCSnapShotCapture::kMaxQueuedJobs; ++i)
        ASSERT_EQ(capture.addSnapShot(path, picture.data(), size, 64, 48, 80), 0) << i;
    // With kMaxQueuedJobs waiting behind the held job, one more request is refused.
    EXPECT_EQ(capture.addSnapShot(path, picture.data(), size, 64, 48, 80), -1);
    callback.gate.Release();
    ASSERT_TRUE(callback.WaitForCount(1 + ZVCSnapShotCapture::kMaxQueuedJobs));
    // Nothing follows the refused requests.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(callback.Results().size(), 1 + ZVCSnapShotCapture::kMaxQueuedJobs);
}

}  // namespace
