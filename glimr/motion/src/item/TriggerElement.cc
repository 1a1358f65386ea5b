// Trigger rules of template elements: the match table, the scene cycle
// kept in the template's activation records, the play count, and the
// per-face and per-hand results limited by the charm range.
#include "TriggerElement.h"

#include "FaceAnalyzingManager.h"
#include "HandAnalyzing.h"
#include "TemplateItem.h"
#include "TimeTrace.h"

namespace motion {

// Maps a trigger type onto an action number by a fixed offset for each range. For example, type 2
// gives 1, type 5 gives 4, and type 105 also gives 4. Type 16 gives 13 and type 203 gives 19.
// Types 501 and 801 map to themselves, and any type outside the listed ranges gives 0.
int32_t getActionType(int32_t triggerType) {
    if (triggerType == 2)
        return 1;
    if (triggerType >= 3 && triggerType <= 10)
        return triggerType - 1;
    if (triggerType >= 103 && triggerType <= 110)
        return triggerType - 101;
    if (triggerType >= 14 && triggerType <= 18)
        return triggerType - 3;
    if (triggerType >= 200 && triggerType <= 210)
        return triggerType - 184;
    if (triggerType == 400)
        return 35;
    if (triggerType == 501 || triggerType == 801)
        return triggerType;
    return 0;
}

namespace {

// Some types have their own rule. Every other type matches only when it lies in 200 to 298 and
// `detected` equals its getActionType value. So types 3 to 9, 103 to 109 and 400 never match here.
bool matches(int32_t triggerType, int32_t detected) {
    switch (triggerType) {
        case 1:
            return true;
        case 2:
            // Only a detection of 0 misses.
            return detected != 0;
        case 10:
            return detected == 9;
        case 110:
            // Matches every positive detection except 9, which is the value type 10 needs.
            return detected >= 1 && detected != 9;
        case 200:
            if (detected == 16)
                return true;
            break;
        case 501:
            return detected == 501;
        default:
            break;
    }
    // Worked: type 205 with detection 21 matches, since 205 - 184 = 21. Type 250 is outside
    // getActionType's ranges and gets 0, so only a detection of 0 matches it.
    return triggerType >= 200 && triggerType <= 298 && detected == getActionType(triggerType);
}

}  // namespace

int32_t TriggerElement::faceKey(const glimr::FaceAnalyzingManager& face) {
    return face.getFaceId();
}

const void* TriggerElement::handKey(const glimr::HandAnalyzing& hand) {
    return &hand;
}

// The activation check runs before the play count, and either one failing resets the sequence
// clock. The face and hand maps are rebuilt on every call, so no entry from an earlier frame
// survives.
bool TriggerElement::update(int32_t detected, const std::shared_ptr<TemplateItem>& item,
                            const FaceList& faces, const HandList& hands,
                            const std::vector<int32_t>& /*unusedList*/, int32_t /*unusedValue*/) {
    bool ok = false;
    if (matches(triggerType, detected)) {
        ok = checkActivation(item);
        if (ok)
            ok = checkPlayCount();
    }
    triggered = ok;
    faceResults.clear();
    for (const auto& face : faces)
        if (face != nullptr)
            faceResults[faceKey(*face)] = triggered && inCharmRange(face->randomPhase());
    handResults.clear();
    for (const auto& hand : hands)
        if (hand != nullptr)
            handResults[handKey(*hand)] = triggered && inCharmRange(hand->randomPhase());
    return triggered;
}

bool TriggerElement::check(const std::string& /*stateName*/,
                           const std::shared_ptr<void>& /*object*/) {
    return true;
}

// totalTime is left alone, so it keeps counting across failed activations and finished play
// counts.
void TriggerElement::reset() {
    startTime = 0;
    elapsedTime = 0;
    frameIndex = 0;
    loopCount = 0;
}

void TriggerElement::stepClock(int64_t stepMs) {
    // A start time of 0 or less means not started, so the first step after reset takes the wall
    // clock.
    if (startTime <= 0)
        startTime = timeutil::currentTimeMillis();
    totalTime += stepMs;
    elapsedTime += stepMs;
}

// Worked: counter 25 over 10 frames gives loopCount 2 and frameIndex 5. Fewer than 1 frame skips
// the division.
void TriggerElement::setFrameCounter(int64_t counter, int32_t frames) {
    if (frames >= 1) {
        loopCount = counter / frames;
        frameIndex = int32_t(counter % frames);
    } else {
        loopCount = 0;
        frameIndex = 0;
    }
}

bool TriggerElement::isTriggeredFor(
    const std::shared_ptr<glimr::FaceAnalyzingManager>& face) const {
    if (face == nullptr || faceResults.empty())
        return triggered;
    auto found = faceResults.find(faceKey(*face));
    return found == faceResults.end() ? triggered : found->second;
}

bool TriggerElement::isTriggeredFor(const std::shared_ptr<glimr::HandAnalyzing>& hand) const {
    if (hand == nullptr || handResults.empty())
        return triggered;
    auto found = handResults.find(handKey(*hand));
    return found == handResults.end() ? triggered : found->second;
}

// With no item, or with a total count of 0 or less, activation always passes.
bool TriggerElement::checkActivation(const std::shared_ptr<TemplateItem>& item) {
    if (item == nullptr)
        return true;
    const int32_t key = item->actionTriggerType;
    if (activateTriggerTotalCount <= 0)
        return true;
    // Only activation type 0 reads the item's count; any other type passes only if
    // activateTriggerCount is 0. Worked: with total 3 and count 1, an activation count of 4 leaves
    // remainder 1 and passes, while 5 leaves 2 and resets.
    const int32_t remainder =
        activateTriggerType == 0 ? item->getActivationCount(key) % activateTriggerTotalCount : 0;
    if (remainder == activateTriggerCount) {
        if (playCount > 0 || lockTriggerCountUntilFail)
            item->setActivationHold(key, true);
        return true;
    }
    reset();
    return false;
}

bool TriggerElement::checkPlayCount() {
    // A playCount of 0 or less means no limit. With playCount 2, the clock resets once 2 loops are
    // done.
    if (playCount > 0 && loopCount >= playCount) {
        reset();
        return false;
    }
    return true;
}

}  // namespace motion
