// The trigger pass of a sticker renderer: one evaluation per action code
// and pass, activations counted at most once a second, every registered
// element updated with what its code showed.
#include "TriggerEngine.h"

#include "FaceAnalyzingManager.h"
#include "HandAnalyzing.h"
#include "TimeTrace.h"

namespace motion {

namespace {

// Face actions, 1 standing for a face being present.
constexpr int32_t kFirstFaceCode = 1;
constexpr int32_t kLastFaceCode = 15;
// Hand gestures, 16 standing for a hand being present.
constexpr int32_t kFirstHandCode = 16;
constexpr int32_t kLastHandCode = 32;
// An action held in view is counted again once this much time has passed.
constexpr int64_t kActivationIntervalMs = 1000;

}  // namespace

void TriggerEngine::setTemplate(const std::shared_ptr<TemplateItem>& item) {
    if (item == nullptr || item == template_)
        return;
    template_ = item;
    registry_.clear();
    for (const auto& element : item->itemList)
        addElement(element);
}

void TriggerEngine::addElement(const std::shared_ptr<TemplateElement>& element) {
    if (element == nullptr || !element->triggerState.empty())
        return;
    registry_[element->triggerType].push_back(element);
}

void TriggerEngine::update() {
    passCache_.clear();
    for (const auto& [triggerType, elements] : registry_) {
        const int32_t code = getActionType(triggerType);
        auto [cached, isNew] = passCache_.try_emplace(code, 0);
        if (isNew) {
            cached->second = isTriggered(code);
            ++evaluations_;
        }
        const int32_t value = cached->second;
        // Code 0 (no action) "is seen" whenever nothing is found: such a
        // type counts once a second.
        if (value == code)
            countActivation(triggerType);
        for (const auto& element : elements)
            element->update(value, template_, faces_, hands_, extraNumbers_, extraValue_);
    }
}

int32_t TriggerEngine::isTriggered(int32_t code) {
    if (code >= kFirstFaceCode && code <= kLastFaceCode) {
        if (faces_.empty())
            return 0;
        for (const auto& face : faces_)
            if (face != nullptr && face->checkTrigger(code))
                return code;
        return kFirstFaceCode;
    }
    if (code >= kFirstHandCode && code <= kLastHandCode) {
        if (hands_.empty())
            return 0;
        for (const auto& hand : hands_)
            if (hand != nullptr && hand->matchesGesture(code))
                return code;
        return kFirstHandCode;
    }
    return 0;
}

void TriggerEngine::countActivation(int32_t triggerType) {
    if (template_ == nullptr)
        return;
    const int64_t now = timeutil::currentTimeMillis();
    if (!template_->isActivationHeld(triggerType) &&
        now - template_->getActivationTime(triggerType) > kActivationIntervalMs)
        template_->setActivationCount(triggerType, template_->getActivationCount(triggerType) + 1);
    template_->setActivationHold(triggerType, false);
}

}  // namespace motion
