// The synthetic camera: devices from the script, configurations checked
// against their capabilities, and a frame thread per started device that
// draws the moving bars, converts them to the configured format (libyuv;
// MJPEG through libjpeg, and back through libjpeg when XRGB is asked of an
// MJPEG camera) and plays the script's unplug and log lines.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
// (jpeglib.h needs size_t and FILE declared before it)
#include <jpeglib.h>
#include <libyuv.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <thread>

#include "dshow_kit.h"
#include "dshow_script.h"

namespace DShow {

namespace {

// Guards the callback and its parameter together; Log holds it during the call, so SetLogCallback
// waits for a callback in progress.
std::mutex g_log_mutex;
LogCallback g_log_callback = nullptr;
void* g_log_param = nullptr;

// Script names are UTF-8, the kit's names wide; a byte that starts no
// valid sequence becomes U+FFFD.
std::wstring Widen(const std::string& text) {
    std::wstring out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned c = s[i];
        // The lead byte gives the sequence length; 0 marks a continuation or invalid lead byte.
        size_t len = c < 0x80             ? 1
                     : (c & 0xe0) == 0xc0 ? 2
                     : (c & 0xf0) == 0xe0 ? 3
                     : (c & 0xf8) == 0xf0 ? 4
                                          : 0;
        // Holds the lead byte's payload bits: e.g. for C3 A9, 0x03, then 0x03 << 6 | 0x29 = 0xE9
        // after the continuation byte.
        uint32_t code = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        bool ok = len && i + len <= n;
        for (size_t k = 1; ok && k < len; k++) {
            ok = (s[i + k] & 0xc0) == 0x80;
            code = code << 6 | (s[i + k] & 0x3f);
        }
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin rejects overlong forms (C0 80 decodes to 0, below 0x80), and surrogates and values
        // past U+10FFFF are rejected too.
        ok = ok && code >= kMin[len] && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        out.push_back(ok ? static_cast<wchar_t>(code) : L'\ufffd');
        // A bad sequence consumes one byte only, so C0 80 yields two replacement characters.
        i += ok ? len : 1;
    }
    return out;
}

void Log(LogType type, const std::string& text) {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    if (!g_log_callback)
        return;
    std::wstring wide = Widen(text);
    g_log_callback(type, wide.c_str(), g_log_param);
}

std::wstring DevicePath(size_t index) {
    // The path encodes the camera's position in the script, which SetVideoConfig matches before
    // names.
    return L"\\\\?\\stand-in#camera#" + std::to_wstring(index);
}

// The bars as 32-bit B, G, R, X rows, top first.
void DrawBars(std::vector<uint8_t>& out, int width, int height, uint64_t frame) {
    static const uint32_t kBars[8] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                      0xff00ff, 0xff0000, 0x0000ff, 0x000000};
    out.resize(static_cast<size_t>(width) * height * 4);
    // Shifting sources left by `shift` moves the bars right; e.g. width 640, frame 170: 680 % 640
    // = 40, so pixel 40 shows source column 0.
    const uint64_t shift = frame * 4 % static_cast<uint64_t>(width);
    uint8_t* row = out.data();
    for (int x = 0; x < width; x++) {
        uint64_t source = (static_cast<uint64_t>(x) + width - shift) % width;
        // Each bar is width / 8 columns wide: source 0..79 of 640 is bar 0.
        uint32_t rgb = kBars[source * 8 / width];
        // The low byte goes first, giving B, G, R, then 0xff as X.
        row[x * 4 + 0] = rgb & 0xff;
        row[x * 4 + 1] = (rgb >> 8) & 0xff;
        row[x * 4 + 2] = (rgb >> 16) & 0xff;
        row[x * 4 + 3] = 0xff;
    }
    // Every row is identical, so only row 0 is computed and the rest are copies.
    for (int y = 1; y < height; y++)
        std::memcpy(out.data() + static_cast<size_t>(y) * width * 4, row,
                    static_cast<size_t>(width) * 4);
}

