// The tracker stand-in's seven functions. One process-wide state under one
// lock: the loaded configuration, the live handles and arrays, and the call
// counters. Log lines are handed to the host's callback after the lock is
// let go, so a callback may call in again.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "face_script.h"
#include "hv_face_tracker_test.h"

// Handles carry no data; a handle counts only as an address registered in State::handles.
struct hv_face_tracker {
    int unused;
};

namespace {

using hvstandin::Config;
using hvstandin::FaceSpec;
using hvstandin::Mode;
using hvstandin::Step;

// Indexes both kFunctionNames and gCallCounts, so the order here must match the order of the
// names.
enum Function {
    kRegisterCallback,
    kInit,
    kCreateHandle,
    kTrack,
    kReleaseTrackedFaces,
    kDestroyHandle,
    kDeinit,
    kFunctionCount
};

const char* const kFunctionNames[kFunctionCount] = {
    "hv_face_tracker_register_callback",
    "hv_face_tracker_init",
    "hv_face_tracker_create_handle",
    "hv_face_tracker_track",
    "hv_face_tracker_release_tracked_faces",
    "hv_face_tracker_destroy_handle",
    "hv_face_tracker_deinit",
};

// Pictures larger than the largest texture the SDK handles are refused.
constexpr int64_t kMaxPicturePixels = int64_t(16384) * 16384;
// One slot for each possible blue byte, so any pixel's blue value indexes findMarkers' result
// directly.
constexpr size_t kMarkerColours = 256;

// Every field is read and written only under `lock`. trackCalls counts every track call, including
// rejected ones, and picks the script step; nothing resets it, including a second init.
struct State {
    std::mutex lock;
    hv_face_tracker_log_callback callback = nullptr;
    std::unique_ptr<Config> config;  // null until a successful init
    std::set<hv_face_tracker*> handles;
    std::set<hv_face_record*> arrays;
    uint64_t trackCalls = 0;
};

State& state() {
    // Never destroyed: a host may call in while the process exits.
    static State* instance = new State();
    return *instance;
}

// Kept outside the lock as relaxed atomics, and incremented before any argument check, so every
// call is counted, even a failing one.
std::array<std::atomic<int>, kFunctionCount> gCallCounts{};

void count(Function function) {
    gCallCounts[function].fetch_add(1, std::memory_order_relaxed);
}

// Lines gathered under the lock and delivered after it.
class PendingLog {
public:
    void add(std::string line) { lines_.push_back(std::move(line)); }
    // Takes the callback captured under the lock, so delivery uses the callback that was
    // registered at the time of the call.
    void deliver(hv_face_tracker_log_callback callback) const {
        if (callback == nullptr)
            return;
        for (const std::string& line : lines_)
            callback(line.c_str());
    }

private:
    std::vector<std::string> lines_;
};

std::string configFolder(const char* modelDir) {
    // A non-empty environment value replaces model_dir; a null model_dir with no override yields
    // an empty folder, which init refuses.
    const char* override = std::getenv("PAVOK_FACETRACKER_DIR");
    if (override != nullptr && override[0] != '\0')
        return override;
    return modelDir != nullptr ? modelDir : "";
}

// A binary PPM of the picture, put in place whole.
bool writeDump(const std::string& path, const hv_image& image) {
    // Writes to a ".part" file and renames it only after every row and fclose succeed, so the dump
    // path never holds a partial picture. On any failure the temporary file is removed.
    const std::string temporary = path + ".part";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr)
        return false;
    std::fprintf(file, "P6\n%d %d\n255\n", image.width, image.height);
    std::vector<uint8_t> row(size_t(image.width) * 3);
    bool written = true;
    for (int32_t y = 0; y < image.height && written; ++y) {
        const uint8_t* bgr = image.pixels + size_t(y) * size_t(image.width) * 3;
        for (size_t x = 0; x < size_t(image.width); ++x) {
            // Swaps each pixel from the picture's BGR order to the RGB order that P6 expects.
            row[3 * x] = bgr[3 * x + 2];
            row[3 * x + 1] = bgr[3 * x + 1];
            row[3 * x + 2] = bgr[3 * x];
        }
        written = std::fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    written = std::fclose(file) == 0 && written;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Running sums for one marker colour; the centroid is each sum divided by pixels.
struct Marker {
    double sumX = 0;
    double sumY = 0;
    int64_t pixels = 0;
};

// Centroids of the marker colours (R 255, G 0, B id), pixel centres at
// whole numbers plus one half.
std::vector<Marker> findMarkers(const hv_image& image) {
    // For example, a 2×2 block of colour (255, 0, 7) at x 10..11, y 4..5 gives markers[7] a
    // centroid of (11, 5).
    std::vector<Marker> markers(kMarkerColours);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* bgr = image.pixels + size_t(y) * size_t(image.width) * 3;
        for (int32_t x = 0; x < image.width; ++x, bgr += 3) {
            if (bgr[2] != 255 || bgr[1] != 0)
                continue;
            Marker& marker = markers[bgr[0]];
            marker.sumX += x + 0.5;
            marker.sumY += y + 0.5;
            ++marker.pixels;
        }
    }
    return markers;
}

std::vector<hv_face_record> scriptedFaces(const Step& step, const hv_image& image) {
    std::vector<hv_face_record> records(step.faces.size());
    for (size_t i = 0; i < step.faces.size(); ++i) {
        const FaceSpec& face = step.faces[i];
        // The centre comes from the cx and cy fractions; the origin is 0, so explicit points are
        // fractions of the whole picture.
        hvstandin::fillRecord(face, image.width, image.height, face.cx * image.width,
                              face.cy * image.height, 0, 0, &records[i]);
    }
    return records;
}

// Faces come out in markerFaces order, and a face whose marker colour is absent from the picture
// is skipped. Picture-mode ids are 1..250, so the index stays inside the 256 markers.
std::vector<hv_face_record> markedFaces(const Config& config, const hv_image& image) {
    const std::vector<Marker> markers = findMarkers(image);
    std::vector<hv_face_record> records;
    for (const FaceSpec& face : config.markerFaces) {
        const Marker& marker = markers[size_t(face.id)];
        if (marker.pixels == 0)
            continue;
        const double x = marker.sumX / double(marker.pixels);
        const double y = marker.sumY / double(marker.pixels);
        records.emplace_back();
        // dx and dy shift the canonical centre away from the marker centroid; explicit points are
        // placed relative to the centroid itself.
        hvstandin::fillRecord(face, image.width, image.height, x + face.dx * image.width,
                              y + face.dy * image.height, x, y, &records.back());
    }
    return records;
}

bool usableImage(const hv_image& image) {
    // The product is taken in 64 bits so that large dimensions cannot overflow int before the size
    // test.
    return image.pixels != nullptr && image.format == HV_IMAGE_BGR24 && image.width > 0 &&
           image.height > 0 && int64_t(image.width) * image.height <= kMaxPicturePixels;
}

}  // namespace

