// PNG through libpng, JPEG through libjpeg(-turbo). Each call keeps its
// decoder state on its own stack, so decoding is thread-safe.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

// clang-format off
#include <png.h>
#include <jpeglib.h>
// clang-format on

#include "bimg/decode.h"
#include "bx/allocator.h"
#include "bx/error.h"

namespace bimg {
namespace {

// The code every decode failure reports through fail, apart from the bx reader and writer codes.
constexpr bx::ErrorResult kErrorImageParse{0x1001};
// Progressive JPEG files can hold any number of scans; each one costs a
// pass over the whole picture.
constexpr int kMaxJpegScans = 256;
// Upper bound on how far the compressed PNG data can expand, used to check the header's size
// against the file's size.
constexpr uint64_t kMaxDeflateRatio = 1100;
// What libjpeg may take for a picture (progressive files keep every
// coefficient of the picture).
constexpr long kMaxJpegWorkMemory = 1L << 30;

// A null err is allowed, leaving the null return as the only sign; setError keeps the first error,
// so an earlier one on the same err stays.
void fail(bx::Error* err, const std::string& message) {
    if (err != nullptr) {
        err->setError(kErrorImageParse, message.c_str());
    }
}

// png_sig_cmp compares the 8 signature bytes; any shorter input never counts as PNG.
bool hasPngSignature(const uint8_t* data, uint32_t size) {
    return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

// The start-of-image marker plus the 0xff that opens the next marker.
bool hasJpegSignature(const uint8_t* data, uint32_t size) {
    return size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff;
}

// One block: the record, then the pixels at a 16-byte boundary.
ImageContainer* allocImage(bx::AllocatorI* allocator, uint32_t width, uint32_t height,
                           TextureFormat::Enum format, bool hasAlpha) {
    // The record is rounded up to 16 bytes, so the pixels keep the block's 16-byte alignment: a
    // 72-byte record gives a header of 80; pixel bytes past UINT32_MAX are refused, as m_size
    // holds 32 bits.
    const size_t header = (sizeof(ImageContainer) + 15) & ~size_t(15);
    const uint64_t pixels = uint64_t(width) * height * 4;
    if (pixels > UINT32_MAX) {
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(bx::alloc(allocator, header + size_t(pixels), 16));
    if (block == nullptr) {
        return nullptr;
    }
    auto* image = reinterpret_cast<ImageContainer*>(block);
    // Fields not set below stay zero.
    std::memset(image, 0, sizeof(*image));
    image->m_allocator = allocator;
    image->m_data = block + header;
    image->m_format = format;
    image->m_orientation = Orientation::R0;
    image->m_size = uint32_t(pixels);
    image->m_width = width;
    image->m_height = height;
    image->m_depth = 1;
    image->m_numLayers = 1;
    image->m_numMips = 1;
    image->m_hasAlpha = hasAlpha;
    return image;
}

bool sizeOk(uint32_t width, uint32_t height) {
    // Zero sides are refused like oversized ones; both the per-side and the total-pixel limit must
    // hold.
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
           uint64_t(width) * height <= kMaxImagePixels;
}

// The refusal of a picture that sizeOk refuses.
void describeSize(char* out, size_t size, uint32_t width, uint32_t height) {
    std::snprintf(out, size,
                  "unsupported size %ux%u: the largest texture is %u pixels a side and %llu "
                  "pixels in all",
                  unsigned(width), unsigned(height), unsigned(kMaxImageSide),
                  static_cast<unsigned long long>(kMaxImagePixels));
}

// ---- PNG ----------------------------------------------------------------------

struct PngInput {
    const uint8_t* data;
    uint32_t size;
    // Read offset into data; pngRead advances it and never past size.
    uint32_t pos;
};

// Filled by pngError, or by decodePng's own refusals, before each longjmp back to the setjmp in
// decodePng.
struct PngErrorState {
    std::jmp_buf jump;
    char message[160];
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    // pos never exceeds size, so the subtraction cannot wrap; a short read raises a libpng error,
    // which jumps out through pngError.
    if (length > in->size - in->pos) {
        png_error(png, "truncated data");
    }
    std::memcpy(out, in->data + in->pos, length);
    in->pos += uint32_t(length);
}

// libpng's error handler must not return, so it copies the message (cut to the buffer) and jumps
// to decodePng's error branch.
void pngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof(state->message), "%s", message);
    std::longjmp(state->jump, 1);
}

// Warnings are dropped; only errors stop decoding.
void pngWarning(png_structp, png_const_charp) {}

ImageContainer* decodePng(bx::AllocatorI* allocator, const uint8_t* data, uint32_t size, bool bgra,
                          bx::Error* err) {
    PngErrorState state;
    state.message[0] = '\0';
    PngInput input{data, size, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    if (png == nullptr) {
        fail(err, "png: out of memory");
        return nullptr;
    }
    png_infop info = png_create_info_struct(png);
    // volatile so the values set after setjmp are still right in the error branch after a longjmp.
    ImageContainer* volatile image = nullptr;
    png_bytep* volatile rows = nullptr;
    // Every later failure lands here: the image block and the row array are freed if they were
    // made, the libpng structs destroyed, and the message reported, or "out of memory" if none was
    // left.
    if (info == nullptr || setjmp(state.jump) != 0) {
        if (image != nullptr) {
            bx::free(allocator, image, 16);
        }
        delete[] rows;
        png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        fail(err, std::string("png: ") + (state.message[0] ? state.message : "out of memory"));
        return nullptr;
    }
    png_set_read_fn(png, &input, pngRead);
    // libpng itself refuses wider or taller pictures while reading the header.
    png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int colorType = png_get_color_type(png, info);
    // Deflate expands at most about 1032 times: a file too small to hold
    // the rows its header announces is refused before the picture's memory
    // is taken.
    const uint64_t bitsPerPixel =
        uint64_t(png_get_bit_depth(png, info)) * png_get_channels(png, info);
    // Bytes of the rows before compression: one filter byte plus the packed bits of each row;
    // 2000x1000 RGBA at 8 bits gives 1000 x 8001 = 8,001,000, so files under 7,273 bytes are
    // refused.
    const uint64_t rawBytes = uint64_t(height) * (1 + (uint64_t(width) * bitsPerPixel + 7) / 8);
    if (rawBytes > uint64_t(size) * kMaxDeflateRatio + 1024) {
        std::snprintf(state.message, sizeof(state.message), "%ux%u picture in %u bytes",
                      unsigned(width), unsigned(height), size);
        std::longjmp(state.jump, 1);
    }
    // Judged from the header, before anything of the picture is decoded.
    if (!sizeOk(width, height)) {
        describeSize(state.message, sizeof(state.message), width, height);
        std::longjmp(state.jump, 1);
    }
    // A tRNS chunk counts as alpha, since expanding turns it into an alpha channel.
    const bool hasAlpha =
        (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;

    // Everything becomes 8-bit RGBA (or BGRA); sample values are taken as
    // they are, without gamma correction.
    png_set_expand(png);
    // 16-bit samples are scaled down to 8 bits.
    png_set_scale_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(png);
    }
    // Pictures without alpha get an opaque 0xff byte after the colour bytes.
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    if (bgra) {
        png_set_bgr(png);
    }
    // Lets one png_read_image call run every interlace pass.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    // The transforms must leave exactly 4 bytes per pixel, the layout allocImage's buffer has.
    if (png_get_rowbytes(png, info) != size_t(width) * 4) {
        std::snprintf(state.message, sizeof(state.message), "unsupported layout");
        std::longjmp(state.jump, 1);
    }
    image = allocImage(allocator, width, height, bgra ? TextureFormat::BGRA8 : TextureFormat::RGBA8,
                       hasAlpha);
    if (image == nullptr) {
        std::snprintf(state.message, sizeof(state.message), "out of memory");
        std::longjmp(state.jump, 1);
    }
    // The row pointers aim straight into the image block, so libpng writes the pixels in place,
    // top row first.
    rows = new png_bytep[height];
    auto* pixels = static_cast<uint8_t*>(image->m_data);
    for (png_uint_32 y = 0; y < height; ++y) {
        rows[y] = pixels + size_t(y) * width * 4;
    }
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    delete[] rows;
    // On success the caller owns the image and frees it with imageFree.
    png_destroy_read_struct(&png, &info, nullptr);
    return image;
}

// ---- JPEG ---------------------------------------------------------------------

struct JpegError {
    // First member, so the pointer libjpeg keeps to the error manager is also a pointer to the
    // whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error exit, which would end the process: the message is formatted,
// then control jumps to decodeJpeg's error branch.
void jpegErrorExit(j_common_ptr cinfo) {
    auto* state = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, state->message);
    std::longjmp(state->jump, 1);
}

// Messages are dropped, but libjpeg still counts warnings in num_warnings, which decodeJpeg
// checks.
void jpegOutputMessage(j_common_ptr) {}

// Called by libjpeg as decoding goes on; past kMaxJpegScans scans it stops the decode, bounding
// the work a progressive file can cause.
void jpegProgress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor) {
        auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
        if (dinfo->input_scan_number > kMaxJpegScans) {
            auto* state = reinterpret_cast<JpegError*>(cinfo->err);
            std::snprintf(state->message, sizeof(state->message), "too many scans");
            std::longjmp(state->jump, 1);
        }
    }
}

ImageContainer* decodeJpeg(bx::AllocatorI* allocator, const uint8_t* data, uint32_t size, bool bgra,
                           bx::Error* err) {
    jpeg_decompress_struct cinfo;
    JpegError state;
    jpeg_progress_mgr progress;
    state.message[0] = '\0';
    cinfo.err = jpeg_std_error(&state.mgr);
    state.mgr.error_exit = jpegErrorExit;
    state.mgr.output_message = jpegOutputMessage;
    ImageContainer* volatile image = nullptr;
    // Armed before jpeg_create_decompress, so any libjpeg failure from creation on frees the image
    // if made and destroys the decompressor.
    if (setjmp(state.jump) != 0) {
        if (image != nullptr) {
            bx::free(allocator, image, 16);
        }
        jpeg_destroy_decompress(&cinfo);
        fail(err, std::string("jpeg: ") + state.message);
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    progress.progress_monitor = jpegProgress;
    cinfo.progress = &progress;
    // Caps the working memory of libjpeg's memory manager for this picture.
    cinfo.mem->max_memory_to_use = kMaxJpegWorkMemory;
    jpeg_mem_src(&cinfo, data, size);
    // The header alone: nothing of the picture is decoded or allocated
    // before its size is judged.
    jpeg_read_header(&cinfo, TRUE);
    if (!sizeOk(cinfo.image_width, cinfo.image_height)) {
        describeSize(state.message, sizeof(state.message), cinfo.image_width, cinfo.image_height);
        std::longjmp(state.jump, 1);
    }
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        std::snprintf(state.message, sizeof(state.message), "CMYK pictures are not supported");
        std::longjmp(state.jump, 1);
    }
    // The 4-byte output formats match the buffer allocImage makes.
    cinfo.out_color_space = bgra ? JCS_EXT_BGRA : JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    // Any other component count would not fit the 4-byte-per-pixel buffer.
    if (cinfo.output_components != 4) {
        std::snprintf(state.message, sizeof(state.message), "unexpected output layout");
        std::longjmp(state.jump, 1);
    }
    // hasAlpha is false: a JPEG carries no alpha channel.
    image = allocImage(allocator, cinfo.output_width, cinfo.output_height,
                       bgra ? TextureFormat::BGRA8 : TextureFormat::RGBA8, false);
    if (image == nullptr) {
        std::snprintf(state.message, sizeof(state.message), "out of memory");
        std::longjmp(state.jump, 1);
    }
    auto* pixels = static_cast<uint8_t*>(image->m_data);
    // One scanline per call, written at its own offset in the image block.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels + size_t(cinfo.output_scanline) * cinfo.output_width * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
        // libjpeg only warns about damaged or missing data and fills the
        // rest in; stop at the first warning instead of decoding on.
        if (state.mgr.num_warnings > 0) {
            std::snprintf(state.message, sizeof(state.message), "damaged data");
            std::longjmp(state.jump, 1);
        }
    }
    jpeg_finish_decompress(&cinfo);
    // Finishing can raise warnings too, so they are checked again before the image is returned.
    if (state.mgr.num_warnings > 0) {
        std::snprintf(state.message, sizeof(state.message), "damaged data");
        std::longjmp(state.jump, 1);
    }
    jpeg_destroy_decompress(&cinfo);
    return image;
}

}  // namespace

