/*
 * Defines the shader text, name and init-error text of each pass in the guided-filter beauty
 * chain, plus the spacing hooks of the passes that sample a 3 x 3 neighbourhood. Spaced passes
 * return their small-picture spacing through BoxTexelSpacing. CBoxAndBlendFilter also keeps a
 * second pair of texel offsets for its second input, recomputed on each size change.
 * CBeautyBlendFilter holds smoothing, brightening and contrast as uniforms that its setters
 * update. Data flows from box mean to variance gain, to offset, to box-and-blend, to the final
 * blend.
 */
#include "filter/Beauty/CBoxBlurPasses.h"

#include "filter/CBeautyInterface.h"
#include "filter/CBeautyPass.h"

namespace {

// Spacing of the box passes on pictures whose smaller side is below 540;
// larger pictures use 4.0.
constexpr float kSmallBoxSpacing = 2.0f;
// On small pictures the variance pass samples 1.5 texels apart, closer than the 2.0 of the box
// passes.
constexpr float kSmallMixSpacing = 1.5f;

}  // namespace

const char CNewBoxBlurFilter::kName[] = "CNewBoxBlurFilter";
const char CNewBoxBlurFilter::kInitError[] = "CNewBoxBlurFilter::InitOpengl failed!!";
// Nine equally weighted taps at -1, 0 and +1 offsets. With offsets two texels apart they span five
// texels each way but read only every second one.
const char CNewBoxBlurFilter::kFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform highp float texelWidthOffset;\n"
    "uniform highp float texelHeightOffset;\n"
    "void main() {\n"
    "    vec4 sum = vec4(0.0);\n"
    "    for (int y = -1; y <= 1; y++)\n"
    "        for (int x = -1; x <= 1; x++)\n"
    "            sum += texture2D(inputImageTexture, textureCoordinate +\n"
    "                             vec2(float(x) * texelWidthOffset, float(y) * "
    "texelHeightOffset));\n"
    "    gl_FragColor = sum / 9.0;\n"
    "}\n";

// CNewBoxBlurFilter and CBoxAndBlendFilter ask for the same small-picture spacing, so the first
// mean and the box means of a and b share one sampling grid.
float CNewBoxBlurFilter::spacingAt(int width, int height) const {
    return BoxTexelSpacing(width, height, kSmallBoxSpacing);
}

const char CAverageMixFilter::kName[] = "CAverageMixFilter";
const char CAverageMixFilter::kInitError[] = "CAverageMixFilter::onInit failed!";
// Variance is the mean of the squares minus the squared mean from input 2, so flat areas give a
// gain near 0 and detailed ones near 1. For example, var 0.005 gives 0.5 and var 0.045 gives 0.9.
const char CAverageMixFilter::kFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "varying highp vec2 textureCoordinate2;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform sampler2D inputImageTexture2;\n"
    "uniform highp float texelWidthOffset;\n"
    "uniform highp float texelHeightOffset;\n"
    "void main() {\n"
    "    vec4 squares = vec4(0.0);\n"
    "    for (int y = -1; y <= 1; y++) {\n"
    "        for (int x = -1; x <= 1; x++) {\n"
    "            vec4 value = texture2D(inputImageTexture, textureCoordinate +\n"
    "                vec2(float(x) * texelWidthOffset, float(y) * texelHeightOffset));\n"
    "            squares += value * value;\n"
    "        }\n"
    "    }\n"
    "    vec4 mean = texture2D(inputImageTexture2, textureCoordinate2);\n"
    "    vec4 covariance = squares / 9.0 - mean * mean;\n"
    "    gl_FragColor = covariance / (covariance + 0.005);\n"
    "}\n";

float CAverageMixFilter::spacingAt(int width, int height) const {
    return BoxTexelSpacing(width, height, kSmallMixSpacing);
}

const char CBoxBlurblendFilter::kName[] = "CBoxBlurblendFilter";
const char CBoxBlurblendFilter::kInitError[] = "CBoxBlurblendFilter::onInit failed!";
// The result is (1 - a) x mean. For example, a 0.9 and mean 0.6 give 0.06, so edges carry almost
// no offset and flat areas carry nearly the whole mean.
const char CBoxBlurblendFilter::kFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "varying highp vec2 textureCoordinate2;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform sampler2D inputImageTexture2;\n"
    "void main() {\n"
    "    vec4 gain = texture2D(inputImageTexture, textureCoordinate);\n"
    "    vec4 mean = texture2D(inputImageTexture2, textureCoordinate2);\n"
    "    gl_FragColor = mean - gain * mean;\n"
    "}\n";