extern "C" {

void hv_face_tracker_register_callback(hv_face_tracker_log_callback callback) {
    count(kRegisterCallback);
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.callback = callback;
}

// Each init replaces the configuration. The callback is read under the lock and called after it,
// so log lines reach the callback that was registered when init ran.
int hv_face_tracker_init(const char* model_dir, const char* config_name) {
    count(kInit);
    State& s = state();
    PendingLog log;
    hv_face_tracker_log_callback callback;
    int result = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        callback = s.callback;
        auto config = std::make_unique<Config>();
        std::string reason;
        const std::string folder = configFolder(model_dir);
        // On success loadConfig leaves reason empty, so a non-empty reason below means failure.
        if (config_name == nullptr || folder.empty()) {
            reason = "no folder or config name";
        } else if (hvstandin::loadConfig(folder, config_name, config.get(), &reason)) {
            log.add(std::string("init ") + folder + ": " +
                    (config->mode == Mode::kScript ? "script" : "picture") + " mode, " +
                    std::to_string(config->steps.size()) + " steps");
            s.config = std::move(config);
        }
        if (!reason.empty()) {
            // A failed init leaves no configuration behind: tracking fails.
            s.config.reset();
            log.add("init failed: " + reason);
            result = HV_FACE_TRACKER_ERR_CONFIG;
        }
    }
    log.deliver(callback);
    return result;
}

