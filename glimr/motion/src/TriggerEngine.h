#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "TemplateItem.h"
#include "TriggerElement.h"

namespace motion {

// The per-frame trigger pass of a sticker renderer: turns the trigger type
// of every sticker element into an action or gesture code, asks the tracked
// faces or hands whether it is happening, feeds the answer to the elements
// and counts activations of the template's scene cycles. Render thread
// only; no lock.
class TriggerEngine {
public:
    using Registry = std::map<int32_t, std::vector<std::shared_ptr<TemplateElement>>>;

    void setFaces(const FaceList& faces) { faces_ = faces; }
    void setHands(const HandList& hands) { hands_ = hands; }
    // Registers the template's sticker elements by trigger type. The
    // template already held (or none) changes nothing, so the registry is
    // built once per loaded template.
    void setTemplate(const std::shared_ptr<TemplateItem>& item);
    // One pass: each code is evaluated once, its activation counted when
    // seen, and every element of its trigger types updated with the value.
    void update();
    // Codes 1-15 ask the faces (1 with a face and no match, the code with
    // one), 16-32 the hands (16 with a hand and no match); 0 otherwise.
    int32_t isTriggered(int32_t code);
    // Only elements without a trigger state are driven here.
    void addElement(const std::shared_ptr<TemplateElement>& element);
    // At most once a second, and not while an active element holds it.
    void countActivation(int32_t triggerType);

    const std::shared_ptr<TemplateItem>& templateItem() const { return template_; }
    const Registry& registry() const { return registry_; }
    const std::map<int32_t, int32_t>& passCache() const { return passCache_; }
    // Evaluations made (not served from the pass cache) since construction.
    int64_t evaluations() const { return evaluations_; }

private:
    std::shared_ptr<TemplateItem> template_;
    FaceList faces_;
    HandList hands_;
    // Handed to every element update; nothing fills them.
    std::vector<int32_t> extraNumbers_;
    int32_t extraValue_ = 0;
    Registry registry_;
    std::map<int32_t, int32_t> passCache_;
    int64_t evaluations_ = 0;
};

}  // namespace motion
