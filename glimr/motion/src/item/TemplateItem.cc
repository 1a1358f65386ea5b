// Motion templates: the "params" document read into a template and its
// elements, following the document's key table in order; the template
// clock; the render-size factors; the activation records of scene cycles.
// Names from the document that are joined to the template's directory must
// be plain file names, so that a template cannot make the SDK read outside
// its own folder.
#include "TemplateItem.h"

#include <rapidjson/document.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "JsonResource.h"
#include "JsonUtil.h"
#include "TimeTrace.h"
#include "quillon/Logger.h"

namespace motion {

namespace {

using Value = rapidjson::Value;

// Null both for a non-object and for a missing key, so callers treat a value of the wrong shape
// like an absent one.
const Value* member(const Value& object, const char* key) {
    if (!object.IsObject())
        return nullptr;
    auto found = object.FindMember(key);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// The document's integers are JSON integers only: a fraction is another
// type and leaves the default.
int32_t readInt(const Value& object, const char* key, int32_t def) {
    const Value* v = member(object, key);
    if (v == nullptr || !v->IsNumber() || v->IsDouble())
        return def;
    return jsonutil::GetInt(object, key, def);
}

// Same rule as readInt for 64-bit values: "frameDuration": 40.0 is a double in JSON and keeps the
// default.
int64_t readInt64(const Value& object, const char* key, int64_t def) {
    const Value* v = member(object, key);
    if (v == nullptr || !v->IsNumber() || v->IsDouble())
        return def;
    return jsonutil::GetInt64(object, key, def);
}

float readReal(const Value& object, const char* key, float def) {
    return jsonutil::GetFloat(object, key, def);
}

// An array of integers; false (the key counts as absent) for anything else.
bool readIntList(const Value& object, const char* key, std::vector<int32_t>* out) {
    const Value* v = member(object, key);
    if (v == nullptr || !v->IsArray())
        return false;
    // Built aside so that a failing element leaves *out as it was; for example [1, 2.5] keeps the
    // element's earlier list.
    std::vector<int32_t> list;
    list.reserve(v->Size());
    for (const Value& e : v->GetArray()) {
        if (!e.IsNumber() || e.IsDouble())
            return false;
        // Values that need 64 bits are narrowed to int32, and a number beyond int64 (a large
        // unsigned) becomes 0.
        list.push_back(e.IsInt() ? e.GetInt() : int32_t(e.IsInt64() ? e.GetInt64() : 0));
    }
    *out = std::move(list);
    return true;
}

bool readNumberList(const Value& object, const char* key, std::vector<float>* out) {
    const Value* v = member(object, key);
    if (v == nullptr || !v->IsArray())
        return false;
    std::vector<float> list;
    list.reserve(v->Size());
    for (const Value& e : v->GetArray()) {
        if (!e.IsNumber())
            return false;
        // Integers pass too, since any JSON number is read as a double here, so [1, 0.5] gives 1.0
        // and 0.5.
        list.push_back(float(e.GetDouble()));
    }
    *out = std::move(list);
    return true;
}

// The "scale" text by the standard decimal conversion; 1.0, with a warning,
// for text that is no finite number within float range.
float readScale(const Value& object, const std::string& templateName) {
    const std::string text = jsonutil::GetString(object, "scale", "1.0");
    // strtof reports overflow only through errno, so errno is cleared first.
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    // An end pointer at the start means no digits were read, as with "abc". Trailing text is
    // accepted: "1.5x" gives 1.5. "inf" parses but fails the finiteness test.
    if (end == text.c_str() || errno == ERANGE || !std::isfinite(value)) {
        QLN_LOGW("template %s: scale \"%s\" is not a number within float range, 1.0 kept",
                 templateName.c_str(), text.c_str());
        return 1.0f;
    }
    return value;
}

void readTriggerKeys(const Value& object, TriggerElement* element) {
    element->triggerType = readInt(object, "triggerType", 0);
    element->triggerState = jsonutil::GetString(object, "triggerState", "");
    element->alwaysTriggered = jsonutil::GetBool(object, "alwaysTriggered", false);
    element->playCount = readInt(object, "playCount", 0);
    element->activateTriggerType = readInt(object, "activateTriggerType", 0);
    element->activateTriggerCount = readInt(object, "activateTriggerCount", 0);
    element->activateTriggerTotalCount = readInt(object, "activateTriggerTotalCount", 0);
    element->lockTriggerCountUntilFail =
        jsonutil::GetBool(object, "lockTriggerCountUntilFail", false);
    // Without an object under "charmRange", charmMin and charmMax are left untouched; inside it, a
    // missing bound takes 0 or 1.
    if (const Value* range = member(object, "charmRange"); range != nullptr && range->IsObject()) {
        element->charmMin = readReal(*range, "min", 0.0f);
        element->charmMax = readReal(*range, "max", 1.0f);
    }
    const int64_t frameTime = readInt64(object, "triggerFrameDurationTime", 0);
    // A missing, zero or negative duration becomes 1, so later divisions by it cannot hit zero;
    // for example -5 gives 1.
    element->triggerFrameDurationTime = frameTime < 1 ? 1 : frameTime;
}

// A name to join to the directory: empty keeps its meaning; otherwise it
// must be plain. False (logged) when it is not.
bool acceptName(const std::string& name, const char* what, const std::string& templateName) {
    // An empty name passes because it means "not set" (an empty lipsLut or id). isPlainName alone
    // would refuse it.
    if (name.empty() || isPlainName(name))
        return true;
    QLN_LOGW("template %s: %s \"%s\" is not a plain file name", templateName.c_str(), what,
             name.c_str());
    return false;
}

void readAnchoring(const Value& object, TemplateElement* element) {
    // A failed list read leaves the vector as it was, empty for a freshly made element.
    readIntList(object, "scalePivots", &element->scalePivots);
    element->scaleFactor = readReal(object, "scaleFactor", 720.0f);
    readIntList(object, "alignFacePoints", &element->alignFacePoints);
    std::vector<float> a;
    // scaleFactor has already been read at this point, so an element without anchorPoint keeps the
    // document's value or 720.
    if (!readNumberList(object, "anchorPoint", &a))
        return;  // the anchor stays (0, 0)
    std::vector<int32_t>& align = element->alignFacePoints;
    // The branch depends on counts: 8 numbers with 4 align points, then 4 with 2, then any pair.
    // With 8 numbers but only 2 or 3 align points, the second branch is used.
    if (a.size() >= 8 && align.size() >= 4) {
        element->angle = 0;
        element->anchor = {0, 0};
        // Only the first two align points trade places; the rest keep their order.
        std::swap(align[0], align[1]);
    } else if (a.size() >= 4 && align.size() >= 2) {
        const FloatPair p0{a[0], a[1]};
        const FloatPair p1{a[2], a[3]};
        // For points (100, 200) and (40, 120), the difference is (60, 80). That gives scaleFactor
        // 100, an angle of about 0.927 rad and an anchor of (70, 160), replacing the scaleFactor
        // and angle read earlier.
        element->scaleFactor = std::hypot(p0.x - p1.x, p0.y - p1.y);
        element->angle = std::atan2(p0.y - p1.y, p0.x - p1.x);
        element->anchor = {(p0.x + p1.x) * 0.5f, (p0.y + p1.y) * 0.5f};
        // Grown to two so indexes 0 and 1 exist; a longer list keeps its extra entries.
        if (element->scalePivots.size() < 2)
            element->scalePivots.resize(2);
        element->scalePivots[0] = align[0];
        element->scalePivots[1] = align[1];
    } else if (a.size() >= 2) {
        // Two or three numbers, or too few align points, use the first pair as the anchor. A
        // single number leaves it at (0, 0).
        element->anchor = {a[0], a[1]};
    }
}

std::shared_ptr<TemplateElement> readStickerElement(const Value& object, const TemplateItem& item) {
    auto element = std::make_shared<TemplateElement>();
    element->templateName = item.templateName;
    element->id = jsonutil::GetString(object, "id", "");
    // The id has already passed acceptName in readStickerElements. An empty id yields the template
    // directory followed by "/".
    element->elementDir = item.templateDir + "/" + element->id;
    element->type = readInt(object, "type", 0);
    element->stickerType = readInt(object, "stickerType", 0);
    element->transformType = readInt(object, "transformType", 0);
    element->frameType = readInt(object, "frameType", 0);
    element->frameDuration = readInt64(object, "frameDuration", 0);
    element->frames = readInt(object, "frames", 0);
    element->zIndex = readInt(object, "zIndex", 0);
    element->width = readReal(object, "width", 0);
    element->height = readReal(object, "height", 0);
    element->minScaledWidth = readReal(object, "minScaledWidth", 0);
    element->maxScaledWidth = readReal(object, "maxScaledWidth", 3.4028235e38f);
    element->scale = readScale(object, item.templateName);
    element->angle = readReal(object, "angle", 0);
    element->alpha = readReal(object, "alpha", 1.0f);
    // Elements without their own blendMode inherit the template's.
    element->blendMode = readInt(object, "blendMode", item.blendMode);
    // A template orderMode of 0 lets each element choose: 2 stays 2 and anything else becomes 1,
    // which derivedOrderMode relies on. Any other template value overrides the element's key.
    if (item.orderMode == 0)
        element->orderMode = readInt(object, "orderMode", 0) == 2 ? 2 : 1;
    else
        element->orderMode = item.orderMode;
    element->dx = readReal(object, "dx", 0);
    element->dy = readReal(object, "dy", 0);
    // Only type 1 reads a position, and it needs at least three numbers, of which only the first
    // two are kept.
    if (element->type == 1) {
        std::vector<float> position;
        if (readNumberList(object, "position", &position) && position.size() >= 3)
            element->position = {position[0], position[1]};
    }
    // Read after "angle" so that readAnchoring can overwrite the angle and the scale factor.
    if (element->type >= 2 && element->type <= 6)
        readAnchoring(object, element.get());
    std::vector<float> pivot;
    // Exactly two numbers set the point. A numeric list of any other length gives (0.5, 0.5).
    // Absent or non-numeric input leaves (0, 0).
    if (readNumberList(object, "scaleAnchorPoint", &pivot))
        element->scaleAnchorPoint =
            pivot.size() == 2 ? FloatPair{pivot[0], pivot[1]} : FloatPair{0.5f, 0.5f};
    element->featureStatType = readInt(object, "featureStatType", 0);
    // Any non-empty "audio" text marks the element, and readStickerElements then drops it after
    // recording its detection needs.
    element->hasAudio = !jsonutil::GetString(object, "audio", "").empty();
    readTriggerKeys(object, element.get());
    return element;
}

std::shared_ptr<FaceOffElement> readFaceOffElement(const Value& object, const TemplateItem& item) {
    auto element = std::make_shared<FaceOffElement>();
    std::vector<float> numbers;
    if (readNumberList(object, "facePoints", &numbers)) {
        // Numbers pair up as x, y; an odd count drops the last one, so 5 numbers give 2 points.
        element->facePoints.resize(numbers.size() / 2);
        for (size_t i = 0; i < element->facePoints.size(); ++i)
            element->facePoints[i] = {numbers[2 * i], numbers[2 * i + 1]};
    }
    element->id = jsonutil::GetString(object, "id", "");
    // Read as whole milliseconds and stored as float; a fractional value keeps 0.
    element->frameDuration = float(readInt64(object, "frameDuration", 0));
    element->frames = readInt(object, "frames", 0);
    element->width = readReal(object, "width", 0);
    element->height = readReal(object, "height", 0);
    // Only exactly 1 enables lazy loading; 2 or true leave it off.
    element->lazyLoadFlag = readInt(object, "lazyLoadFlag", 0) == 1;
    element->faceExchangeImage = jsonutil::GetString(object, "faceExchangeImage", "");
    element->blendMode = readInt(object, "blendMode", item.blendMode);
    element->blendIris = readInt(object, "blendIris", 0);
    element->blendAlpha = readReal(object, "blendAlpha", 0);
    element->featureType = readInt(object, "featureType", 0);
    element->grayScale = readInt(object, "grayScale", 0);
    element->templateDir = item.templateDir;
    readTriggerKeys(object, element.get());
    return element;
}

// Appends the face-off element read from `object`, unless a name in it
// would leave the template's directory.
void addFaceOffElement(const Value& object, TemplateItem* item) {
    const std::string id = jsonutil::GetString(object, "id", "");
    const std::string image = jsonutil::GetString(object, "faceExchangeImage", "");
    // Both names are checked before anything is read, so a refused element adds nothing to the
    // list.
    if (!acceptName(id, "face-off id", item->templateName) ||
        !acceptName(image, "faceExchangeImage", item->templateName)) {
        QLN_LOGW("template %s: face-off element skipped", item->templateName.c_str());
        return;
    }
    item->faceOffItemList.push_back(readFaceOffElement(object, *item));
}

void readStickerElements(const Value& list, TemplateItem* item) {
    for (const Value& object : list.GetArray()) {
        // Non-objects and elements of stickerType 102 are passed over silently, before any name
        // check.
        if (!object.IsObject() || readInt(object, "stickerType", 0) == 102)
            continue;
        if (!acceptName(jsonutil::GetString(object, "id", ""), "element id", item->templateName)) {
            QLN_LOGW("template %s: sticker element skipped", item->templateName.c_str());
            continue;
        }
        std::shared_ptr<TemplateElement> element = readStickerElement(object, *item);
        // Type 4 asks only for hand detection. Any other type asks for face detection, and also
        // for hand detection when its triggerType lies in 200..298.
        if (element->type == 4) {
            item->needHandDetect = true;
        } else {
            item->needFaceDetect = true;
            if (element->triggerType >= 200 && element->triggerType <= 298)
                item->needHandDetect = true;
        }
        // Any id containing "action" sets the template's action trigger, and a later match
        // overrides an earlier one.
        if (element->id.find("action") != std::string::npos)
            item->actionTriggerType = element->triggerType;
        // Audio elements still count toward detection needs and the action trigger, but are not
        // kept.
        if (element->hasAudio)
            continue;
        item->itemList.push_back(std::move(element));
    }
}

// An order mode of 0 asks for one derived from the kept sticker elements:
// -1 for none, 1 or 2 when all agree, 0 when both are present.
int32_t derivedOrderMode(const TemplateItem& item) {
    bool anyOrder1 = false;
    bool anyOrder2 = false;
    for (const auto& element : item.itemList)
        (element->orderMode == 2 ? anyOrder2 : anyOrder1) = true;
    if (!anyOrder1 && !anyOrder2)
        return -1;
    if (!anyOrder2)
        return 1;
    if (!anyOrder1)
        return 2;
    return 0;
}

}  // namespace

// ".." is refused anywhere in the name, so "a..b.png" fails as well as "../x".
bool isPlainName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
}

std::shared_ptr<TemplateItem> TemplateItem::ParseTemplateItem(const std::string& name,
                                                              const std::string& directory,
                                                              const std::string& paramsName) {
    const std::string base = directory + "/" + paramsName;
    rapidjson::Document document;
    // A document whose root is not an object fails the same way as an unreadable one.
    if (!glimr::loadJsonResource(base, document) || !document.IsObject()) {
        QLN_LOGE("parse file err: %s", base.c_str());
        return nullptr;
    }
    auto item = std::make_shared<TemplateItem>();
    item->templateName = name;
    item->templateDir = directory;
    const Value& root = document;
    // A missing, zero or negative count becomes 1.
    item->maxFaceCount = std::max(readInt(root, "maxFaceCount", 0), 1);
    item->supportPause = jsonutil::GetBool(root, "supportPause", false);
    item->shaderType = readInt(root, "shaderType", 0);
    item->blendMode = readInt(root, "blendMode", 1);
    // The orderMode default depends on shaderType (2 when shaderType is 2, else 1), so shaderType
    // must be read first.
    item->orderMode = readInt(root, "orderMode", item->shaderType == 2 ? 2 : 1);
    item->lipsLut = jsonutil::GetString(root, "lipsLut", "");
    // A refused lipsLut is cleared and logged, but the template still loads.
    if (!acceptName(item->lipsLut, "lipsLut", name))
        item->lipsLut.clear();

    // Sticker elements are read before the order mode is derived, because the derivation looks
    // only at the kept elements.
    if (const Value* list = member(root, "itemList"); list != nullptr && list->IsArray())
        readStickerElements(*list, item.get());
    if (item->orderMode == 0)
        item->orderMode = derivedOrderMode(*item);
    // The root object itself may describe a face-off element. It is appended before those of
    // faceOffItemList, so it becomes the first.
    if (member(root, "featureType") != nullptr)
        addFaceOffElement(root, item.get());
    if (const Value* list = member(root, "faceOffItemList"); list != nullptr && list->IsArray()) {
        for (const Value& object : list->GetArray())
            if (object.IsObject() && object.HasMember("featureType"))
                addFaceOffElement(object, item.get());
    }
    // faceOffType is read only when some face-off element was kept; otherwise it is -1 whatever
    // the document says.
    if (!item->faceOffItemList.empty()) {
        item->firstFaceOffFeatureType = item->faceOffItemList.front()->featureType;
        item->faceOffType = readInt(root, "faceOffType", 0);
    } else {
        item->faceOffType = -1;
    }
    return item;
}

// Element load results are not collected. Sticker elements load before face-off elements.
void TemplateItem::loadResources() {
    for (const auto& element : itemList)
        element->loadResources();
    for (const auto& element : faceOffItemList)
        element->loadResources();
}

void TemplateItem::releaseResources() {
    for (const auto& element : itemList)
        element->releaseResources();
    for (const auto& element : faceOffItemList)
        element->releaseResources();
}

void TemplateItem::setRenderSize(float width, float height) {
    float sx = 1.0f;
    float sy = 1.0f;
    // A zero or negative size leaves both factors at 1. A ratio of exactly 0.75 matches the
    // reference and also gives 1, 1.
    if (width > 0 && height > 0) {
        const float ratio = width / height;
        // A narrower target scales x. 1080 x 1920 has ratio 0.5625, so sx = 720 / (1080 * 960 /
        // 1920) = 720 / 540 = 1.3333.
        if (ratio < 0.75f)
            sx = 720.0f / (width * 960.0f / height);
        else if (ratio > 0.75f)
            sy = 960.0f / (height * 720.0f / width);
    }
    // Only sticker elements receive the factors; face-off elements are left as they are.
    for (const auto& element : itemList) {
        element->renderScaleX = sx;
        element->renderScaleY = sy;
    }
}

void TemplateItem::tick() {
    const int64_t now = timeutil::currentTimeMillis();
    // A lastTickTime of 0 or less marks the first tick and yields a step of 0. Later ticks pass
    // the milliseconds between calls.
    const int64_t step = lastTickTime <= 0 ? 0 : now - lastTickTime;
    lastTickTime = now;
    advanceElements(step);
}

void TemplateItem::advanceElements(int64_t stepMs) {
    // Sticker elements advance before face-off elements, each by the same step.
    for (const auto& element : itemList)
        element->advance(stepMs);
    for (const auto& element : faceOffItemList)
        element->advance(stepMs);
}

int32_t TemplateItem::getActivationCount(int32_t triggerType) const {
    auto found = activationRecords.find(triggerType);
    // A trigger type without a record reads as count 0, time 0 and not held.
    return found == activationRecords.end() ? 0 : found->second.count;
}

bool TemplateItem::isActivationHeld(int32_t triggerType) const {
    auto found = activationRecords.find(triggerType);
    return found != activationRecords.end() && found->second.hold;
}

int64_t TemplateItem::getActivationTime(int32_t triggerType) const {
    auto found = activationRecords.find(triggerType);
    return found == activationRecords.end() ? 0 : found->second.time;
}

void TemplateItem::setActivationCount(int32_t triggerType, int32_t count) {
    ActivationRecord& record = activationRecords[triggerType];
    record.count = count;
    // Setting a count stamps the current time and clears any hold.
    record.time = timeutil::currentTimeMillis();
    record.hold = false;
}

void TemplateItem::setActivationHold(int32_t triggerType, bool hold) {
    auto found = activationRecords.find(triggerType);
    // A missing record is created with count 0 and the current time. An existing record keeps its
    // count and time, and only the hold changes.
    if (found == activationRecords.end())
        found = activationRecords
                    .emplace(triggerType, ActivationRecord{timeutil::currentTimeMillis(), 0, false})
                    .first;
    found->second.hold = hold;
}

}  // namespace motion
