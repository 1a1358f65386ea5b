#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FaceGeometry.h"

// Readers of JSON effect descriptions, plain or in the ".wmc" container
// (whatever the file's extension), and of the face item files read through
// them. Paths are relative to the resource root. Results are reported as
// bool; out values are left untouched on failure unless said otherwise.
namespace glimr {

constexpr int kFaceExchangePointCount = 90;

// A face image and its reference points.
struct FaceExchangeItem {
    std::string faceExchangeImage;
    float blendAlpha = 0;
    int32_t featureType = 0;
    float grayScale = 0;
    int32_t blendMode = 0;
    GRPoint facePoints[kFaceExchangePointCount] = {};
};

// One deformation of a reshape item.
struct FaceMetaDistortion {
    float strength = 0;
    float currentStrength = 0;
    float curvedStrength = kCurveNotComputed;
    float radius = 0;
    int32_t direction = 0;
    int32_t distortion = 0;
    int32_t position = 0;
    float dx = 0;
    float dy = 0;
    float targetDx = 0;
    float targetDy = 0;

    static constexpr float kCurveNotComputed = -99999.0f;
};
static_assert(sizeof(FaceMetaDistortion) == 11 * 4, "eleven 32-bit fields");

// The deformations of a reshape file, in file order.
class FaceMeshSingleItem {
public:
    FaceMeshSingleItem() = default;
    // An unreadable file logs "parse file err: <path>" and gives an empty
    // item; a file without a "distortionList" array gives an empty one
    // quietly.
    explicit FaceMeshSingleItem(const std::string& path);

    void addDistortion(const std::shared_ptr<FaceMetaDistortion>& distortion);
    // Empty when `index` is not below the count.
    std::shared_ptr<FaceMetaDistortion> getDistortion(size_t index) const;
    size_t count() const { return distortions_.size(); }
    void clear();

private:
    std::vector<std::shared_ptr<FaceMetaDistortion>> distortions_;
};

// Reads one file into `document` (its previous content replaced). A file
// that deciphers with the ".wmc" key is parsed as deciphered, any other as
// read; the text ends at its first zero byte or its last byte. A text with
// a UTF-8 byte-order mark is parsed again past the mark.
bool readJsonFile(const std::string& path, rapidjson::Document& document);
// readJsonFile's work on bytes already read.
bool parseJsonResource(const void* bytes, size_t size, rapidjson::Document& document);
// `base` + ".wmc" when that reads, else `base` + ".json".
bool loadJsonResource(const std::string& base, rapidjson::Document& document);
// The "facePoints" pairs of `base`'s document in a new array the caller
// frees with delete[] (a final unpaired number is ignored; an empty array
// gives count 0 and no array).
bool loadFacePoints(const std::string& base, GRPoint** points, int32_t* count);
// The item's fields from `path` (extension included); false with the
// scalar fields written when "facePoints" is no array. Pairs beyond the
// record's 90 points are ignored.
bool readFaceExchangeItem(const std::string& path, FaceExchangeItem* item);
// readFaceExchangeItem under "FilterResource/faceoff/".
bool loadFaceExchangeItem(const std::string& name, FaceExchangeItem* item);

}  // namespace glimr
