// Reading the stand-in's config.ini and script, and placing a scripted face
// in a picture. Every number is checked whole and finite; a file larger than
// kMaxFileBytes is refused before it is read.
#include "face_script.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace hvstandin {

namespace {

// Scripts of thousands of steps with explicit points stay far below this.
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;
// Marker colours leave room below 255 for the other channels' noise.
constexpr int32_t kMaxMarkerId = 250;

// The canonical face's points, compiled in from the included file; deformedCanonical copies and
// bends them, and fillRecord scales and turns them into picture positions.
const std::array<UnitPoint, kPoints> kCanonical = {{
#include "canonical_face.inc"
}};

// Holds the caller's reason string and a "file:line" prefix, so a parser can write `return
// fail("...")`: the call stores "where: what" in *reason and yields false in one step.
struct Failure {
    std::string* reason;
    std::string where;

    bool operator()(const std::string& what) const {
        *reason = where + ": " + what;
        return false;
    }
};

// A name that starts with '/' is returned unchanged; otherwise exactly one slash is placed between
// folder and name, e.g. ("cfg", "a.ini") and ("cfg/", "a.ini") both give "cfg/a.ini", and an empty
// folder gives "a.ini".
std::string joinPath(const std::string& folder, const std::string& name) {
    if (!name.empty() && name[0] == '/')
        return name;
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// Cuts spaces, tabs, CR and LF from both ends, e.g. "  mode = x \r" becomes "mode = x"; text that
// is all blanks becomes empty.
std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Checks the file with stat before opening it, so directories, devices and oversized files are
// refused without reading a byte. Lines are appended to *lines, and getline drops only the '\n'.
bool readLines(const std::string& path, std::vector<std::string>* lines, std::string* reason) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        *reason = path + ": " + std::strerror(errno);
        return false;
    }
    // S_ISREG refuses anything that is not a regular file, such as a directory given as the script
    // path.
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes) {
        *reason = path + ": not a file of at most 16 MiB";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        *reason = path + ": cannot be read";
        return false;
    }
    std::string line;
    while (std::getline(in, line))
        lines->push_back(line);
    return true;
}

// The whole text must be used up by strtod, so "1.5x" fails; "inf" and "nan" parse but fail the
// isfinite test, and an out-of-range value fails through ERANGE. *value is left untouched on
// failure.
bool parseDouble(const std::string& text, double* value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed))
        return false;
    *value = parsed;
    return true;
}

