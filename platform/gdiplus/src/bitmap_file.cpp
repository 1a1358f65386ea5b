// Image files into bitmaps: PNG through libpng's simplified reader, JPEG
// through libjpeg (turbo), both straight into B, G, R, A rows, as a locked
// GDI+ bitmap hands them out. The size is checked before any pixel memory
// is taken.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>
#include <setjmp.h>

#include "gdiplus.h"

namespace gdiplus {

namespace {

constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G'};
constexpr unsigned char kJpegSignature[] = {0xff, 0xd8, 0xff};

bool SideOk(long side) {
    return side > 0 && side <= kMaxSide;
}

struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf escape;
};

void JpegFailed(j_common_ptr info) {
    longjmp(reinterpret_cast<JpegError*>(info->err)->escape, 1);
}

void JpegQuiet(j_common_ptr, int) {}

// Decodes into a new `*bitmap`, which the caller holds: a longjmp from
// libjpeg would skip the destructor of one held here. False on any error
// of the file; a bitmap whose memory cannot be had keeps its status.
bool ReadJpeg(FILE* file, std::unique_ptr<Bitmap>* bitmap) {
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegFailed;
    error.manager.emit_message = JpegQuiet;
    if (setjmp(error.escape)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    if (!SideOk(info.image_width) || !SideOk(info.image_height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&info);
    *bitmap = std::make_unique<Bitmap>(static_cast<int32_t>(info.output_width),
                                       static_cast<int32_t>(info.output_height));
    Bitmap& out = **bitmap;
    if (out.status() != Ok) {
        jpeg_destroy_decompress(&info);
        return true;
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.scan0() + static_cast<size_t>(info.output_scanline) * out.stride();
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

std::unique_ptr<Bitmap> Bitmap::FromFile(const std::string& path) {
    auto failed = [](Status status) { return std::unique_ptr<Bitmap>(new Bitmap(status)); };
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return failed(InvalidParameter);
    unsigned char head[4] = {};
    size_t got = std::fread(head, 1, sizeof(head), file);
    std::rewind(file);

    std::unique_ptr<Bitmap> bitmap;
    if (got >= sizeof(kJpegSignature) &&
        std::memcmp(head, kJpegSignature, sizeof(kJpegSignature)) == 0) {
        bool ok = ReadJpeg(file, &bitmap);
        std::fclose(file);
        return ok ? std::move(bitmap) : failed(GenericError);
    }
    if (got < sizeof(kPngSignature) ||
        std::memcmp(head, kPngSignature, sizeof(kPngSignature)) != 0) {
        std::fclose(file);
        return failed(InvalidParameter);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, file)) {
        std::fclose(file);
        return failed(GenericError);
    }
    if (!SideOk(image.width) || !SideOk(image.height)) {
        png_image_free(&image);
        std::fclose(file);
        return failed(InvalidParameter);
    }
    image.format = PNG_FORMAT_BGRA;
    bitmap = std::make_unique<Bitmap>(static_cast<int32_t>(image.width),
                                      static_cast<int32_t>(image.height));
    bool ok = bitmap->status() == Ok &&
              png_image_finish_read(&image, nullptr, bitmap->scan0(), bitmap->stride(), nullptr);
    png_image_free(&image);
    std::fclose(file);
    return ok ? std::move(bitmap) : failed(GenericError);
}

}  // namespace gdiplus
