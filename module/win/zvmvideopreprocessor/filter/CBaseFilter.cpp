/*
 * Base of every GL pass. It builds a program from vertex and fragment sources under a version
 * header chosen from the context. onOutputSizeChanged sizes an output texture with a depth buffer
 * and framebuffer, and each draw renders one four-vertex triangle strip. Uniform and geometry
 * setters only post work to tasks_, which onDraw runs after making the program current, so their
 * values apply on the next draw. Two- and three-input subclasses bind extra textures on units 3
 * and 4 just before the draw call. Release frees the GL objects; the destructor stops the queue.
 */
#include "filter/CBaseFilter.h"

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"
#include "common/COpenGlUtils.h"

#define VPLOG(level, ...) \
    ZVCVPLog((level), "BaseFilter", __func__, __LINE__, zvf_current_thread_id(), __VA_ARGS__)

const char CBaseFilter::kDefaultVertexShader[] =
    "attribute vec4 position;\n"
    "attribute vec4 inputTextureCoordinate;\n"
    "varying vec2 textureCoordinate;\n"
    "void main() {\n"
    "    gl_Position = position;\n"
    "    textureCoordinate = inputTextureCoordinate.xy;\n"
    "}\n";
const char CBaseFilter::kDefaultFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture;\n"
    "void main() {\n"
    "    gl_FragColor = texture2D(inputImageTexture, textureCoordinate);\n"
    "}\n";
// The empty defines remove the precision qualifiers that GLSL 1.10 lacks, so one shader text
// compiles under either header.
const char CBaseFilter::kOldGLHeader[] =
    "#version 110 \n#define highp\n#define mediump\n#define lowp\n";
const char CBaseFilter::kNewGLHeader[] = "#version 150 compatibility\nprecision highp float; ";

namespace {

// Texture units of the second and third inputs.
constexpr GLint kSecondTextureUnit = 3;
constexpr GLint kThirdTextureUnit = 4;
constexpr int kQuarterTurn = 90;
constexpr int kFullTurn = 360;

// Contexts below 3.2 know no compatibility profile: they get GLSL 1.10.
bool OldGL(int major, int minor) {
    return major < 3 || (major == 3 && minor < 2);
}

// The mapping is a single four-cycle, so four turns restore the quad and two turns reverse the
// order of the pairs.
ZVQuad TurnOnce(const ZVQuad& old) {
    // New pairs 1, 2, 3, 4 are the old pairs 2, 4, 1, 3.
    constexpr int kFrom[4] = {1, 3, 0, 2};
    ZVQuad turned{};
    for (int pair = 0; pair < 4; pair++) {
        turned[pair * 2] = old[kFrom[pair] * 2];
        turned[pair * 2 + 1] = old[kFrom[pair] * 2 + 1];
    }
    return turned;
}

}  // namespace

// A null source falls back to the pass-through vertex or fragment shader.
CBaseFilter::CBaseFilter(const char* vertex_source, const char* fragment_source)
    : vertex_source_(vertex_source ? vertex_source : kDefaultVertexShader),
      fragment_source_(fragment_source ? fragment_source : kDefaultFragmentShader) {}

CBaseFilter::~CBaseFilter() {
    tasks_.stop();
}

bool CBaseFilter::Init() {
    int major = 0;
    int minor = 0;
    COpenGlUtils::getGL150Version(&major, &minor);
    const char* header = OldGL(major, minor) ? kOldGLHeader : kNewGLHeader;
    // The header must come first in each source, so it is prepended before onInit compiles them.
    vertex_source_ = header + vertex_source_;
    fragment_source_ = header + fragment_source_;
    if (!onInit()) {
        VPLOG("ERROR", "onInit Failed!");
        return false;
    }
    return true;
}

bool CBaseFilter::onInit() {
    GLuint program = COpenGlUtils::loadProgram(vertex_source_.c_str(), fragment_source_.c_str());
    // GL never names a program 0, so a result below 1 means loading failed.
    if (program < 1) {
        VPLOG("ERROR", "Load shader Failed!!! ");
        return false;
    }
    program_ = static_cast<int>(program);
    // Names absent from the shader give -1, which enableClientArray ignores.
    position_location_ = glGetAttribLocation(program, "position");
    coordinate_location_ = glGetAttribLocation(program, "inputTextureCoordinate");
    sampler_location_ = glGetUniformLocation(program, "inputImageTexture");
    glClearColor(0, 0, 0, 0);
    return true;
}

