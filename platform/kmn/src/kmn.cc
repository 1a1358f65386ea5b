// kmn of the stand-in: segmentation and gesture recognisers. Masks are an
// ellipse or the pixels that stand out of a flat background; hands are the
// rectangles kmn.ini lists, one per process call, or the box of the pixels
// of one brightness (README.md). Handles are checked against the live ones
// before use; the picture work runs outside the lock, so one thread may
// create while another processes.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "kmn.h"
#include "kmn_state.h"

// The handle given to callers is this record's address; number is taken from handles().next and is
// what the call log shows as #n.
struct KMNHumanSegmentRecord {
    int number;
};

// Keeps the outcome of the last process call, so that GetRect and GetGestureLabelInfo report it
// later without a picture of their own.
struct KMNGestureRecognizorRecord {
    int number;
    // Only process calls that pass the argument checks and are not made to fail by the
    // configuration count here, so a refused call does not move on to the next gesture line.
    int processed = 0;  // process calls so far: picks the gesture line
    float threshold = 0;
    // Zeroed at the start of every process call on a known handle, so a refused or failed call
    // leaves no hand from the one before.
    int32_t rect[4] = {0, 0, 0, 0};  // y, x, width, height of the last call
    char label[KMN_LABEL_BYTES] = {0};
    double score = 0;
};

namespace {

using kmnstandin::Call;
using kmnstandin::lockState;

// Both maps own their records, keyed by the handle pointer, so erasing an entry frees its record.
// One counter serves both kinds, so numbers are unique across segmenters and recognisers, and
// starting at 1 leaves 0 in the log for an unknown handle.
struct Handles {
    std::map<KMNHumanSegmentHandle, std::unique_ptr<KMNHumanSegmentRecord>> segmenters;
    std::map<KMNGestureRecognizorHandle, std::unique_ptr<KMNGestureRecognizorRecord>> recognizers;
    int next = 1;
};

// Under the state's lock.
Handles& handles() {
    // Allocated once and never deleted, so no destructor runs for it at program exit.
    static Handles* instance = new Handles();
    return *instance;
}

// Null for any handle not in the map, including one already destroyed; the caller must hold the
// state's lock, as for recognizer below.
KMNHumanSegmentRecord* segmenter(KMNHumanSegmentHandle handle) {
    auto it = handles().segmenters.find(handle);
    return it == handles().segmenters.end() ? nullptr : it->second.get();
}

KMNGestureRecognizorRecord* recognizer(KMNGestureRecognizorHandle handle) {
    auto it = handles().recognizers.find(handle);
    return it == handles().recognizers.end() ? nullptr : it->second.get();
}

// "a/b/m.bin" gives "a/b", "/m.bin" gives "/", and "m.bin" with no slash gives ".".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Only a regular file counts: a null path, a missing path or a folder all fail.
bool modelExists(const char* path) {
    struct stat info;
    return path != nullptr && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Sides from 1 to kMaxSide and format 6 only; any other format is refused with 3 rather than read.
bool pictureFits(const uint8_t* pixels, int width, int height, int format) {
    return pixels != nullptr && width > 0 && height > 0 && width <= kmnstandin::kMaxSide &&
           height <= kmnstandin::kMaxSide && format == KMN_PIXEL_FORMAT_NV12;
}

// Shared by the two create calls: the configuration is read again from the
// model's folder, the model must exist, and the context must be live. 0 when
// the call may create its handle, else its result.
int admitCreate(const char* function, KMNContext context, const char* modelPath, Call* call) {
    // The reload comes first, so even a create that is refused below rereads the configuration; a
    // null path reloads from an empty folder string.
    kmnstandin::reloadConfig(modelPath != nullptr ? folderOf(modelPath) : std::string(), call);
    // The context check precedes the scripted failure, so a dead context yields 3 even when the
    // configuration makes this call fail; the model file is checked last.
    if (kmnstandin::contextNumber(context) == 0)
        return 3;
    if (kmnstandin::failing(function, call))
        return 1;
    if (!modelExists(modelPath)) {
        call->error("no model file %s", modelPath != nullptr ? modelPath : "(null)");
        return 1;
    }
    return 0;
}

// The four ellipse values are fractions of the picture: centre x, centre y, radius x, radius y.
// Each pixel is tested at its centre: width 4 with {0.5, 0.5, 0.5, 0.5} gives cx 2 and rx 2, so
// column 0 has dx (0.5 - 2) / 2 = -0.75. A zero radius makes the distance infinite and the whole
// mask 0.
void ellipseMask(const kmnstandin::Config& config, int width, int height, float* mask) {
    const double cx = config.ellipse[0] * width;
    const double cy = config.ellipse[1] * height;
    const double rx = config.ellipse[2] * width;
    const double ry = config.ellipse[3] * height;
    for (int y = 0; y < height; ++y) {
        const double dy = ry > 0 ? (y + 0.5 - cy) / ry : INFINITY;
        for (int x = 0; x < width; ++x) {
            const double dx = rx > 0 ? (x + 0.5 - cx) / rx : INFINITY;
            mask[size_t(y) * size_t(width) + size_t(x)] = dx * dx + dy * dy <= 1.0 ? 1.0f : 0.0f;
        }
    }
}

// Only the first width x height bytes, the Y plane, are read. The test is strictly greater: with
// background 16 and threshold 10, luma 26 gives 0 and 27 gives 1.
void pictureMask(const kmnstandin::Config& config, const uint8_t* luma, int width, int height,
                 float* mask) {
    const size_t count = size_t(width) * size_t(height);
    for (size_t i = 0; i < count; ++i)
        mask[i] = std::abs(int(luma[i]) - config.backgroundLuma) > config.threshold ? 1.0f : 0.0f;
}

// The box (y, x, width, height) of the pixels whose luma lies within 2 of
// `luma`; all zero when there are none.
void lumaBox(const uint8_t* pixels, int width, int height, int luma, int32_t rect[4]) {
    // The bounds start outside the picture, so right still being -1 after the scan means no pixel
    // matched. Matches at x 3 to 5 on row 2 give (2, 3, 3, 1).
    int left = width, top = height, right = -1, bottom = -1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = pixels + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) {
            if (std::abs(int(row[x]) - luma) > 2)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) {
        std::memset(rect, 0, 4 * sizeof(int32_t));
        return;
    }
    rect[0] = top;
    rect[1] = left;
    rect[2] = right - left + 1;
    rect[3] = bottom - top + 1;
}

}  // namespace

