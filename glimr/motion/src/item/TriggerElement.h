#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace glimr {
class FaceAnalyzingManager;
class HandAnalyzing;
}  // namespace glimr

namespace motion {

class TemplateItem;

using FaceList = std::vector<std::shared_ptr<glimr::FaceAnalyzingManager>>;
using HandList = std::vector<std::shared_ptr<glimr::HandAnalyzing>>;

// The face-action or gesture number the trigger engine tests for a trigger
// type; 0 when none.
int32_t getActionType(int32_t triggerType);

// What makes an element show: abstract interface.
class Triggerable {
public:
    virtual ~Triggerable() = default;
    virtual bool update(int32_t detected, const std::shared_ptr<TemplateItem>& item,
                        const FaceList& faces, const HandList& hands,
                        const std::vector<int32_t>& unusedList, int32_t unusedValue) = 0;
    virtual bool check(const std::string& stateName, const std::shared_ptr<void>& object) = 0;
};

// The trigger rules every template element carries, and the per-frame
// judgement of them: whether the element is triggered, and for which faces
// and hands. The element's sequence clock (startTime .. loopCount) lives
// here too, since a failed activation or a finished play count resets it.
// Render thread only.
class TriggerElement : public Triggerable {
public:
    TriggerElement() = default;
    ~TriggerElement() override = default;

    // Matches the trigger type against `detected`, then checks the
    // activation cycle of `item` and the play count; records the result per
    // face (by the tracker's face identifier) and per hand, each limited by
    // the charm range. Returns the overall result.
    bool update(int32_t detected, const std::shared_ptr<TemplateItem>& item, const FaceList& faces,
                const HandList& hands, const std::vector<int32_t>& unusedList,
                int32_t unusedValue) override;
    bool check(const std::string& stateName, const std::shared_ptr<void>& object) override;
    virtual bool loadResources() { return true; }
    virtual void releaseResources() {}
    virtual void advance(int64_t stepMs) { (void)stepMs; }
    virtual void reset();

    // The last update's result for this face or hand; `triggered` when it
    // was not in that update's list (or when there is none).
    bool isTriggeredFor(const std::shared_ptr<glimr::FaceAnalyzingManager>& face) const;
    bool isTriggeredFor(const std::shared_ptr<glimr::HandAnalyzing>& hand) const;
    bool inCharmRange(float value) const { return charmMin <= value && value < charmMax; }
    bool checkActivation(const std::shared_ptr<TemplateItem>& item);
    bool checkPlayCount();

    // The per-face key: the tracker's face identifier of the newest sample.
    static int32_t faceKey(const glimr::FaceAnalyzingManager& face);
    // The per-hand key: the identity of the hand's record.
    static const void* handKey(const glimr::HandAnalyzing& hand);

    // The sequence clock's two steps, shared by both element kinds: the
    // step added to the clocks (the start taken on the first), then
    // frameIndex and loopCount from the frames counted so far over a
    // sequence of `frames` (both 0 without frames).
    void stepClock(int64_t stepMs);
    void setFrameCounter(int64_t counter, int32_t frames);

    bool triggered = false;
    int32_t triggerType = 0;
    std::string triggerState;
    int64_t startTime = 0;
    int64_t totalTime = 0;
    int64_t elapsedTime = 0;
    int32_t frameIndex = 0;
    int64_t loopCount = 0;
    int32_t playCount = 0;
    int32_t activateTriggerType = 0;
    int32_t activateTriggerCount = 0;
    int32_t activateTriggerTotalCount = 0;
    bool lockTriggerCountUntilFail = false;
    float charmMin = 0.0f;
    float charmMax = 1.0f;
    std::unordered_map<int32_t, bool> faceResults;
    std::unordered_map<const void*, bool> handResults;
    // Read from the template and kept; nothing acts on them.
    bool alwaysTriggered = false;
    int64_t triggerFrameDurationTime = 1;
};

}  // namespace motion