// Zero names are skipped and all three are reset, so repeated calls do nothing.
void CBaseFilter::deleteFrameBuffer() {
    if (frame_buffer_)
        glDeleteFramebuffers(1, &frame_buffer_);
    if (texture_)
        glDeleteTextures(1, &texture_);
    if (depth_render_buffer_)
        glDeleteRenderbuffers(1, &depth_render_buffer_);
    frame_buffer_ = 0;
    texture_ = 0;
    depth_render_buffer_ = 0;
}

void CBaseFilter::onOutputSizeChanged(int width, int height) {
    // An unchanged size keeps the existing buffers and the viewport.
    if (width == output_width_ && height == output_height_)
        return;
    output_width_ = width;
    output_height_ = height;
    glViewport(0, 0, width, height);
    // Without a frame buffer only the viewport follows the size, and any existing buffers stay as
    // they are.
    if (no_frame_buffer_)
        return;
    deleteFrameBuffer();
    COpenGlUtils::createTexture(width, height, &texture_);
    glGenRenderbuffers(1, &depth_render_buffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_render_buffer_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT, width, height);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
    glGenFramebuffers(1, &frame_buffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                              depth_render_buffer_);
    // An incomplete buffer is only logged; setup continues and drawing still targets it.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        VPLOG("ERROR", "frame buffer of %dx%d incomplete", width, height);
    // Everything is unbound so later GL calls cannot change this pass's objects.
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

int CBaseFilter::onDrawDataToTexture(const uint8_t* pixels, int width, int height, int format) {
    if (!pixels) {
        VPLOG("ERROR", "buffer is NULL");
        return -1;
    }
    // Only format 6 uploads as RGBA; every other value uploads as RGB.
    GLint gl_format = format == 6 ? GL_RGBA : GL_RGB;
    // A texture of another size or layout is made anew: a partial upload
    // into a smaller one would write outside it.
    if (upload_texture_ != -1 &&
        (width != upload_width_ || height != upload_height_ || gl_format != upload_format_)) {
        GLuint old = static_cast<GLuint>(upload_texture_);
        glDeleteTextures(1, &old);
        upload_texture_ = -1;
    }
    // The kept texture, or -1 after a change of size or layout, is handed to loadTexture, and its
    // result becomes the new upload texture.
    upload_texture_ = static_cast<int>(
        COpenGlUtils::loadTexture(pixels, gl_format, gl_format, width, height, upload_texture_));
    upload_width_ = width;
    upload_height_ = height;
    upload_format_ = gl_format;
    return upload_texture_;
}

// Draws into the caller's framebuffer but still returns this pass's own texture_.
GLuint CBaseFilter::onDrawToFrameBuffer(int input, GLuint depth_render_buffer,
                                        GLuint frame_buffer) {
    glBindRenderbuffer(GL_RENDERBUFFER, depth_render_buffer);
    glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer);
    glUseProgram(program());
    onDraw(input);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
    return texture_;
}

GLuint CBaseFilter::onDrawToTexture(int input) {
    glBindRenderbuffer(GL_RENDERBUFFER, depth_render_buffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
    // texture_ is attached again before each draw; when it is 0 nothing is attached and 0 is
    // returned.
    if (texture_)
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    glUseProgram(program());
    onDraw(input);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
    return texture_;
}

int CBaseFilter::onDraw(int input) {
    if (clear_previous_frame_)
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glUseProgram(program());
    // glUniform writes to the current program, so queued uniform sets must run after glUseProgram;
    // queued geometry updates also land here, before the coordinates are bound.
    tasks_.runPending();
    enableClientArray(position_location_, 2, positions_.data());
    enableClientArray(coordinate_location_, 2, texture_coordinates_.data());
    // An input of -1 binds no texture and leaves the sampler as it was.
    if (input != -1) {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(input));
        glUniform1i(sampler_location_, 0);
    }
    // Hook for subclasses to bind further inputs after unit 0 is set.
    onDrawArraysPre();
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    disableClientArrays();
    if (input != -1)
        glBindTexture(GL_TEXTURE_2D, 0);
    return 0;
}

