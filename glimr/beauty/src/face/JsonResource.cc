// JSON effect descriptions and the face item files. Neither the file's
// bytes nor a deciphered buffer ends in a zero byte, so every parse is
// bounded by the buffer's length.
#include "JsonResource.h"

#include <cstdlib>
#include <cstring>

#include "JsonUtil.h"
#include "ResourceCrypto.h"
#include "ResourceManager.h"
#include "quillon/Logger.h"

namespace glimr {
namespace {

// Joined to the item name by plain concatenation, so this trailing slash is the only separator
// between folder and name.
constexpr char kFaceOffFolder[] = "FilterResource/faceoff/";

// The parse stops at the first zero byte within `size`, or takes all `size` bytes when there is
// none. strnlen never looks past `size`, which matters because neither buffer is terminated.
bool parseBounded(const char* text, size_t size, rapidjson::Document& document) {
    return jsonutil::Parse(text, strnlen(text, size), document);
}

// The text is tried as it is first. Only when that fails and the text starts with the three
// byte-order-mark bytes is it parsed again past them; a bare mark of exactly 3 bytes is not
// retried.
bool parseText(const char* text, size_t size, rapidjson::Document& document) {
    if (parseBounded(text, size, document))
        return true;
    if (size > 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        return parseBounded(text + 3, size - 3, document);
    return false;
}

// Up to `capacity` pairs of the array into `out`; returns the pairs stored.
int32_t readPointPairs(const rapidjson::Value& array, GRPoint* out, size_t capacity) {
    // Numbers are taken as x, y pairs from consecutive slots. Integer division drops an odd
    // trailing number, so 7 numbers give 3 pairs, and `capacity` caps the count so that `out` is
    // never overrun.
    const size_t pairs = std::min<size_t>(array.Size() / 2, capacity);
    for (size_t i = 0; i < pairs; ++i) {
        const rapidjson::Value& x = array[rapidjson::SizeType(2 * i)];
        const rapidjson::Value& y = array[rapidjson::SizeType(2 * i + 1)];
        // A non-numeric element becomes 0 instead of failing the read, so the pair count depends
        // only on the array's length.
        out[i].x = x.IsNumber() ? float(x.GetDouble()) : 0.0f;
        out[i].y = y.IsNumber() ? float(y.GetDouble()) : 0.0f;
    }
    return int32_t(pairs);
}

// Missing keys fall back to 0. curvedStrength is not read, so it keeps its not-computed default
// from the struct.
std::shared_ptr<FaceMetaDistortion> readDistortion(const rapidjson::Value& entry) {
    auto d = std::make_shared<FaceMetaDistortion>();
    d->distortion = jsonutil::GetInt(entry, "distortion", 0);
    d->position = jsonutil::GetInt(entry, "position", 0);
    d->direction = jsonutil::GetInt(entry, "direction", 0);
    d->radius = jsonutil::GetFloat(entry, "radius", 0);
    d->strength = jsonutil::GetFloat(entry, "strength", 0);
    d->currentStrength = d->strength;
    d->dx = jsonutil::GetFloat(entry, "dx", 0);
    d->dy = jsonutil::GetFloat(entry, "dy", 0);
    d->targetDx = jsonutil::GetFloat(entry, "targetDx", 0);
    d->targetDy = jsonutil::GetFloat(entry, "targetDy", 0);
    return d;
}

}  // namespace

bool parseJsonResource(const void* bytes, size_t size, rapidjson::Document& document) {
    // Empty or null input still resets `document` to an empty object, so callers see a defined
    // value, but the call reports failure.
    if (!bytes || size == 0) {
        document.SetObject();
        return false;
    }
    int plainSize = 0;
    void* plain = nullptr;
    // decryptWmc takes an int length, so input larger than INT32_MAX skips deciphering and is
    // parsed as read.
    if (size <= size_t(INT32_MAX))
        plain = decryptWmc(bytes, int(size), wmcKey(), &plainSize);
    // A null result from decryptWmc means the raw bytes are parsed instead. Only the deciphered
    // buffer is released here, and free of a null pointer does nothing.
    const bool parsed =
        plain ? parseText(static_cast<const char*>(plain), size_t(plainSize), document)
              : parseText(static_cast<const char*>(bytes), size, document);
    free(plain);
    return parsed;
}

bool readJsonFile(const std::string& path, rapidjson::Document& document) {
    uint32_t size = 0;
    // loadFile reports the byte count through `size`; the buffer is released with unloadImage
    // whether or not the parse succeeded.
    void* bytes = loadFile(path.c_str(), &size);
    if (!bytes)
        return false;
    const bool parsed = parseJsonResource(bytes, size, document);
    unloadImage(bytes);
    return parsed;
}

bool loadJsonResource(const std::string& base, rapidjson::Document& document) {
    // The container form is tried first; any failure to read or parse it falls back to the ".json"
    // file.
    if (readJsonFile(base + ".wmc", document))
        return true;
    return readJsonFile(base + ".json", document);
}

bool loadFacePoints(const std::string& base, GRPoint** points, int32_t* count) {
    if (!points || !count)
        return false;
    rapidjson::Document document;
    if (!loadJsonResource(base, document) || !jsonutil::HasArray(document, "facePoints"))
        return false;
    const rapidjson::Value& array = document["facePoints"];
    // The array is sized from the array's length, so readPointPairs fills every slot and *count
    // equals `pairs`. With zero pairs, nothing is allocated and *points becomes null.
    const size_t pairs = array.Size() / 2;
    GRPoint* out = pairs ? new GRPoint[pairs]() : nullptr;
    *count = out ? readPointPairs(array, out, pairs) : 0;
    *points = out;
    return true;
}

bool readFaceExchangeItem(const std::string& path, FaceExchangeItem* item) {
    rapidjson::Document document;
    // A null item is refused before any file is read.
    if (!item || !readJsonFile(path, document))
        return false;
    jsonutil::TryGetString(document, "faceExchangeImage", &item->faceExchangeImage, "");
    jsonutil::TryGetFloat(document, "blendAlpha", &item->blendAlpha, 0);
    jsonutil::TryGetInt(document, "featureType", &item->featureType, 0);
    jsonutil::TryGetFloat(document, "grayScale", &item->grayScale, 0);
    jsonutil::TryGetInt(document, "blendMode", &item->blendMode, 0);
    // Checked after the scalars, so a missing array returns false with those fields already
    // written.
    if (!jsonutil::HasArray(document, "facePoints"))
        return false;
    // When there are fewer than 90 pairs, the remaining points keep whatever the item held before.
    readPointPairs(document["facePoints"], item->facePoints, kFaceExchangePointCount);
    return true;
}

bool loadFaceExchangeItem(const std::string& name, FaceExchangeItem* item) {
    return readFaceExchangeItem(kFaceOffFolder + name, item);
}

FaceMeshSingleItem::FaceMeshSingleItem(const std::string& path) {
    rapidjson::Document document;
    // On failure the item stays empty, so count() is 0.
    if (!readJsonFile(path, document)) {
        QLN_LOGE("parse file err: %s", path.c_str());
        return;
    }
    if (!jsonutil::HasArray(document, "distortionList"))
        return;
    for (const rapidjson::Value& entry : document["distortionList"].GetArray())
        distortions_.push_back(readDistortion(entry));
}

void FaceMeshSingleItem::addDistortion(const std::shared_ptr<FaceMetaDistortion>& distortion) {
    // Null is rejected here, and readDistortion always returns an object, so getDistortion returns
    // null only for an index out of range.
    if (distortion)
        distortions_.push_back(distortion);
}

std::shared_ptr<FaceMetaDistortion> FaceMeshSingleItem::getDistortion(size_t index) const {
    if (index >= distortions_.size())
        return nullptr;
    return distortions_[index];
}

void FaceMeshSingleItem::clear() {
    // Swapping with an empty vector releases the storage as well as the elements.
    std::vector<std::shared_ptr<FaceMetaDistortion>>().swap(distortions_);
}

}  // namespace glimr