// Base 10 with inclusive bounds and no trailing characters, e.g. parseInt("300", 1, 250, ...)
// fails, as does a number too large for long long (ERANGE).
bool parseInt(const std::string& text, int64_t low, int64_t high, int64_t* value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

// Needs exactly `count` comma-separated numbers. It stops as soon as a (count+1)th item appears,
// so `values` never needs room for more than `count`; an empty item such as the middle of "1,,2"
// fails parseDouble.
bool parseList(const std::string& text, size_t count, double* values) {
    std::stringstream in(text);
    std::string item;
    size_t n = 0;
    while (std::getline(in, item, ',')) {
        if (n == count || !parseDouble(item, &values[n]))
            return false;
        ++n;
    }
    return n == count;
}

// Both ends are inclusive: (21, 36) sets 16 scores.
void setScores(FaceSpec* face, int first, int last, float score) {
    for (int i = first; i <= last; ++i)
        face->scores[size_t(i)] = score;
}

// Applies the score keys in a fixed order: all, then regions, then the list.
bool applyScores(const std::map<std::string, std::string>& keys, FaceSpec* face,
                 const Failure& fail) {
    // Every point starts at score 1.0, so a face with no score keys reports full confidence.
    face->scores.fill(1.0f);
    // Returns 0 when the key is absent, -1 when it is not a number, and 1 after storing it in
    // *out.
    auto score = [&](const char* key, float* out) {
        auto it = keys.find(key);
        if (it == keys.end())
            return 0;
        double value = 0;
        if (!parseDouble(it->second, &value))
            return -1;
        *out = float(value);
        return 1;
    };
    float value = 0;
    int found = score("score", &value);
    if (found < 0)
        return fail("score is not a number");
    if (found > 0)
        face->scores.fill(value);
    struct Region {
        const char* key;
        int first;
        int last;
        // The extra index adds the eye's pupil point, which lies outside the eye's contiguous
        // range, so score_eyeA=0.3 sets points 37..44 and point 88.
        int extra;  // a pupil point, or -1
    } regions[] = {
        {"score_contour", 0, 20, -1}, {"score_brows", 21, 36, -1}, {"score_eyeA", 37, 44, 88},
        {"score_eyeB", 45, 52, 89},   {"score_nose", 53, 65, -1},  {"score_mouth", 66, 87, -1},
    };
    // Regions are applied after "score", so they override it. For example, score=0.5
    // score_nose=0.2 gives 0.2 on points 53..65 and 0.5 everywhere else.
    for (const Region& region : regions) {
        found = score(region.key, &value);
        if (found < 0)
            return fail(std::string(region.key) + " is not a number");
        if (found == 0)
            continue;
        setScores(face, region.first, region.last, value);
        if (region.extra >= 0)
            face->scores[size_t(region.extra)] = value;
    }
    // The full list is applied last and overrides both "score" and every region key.
    auto list = keys.find("scores");
    if (list != keys.end()) {
        double values[kPoints];
        if (!parseList(list->second, kPoints, values))
            return fail("scores needs 90 numbers");
        for (int i = 0; i < kPoints; ++i)
            face->scores[size_t(i)] = float(values[i]);
    }
    return true;
}

bool parseFace(const std::map<std::string, std::string>& keys, Mode mode, FaceSpec* face,
               const Failure& fail) {
    // Any key outside this list fails the line, so a misspelt key is reported instead of silently
    // keeping its default.
    static const char* const known[] = {"id",
                                        "cx",
                                        "cy",
                                        "size",
                                        "roll",
                                        "mouth",
                                        "blinkA",
                                        "blinkB",
                                        "brow",
                                        "dx",
                                        "dy",
                                        "points",
                                        "pitch",
                                        "yaw",
                                        "rollangle",
                                        "score",
                                        "score_contour",
                                        "score_brows",
                                        "score_eyeA",
                                        "score_eyeB",
                                        "score_nose",
                                        "score_mouth",
                                        "scores",
                                        "rect"};
    for (const auto& entry : keys) {
        bool isKnown = false;
        for (const char* name : known)
            isKnown = isKnown || entry.first == name;
        if (!isKnown)
            return fail("unknown key " + entry.first);
    }
    int64_t id = 0;
    auto idText = keys.find("id");
    // In picture mode the id is the blue value of the marker colour, so it must be 1..250. In
    // script mode any int32 is accepted.
    const int64_t lowId = mode == Mode::kPicture ? 1 : INT32_MIN;
    const int64_t highId = mode == Mode::kPicture ? kMaxMarkerId : INT32_MAX;
    if (idText == keys.end() || !parseInt(idText->second, lowId, highId, &id))
        return fail(mode == Mode::kPicture ? "a face needs id=1..250 in picture mode"
                                           : "a face needs a whole-number id");
    face->id = int32_t(id);

    struct Number {
        const char* key;
        double* target;
    } numbers[] = {{"cx", &face->cx},         {"cy", &face->cy},       {"size", &face->size},
                   {"roll", &face->roll},     {"mouth", &face->mouth}, {"blinkA", &face->blinkA},
                   {"blinkB", &face->blinkB}, {"brow", &face->brow},   {"dx", &face->dx},
                   {"dy", &face->dy}};
    // An absent key keeps the FaceSpec default (cx and cy 0.5, the others 0); only a present key
    // that is not a number fails.
    for (const Number& number : numbers) {
        auto it = keys.find(number.key);
        if (it != keys.end() && !parseDouble(it->second, number.target))
            return fail(std::string(number.key) + " is not a number");
    }
    // Missing angles are stored as 0, in the order pitch, yaw, rollangle.
    const char* angleKeys[] = {"pitch", "yaw", "rollangle"};
    for (size_t i = 0; i < 3; ++i) {
        auto it = keys.find(angleKeys[i]);
        double value = 0;
        if (it != keys.end() && !parseDouble(it->second, &value))
            return fail(std::string(angleKeys[i]) + " is not a number");
        face->angles[i] = float(value);
    }

    // Explicit points take precedence and make size irrelevant; without them, size must be above 0
    // for fillRecord to place the canonical face.
    auto points = keys.find("points");
    if (points != keys.end()) {
        if (!parseList(points->second, 2 * kPoints, face->points.data()))
            return fail("points needs 180 numbers");
        face->explicitPoints = true;
    } else if (!(face->size > 0)) {
        return fail("a face needs size above 0 or points");
    }

    // The rect is passed through unchanged in place of the computed bounds. Each value must be
    // whole with a magnitude of at most INT32_MAX, so the int32_t conversion is exact.
    auto rect = keys.find("rect");
    if (rect != keys.end()) {
        double values[4];
        if (!parseList(rect->second, 4, values))
            return fail("rect needs x,y,w,h");
        for (size_t i = 0; i < 4; ++i) {
            if (values[i] != std::floor(values[i]) || std::fabs(values[i]) > INT32_MAX)
                return fail("rect needs whole numbers");
            face->rect[i] = int32_t(values[i]);
        }
        face->hasRect = true;
    }
    // Scores are parsed last, after every other check has passed.
    return applyScores(keys, face, fail);
}

// Splits "word key=value ..." after the comment is cut off. False when a
// word after the first has no '=' or a key comes twice.
bool splitLine(const std::string& line, std::string* word, std::map<std::string, std::string>* keys,
               const Failure& fail) {
    // Everything from the first '#' is dropped. A blank or comment-only line leaves *word empty
    // and still returns true, so the caller skips it.
    std::stringstream in(line.substr(0, line.find('#')));
    if (!(in >> *word))
        return true;
    std::string item;
    while (in >> item) {
        const size_t equals = item.find('=');
        // Refuses both a missing '=' and an empty key such as "=3". An empty value ("key=") passes
        // here and is left for the number parsers to refuse.
        if (equals == std::string::npos || equals == 0)
            return fail("expected key=value, found " + item);
        if (!keys->emplace(item.substr(0, equals), item.substr(equals + 1)).second)
            return fail("key " + item.substr(0, equals) + " given twice");
    }
    return true;
}

// Lines are read in order. Each "step" line opens a new Step, and every following "error" or
// "face" line is attached to the most recent step.
bool parseScript(const std::string& path, Config* config, std::string* reason) {
    std::vector<std::string> lines;
    if (!readLines(path, &lines, reason))
        return false;
    // Maps each face id to its slot in markerFaces, so a later line with the same id replaces the
    // earlier one in place.
    std::map<int32_t, size_t> lastOfId;  // picture mode: index in markerFaces
    for (size_t n = 0; n < lines.size(); ++n) {
        // The reported line number is 1-based.
        const Failure fail{reason, path + ":" + std::to_string(n + 1)};
        std::string word;
        std::map<std::string, std::string> keys;
        if (!splitLine(lines[n], &word, &keys, fail))
            return false;
        if (word.empty())
            continue;
        if (word == "step") {
            Step step;
            for (const auto& entry : keys) {
                if (entry.first != "repeat")
                    return fail("unknown key " + entry.first);
                // A step without keys repeats once; repeat is limited to 1..2^40, which keeps the
                // sums in stepForCall far from overflowing.
                if (!parseInt(entry.second, 1, INT64_C(1) << 40, &step.repeat))
                    return fail("repeat needs a whole number above 0");
            }
            config->steps.push_back(step);
            continue;
        }
        // Error and face lines need a step to attach to.
        if (config->steps.empty())
            return fail(word + " before the first step");
        Step& step = config->steps.back();
        if (word == "error") {
            int64_t code = 0;
            int64_t count = 0;
            for (const auto& entry : keys) {
                if (entry.first == "code") {
                    // A code of 0 is refused because track uses 0 as its success result. The same
                    // 0 also marks code= as absent in the check below.
                    if (!parseInt(entry.second, INT32_MIN, INT32_MAX, &code) || code == 0)
                        return fail("code needs a whole number other than 0");
                } else if (entry.first == "count") {
                    if (!parseInt(entry.second, INT32_MIN, INT32_MAX, &count))
                        return fail("count needs a whole number");
                } else {
                    return fail("unknown key " + entry.first);
                }
            }
            if (code == 0)
                return fail("error needs code=");
            step.error = true;
            step.errorCode = int32_t(code);
            // count defaults to 0 and is handed to the caller as the face count when this error
            // step answers.
            step.errorCount = int32_t(count);
            continue;
        }
        if (word != "face")
            return fail("unknown line " + word);
        FaceSpec face;
        if (!parseFace(keys, config->mode, &face, fail))
            return false;
        step.faces.push_back(face);
        auto known = lastOfId.find(face.id);
        if (known == lastOfId.end()) {
            lastOfId.emplace(face.id, config->markerFaces.size());
            config->markerFaces.push_back(face);
        } else {
            config->markerFaces[known->second] = face;
        }
    }
    // A script with no step line at all is refused, so stepForCall can always rely on at least one
    // step.
    if (config->steps.empty()) {
        *reason = path + ": no step";
        return false;
    }
    return true;
}

}  // namespace

