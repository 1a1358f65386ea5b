// The stand-in's configuration and script (README.md gives both formats):
// what each call of the tracker answers, and where a face lands in a
// picture.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hv_face_tracker.h"

namespace hvstandin {

constexpr int kPoints = HV_FACE_POINT_COUNT;

struct UnitPoint {
    double x;
    double y;
};

// The 90 points of canonical_face.txt, compiled in.
const std::array<UnitPoint, kPoints>& canonicalFace();

// One "face" line of a script.
struct FaceSpec {
    int32_t id = 0;
    bool explicitPoints = false;
    std::array<double, 2 * kPoints> points{};  // explicit form: fractions of W and H
    // Canonical form: centre (fractions of W and H), size (fraction of W),
    // roll (degrees, clockwise on screen), and the deformations.
    double cx = 0.5;
    double cy = 0.5;
    double size = 0;
    double roll = 0;
    double mouth = 0;
    double blinkA = 0;
    double blinkB = 0;
    double brow = 0;
    // Picture mode: offset of the centre from the marker (fractions).
    double dx = 0;
    double dy = 0;
    std::array<float, 3> angles{};  // pitch, yaw, rollangle as written
    std::array<float, kPoints> scores{};
    bool hasRect = false;
    std::array<int32_t, 4> rect{};
};

struct Step {
    int64_t repeat = 1;
    bool error = false;
    int32_t errorCode = 0;
    int32_t errorCount = 0;
    std::vector<FaceSpec> faces;
};

enum class Mode { kScript, kPicture };

struct Config {
    Mode mode = Mode::kScript;
    std::string scriptPath;
    std::string dumpPath;  // empty: no dump
    std::vector<Step> steps;
    // Picture mode: the last line of each identifier, in script order.
    std::vector<FaceSpec> markerFaces;
};

// Reads `folder`/`name` and the script it names. False with a reason
// ("file:line: what") when anything is missing or does not parse.
bool loadConfig(const std::string& folder, const std::string& name, Config* config,
                std::string* reason);

// The step that answers call number `call` (0 for the first call).
const Step& stepForCall(const Config& config, uint64_t call);

// Fills a record for the face: placed in a width x height picture, with its
// centre at (centreX, centreY) pixels for the canonical form and explicit
// points offset by (originX, originY) pixels. Unread fields hold 0xA5.
void fillRecord(const FaceSpec& face, int width, int height, double centreX, double centreY,
                double originX, double originY, hv_face_record* record);

}  // namespace hvstandin
