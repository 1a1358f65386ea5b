// Snapshot jobs: queue under one lock, written by one worker at a time.
// libjpeg's own error exit ends the process; ours returns to the writer, so
// a write error (a full disk, a file size limit) abandons the one snapshot
// and is reported as -3 instead of killing the host.
#include "ZVCSnapShotCapture.h"

#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "basic/zvf_util.h"

namespace {

// libjpeg's error manager with a way back to the writer.
struct ReturningErrorManager {
    jpeg_error_mgr base;
    jmp_buf back;
};

void ReturnToWriter(j_common_ptr info) {
    auto* manager = reinterpret_cast<ReturningErrorManager*>(info->err);
    longjmp(manager->back, 1);
}

// No warnings or traces on the host's stderr.
void DiscardMessage(j_common_ptr) {}

// Compresses the I420 picture into `file`. Only plain C data lives in this
// frame, as a longjmp from libjpeg skips destructors. The result is one of
// ZVSnapShotResult.
int CompressI420(FILE* file, const uint8_t* picture, int width, int height, int quality) {
    jpeg_compress_struct info;
    ReturningErrorManager errors;
    JSAMPLE* volatile row = nullptr;

    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = ReturnToWriter;
    errors.base.output_message = DiscardMessage;
    if (setjmp(errors.back) != 0) {
        int code = errors.base.msg_code;
        jpeg_destroy_compress(&info);
        free(row);
        return code == JERR_OUT_OF_MEMORY ? ZV_SNAPSHOT_OUT_OF_MEMORY : ZV_SNAPSHOT_CANNOT_WRITE;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&info);
    // Clamps to 1..100 and scales the standard tables (quality 100 gives
    // scale 0, raised by libjpeg to the smallest quantiser, 1).
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_set_colorspace(&info, JCS_YCbCr);
    info.comp_info[0].h_samp_factor = 2;
    info.comp_info[0].v_samp_factor = 2;

    row = static_cast<JSAMPLE*>(malloc(static_cast<size_t>(width) * 3));
    if (row == nullptr) {
        jpeg_destroy_compress(&info);
        return ZV_SNAPSHOT_OUT_OF_MEMORY;
    }
    jpeg_start_compress(&info, TRUE);
    const size_t luma_size = static_cast<size_t>(width) * height;
    const size_t chroma_stride = static_cast<size_t>(width / 2);
    const uint8_t* y_plane = picture;
    const uint8_t* u_plane = picture + luma_size;
    const uint8_t* v_plane = u_plane + chroma_stride * (height / 2);
    for (int r = 0; r < height; ++r) {
        const uint8_t* y_row = y_plane + static_cast<size_t>(r) * width;
        const uint8_t* u_row = u_plane + static_cast<size_t>(r / 2) * chroma_stride;
        const uint8_t* v_row = v_plane + static_cast<size_t>(r / 2) * chroma_stride;
        JSAMPLE* out = row;
        for (int i = 0; i < width; ++i) {
            out[0] = y_row[i];
            out[1] = u_row[i / 2];
            out[2] = v_row[i / 2];
            out += 3;
        }
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    free(row);
    return ZV_SNAPSHOT_WRITTEN;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    uint8_t chunk[16384];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + got);
    bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

// The Base64 file is a convenience copy: failures to write it go
// unreported, but no partial file is left.
void WriteBase64Copy(const std::string& jpeg_path) {
    std::vector<uint8_t> jpeg;
    if (!ReadWholeFile(jpeg_path, &jpeg))
        return;
    std::string text = zv_snapshot::Base64Lines(jpeg.data(), jpeg.size());
    std::string path = jpeg_path + ".binary";
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return;
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = fclose(file) == 0 && ok;
    if (!ok)
        unlink(path.c_str());
}

}  // namespace

namespace zv_snapshot {

std::string Base64Lines(const uint8_t* data, size_t size) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr size_t kLineChars = 76;
    std::string out;
    out.reserve((size + 2) / 3 * 4 + (size / 57 + 1) * 2);
    size_t line = 0;
    auto put = [&](char c) {
        out.push_back(c);
        if (++line == kLineChars) {
            out.append("\r\n");
            line = 0;
        }
    };
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(kAlphabet[(v >> 6) & 63]);
        put(kAlphabet[v & 63]);
    }
    size_t rest = size - i;
    if (rest > 0) {
        uint32_t v = uint32_t{data[i]} << 16;
        if (rest == 2)
            v |= uint32_t{data[i + 1]} << 8;
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        put('=');
    }
    return out;
}

}  // namespace zv_snapshot

