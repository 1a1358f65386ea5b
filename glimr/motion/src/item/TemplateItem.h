#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "FaceOffElement.h"
#include "TemplateElement.h"

namespace motion {

// One scene-cycle counter of a template, keyed by trigger type.
struct ActivationRecord {
    int64_t time = 0;  // wall clock, ms, when the count was last set
    int32_t count = 0;
    bool hold = false;
};

// A loaded motion template: the document's values, its sticker and
// face-off elements, the clock that drives their sequences and the
// activation records of its scene cycles. Render thread only.
class TemplateItem {
public:
    TemplateItem() = default;
    virtual ~TemplateItem() = default;

    // Reads `directory` + "/" + `paramsName` (".wmc" before ".json");
    // empty when the document cannot be read (logged). Element names that
    // would leave the directory are refused with a warning.
    static std::shared_ptr<TemplateItem> ParseTemplateItem(const std::string& name,
                                                           const std::string& directory,
                                                           const std::string& paramsName);

    virtual void loadResources();
    virtual void releaseResources();

    // Render-size factors of every sticker element for a w x h target in
    // the template's 720 x 960 reference frame.
    void setRenderSize(float width, float height);
    // Advances every element by the wall-clock time since the last tick
    // (nothing on the first).
    void tick();
    void advanceElements(int64_t stepMs);

    int32_t getActivationCount(int32_t triggerType) const;
    bool isActivationHeld(int32_t triggerType) const;
    int64_t getActivationTime(int32_t triggerType) const;
    void setActivationCount(int32_t triggerType, int32_t count);
    void setActivationHold(int32_t triggerType, bool hold);

    std::string templateName;
    std::string templateDir;
    int32_t maxFaceCount = 1;
    int32_t orderMode = 1;
    int32_t blendMode = 1;
    int32_t shaderType = 0;
    bool supportPause = false;
    std::string lipsLut;
    std::vector<std::shared_ptr<TemplateElement>> itemList;
    std::vector<std::shared_ptr<FaceOffElement>> faceOffItemList;
    int32_t firstFaceOffFeatureType = 0;
    int32_t faceOffType = -1;
    int32_t actionTriggerType = 0;
    bool needHandDetect = false;
    bool needFaceDetect = false;
    int64_t lastTickTime = 0;
    std::unordered_map<int32_t, ActivationRecord> activationRecords;
};

// Whether a name from a template document may be joined to the template's
// directory: not empty, and no "/", "\" or "..".
bool isPlainName(const std::string& name);

}  // namespace motion
