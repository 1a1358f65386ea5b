// The motion renderer factory: a template folder in, the face-off and
// sticker nodes that draw it out.
#include "MotionRendererFactory.h"

#include <cstdio>

namespace motion {

namespace {

// The document name ParseTemplateItem reads inside the template folder.
const char kDocumentName[] = "params";
constexpr int32_t kOrderStickerOnly = 1;
constexpr int32_t kOrderWithPlaceholder = 0;
constexpr int32_t kOrderFaceOffOnly = 2;

}  // namespace

RendererFactorySetting::RendererFactorySetting(const std::shared_ptr<TemplateItem>& item)
    : templateItem(item) {
    if (item == nullptr)
        return;
    // Example: order 0 with face-off pictures gives placeholder, face-off, sticker; order 1
    // without them gives sticker alone. Any other order value gives face-off at most.
    const int32_t order = item->orderMode;
    if (order == kOrderWithPlaceholder || order == kOrderFaceOffOnly)
        rendererKinds.push_back(kPlaceholder);
    if (!item->faceOffItemList.empty())
        rendererKinds.push_back(kFaceOff);
    if (order == kOrderWithPlaceholder || order == kOrderStickerOnly)
        rendererKinds.push_back(kSticker);
}

// Qualified, so the template's resources are released along with the nodes.
MotionRendererFactory::~MotionRendererFactory() {
    MotionRendererFactory::reset();
}

bool MotionRendererFactory::loadTemplate(fusion::FusionEngine* engine, const std::string& name,
                                         const std::string& directory) {
    // A new factory's folder is empty, so an empty folder on the first call returns false and does
    // nothing.
    if (directory == templateDir_)
        return false;
    reset();
    templateDir_ = directory;
    // An empty folder would name "/params" at the file-system root, where
    // a planted file must not become a template: unloading reads nothing.
    if (directory.empty())
        return true;
    // If the parse yields no template, createRenderer builds nothing and the root stays empty
    // after the reset.
    template_ = TemplateItem::ParseTemplateItem(name, directory, kDocumentName);
    createRenderer(engine);
    return true;
}

std::shared_ptr<fusion::Renderer> MotionRendererFactory::createRenderer(
    fusion::FusionEngine* engine) {
    if (template_ == nullptr)
        return nullptr;
    template_->loadResources();
    const RendererFactorySetting setting(template_);
    std::shared_ptr<fusion::LinkedRenderGraph> graph;
    // The placeholder counts as a kind, so order 0 without face-off pictures still gets a graph
    // holding only the sticker.
    if (setting.rendererKinds.size() > 1)
        graph = std::make_shared<fusion::LinkedRenderGraph>(engine, template_->templateName);

    for (int32_t kind : setting.rendererKinds) {
        std::shared_ptr<fusion::Renderer> node;
        if (kind == RendererFactorySetting::kFaceOff) {
            faceOff_ = std::make_shared<FaceOffRenderer>(
                engine, makeRendererName("faceoff"), "vs_motion_face_off", "fs_motion_face_off", 0);
            faceOff_->setItems(template_->faceOffItemList);
            node = faceOff_;
        } else if (kind == RendererFactorySetting::kSticker) {
            sticker_ = std::make_shared<MotionCommonRenderer>(engine, makeRendererName("motion"));
            sticker_->setTemplate(template_);
            node = sticker_;
        }
        // Placeholder kinds build no node.
        if (node == nullptr)
            continue;
        if (graph != nullptr)
            graph->append(node.get());
        else
            rootRenderer_ = node;
    }
    if (graph != nullptr) {
        graph->updateGraph();
        rootRenderer_ = graph;
    }
    // Order 2 without face-off pictures has only the placeholder kind, so no graph and no node are
    // made and the returned root is whatever rootRenderer_ already held.
    return rootRenderer_;
}

void MotionRendererFactory::reset() {
    // The graph goes first: it refers to the renderers without owning them.
    BaseRendererFactory::reset();
    faceOff_.reset();
    sticker_.reset();
    if (template_ != nullptr) {
        // Pairs with the loadResources call made in createRenderer.
        template_->releaseResources();
        template_.reset();
    }
}

// Before a template is built, both renderers are null and the faces go nowhere.
void MotionRendererFactory::setFaceData(const FaceList& faces) {
    if (sticker_ != nullptr)
        sticker_->setFaceData(faces);
    if (faceOff_ != nullptr)
        faceOff_->setFaces(faces);
}

void MotionRendererFactory::setHandData(const HandList& hands) {
    if (sticker_ != nullptr)
        sticker_->setHandData(hands);
}

void MotionRendererFactory::setAlpha(float alpha) {
    if (faceOff_ != nullptr)
        faceOff_->setAlpha(alpha);
}

bool MotionRendererFactory::needFaceDetect() const {
    // False until a root is built, even when the template asks for detection, for instance the
    // order-2 case that builds nothing.
    return rootRenderer_ != nullptr && template_ != nullptr && template_->needFaceDetect;
}

bool MotionRendererFactory::needHandDetect() const {
    return rootRenderer_ != nullptr && template_ != nullptr && template_->needHandDetect;
}

std::string MotionRendererFactory::makeRendererName(const std::string& kind) const {
    char address[32];
    std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(this));
    return kind + "_" + address;
}

}  // namespace motion
