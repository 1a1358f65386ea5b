// One step of the OpenGL filter chain: a GLSL program drawn as a full-screen
// quad from an input texture into the filter's own texture through its own
// frame buffer, or into whatever frame buffer is bound (the window) when the
// filter has none. It owns the program, the frame buffer with its texture
// and depth render buffer, and the texture coordinates that crop, rotation
// and mirroring bend. GL calls run only on the drawing thread; the geometry
// and uniform setters may be called from any thread: they write atomic
// fields and post a task that runs at the start of the next draw.
//
// Vertex data comes from the filter's own memory (client arrays). GL keeps
// an enabled array's pointer after the draw, and a GL call tracer or a
// driver that fetches every enabled array reads it at the next draw of any
// program; so the base enables each array through enableClientArray and
// disables all of them once its draw is done: no array outlives the draw
// that pointed at this filter's memory.
#pragma once

#include <GL/glew.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "filter/CGLTaskQueue.h"

// A crop of a source picture; every field -1 when unset.
struct CropRect {
    int32_t x = -1;
    int32_t y = -1;
    int32_t crop_width = -1;
    int32_t crop_height = -1;
    int32_t source_width = -1;
    int32_t source_height = -1;
};
static_assert(sizeof(CropRect) == 24, "six 32-bit integers");

using ZVQuad = std::array<float, 8>;

class CBaseFilter {
public:
    static const char kDefaultVertexShader[];
    static const char kDefaultFragmentShader[];
    static const char kOldGLHeader[];
    static const char kNewGLHeader[];
    static constexpr ZVQuad kStandardPositions = {-1, -1, 1, -1, -1, 1, 1, 1};
    static constexpr ZVQuad kStandardTextureCoordinates = {0, 0, 1, 0, 0, 1, 1, 1};

    CBaseFilter(const char* vertex_source = kDefaultVertexShader,
                const char* fragment_source = kDefaultFragmentShader);
    virtual ~CBaseFilter();
    CBaseFilter(const CBaseFilter&) = delete;
    CBaseFilter& operator=(const CBaseFilter&) = delete;

    virtual bool Init();
    virtual bool onInit();
    virtual void onOutputSizeChanged(int width, int height);
    virtual int onDrawDataToTexture(const uint8_t* pixels, int width, int height, int format);
    virtual GLuint onDrawToFrameBuffer(int input, GLuint depth_render_buffer, GLuint frame_buffer);
    virtual GLuint onDrawToTexture(int input);
    virtual void onDrawArraysPre() {}
    virtual int onDraw(int input);
    virtual void Release();
    virtual void setNoFrameBuffer(bool no_frame_buffer);
    virtual void setClearPreFrame(bool clear);

    void setXMirror(bool mirror);
    void setYMirror(bool mirror);
    void setRotation(int degrees);
    // Null clears the crop to zeros (which leaves the coordinates alone).
    void setCrop(const CropRect* crop);
    void setUniformInt(GLint location, int value);
    void setUniformFloat(GLint location, float value);
    // The pointed-to floats are read when the task runs.
    void setUniformVec2(GLint location, const float* values);
    void setUniformVec4(GLint location, const float* values);

    int outputWidth() const { return output_width_; }
    int outputHeight() const { return output_height_; }
    GLuint program() const { return program_ < 0 ? 0 : static_cast<GLuint>(program_); }
    GLuint texture() const { return texture_; }
    GLuint frameBuffer() const { return frame_buffer_; }
    GLuint depthRenderBuffer() const { return depth_render_buffer_; }
    const ZVQuad& textureCoordinates() const { return texture_coordinates_; }
    const std::string& vertexSource() const { return vertex_source_; }
    const std::string& fragmentSource() const { return fragment_source_; }
    // Runs the settings posted so far; the next draw does this itself.
    void runPendingTasks() { tasks_.runPending(); }

    // The texture coordinates for these geometry settings, from the
    // standard ones.
    static ZVQuad ComputeTextureCoordinates(int rotation, const CropRect& crop, bool x_mirror,
                                            bool y_mirror);

protected:
    // Points the attribute at `components` floats per vertex in `data` and
    // enables it until disableClientArrays, which onDraw calls after its
    // draw. A location of -1 (an attribute the program does not use) is
    // skipped.
    void enableClientArray(GLint location, GLint components, const float* data);
    void disableClientArrays();

    GLint positionLocation() const { return position_location_; }
    GLint coordinateLocation() const { return coordinate_location_; }
    GLint samplerLocation() const { return sampler_location_; }
    CGLTaskQueue& tasks() { return tasks_; }

private:
    void postGeometryUpdate();
    void deleteFrameBuffer();

    int output_width_ = -1;
    int output_height_ = -1;
    std::string vertex_source_;
    std::string fragment_source_;
    int program_ = -1;
    GLuint frame_buffer_ = 0;
    GLuint texture_ = 0;
    // One per frame buffer, of its size: a depth buffer of another size
    // would clip every clear and draw to the overlap.
    GLuint depth_render_buffer_ = 0;
    GLint sampler_location_ = -1;
    GLint position_location_ = -1;
    GLint coordinate_location_ = -1;
    bool no_frame_buffer_ = false;
    bool clear_previous_frame_ = true;
    int upload_texture_ = -1;
    int upload_width_ = -1;
    int upload_height_ = -1;
    GLint upload_format_ = 0;
    ZVQuad positions_ = kStandardPositions;
    ZVQuad texture_coordinates_ = kStandardTextureCoordinates;
    // Written by the setters from any thread, read by the geometry task.
    std::atomic<int32_t> crop_x_{-1}, crop_y_{-1}, crop_width_{-1}, crop_height_{-1},
        crop_source_width_{-1}, crop_source_height_{-1};
    std::atomic<bool> x_mirror_{false};
    std::atomic<bool> y_mirror_{false};
    std::atomic<int> rotation_{0};
    CGLTaskQueue tasks_;
    // The arrays enabled for the draw under way (three inputs: four arrays;
    // the rest is headroom).
    static constexpr int kMaxClientArrays = 8;
    std::array<GLuint, kMaxClientArrays> enabled_arrays_{};
    int enabled_array_count_ = 0;
};

// A filter with a second input texture (on texture unit 3).
class CBaseTwoInputFilter : public CBaseFilter {
public:
    using CBaseFilter::CBaseFilter;
    bool onInit() override;
    void onDrawArraysPre() override;
    void Release() override;
    virtual GLuint onDrawToTexture2(int input, GLuint second);

protected:
    GLint coordinate2_location_ = -1;
    GLint sampler2_location_ = -1;
    GLuint second_texture_ = 0;
    ZVQuad second_coordinates_ = kStandardTextureCoordinates;
};

// A filter with a third input texture (on texture unit 4).
class CBaseThreeInputFilter : public CBaseTwoInputFilter {
public:
    using CBaseTwoInputFilter::CBaseTwoInputFilter;
    bool onInit() override;
    void onDrawArraysPre() override;
    void Release() override;
    virtual GLuint onDrawToTexture3(int input, GLuint second, int third);

protected:
    GLint coordinate3_location_ = -1;
    GLint sampler3_location_ = -1;
    int third_texture_ = -1;
    ZVQuad third_coordinates_ = kStandardTextureCoordinates;
};