ZVCSnapShotCapture* ZVCSnapShotCapture::instance() {
    // Never deleted: pipeline objects may hand over pictures while the
    // process exits. Its worker is joined at exit all the same (after the
    // job it is writing; later requests are refused), since a finished
    // worker is otherwise only joined by the next request and its thread
    // would be left behind. The handler asks through instance(), whose
    // guard orders it after the creation, which may have been on another
    // thread.
    static ZVCSnapShotCapture* const the_instance = [] {
        auto* created = new ZVCSnapShotCapture();
        std::atexit([] { instance()->stopWorker(); });
        return created;
    }();
    return the_instance;
}

ZVCSnapShotCapture::ZVCSnapShotCapture() = default;

ZVCSnapShotCapture::~ZVCSnapShotCapture() {
    stopWorker();
    jobs_.clear();
}

void ZVCSnapShotCapture::stopWorker() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        worker = std::move(worker_);
    }
    if (worker.joinable())
        worker.join();
}

int ZVCSnapShotCapture::addSnapShot(const std::wstring& path, const uint8_t* picture, int size,
                                    int width, int height, int quality) {
    if (picture == nullptr || width <= 0 || height <= 0 || width > kMaxDimension ||
        height > kMaxDimension || width % 2 != 0 || height % 2 != 0)
        return -1;
    const int64_t needed = int64_t{width} * height * 3 / 2;
    if (size < needed)
        return -1;
    Job job;
    job.path = path;
    // Two spare bytes, as the pipeline objects' copies have always had.
    job.picture.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size) + 2]);
    if (!job.picture)
        return -1;
    std::copy(picture, picture + size, job.picture.get());
    job.size = size;
    job.width = width;
    job.height = height;
    job.quality = quality;

    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || jobs_.size() >= kMaxQueuedJobs)
        return -1;
    jobs_.push_back(std::move(job));
    if (!running_) {
        // The previous worker cleared the running flag as its last step
        // under this lock, so joining it here waits for nothing but its
        // return.
        if (worker_.joinable())
            worker_.join();
        running_ = true;
        worker_ = std::thread([this] { workerLoop(); });
    }
    return 0;
}

void ZVCSnapShotCapture::workerLoop() {
    pthread_setname_np(pthread_self(), "SnapShotCapture");
    for (;;) {
        Job job;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (jobs_.empty() || stopping_) {
                running_ = false;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        writeJob(job);
    }
}

void ZVCSnapShotCapture::writeJob(const Job& job) {
    const std::string path = zvf_wstring_to_utf8(job.path);
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        report(ZV_SNAPSHOT_CANNOT_WRITE, job.path);
        return;
    }
    int result = CompressI420(file, job.picture.get(), job.width, job.height, job.quality);
    // A failed close is a lost tail of the file: as bad as a failed write.
    if (fclose(file) != 0 && result == ZV_SNAPSHOT_WRITTEN)
        result = ZV_SNAPSHOT_CANNOT_WRITE;
    if (result != ZV_SNAPSHOT_WRITTEN) {
        unlink(path.c_str());
        report(result, job.path);
        return;
    }
    WriteBase64Copy(path);
    report(ZV_SNAPSHOT_WRITTEN, job.path);
}

void ZVCSnapShotCapture::setCallback(ZVISnapShotCallback* callback) {
    std::lock_guard<std::recursive_mutex> lock(callbackLock_);
    callback_ = callback;
}

void ZVCSnapShotCapture::clearCallback(ZVISnapShotCallback* callback) {
    std::lock_guard<std::recursive_mutex> lock(callbackLock_);
    if (callback_ == callback)
        callback_ = nullptr;
}

ZVISnapShotCallback* ZVCSnapShotCapture::callback() const {
    std::lock_guard<std::recursive_mutex> lock(callbackLock_);
    return callback_;
}

void ZVCSnapShotCapture::report(int result, const std::wstring& path) {
    std::lock_guard<std::recursive_mutex> lock(callbackLock_);
    if (callback_ != nullptr)
        callback_->onSnapShot(result, path);
}
