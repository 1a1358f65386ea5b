/*
 * Uploads an image file as a texture and draws it over the picture as a blended quad. setWaterMark
 * validates the record, loads the file through GDI+, turns position and width into clip-space
 * corners using the output aspect ratio, and uploads the pixels into one texture that is made on
 * first use and reused. onDraw lets the base filter draw the picture first, then blends the
 * texture over it. Release deletes the texture and marks the filter inactive, so the next
 * setWaterMark makes a new one.
 */
#include "filter/ZVCGPUWatermarkFilter.h"

#include <sys/stat.h>

#include <algorithm>

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"
#include "common/COpenGlUtils.h"
#include "gdiplus.h"

#define VPLOG(level, ...)                                                                   \
    ZVCVPLog((level), "ZVCGPUWatermarkFilter", __func__, __LINE__, zvf_current_thread_id(), \
             __VA_ARGS__)

// Out-of-class definitions of the constexpr arrays, so that taking their data() has a definition
// to point at.
constexpr std::array<uint16_t, 6> ZVCGPUWatermarkFilter::kIndices;
constexpr std::array<float, 16> ZVCGPUWatermarkFilter::kCornerCoordinates;

namespace {

bool FileExists(const std::string& path) {
    // Only a regular file passes, so a directory or a missing path is refused before GDI+ is asked
    // to load it.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

int ZVCGPUWatermarkFilter::setWaterMark(ZVSWaterMark* record) {
    if (!record || record->path.empty() || record->x < 0 || record->y < 0 || record->width < 0) {
        VPLOG("ERROR", "waterTag param error!");
        return -1;
    }
    // The path is compared before the file is read, so a repeated path with a new position is
    // refused without loading anything.
    if (!path_.empty() && record->path == path_) {
        VPLOG("ERROR", "Same water mark!");
        return -1;
    }
    if (!FileExists(record->path)) {
        VPLOG("ERROR", "WaterMark [%s] don't exist", record->path.c_str());
        return -1;
    }
    VPLOG("DEBUG", "set waterMark [%s] x[%f] y[%f] width[%f]", record->path.c_str(), record->x,
          record->y, record->width);
    std::unique_ptr<gdiplus::Bitmap> image = gdiplus::Bitmap::FromFile(record->path);
    if (image->status() != gdiplus::Ok) {
        VPLOG("ERROR", "Bitmap::FromFile failed!");
        return -1;
    }
    // State changes only from here on: every earlier return leaves path, position and texture as
    // they were.
    path_ = record->path;
    record->x = std::clamp(record->x, 0.0f, 1.0f);
    record->y = std::clamp(record->y, 0.0f, 1.0f);
    x_ = record->x;
    y_ = record->y;
    width_ = record->width;

    // The height is floored at 1 so that a zero output height cannot divide by zero.
    const float picture_aspect =
        static_cast<float>(outputWidth()) / static_cast<float>(std::max(outputHeight(), 1));
    const float image_aspect =
        static_cast<float>(image->height()) / static_cast<float>(image->width());
    const float left = 2 * x_ - 1;
    const float bottom = 2 * y_ - 1;
    const float across = 2 * width_;
    // Example: output 1280x720 (aspect 1.778), image 200x100 (image aspect 0.5), width 0.2. Then
    // across = 0.4 of the clip width 2, which is 256 px, and high = 2 x 0.5 x 0.2 x 1.778 = 0.356
    // of the clip height 2, which is 128 px. The quad keeps the image's 2:1 shape.
    const float high = 2 * image_aspect * width_ * picture_aspect;
    // The vertices are ordered bottom-left, top-left, top-right, bottom-right, matching the order
    // of kIndices and kCornerCoordinates.
    corners_ = {left,          bottom,        left,          bottom + high,
                left + across, bottom + high, left + across, bottom};

    // A texture name is made once and reused for later watermarks; -1 means none exists yet.
    if (texture_ < 0) {
        GLuint name = 0;
        COpenGlUtils::genTexture(&name);
        texture_ = static_cast<int>(name);
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
    GLint previous_alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &previous_alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // The row length is given in pixels (stride / 4), so rows that GDI+ pads beyond width x 4
    // bytes are skipped correctly.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, image->stride() / 4);
    // The bitmap's bytes are B, G, R, A: uploaded as such, so the mark
    // keeps its colours.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image->width(), image->height(), 0, GL_BGRA,
                 GL_UNSIGNED_BYTE, image->scan0());
    // Both unpack settings are put back so later uploads on this context are not read with this
    // bitmap's stride.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, previous_alignment);
    glBindTexture(GL_TEXTURE_2D, 0);
    active_ = true;
    return 0;
}

int ZVCGPUWatermarkFilter::onDraw(int input) {
    CBaseFilter::onDraw(input);
    // Without an accepted watermark, the pass draws only the picture.
    if (!active_ || texture_ < 0)
        return 0;
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
    glUniform1i(samplerLocation(), 0);
    // Positions use two components per vertex and texture coordinates four, matching the 8 and 16
    // floats of the arrays.
    enableClientArray(positionLocation(), 2, corners_.data());
    enableClientArray(coordinateLocation(), 4, kCornerCoordinates.data());
    // Six indices make two triangles, 1-2-0 and 2-0-3, which together cover the quad.
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(kIndices.size()), GL_UNSIGNED_SHORT,
                   kIndices.data());
    disableClientArrays();
    glDisable(GL_BLEND);
    glBindTexture(GL_TEXTURE_2D, 0);
    return 0;
}

void ZVCGPUWatermarkFilter::Release() {
    CBaseFilter::Release();
    // Deleting only a name that was made keeps -1 from being turned into a GLuint and deleted.
    if (texture_ >= 0) {
        GLuint name = static_cast<GLuint>(texture_);
        glDeleteTextures(1, &name);
    }
    texture_ = -1;
    active_ = false;
}