// manager must stay the first member: libjpeg hands back a pointer to it, and OnJpegError casts
// that pointer to the whole struct.
struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// libjpeg's default error_exit ends the process; jumping back to the setjmp point lets the caller
// return false instead.
void OnJpegError(j_common_ptr info) {
    longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

bool EncodeJpeg(const std::vector<uint8_t>& bgrx, int width, int height,
                std::vector<uint8_t>& out) {
    jpeg_compress_struct c;
    JpegError error;
    c.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnJpegError;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Reached again on a libjpeg error: the partly written output buffer, allocated by libjpeg
    // with malloc, is freed here.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&c);
        free(buffer);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 4;
    c.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row =
            const_cast<uint8_t*>(bgrx.data()) + static_cast<size_t>(c.next_scanline) * width * 4;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    out.assign(buffer, buffer + size);
    free(buffer);
    return true;
}

// Decodes to 32-bit B, G, R, X rows, bottom-up; false unless the picture
// has the expected size.
bool DecodeJpeg(const std::vector<uint8_t>& jpeg, int width, int height,
                std::vector<uint8_t>& out) {
    jpeg_decompress_struct d;
    JpegError error;
    d.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnJpegError;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&d);
    // The output size is known only after jpeg_start_decompress, so the check comes after it.
    if (d.output_width != static_cast<JDIMENSION>(width) ||
        d.output_height != static_cast<JDIMENSION>(height)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    out.resize(static_cast<size_t>(width) * height * 4);
    while (d.output_scanline < d.output_height) {
        // Scanline 0 goes to the last row, producing bottom-up rows like the XRGB format.
        JSAMPROW row = out.data() + static_cast<size_t>(height - 1 - d.output_scanline) * width * 4;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

// Reverses row order, turning top-first bars into the bottom-up rows ARGB and XRGB carry.
void FlipRows(const std::vector<uint8_t>& in, int width, int height, std::vector<uint8_t>& out) {
    const size_t row = static_cast<size_t>(width) * 4;
    out.resize(in.size());
    for (int y = 0; y < height; y++)
        std::memcpy(out.data() + row * (height - 1 - y), in.data() + row * y, row);
}

// One frame in `format` from the top-first bars; false when the format
// cannot be made.
bool Convert(const std::vector<uint8_t>& bgrx, int w, int h, VideoFormat format,
             std::vector<uint8_t>& out) {
    // Chroma planes round up: w = 5 gives cw = 3.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(cw) * ch;
    switch (format) {
        case VideoFormat::ARGB:
        case VideoFormat::XRGB:
            FlipRows(bgrx, w, h, out);
            return true;
        case VideoFormat::I420:
        case VideoFormat::YV12: {
            out.resize(luma + 2 * chroma);
            uint8_t* u = out.data() + luma;
            uint8_t* v = u + chroma;
            if (format == VideoFormat::YV12)
                std::swap(u, v);
            // libyuv's ARGB is B, G, R, A in memory, the bars' layout; swapping the plane pointers
            // for YV12 puts V before U. libyuv returns 0 on success.
            return libyuv::ARGBToI420(bgrx.data(), w * 4, out.data(), w, u, cw, v, cw, w, h) == 0;
        }
        case VideoFormat::Y800: {
            std::vector<uint8_t> planes(luma + 2 * chroma);
            // Y800 is the luma plane of a full I420 conversion, the chroma planes being discarded.
            libyuv::ARGBToI420(bgrx.data(), w * 4, planes.data(), w, planes.data() + luma, cw,
                               planes.data() + luma + chroma, cw, w, h);
            out.assign(planes.begin(), planes.begin() + static_cast<long>(luma));
            return true;
        }
        case VideoFormat::NV12:
            out.resize(luma + 2 * chroma);
            // NV12 keeps U and V interleaved in one plane, so its stride is two chroma widths.
            return libyuv::ARGBToNV12(bgrx.data(), w * 4, out.data(), w, out.data() + luma, cw * 2,
                                      w, h) == 0;
        case VideoFormat::YUY2:
            out.resize(static_cast<size_t>(cw) * 4 * h);
            // Packed 4:2:2 takes four bytes per pixel pair: w = 641 gives cw = 321 and 1284-byte
            // rows.
            return libyuv::ARGBToYUY2(bgrx.data(), w * 4, out.data(), cw * 4, w, h) == 0;
        case VideoFormat::UYVY:
            out.resize(static_cast<size_t>(cw) * 4 * h);
            return libyuv::ARGBToUYVY(bgrx.data(), w * 4, out.data(), cw * 4, w, h) == 0;
        case VideoFormat::MJPEG:
            return EncodeJpeg(bgrx, w, h, out);
        default:
            return false;
    }
}

// Every row of the bars is alike, so a planar 4:2:0 picture of them is one
// converted pair of rows repeated: the bytes of the whole picture
// converted, for a fraction of the work.
bool PlanarBars(int w, int h, uint64_t frame, VideoFormat format, std::vector<uint8_t>& bars,
                std::vector<uint8_t>& out) {
    std::vector<uint8_t> strip;
    // `bars` is reused as scratch and ends up two rows high.
    DrawBars(bars, w, 2, frame);
    if (!Convert(bars, w, 2, format, strip))
        return false;
    const size_t width = static_cast<size_t>(w), cw = (width + 1) / 2;
    const size_t luma = width * h, chroma = cw * ((h + 1) / 2);
    out.resize(luma + 2 * chroma);
    // The strip holds two luma rows, then one row of each chroma plane; copying planes in strip
    // order keeps YV12's V-first order.
    const uint8_t* first_chroma = strip.data() + 2 * width;
    for (size_t row = 0; row < static_cast<size_t>(h); row++)
        std::memcpy(out.data() + row * width, strip.data(), width);
    // chroma / cw is the number of chroma rows: h = 480 gives 240, h = 5 gives 3.
    for (size_t row = 0; row < chroma / cw; row++) {
        std::memcpy(out.data() + luma + row * cw, first_chroma, cw);
        std::memcpy(out.data() + luma + chroma + row * cw, first_chroma + cw, cw);
    }
    return true;
}

// Frames come either in the camera's own format or converted to XRGB.
bool Producible(VideoFormat internal, VideoFormat output) {
    switch (internal) {
        case VideoFormat::ARGB:
        case VideoFormat::XRGB:
        case VideoFormat::I420:
        case VideoFormat::YV12:
        case VideoFormat::Y800:
        case VideoFormat::NV12:
        case VideoFormat::YUY2:
        case VideoFormat::UYVY:
        case VideoFormat::MJPEG:
            return output == internal || output == VideoFormat::XRGB;
        default:
            return false;  // H.264 and the rarer packings are not drawn
    }
}

bool Fits(const VideoInfo& info, int cx, int cy) {
    // Granularity below 1 counts as 1; with minCX 160 and step 16, 640 fits and 650 does not.
    return cx >= info.minCX && cx <= info.maxCX && cy >= info.minCY && cy <= info.maxCY &&
           (cx - info.minCX) % std::max(info.granularityCX, 1) == 0 &&
           (cy - info.minCY) % std::max(info.granularityCY, 1) == 0;
}

}  // namespace

void SetLogCallback(LogCallback callback, void* param) {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    g_log_callback = callback;
    g_log_param = param;
}

bool Device::EnumVideoDevices(std::vector<VideoDevice>& devices) {
    // The devices are rebuilt from the current script on every call, with capabilities copied from
    // it.
    std::shared_ptr<Script> script = CurrentScript();
    devices.clear();
    for (size_t i = 0; i < script->cameras.size(); i++)
        devices.push_back({Widen(script->cameras[i].name), DevicePath(i), script->cameras[i].caps});
    return true;
}

struct Device::Impl {
    std::shared_ptr<Script> script;
    // -1 until a configuration is accepted; ConnectFilters refuses while it is.
    int camera = -1;  // set by SetVideoConfig
    VideoConfig config;
    bool connected = false;

    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    // Set only by Stop under `mutex`, so the frame thread cannot miss it between checking and
    // waiting.
    bool stopping = false;

    void Run();
    void Deliver(uint64_t frame, std::vector<uint8_t>& bars, std::vector<uint8_t>& picture);
    // Sleeps until `until`; false when told to stop.
    bool SleepUntil(std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate handles spurious wakeups; wait_until returns it, true when stopping.
        return !wake.wait_until(lock, until, [this] { return stopping; });
    }
};

Device::Device() : impl_(new Impl()) {}

Device::~Device() {
    Stop();
}

bool Device::Valid() const {
    return impl_ != nullptr;
}

// Stopping and forgetting the camera means Start fails until SetVideoConfig and ConnectFilters
// succeed again.
bool Device::ResetGraph() {
    Stop();
    impl_->connected = false;
    impl_->camera = -1;
    return true;
}

bool Device::SetVideoConfig(VideoConfig* config) {
    if (!config)
        return false;
    std::shared_ptr<Script> script = CurrentScript();
    int camera = -1;
    // Path first, then the name, in script order; the first match wins.
    for (size_t i = 0; i < script->cameras.size() && camera < 0; i++)
        if (DevicePath(i) == config->path)
            camera = static_cast<int>(i);
    for (size_t i = 0; i < script->cameras.size() && camera < 0; i++)
        if (Widen(script->cameras[i].name) == config->name)
            camera = static_cast<int>(i);
    // A camera without capabilities cannot be configured.
    if (camera < 0 || script->cameras[static_cast<size_t>(camera)].caps.empty())
        return false;
    const std::vector<VideoInfo>& caps = script->cameras[static_cast<size_t>(camera)].caps;

    VideoConfig chosen = *config;
    const VideoInfo* info = nullptr;
    if (chosen.useDefaultConfig) {
        info = &caps.front();
        chosen.cx = info->maxCX;
        chosen.cy = info->maxCY;
        // The smallest interval is the fastest rate.
        chosen.frameInterval = info->minInterval;
        chosen.internalFormat = info->format;
    } else {
        for (const VideoInfo& c : caps)
            if (!info && c.format == chosen.internalFormat && Fits(c, chosen.cx, chosen.cy))
                info = &c;
        if (!info)
            return false;
        chosen.frameInterval =
            std::min(std::max(chosen.frameInterval, info->minInterval), info->maxInterval);
    }
    if (chosen.format == VideoFormat::Any)
        chosen.format = chosen.internalFormat;
    if (!Producible(chosen.internalFormat, chosen.format))
        return false;

    *config = chosen;
    // Keeping the script keeps the camera index meaningful and the script alive for the frame
    // thread.
    impl_->script = script;
    impl_->camera = camera;
    impl_->config = chosen;
    return true;
}

bool Device::ConnectFilters() {
    if (impl_->camera < 0)
        return false;
    impl_->connected = true;
    return true;
}

Result Device::Start() {
    if (!impl_->connected || impl_->thread.joinable())
        return Result::Error;
    // The script decides the outcome; InUse or Error leaves no thread running.
    Result result = impl_->script->cameras[static_cast<size_t>(impl_->camera)].start_result;
    if (result != Result::Success)
        return result;
    // Cleared before the thread starts, so a flag left by an earlier Stop cannot end the new
    // thread at once.
    impl_->stopping = false;
    // The thread holds a raw Impl pointer; the destructor's Stop joins it before impl_ is freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
    return Result::Success;
}

void Device::Stop() {
    if (!impl_ || !impl_->thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(impl_->mutex);
        // Set under the mutex so the sleeping thread's predicate sees it; the join then leaves the
        // thread unjoinable, letting Start run again.
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->thread.join();
}

void Device::Impl::Deliver(uint64_t frame, std::vector<uint8_t>& bars,
                           std::vector<uint8_t>& picture) {
    const int w = config.cx, h = config.cy;
    bool made;
    // Planar 4:2:0 output takes the repeated-strip path whatever the internal format.
    if (config.format == VideoFormat::I420 || config.format == VideoFormat::YV12) {
        made = PlanarBars(w, h, frame, config.format, bars, picture);
    } else if (config.internalFormat == VideoFormat::MJPEG && config.format == VideoFormat::XRGB) {
        DrawBars(bars, w, h, frame);
        std::vector<uint8_t> jpeg;
        // The picture is the decoded JPEG, so an XRGB frame from an MJPEG camera is what decoding
        // its JPEG gives.
        made = EncodeJpeg(bars, w, h, jpeg) && DecodeJpeg(jpeg, w, h, picture);
    } else {
        DrawBars(bars, w, h, frame);
        made = Convert(bars, w, h, config.format, picture);
    }
    if (!made || !config.callback)
        return;
    // Stamps use the configured interval even when the script sets another pace: frame 3 at 333333
    // starts at 999999 and stops at 1333332.
    long long start = static_cast<long long>(frame) * config.frameInterval;
    config.callback(config, picture.data(), picture.size(), start, start + config.frameInterval);
}

void Device::Impl::Run() {
    pthread_setname_np(pthread_self(), "camera_frames");
    using clock = std::chrono::steady_clock;
    const ScriptCamera& scripted = script->cameras[static_cast<size_t>(camera)];
    // frameInterval is in 100-ns units: 333333 becomes 33,333,300 ns.
    const auto interval = std::chrono::nanoseconds(
        scripted.deliver_fps ? 1000000000LL / scripted.deliver_fps : config.frameInterval * 100);
    const clock::time_point started = clock::now();
    auto at = [&](int64_t ms) { return started + std::chrono::milliseconds(ms); };

    // The script's log lines go out once, from the first device started.
    std::vector<ScriptLog> logs;
    {
        // logs_sent is shared by every device on this script, so only the first thread to start
        // sends the log lines.
        std::lock_guard<std::mutex> guard(script->logs_mutex);
        if (!script->logs_sent) {
            logs = script->logs;
            script->logs_sent = true;
        }
    }
    bool lost = false;
    bool lost_done = !scripted.unplug;
    // A negative back time means the camera never returns.
    bool back_done = !scripted.unplug || scripted.back_at_ms < 0;

    std::vector<uint8_t> bars, picture;
    uint64_t frame = 0;
    clock::time_point next = started;
    for (;;) {
        // the earliest of the next frame and the next scripted event
        clock::time_point wake_at = next;
        if (!lost_done)
            wake_at = std::min(wake_at, at(scripted.unplug_at_ms));
        else if (!back_done)
            wake_at = std::min(wake_at, at(scripted.back_at_ms));
        for (const ScriptLog& log : logs)
            wake_at = std::min(wake_at, at(log.at_ms));
        // Wakes for the next frame, event or log line, or returns when Stop is called.
        if (!SleepUntil(wake_at))
            return;
        clock::time_point now = clock::now();

        for (auto it = logs.begin(); it != logs.end();) {
            if (at(it->at_ms) <= now) {
                Log(static_cast<LogType>(it->type), it->text);
                it = logs.erase(it);
            } else {
                ++it;
            }
        }
        if (!lost_done && at(scripted.unplug_at_ms) <= now) {
            lost_done = true;
            lost = true;
            if (config.eventCallback)
                config.eventCallback(config, kDeviceLost, 0, 0);
        }
        if (lost_done && !back_done && at(scripted.back_at_ms) <= now) {
            back_done = true;
            lost = false;
            // Frames resume at once after the camera comes back.
            next = now;
            if (config.eventCallback)
                config.eventCallback(config, kDeviceLost, 1, 0);
        }
        // Woken only for an event or a log line; no frame is due yet.
        if (now < next)
            continue;
        if (!lost)
            Deliver(frame++, bars, picture);
        next += interval;
        // a callback that took longer than a frame does not make a burst
        if (next < now)
            next = now + interval;
        // While lost, no frame is due until the camera is back, or ever when it does not return.
        if (lost)
            next = back_done ? clock::time_point::max() : at(scripted.back_at_ms);
    }
}

}  // namespace DShow
