#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FaceOffRenderer.h"
#include "MotionCommonRenderer.h"
#include "RenderGraph.h"
#include "TemplateItem.h"

namespace motion {

// Turns a template folder into the render nodes that draw it and holds
// them; the root chain places rootRenderer between the cosmetic graph and
// face reshaping. Render thread only.
class BaseRendererFactory {
public:
    virtual ~BaseRendererFactory() = default;
    virtual bool loadTemplate(fusion::FusionEngine* engine, const std::string& name,
                              const std::string& directory) = 0;
    virtual void setFaceData(const FaceList& faces) = 0;
    virtual void setHandData(const HandList& hands) = 0;
    virtual std::shared_ptr<fusion::Renderer> createRenderer(fusion::FusionEngine* engine) = 0;
    // Drops the built nodes.
    virtual void reset() { rootRenderer_.reset(); }

    const std::shared_ptr<fusion::Renderer>& rootRenderer() const { return rootRenderer_; }
    const std::string& templateDir() const { return templateDir_; }

protected:
    std::shared_ptr<fusion::Renderer> rootRenderer_;
    std::string templateDir_;
};

// Which nodes one createRenderer call builds, in build order.
struct RendererFactorySetting {
    static constexpr int32_t kPlaceholder = 1;  // builds nothing
    static constexpr int32_t kFaceOff = 2;
    static constexpr int32_t kSticker = 5;

    explicit RendererFactorySetting(const std::shared_ptr<TemplateItem>& item);

    std::vector<int32_t> rendererKinds;
    std::shared_ptr<TemplateItem> templateItem;
};

// The factory of motion, make-up and hand templates: a face-off renderer
// when the template has face-off pictures, a sticker renderer for order
// modes 0 and 1, both in one chain (face-off first) when there is more
// than one kind.
class MotionRendererFactory : public BaseRendererFactory {
public:
    MotionRendererFactory() = default;
    ~MotionRendererFactory() override;
    MotionRendererFactory(const MotionRendererFactory&) = delete;
    MotionRendererFactory& operator=(const MotionRendererFactory&) = delete;

    // True when a new folder was taken (also when its template did not
    // parse); false, changing nothing, for the folder already loaded. An
    // empty folder unloads without reading any file.
    bool loadTemplate(fusion::FusionEngine* engine, const std::string& name,
                      const std::string& directory) override;
    void setFaceData(const FaceList& faces) override;
    void setHandData(const HandList& hands) override;
    std::shared_ptr<fusion::Renderer> createRenderer(fusion::FusionEngine* engine) override;
    void reset() override;

    void setAlpha(float alpha);
    bool needFaceDetect() const;
    bool needHandDetect() const;
    // The kind word, "_" and this factory's address, so that two factories
    // never give a node the same name.
    std::string makeRendererName(const std::string& kind) const;

    const std::shared_ptr<TemplateItem>& templateItem() const { return template_; }
    const std::shared_ptr<FaceOffRenderer>& faceOffRenderer() const { return faceOff_; }
    const std::shared_ptr<MotionCommonRenderer>& stickerRenderer() const { return sticker_; }

private:
    std::shared_ptr<TemplateItem> template_;
    std::shared_ptr<FaceOffRenderer> faceOff_;
    std::shared_ptr<MotionCommonRenderer> sticker_;
};

}  // namespace motion
