/*
 * Builds face-tracker test inputs. The canonical 90 points are read once from a file and placed
 * into pixel space, optionally with the lower lip moved down, then written as a points key in
 * frame fractions. A chained script builder collects step, face and error lines, and
 * WriteFaceTracker writes the script beside a config that names it.
 */
#include "peers/facetracker.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "peers/files.h"

namespace peers {

// Read once on first use. Anything other than exactly 90 number pairs aborts the process, since
// OpenMouthFacePoints indexes fixed points up to 87.
const std::vector<TrackerPoint>& CanonicalFacePoints() {
    static const std::vector<TrackerPoint> points = [] {
        std::vector<TrackerPoint> read;
        std::ifstream in(PEERS_CANONICAL_FACE);
        double x = 0;
        double y = 0;
        while (in >> x >> y)
            read.push_back({x, y});
        if (read.size() != 90) {
            std::fprintf(stderr, "%s: 90 points expected, read %zu\n", PEERS_CANONICAL_FACE,
                         read.size());
            std::abort();
        }
        return read;
    }();
    return points;
}

std::vector<TrackerPoint> PlaceCanonicalFace(double cx, double cy, double size, double rollDegrees,
                                             int width, int height,
                                             const std::vector<TrackerPoint>* unit) {
    const std::vector<TrackerPoint>& from = unit != nullptr ? *unit : CanonicalFacePoints();
    const double r = rollDegrees * M_PI / 180.0;
    // Both axes scale by width, so the face keeps its shape on non-square frames, while the center
    // is a fraction of each axis. With cx 0.5 on a 640-wide frame, the center x is 320.
    const double scale = size * width;
    std::vector<TrackerPoint> placed;
    for (const TrackerPoint& p : from) {
        placed.push_back({cx * width + scale * (p.x * std::cos(r) - p.y * std::sin(r)),
                          cy * height + scale * (p.x * std::sin(r) + p.y * std::cos(r))});
    }
    return placed;
}

std::vector<TrackerPoint> OpenMouthFacePoints(double amount) {
    std::vector<TrackerPoint> points = CanonicalFacePoints();
    const TrackerPoint& left = points[66];
    const TrackerPoint& right = points[72];
    // The lip moves by a multiple of the distance between points 66 and 72, so the opening grows
    // with the face.
    const double width = std::hypot(right.x - left.x, right.y - left.y);
    // The outer and inner lower lip.
    for (int i : {73, 74, 75, 76, 77, 83, 84, 85, 86, 87})
        points[size_t(i)].y += amount * width;
    return points;
}

std::string ExplicitPointsKey(const std::vector<TrackerPoint>& pixels, int width, int height) {
    std::ostringstream out;
    // Seventeen significant digits let each double read back exactly. Dividing by the frame size
    // undoes the placement: x 320 on width 640 is written as 0.5.
    out.precision(17);
    out << "points=";
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (i > 0)
            out << ',';
        out << pixels[i].x / width << ',' << pixels[i].y / height;
    }
    return out.str();
}

FaceTrackerScript& FaceTrackerScript::Step(long long repeat) {
    // A repeat of 1 writes a plain step line; any other value writes it with repeat=.
    text_ += repeat == 1 ? "step\n" : "step repeat=" + std::to_string(repeat) + "\n";
    return *this;
}

FaceTrackerScript& FaceTrackerScript::Face(const std::string& keys) {
    text_ += "face " + keys + "\n";
    return *this;
}

FaceTrackerScript& FaceTrackerScript::Error(int code, int count) {
    text_ += "error code=" + std::to_string(code) + " count=" + std::to_string(count) + "\n";
    return *this;
}

void WriteFaceTracker(const std::string& folder, const std::string& mode,
                      const FaceTrackerScript& script, const std::string& dump) {
    // The dump line appears only when a dump is given.
    std::string config = "mode=" + mode + "\nscript=script.txt\n";
    if (!dump.empty())
        config += "dump=" + dump + "\n";
    WriteText(folder + "/config.ini", config);
    WriteText(folder + "/script.txt", script.Text());
}

}  // namespace peers