// Needs no init; a handle stays valid until it is destroyed, across deinit and re-init.
int hv_face_tracker_create_handle(hv_face_tracker_handle* handle) {
    count(kCreateHandle);
    if (handle == nullptr)
        return HV_FACE_TRACKER_ERR_ARGUMENT;
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto* made = new hv_face_tracker();
    s.handles.insert(made);
    *handle = made;
    return 0;
}

int hv_face_tracker_track(hv_face_tracker_handle handle, hv_image image, hv_face_record** faces,
                          int* face_count) {
    count(kTrack);
    State& s = state();
    PendingLog log;
    hv_face_tracker_log_callback callback;
    int result = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        callback = s.callback;
        // The call number is taken before the arguments are checked, so a rejected call still uses
        // up its place in the script.
        const uint64_t call = s.trackCalls++;
        // Non-null outputs are cleared first, so every failure reports no array and zero faces,
        // except an error step, which sets its own count.
        if (faces != nullptr)
            *faces = nullptr;
        if (face_count != nullptr)
            *face_count = 0;
        // Arguments are checked before the initialisation state, so bad arguments give
        // ERR_ARGUMENT even when nothing is loaded.
        if (faces == nullptr || face_count == nullptr || s.handles.count(handle) == 0 ||
            !usableImage(image)) {
            log.add("track " + std::to_string(call + 1) + ": bad arguments");
            result = HV_FACE_TRACKER_ERR_ARGUMENT;
        } else if (s.config == nullptr) {
            log.add("track " + std::to_string(call + 1) + ": not initialised");
            result = HV_FACE_TRACKER_ERR_NOT_READY;
        } else {
            const Config& config = *s.config;
            // The dump is written on every call that reaches this point, and a failed dump is only
            // logged.
            if (!config.dumpPath.empty() && !writeDump(config.dumpPath, image))
                log.add("dump to " + config.dumpPath + " failed");
            const Step& step = hvstandin::stepForCall(config, call);
            // Error steps are honoured only in script mode; in picture mode the steps' error lines
            // are ignored.
            if (config.mode == Mode::kScript && step.error) {
                *face_count = step.errorCount;
                log.add("track " + std::to_string(call + 1) + ": error " +
                        std::to_string(step.errorCode));
                result = step.errorCode;
            } else {
                std::vector<hv_face_record> records = config.mode == Mode::kScript
                                                          ? scriptedFaces(step, image)
                                                          : markedFaces(config, image);
                // With no faces, *faces stays null and nothing is registered for release.
                if (!records.empty()) {
                    // The records are copied into an array that is recorded in State::arrays, so
                    // release can tell which arrays it handed out.
                    auto* array = new hv_face_record[records.size()];
                    std::memcpy(array, records.data(), records.size() * sizeof(hv_face_record));
                    s.arrays.insert(array);
                    *faces = array;
                }
                *face_count = int(records.size());
                log.add("track " + std::to_string(call + 1) + ": " +
                        std::to_string(records.size()) + " faces");
            }
        }
    }
    log.deliver(callback);
    return result;
}

void hv_face_tracker_release_tracked_faces(hv_face_record* faces) {
    // Pointers that are not in the set, including null, are ignored.
    count(kReleaseTrackedFaces);
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Only arrays this library handed out, each once.
    if (s.arrays.erase(faces) != 0)
        delete[] faces;
}

void hv_face_tracker_destroy_handle(hv_face_tracker_handle handle) {
    count(kDestroyHandle);
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // A handle that is not registered, or one already destroyed, is ignored.
    if (s.handles.erase(handle) != 0)
        delete handle;
}

// Only the configuration is dropped; handles and face arrays stay valid, and track returns
// ERR_NOT_READY until the next successful init.
void hv_face_tracker_deinit(void) {
    count(kDeinit);
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.config.reset();
}

// Reads the atomics without taking the lock, so a test may call it from inside a log callback.
int hv_face_tracker_call_count(const char* function_name) {
    if (function_name == nullptr)
        return -1;
    for (int i = 0; i < kFunctionCount; ++i) {
        if (std::strcmp(function_name, kFunctionNames[i]) == 0)
            return gCallCounts[size_t(i)].load(std::memory_order_relaxed);
    }
    return -1;
}

}  // extern "C"