const std::array<UnitPoint, kPoints>& canonicalFace() {
    return kCanonical;
}

// config.ini holds key=value lines, and '#' marks a comment only at the start of a line. If a key
// is repeated, the last value wins. The script is parsed only after every line has been read, so
// "mode" may come after "script" and still decide which face ids are allowed.
bool loadConfig(const std::string& folder, const std::string& name, Config* config,
                std::string* reason) {
    const std::string path = joinPath(folder, name);
    std::vector<std::string> lines;
    if (!readLines(path, &lines, reason))
        return false;
    bool hasScript = false;
    for (size_t n = 0; n < lines.size(); ++n) {
        const Failure fail{reason, path + ":" + std::to_string(n + 1)};
        const std::string line = trim(lines[n]);
        if (line.empty() || line[0] == '#')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            return fail("expected key=value");
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        if (key == "mode") {
            if (value == "script")
                config->mode = Mode::kScript;
            else if (value == "picture")
                config->mode = Mode::kPicture;
            else
                return fail("mode is script or picture");
        } else if (key == "script" && !value.empty()) {
            // Both the script and dump paths are resolved against the config folder unless they
            // are absolute.
            config->scriptPath = joinPath(folder, value);
            hasScript = true;
        } else if (key == "dump" && !value.empty()) {
            config->dumpPath = joinPath(folder, value);
        } else {
            // An empty value for script or dump ends up here too, as does an empty mode value
            // through the branch above.
            return fail("unknown key or empty value: " + key);
        }
    }
    if (!hasScript) {
        *reason = path + ": no script named";
        return false;
    }
    // The script is parsed into the same Config, whose mode is already final.
    return parseScript(config->scriptPath, config, reason);
}

