/*
 * The colour pass before the rest of the chain: it either hands colours through or exchanges red
 * and blue, and in both cases forces alpha to 1. The choice is an int uniform that onInit looks up
 * and writes once, after the base class has built the program, so it stays as given to the
 * constructor.
 */
#include "filter/CZVCRGBInterChangeFilter.h"

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"

#define VPLOG(level, ...)                                                                  \
    ZVCVPLog((level), "ZVCGPURGBInterChange", __func__, __LINE__, zvf_current_thread_id(), \
             __VA_ARGS__)

namespace {

// mChangeRGB 0 keeps the order; any other value swaps red and blue.
const char kExchangeFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform int mChangeRGB;\n"
    "void main() {\n"
    "    vec4 colour = texture2D(inputImageTexture, textureCoordinate);\n"
    "    if (mChangeRGB == 0)\n"
    "        gl_FragColor = vec4(colour.r, colour.g, colour.b, 1.0);\n"
    "    else\n"
    "        gl_FragColor = vec4(colour.b, colour.g, colour.r, 1.0);\n"
    "}\n";

}  // namespace

// The flag is kept as 1 or 0 because the shader reads it as an int.
CZVCRGBInterChangeFilter::CZVCRGBInterChangeFilter(bool exchange)
    : CBaseFilter(kDefaultVertexShader, kExchangeFragmentShader), exchange_(exchange ? 1 : 0) {}

bool CZVCRGBInterChangeFilter::onInit() {
    if (!CBaseFilter::onInit()) {
        VPLOG("ERROR", "CZVCRGBInterChangeFilter::onInit failed!");
        return false;
    }
    // The location exists only once the base onInit has linked the program, which is why the value
    // is written here rather than in the constructor.
    exchange_location_ = glGetUniformLocation(program(), "mChangeRGB");
    setUniformInt(exchange_location_, exchange_);
    return true;
}