// Checks the arguments, then picks the decoder by the data's signature; on failure it returns
// null, with err set when given.
ImageContainer* imageParse(bx::AllocatorI* _allocator, const void* _data, uint32_t _size,
                           TextureFormat::Enum _dstFormat, bx::Error* _err) {
    if (_allocator == nullptr || _data == nullptr) {
        fail(_err, "no allocator or no data");
        return nullptr;
    }
    if (_dstFormat != TextureFormat::Count && _dstFormat != TextureFormat::RGBA8 &&
        _dstFormat != TextureFormat::BGRA8) {
        fail(_err, "target format not supported (RGBA8 or BGRA8 only)");
        return nullptr;
    }
    // Count and RGBA8 both give RGBA order.
    const bool bgra = _dstFormat == TextureFormat::BGRA8;
    const auto* data = static_cast<const uint8_t*>(_data);
    if (hasPngSignature(data, _size)) {
        return decodePng(_allocator, data, _size, bgra, _err);
    }
    if (hasJpegSignature(data, _size)) {
        return decodeJpeg(_allocator, data, _size, bgra, _err);
    }
    fail(_err, "not a PNG or JPEG picture");
    return nullptr;
}

// Frees the record and its pixels as one block, at the same 16-byte alignment they were allocated
// with; null is ignored.
void imageFree(ImageContainer* _imageContainer) {
    if (_imageContainer != nullptr) {
        bx::free(_imageContainer->m_allocator, _imageContainer, 16);
    }
}

}  // namespace bimg