// Steps cover consecutive ranges of call numbers, and calls beyond the total keep getting the last
// step. For example, repeats 2 and 3 give calls 0–1 the first step and calls 2 and up the second.
// It needs at least one step, which parseScript ensures.
const Step& stepForCall(const Config& config, uint64_t call) {
    uint64_t first = 0;
    for (const Step& step : config.steps) {
        const uint64_t next = first + uint64_t(step.repeat);
        if (call < next)
            return step;
        first = next;
    }
    return config.steps.back();
}

namespace {

// mouth moves the listed lower-lip points down by mouth times the distance between canonical
// points 66 and 72. Each blink value slides an upper-lid point toward its lower partner (0 leaves
// it, 1 puts it on the partner). brow lifts points 21..36, since y grows downward in the picture.
std::array<UnitPoint, kPoints> deformedCanonical(const FaceSpec& face) {
    std::array<UnitPoint, kPoints> p = kCanonical;
    const std::array<UnitPoint, kPoints>& c = kCanonical;
    const double mouthWidth = std::hypot(c[72].x - c[66].x, c[72].y - c[66].y);
    for (int i : {73, 74, 75, 76, 77, 83, 84, 85, 86, 87})
        p[size_t(i)].y += face.mouth * mouthWidth;
    // Each upper-lid point closes on the lower-lid point below it.
    const int lids[][2] = {{38, 44}, {39, 43}, {40, 42}, {46, 52}, {47, 51}, {48, 50}};
    // The first three lid pairs belong to eye A (points 37..44) and use blinkA; the last three use
    // blinkB. For example, blinkA=0.5 puts point 38 halfway to point 44.
    for (size_t k = 0; k < 6; ++k) {
        const double amount = k < 3 ? face.blinkA : face.blinkB;
        const UnitPoint& from = c[size_t(lids[k][0])];
        const UnitPoint& to = c[size_t(lids[k][1])];
        p[size_t(lids[k][0])] = {from.x + amount * (to.x - from.x),
                                 from.y + amount * (to.y - from.y)};
    }
    for (int i = 21; i <= 36; ++i)
        p[size_t(i)].y -= 0.1 * face.brow;
    return p;
}

// Faces placed far outside any picture still get a rectangle.
int32_t clampedInt(double value) {
    if (!(value > double(INT32_MIN)))
        return INT32_MIN;
    if (!(value < double(INT32_MAX)))
        return INT32_MAX;
    return int32_t(value);
}

}  // namespace

