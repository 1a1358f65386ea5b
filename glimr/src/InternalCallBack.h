#pragma once

#include <cstdarg>
#include <cstdint>

#include "GlimrTypes.h"
#include "bgfx/bgfx.h"

namespace glimr {

// The graphics kit's callback for one SDK instance: fatal reports and screen
// shots go on to the host's callback, traces to the SDK's log. A fatal
// report marks the instance failed once the host has been told: from then
// on it draws nothing. Called on the render thread only.
class InternalCallBack : public bgfx::CallbackI {
public:
    explicit InternalCallBack(GlimrCallback* host) : host_(host) {}
    ~InternalCallBack() override;

    void fatal(const char* filePath, uint16_t line, bgfx::Fatal::Enum code,
               const char* message) override;
    void traceVargs(const char* filePath, uint16_t line, const char* format, va_list args) override;
    void profilerBegin(const char* /*name*/, uint32_t /*abgr*/, const char* /*filePath*/,
                       uint16_t /*line*/) override {}
    void profilerBeginLiteral(const char* /*name*/, uint32_t /*abgr*/, const char* /*filePath*/,
                              uint16_t /*line*/) override {}
    void profilerEnd() override {}
    uint32_t cacheReadSize(uint64_t /*id*/) override { return 0; }
    bool cacheRead(uint64_t /*id*/, void* /*data*/, uint32_t /*size*/) override { return false; }
    void cacheWrite(uint64_t /*id*/, const void* /*data*/, uint32_t /*size*/) override {}
    void screenShot(const char* path, uint32_t width, uint32_t height, uint32_t pitch,
                    const void* data, uint32_t size, bool yflip) override;
    void captureBegin(uint32_t /*width*/, uint32_t /*height*/, uint32_t /*pitch*/,
                      bgfx::TextureFormat::Enum /*format*/, bool /*yflip*/) override {}
    void captureEnd() override {}
    void captureFrame(const void* /*data*/, uint32_t /*size*/) override {}

    bool hasFailed() const { return failed_; }

private:
    GlimrCallback* host_;
    bool failed_ = false;
};

}  // namespace glimr