// The data pointer is client memory read by glDrawArrays, so it must stay valid until the draw
// returns. Each index is recorded once, up to kMaxClientArrays, so disableClientArrays can turn
// off exactly those it enabled.
void CBaseFilter::enableClientArray(GLint location, GLint components, const float* data) {
    if (location < 0)
        return;
    const GLuint index = static_cast<GLuint>(location);
    glVertexAttribPointer(index, components, GL_FLOAT, GL_FALSE, 0, data);
    glEnableVertexAttribArray(index);
    for (int i = 0; i < enabled_array_count_; i++) {
        if (enabled_arrays_[i] == index)
            return;
    }
    if (enabled_array_count_ == kMaxClientArrays) {
        // Never left enabled untracked: draw without it rather than leave
        // it pointing here.
        VPLOG("ERROR", "more than %d vertex arrays in one draw", kMaxClientArrays);
        glDisableVertexAttribArray(index);
        return;
    }
    enabled_arrays_[enabled_array_count_++] = index;
}

void CBaseFilter::disableClientArrays() {
    for (int i = 0; i < enabled_array_count_; i++)
        glDisableVertexAttribArray(enabled_arrays_[i]);
    // Resetting the count lets the next draw record its arrays afresh.
    enabled_array_count_ = 0;
}

void CBaseFilter::Release() {
    deleteFrameBuffer();
    if (program_ > 0)
        glDeleteProgram(static_cast<GLuint>(program_));
    // -1 marks the program as gone, so a second Release deletes nothing.
    program_ = -1;
    if (upload_texture_ != -1) {
        GLuint upload = static_cast<GLuint>(upload_texture_);
        glDeleteTextures(1, &upload);
        upload_texture_ = -1;
    }
}

void CBaseFilter::setNoFrameBuffer(bool no_frame_buffer) {
    VPLOG("DEBUG", "setNoFrameBuffer [%d]", no_frame_buffer);
    no_frame_buffer_ = no_frame_buffer;
}

void CBaseFilter::setClearPreFrame(bool clear) {
    VPLOG("DEBUG", "set clearPreFrame [%d]", clear);
    clear_previous_frame_ = clear;
}

void CBaseFilter::setXMirror(bool mirror) {
    x_mirror_ = mirror;
    postGeometryUpdate();
}

void CBaseFilter::setYMirror(bool mirror) {
    y_mirror_ = mirror;
    postGeometryUpdate();
}

void CBaseFilter::setRotation(int degrees) {
    rotation_ = degrees;
    postGeometryUpdate();
}

void CBaseFilter::setCrop(const CropRect* crop) {
    // A null crop gives all zeros, which fails the size checks in ComputeTextureCoordinates, so no
    // crop is applied.
    CropRect value = crop ? *crop : CropRect{0, 0, 0, 0, 0, 0};
    crop_x_ = value.x;
    crop_y_ = value.y;
    crop_width_ = value.crop_width;
    crop_height_ = value.crop_height;
    crop_source_width_ = value.source_width;
    crop_source_height_ = value.source_height;
    postGeometryUpdate();
}

void CBaseFilter::setUniformInt(GLint location, int value) {
    tasks_.post([location, value] { glUniform1i(location, value); });
}

void CBaseFilter::setUniformFloat(GLint location, float value) {
    tasks_.post([location, value] { glUniform1f(location, value); });
}

void CBaseFilter::setUniformVec2(GLint location, const float* values) {
    // The pointer is captured, not the floats, so the array must outlive the task and its content
    // when the task runs is what gets sent.
    tasks_.post([location, values] { glUniform2fv(location, 1, values); });
}

void CBaseFilter::setUniformVec4(GLint location, const float* values) {
    tasks_.post([location, values] { glUniform4fv(location, 1, values); });
}

void CBaseFilter::postGeometryUpdate() {
    // The task reads the members when it runs, so several setters before one draw all yield the
    // coordinates of their final values.
    tasks_.post([this] {
        CropRect crop{
            crop_x_, crop_y_, crop_width_, crop_height_, crop_source_width_, crop_source_height_};
        texture_coordinates_ = ComputeTextureCoordinates(rotation_, crop, x_mirror_, y_mirror_);
    });
}