void fillRecord(const FaceSpec& face, int width, int height, double centreX, double centreY,
                double originX, double originY, hv_face_record* record) {
    // Fills the record with a 0xA5 byte pattern first, so any field the code below does not set
    // holds that pattern instead of stale memory.
    std::memset(record, 0xA5, sizeof(*record));
    double xs[kPoints];
    double ys[kPoints];
    if (face.explicitPoints) {
        for (int i = 0; i < kPoints; ++i) {
            // In the explicit form, points are fractions of width and height added to the origin:
            // 0 in script mode, the marker centroid in picture mode.
            xs[i] = originX + face.points[size_t(2 * i)] * width;
            ys[i] = originY + face.points[size_t(2 * i + 1)] * height;
        }
    } else {
        const std::array<UnitPoint, kPoints> unit = deformedCanonical(face);
        const double r = face.roll * M_PI / 180.0;
        // Both axes are scaled by size times width, so the face keeps its shape in a non-square
        // picture. For example, size 0.2 with width 640 gives a scale of 128, and with roll 90 a
        // unit point (0.5, 0) lands 64 pixels below the centre.
        const double scale = face.size * width;
        for (int i = 0; i < kPoints; ++i) {
            const UnitPoint& u = unit[size_t(i)];
            // A standard rotation by r; with y pointing down, a positive roll turns the face
            // clockwise on screen.
            xs[i] = centreX + scale * (u.x * std::cos(r) - u.y * std::sin(r));
            ys[i] = centreY + scale * (u.x * std::sin(r) + u.y * std::cos(r));
        }
    }
    // The computed rectangle bounds the float-rounded points, with floor for the near edges and
    // ceil for the far edges. For example, x from 10.3 to 50.2 gives left 10 and width 41.
    float minX = INFINITY;
    float minY = INFINITY;
    float maxX = -INFINITY;
    float maxY = -INFINITY;
    for (int i = 0; i < kPoints; ++i) {
        const float x = float(xs[i]);
        const float y = float(ys[i]);
        record->points[2 * i] = x;
        record->points[2 * i + 1] = y;
        record->scores[i] = face.scores[size_t(i)];
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        maxX = std::max(maxX, x);
        maxY = std::max(maxY, y);
    }
    // A rect from the script replaces the computed bounds entirely.
    if (face.hasRect) {
        for (size_t i = 0; i < 4; ++i)
            record->rect[i] = face.rect[i];
    } else {
        const double left = std::floor(minX);
        const double top = std::floor(minY);
        record->rect[0] = clampedInt(left);
        record->rect[1] = clampedInt(top);
        record->rect[2] = clampedInt(std::ceil(maxX) - left);
        record->rect[3] = clampedInt(std::ceil(maxY) - top);
    }
    record->face_id = face.id;
    for (size_t i = 0; i < 3; ++i)
        record->angles[i] = face.angles[i];
}

}  // namespace hvstandin