const char CBoxAndBlendFilter::kName[] = "CBoxAndBlendFilter";
const char CBoxAndBlendFilter::kInitError[] = "CBoxAndBlendFilter::onInit failed!";
// Where the smoothed gain is near 0 the output is about box(b), close to the local mean; where it
// is near 1 the picture passes almost unchanged. a and b each get their own offsets.
const char CBoxAndBlendFilter::kFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "varying highp vec2 textureCoordinate2;\n"
    "varying highp vec2 textureCoordinate3;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform sampler2D inputImageTexture2;\n"
    "uniform sampler2D inputImageTexture3;\n"
    "uniform highp float texelWidthOffset;\n"
    "uniform highp float texelHeightOffset;\n"
    "uniform highp float texelWidthOffset2;\n"
    "uniform highp float texelHeightOffset2;\n"
    "void main() {\n"
    "    vec4 gain = vec4(0.0);\n"
    "    vec4 offset = vec4(0.0);\n"
    "    for (int y = -1; y <= 1; y++) {\n"
    "        for (int x = -1; x <= 1; x++) {\n"
    "            gain += texture2D(inputImageTexture, textureCoordinate +\n"
    "                vec2(float(x) * texelWidthOffset, float(y) * texelHeightOffset));\n"
    "            offset += texture2D(inputImageTexture2, textureCoordinate2 +\n"
    "                vec2(float(x) * texelWidthOffset2, float(y) * texelHeightOffset2));\n"
    "        }\n"
    "    }\n"
    "    vec4 picture = texture2D(inputImageTexture3, textureCoordinate3);\n"
    "    gl_FragColor = gain / 9.0 * picture + offset / 9.0;\n"
    "}\n";

CBoxAndBlendFilter::CBoxAndBlendFilter(const char* fragment) : CSpacedPass(fragment) {
    keepUniforms({&width_offset2_, &height_offset2_});
}

float CBoxAndBlendFilter::spacingAt(int width, int height) const {
    return BoxTexelSpacing(width, height, kSmallBoxSpacing);
}

void CBoxAndBlendFilter::onOutputSizeChanged(int width, int height) {
    CSpacedPass::onOutputSizeChanged(width, height);
    // Spacing 2 on a width of 320 gives 2 / 320 = 0.00625 for the second input, the same grid as
    // the first.
    width_offset2_.set(*this, texelSpacing() / static_cast<float>(width));
    height_offset2_.set(*this, texelSpacing() / static_cast<float>(height));
}

// In the blend shader, with smoothDegree 0.5, colour-rule skin keeps 0.4 of origin - bilateral,
// other pixels keep 0.88, and chroma skin keeps 0.9. Brightening maps c to log(c x d + 1) / log(d
// + 1); with d = 1, c = 0.5 gives about 0.585.
const char CBeautyBlendFilter::kName[] = "CBeautyBlendFilter";
const char CBeautyBlendFilter::kInitError[] = "CBeautyBlendFilter::onInit failed!";
// Skin by its chroma keeps a fifth of the smoothing's removal; skin by the
// colour rule loses 1.2 x smoothDegree of it, anything else a fifth of that.
const char CBeautyBlendFilter::kFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "varying highp vec2 textureCoordinate2;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform sampler2D inputImageTexture2;\n"
    "uniform highp float smoothDegree;\n"
    "uniform highp float brightDegree;\n"
    "uniform highp float contrast;\n"
    "void main() {\n"
    "    vec3 bilateral = texture2D(inputImageTexture, textureCoordinate).rgb;\n"
    "    vec3 origin = texture2D(inputImageTexture2, textureCoordinate2).rgb;\n"
    "    float r = origin.r;\n"
    "    float g = origin.g;\n"
    "    float b = origin.b;\n"
    "    float cr = 128.0 - 37.797 * r - 74.203 * g + 112.0 * b;\n"
    "    float cb = 128.0 + 112.0 * r - 93.768 * g - 18.214 * b;\n"
    "    vec3 colour;\n"
    "    if (cb >= 126.0 && cb <= 141.2 && cr >= 115.0 && cr <= 143.0 && r < 100.0 / 255.0) {\n"
    "        colour = (1.0 - smoothDegree / 5.0) * (origin - bilateral) + bilateral;\n"
    "    } else {\n"
    "        float k = smoothDegree * 1.2;\n"
    "        float spread = max(r, max(g, b)) - min(r, min(g, b));\n"
    "        bool skin = r > 0.3725 && g > 0.1568 && b > 0.0784 && r > b && spread > 0.0588 &&\n"
    "                    abs(r - g) > 0.0588;\n"
    "        if (!skin)\n"
    "            k = k / 5.0;\n"
    "        colour = (1.0 - k) * (origin - bilateral) + bilateral;\n"
    "    }\n"
    "    if (contrast > 1.0)\n"
    "        colour = (colour - 0.5) * contrast + 0.5;\n"
    "    if (brightDegree > 0.0)\n"
    "        colour = log(colour * brightDegree + 1.0) / log(brightDegree + 1.0);\n"
    "    gl_FragColor = vec4(colour, 1.0);\n"
    "}\n";

CBeautyBlendFilter::CBeautyBlendFilter(const char* fragment) : CPass(fragment) {
    // With the defaults 0.1, 0 and 1, neither contrast nor brightening runs, since those branches
    // need contrast above 1 and brightDegree above 0.
    keepUniforms({&smooth_degree_, &bright_degree_, &contrast_});
}

void CBeautyBlendFilter::setSmoothDegree(float degree) {
    smooth_degree_.set(*this, degree);
}

void CBeautyBlendFilter::setBrightDegree(float degree) {
    bright_degree_.set(*this, degree);
}

// Values of 1 or less leave colours as they are, since the shader stretches about 0.5 only above
// 1.
void CBeautyBlendFilter::setContrast(float contrast) {
    contrast_.set(*this, contrast);
}