// Applies rotation, then crop, then mirroring, in that order.
ZVQuad CBaseFilter::ComputeTextureCoordinates(int rotation, const CropRect& crop, bool x_mirror,
                                              bool y_mirror) {
    ZVQuad coordinates = kStandardTextureCoordinates;
    // Turns are rotation / 90, truncated. 180 gives two; 450 gives five, the same as one; negative
    // values give none, since the loop never runs.
    if (rotation % kFullTurn != 0) {
        for (int turn = 0; turn < rotation / kQuarterTurn; turn++)
            coordinates = TurnOnce(coordinates);
    }
    // A source 640 wide cropped to 480 from x = 80 gives left = right = 0.125, so s = 0 becomes
    // 0.125 and s = 1 becomes 0.875.
    if (crop.x >= 0 && crop.y >= 0 && crop.crop_width > 0 && crop.crop_height > 0 &&
        crop.source_width > 0 && crop.source_height > 0) {
        float width = static_cast<float>(crop.source_width);
        float height = static_cast<float>(crop.source_height);
        float left = crop.x / width;
        float right = (width - crop.crop_width - crop.x) / width;
        float top = crop.y / height;
        float bottom = (height - crop.crop_height - crop.y) / height;
        for (int pair = 0; pair < 4; pair++) {
            float& s = coordinates[pair * 2];
            float& t = coordinates[pair * 2 + 1];
            s = s < 0.5f ? s + left : s - right;
            t = t < 0.5f ? t + top : t - bottom;
        }
    }
    // Mirroring reflects the already cropped values, so 0.125 becomes 0.875. x_mirror changes the
    // second component of each pair and y_mirror the first.
    for (int pair = 0; pair < 4; pair++) {
        if (x_mirror)
            coordinates[pair * 2 + 1] = 1 - coordinates[pair * 2 + 1];
        if (y_mirror)
            coordinates[pair * 2] = 1 - coordinates[pair * 2];
    }
    return coordinates;
}

bool CBaseTwoInputFilter::onInit() {
    if (!CBaseFilter::onInit()) {
        VPLOG("ERROR", "CBaseTwoInputFilter::onInit failed!");
        return false;
    }
    coordinate2_location_ = glGetAttribLocation(program(), "inputTextureCoordinate2");
    sampler2_location_ = glGetUniformLocation(program(), "inputImageTexture2");
    return true;
}

void CBaseTwoInputFilter::onDrawArraysPre() {
    // The second input uses unit 3. Unit 0 is made active again afterwards, so later binds reach
    // the first input's unit.
    glActiveTexture(GL_TEXTURE0 + kSecondTextureUnit);
    glBindTexture(GL_TEXTURE_2D, second_texture_);
    glUniform1i(sampler2_location_, kSecondTextureUnit);
    enableClientArray(coordinate2_location_, 2, second_coordinates_.data());
    glActiveTexture(GL_TEXTURE0);
}

void CBaseTwoInputFilter::Release() {
    VPLOG("DEBUG", "CBaseTwoInputFilter::Release in");
    CBaseFilter::Release();
    VPLOG("DEBUG", "CBaseTwoInputFilter::Release out");
}

GLuint CBaseTwoInputFilter::onDrawToTexture2(int input, GLuint second) {
    // The second texture is stored first, because onDrawArraysPre reads it during the draw.
    second_texture_ = second;
    return onDrawToTexture(input);
}

bool CBaseThreeInputFilter::onInit() {
    if (!CBaseTwoInputFilter::onInit()) {
        VPLOG("ERROR", "CBaseThreeInputFilter::onInit failed");
        return false;
    }
    coordinate3_location_ = glGetAttribLocation(program(), "inputTextureCoordinate3");
    sampler3_location_ = glGetUniformLocation(program(), "inputImageTexture3");
    return true;
}

void CBaseThreeInputFilter::onDrawArraysPre() {
    // The base binds the second input first, so all three inputs are bound before the draw call.
    CBaseTwoInputFilter::onDrawArraysPre();
    glActiveTexture(GL_TEXTURE0 + kThirdTextureUnit);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(third_texture_));
    glUniform1i(sampler3_location_, kThirdTextureUnit);
    enableClientArray(coordinate3_location_, 2, third_coordinates_.data());
    glActiveTexture(GL_TEXTURE0);
}

void CBaseThreeInputFilter::Release() {
    VPLOG("DEBUG", "CBaseThreeInputFilter::Release in");
    CBaseTwoInputFilter::Release();
    VPLOG("DEBUG", "CBaseThreeInputFilter::Release out");
}

GLuint CBaseThreeInputFilter::onDrawToTexture3(int input, GLuint second, int third) {
    // Both extra textures are stored before drawing, since onDrawArraysPre binds them on units 3
    // and 4.
    second_texture_ = second;
    third_texture_ = third;
    return onDrawToTexture(input);
}