extern "C" {

// Reads the configuration already loaded; it does not reload it as the create calls do.
KMN_API int KMNHumanSegmentConfirmIsSupport(int mode) {
    Call call("KMNHumanSegmentConfirmIsSupport");
    call.arguments("mode=%d", mode);
    auto lock = lockState();
    const std::vector<int>& modes = kmnstandin::currentConfig().modes;
    return call.finish(std::find(modes.begin(), modes.end(), mode) != modes.end() ? 0 : 1);
}

KMN_API int KMNHumanSegmentCreate(KMNContext context, const char* modelPath, int mode,
                                  KMNHumanSegmentHandle* handle) {
    // The lock is held for the whole create, and the arguments are logged before any check, so a
    // refused call is still logged with what it was given.
    Call call("KMNHumanSegmentCreate");
    auto lock = lockState();
    const char* shownPath = modelPath != nullptr ? modelPath : "(null)";
    call.arguments("context=#%d model=%s mode=%d", kmnstandin::contextNumber(context), shownPath,
                   mode);
    // A null out pointer is refused before admitCreate, so no configuration is reread for it.
    if (handle == nullptr)
        return call.finish(3);
    if (const int refused = admitCreate("KMNHumanSegmentCreate", context, modelPath, &call))
        return call.finish(refused);
    auto record = std::make_unique<KMNHumanSegmentRecord>();
    // Numbers are taken only once admitCreate has passed, so refused creates use up none.
    record->number = handles().next++;
    *handle = record.get();
    call.arguments("context=#%d model=%s mode=%d handle=#%d", kmnstandin::contextNumber(context),
                   shownPath, mode, record->number);
    // The map now owns the record; *handle already holds the same address.
    handles().segmenters[record.get()] = std::move(record);
    return call.finish(0);
}

KMN_API int KMNHumanSegmentProcess(KMNHumanSegmentHandle handle, const uint8_t* pixels, int width,
                                   int height, int format, int orientation, float* mask) {
    Call call("KMNHumanSegmentProcess");
    // A copy of the configuration, taken under the lock, so the mask is computed without the lock
    // from a snapshot that later configuration changes cannot alter.
    kmnstandin::Config config;
    {
        auto lock = lockState();
        const KMNHumanSegmentRecord* record = segmenter(handle);
        call.arguments("handle=#%d width=%d height=%d format=%d orientation=%d",
                       record != nullptr ? record->number : 0, width, height, format, orientation);
        // Argument checks come before the scripted failure, so bad arguments yield 3 even when the
        // call is made to fail.
        if (record == nullptr || mask == nullptr || !pictureFits(pixels, width, height, format))
            return call.finish(3);
        if (kmnstandin::failing("KMNHumanSegmentProcess", &call))
            return call.finish(1);
        config = kmnstandin::currentConfig();
    }
    // The caller's mask must hold width x height floats.
    if (config.segment == kmnstandin::SegmentKind::Ellipse)
        ellipseMask(config, width, height, mask);
    else
        pictureMask(config, pixels, width, height, mask);
    return call.finish(0);
}

KMN_API int KMNHumanSegmentDestroy(KMNHumanSegmentHandle handle) {
    Call call("KMNHumanSegmentDestroy");
    auto lock = lockState();
    const KMNHumanSegmentRecord* record = segmenter(handle);
    call.arguments("handle=#%d", record != nullptr ? record->number : 0);
    if (record == nullptr)
        return call.finish(3);
    // Erasing frees the record; any later call with this handle yields 3.
    handles().segmenters.erase(handle);
    return call.finish(0);
}

KMN_API int KMNGestureRecognizorCreate(KMNContext context, const char* modelPath, int kind,
                                       int mode, KMNGestureRecognizorHandle* handle) {
    Call call("KMNGestureRecognizorCreate");
    auto lock = lockState();
    const char* shownPath = modelPath != nullptr ? modelPath : "(null)";
    call.arguments("context=#%d model=%s kind=%d mode=%d", kmnstandin::contextNumber(context),
                   shownPath, kind, mode);
    if (handle == nullptr)
        return call.finish(3);
    if (const int refused = admitCreate("KMNGestureRecognizorCreate", context, modelPath, &call))
        return call.finish(refused);
    auto record = std::make_unique<KMNGestureRecognizorRecord>();
    record->number = handles().next++;
    *handle = record.get();
    call.arguments("context=#%d model=%s kind=%d mode=%d handle=#%d",
                   kmnstandin::contextNumber(context), shownPath, kind, mode, record->number);
    handles().recognizers[record.get()] = std::move(record);
    return call.finish(0);
}

KMN_API int KMNGestureRecognizoSetScoreThreshold(KMNGestureRecognizorHandle handle,
                                                 float threshold) {
    Call call("KMNGestureRecognizoSetScoreThreshold");
    auto lock = lockState();
    KMNGestureRecognizorRecord* record = recognizer(handle);
    call.arguments("handle=#%d threshold=%g", record != nullptr ? record->number : 0,
                   double(threshold));
    if (record == nullptr)
        return call.finish(3);
    if (kmnstandin::failing("KMNGestureRecognizoSetScoreThreshold", &call))
        return call.finish(1);
    record->threshold = threshold;
    return call.finish(0);
}

KMN_API int KMNGestureRecognizorProcess(KMNGestureRecognizorHandle handle, const uint8_t* pixels,
                                        int width, int height, int format, int argument) {
    Call call("KMNGestureRecognizorProcess");
    kmnstandin::GestureLine line;
    bool hasLine = false;
    bool picture = false;
    int luma = 0;
    {
        auto lock = lockState();
        KMNGestureRecognizorRecord* record = recognizer(handle);
        call.arguments("handle=#%d width=%d height=%d format=%d argument=%d",
                       record != nullptr ? record->number : 0, width, height, format, argument);
        if (record == nullptr)
            return call.finish(3);
        // Whatever follows, the last call's hand is gone.
        std::memset(record->rect, 0, sizeof record->rect);
        std::memset(record->label, 0, sizeof record->label);
        record->score = 0;
        // A bad picture is refused only after the previous result was cleared, so GetRect then
        // reports zeros.
        if (!pictureFits(pixels, width, height, format))
            return call.finish(3);
        if (kmnstandin::failing("KMNGestureRecognizorProcess", &call))
            return call.finish(1);
        const kmnstandin::Config& config = kmnstandin::currentConfig();
        const int index = record->processed++;
        if (!config.gestures.empty()) {
            hasLine = true;
            // With handPicture only the first line's label and score are used and the box comes
            // from the picture; otherwise call n uses line n, held at the last one: with three
            // lines the fifth call (index 4) uses the third.
            line = config.handPicture
                       ? config.gestures.front()
                       : config.gestures[std::min(size_t(index), config.gestures.size() - 1)];
        }
        picture = config.handPicture;
        luma = config.handLuma;
    }
    int32_t rect[4] = {0, 0, 0, 0};
    if (hasLine && picture) {
        lumaBox(pixels, width, height, luma, rect);
    } else if (hasLine) {
        // Gesture rects are x, y, width, height as fractions, turned into the engine's y, x,
        // width, height in pixels: {0.25, 0.5, 0.1, 0.2} on 640 x 480 gives (240, 160, 64, 96).
        rect[0] = int32_t(std::lround(line.rect[1] * height));
        rect[1] = int32_t(std::lround(line.rect[0] * width));
        rect[2] = int32_t(std::lround(line.rect[2] * width));
        rect[3] = int32_t(std::lround(line.rect[3] * height));
    }
    // The lock is taken afresh after the unlocked work, and the record has to be looked up again.
    auto lock = lockState();
    // The handle may have been destroyed while the picture was read.
    KMNGestureRecognizorRecord* record = recognizer(handle);
    if (record == nullptr)
        return call.finish(3);
    std::memcpy(record->rect, rect, sizeof rect);
    if (hasLine) {
        // Labels longer than 63 bytes are cut to fit. Without a line the label stays empty and the
        // score 0, while the zeroed rect is still stored.
        std::snprintf(record->label, sizeof record->label, "%s", line.label.c_str());
        record->score = line.score;
    }
    return call.finish(0);
}

KMN_API int KMNGestureRecognizorGetRect(KMNGestureRecognizorHandle handle, int32_t rect[4]) {
    Call call("KMNGestureRecognizorGetRect");
    auto lock = lockState();
    const KMNGestureRecognizorRecord* record = recognizer(handle);
    call.arguments("handle=#%d", record != nullptr ? record->number : 0);
    if (record == nullptr || rect == nullptr)
        return call.finish(3);
    if (kmnstandin::failing("KMNGestureRecognizorGetRect", &call))
        return call.finish(1);
    // Zeros until a process call stores a hand.
    std::memcpy(rect, record->rect, sizeof record->rect);
    return call.finish(0);
}

KMN_API int KMNGestureRecognizorGetGestureLabelInfo(KMNGestureRecognizorHandle handle, char* label,
                                                    double* score) {
    Call call("KMNGestureRecognizorGetGestureLabelInfo");
    auto lock = lockState();
    const KMNGestureRecognizorRecord* record = recognizer(handle);
    call.arguments("handle=#%d", record != nullptr ? record->number : 0);
    if (record == nullptr || label == nullptr || score == nullptr)
        return call.finish(3);
    if (kmnstandin::failing("KMNGestureRecognizorGetGestureLabelInfo", &call))
        return call.finish(1);
    // The whole 64-byte buffer is copied, so the caller's buffer must hold KMN_LABEL_BYTES.
    std::memcpy(label, record->label, sizeof record->label);
    *score = record->score;
    return call.finish(0);
}

KMN_API int KMNGestureRecognizorDestroy(KMNGestureRecognizorHandle handle) {
    Call call("KMNGestureRecognizorDestroy");
    auto lock = lockState();
    const KMNGestureRecognizorRecord* record = recognizer(handle);
    call.arguments("handle=#%d", record != nullptr ? record->number : 0);
    if (record == nullptr)
        return call.finish(3);
    // Frees the record, including any result a later GetRect would have read.
    handles().recognizers.erase(handle);
    return call.finish(0);
}

}  // extern "C"
