// The face-tracker stand-in (platform/facetracker) set up for a test: its
// config.ini and script in a folder of the test's own, and the stand-in's
// canonical face and placement for tests that need the points it reports.
#pragma once

#include <string>
#include <vector>

namespace peers {

struct TrackerPoint {
    double x;
    double y;
};

// The 90 points of platform/facetracker/canonical_face.txt (unit frame).
const std::vector<TrackerPoint>& CanonicalFacePoints();

// The canonical form placed in a width x height picture as the stand-in
// places it: (cx W + size W (x cos r - y sin r), cy H + size W (x sin r +
// y cos r)), r the roll in radians. `unit` defaults to the canonical points.
std::vector<TrackerPoint> PlaceCanonicalFace(double cx, double cy, double size, double rollDegrees,
                                             int width, int height,
                                             const std::vector<TrackerPoint>* unit = nullptr);

// The canonical form with its mouth opened as the stand-in's "mouth" key
// opens it: the lower lip moved down by `amount` times the mouth's width.
std::vector<TrackerPoint> OpenMouthFacePoints(double amount);

// "points=X0,Y0,..." for pixel points of a width x height picture.
std::string ExplicitPointsKey(const std::vector<TrackerPoint>& pixels, int width, int height);

// A script, line by line.
class FaceTrackerScript {
public:
    FaceTrackerScript& Step(long long repeat = 1);
    // The keys of one face line: "id=1 cx=0.5 cy=0.5 size=0.3 ...".
    FaceTrackerScript& Face(const std::string& keys);
    FaceTrackerScript& Error(int code, int count = 0);
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// Writes `folder`/config.ini (mode, script "script.txt", and dump when not
// empty) and `folder`/script.txt.
void WriteFaceTracker(const std::string& folder, const std::string& mode,
                      const FaceTrackerScript& script, const std::string& dump = std::string());

}  // namespace peers
