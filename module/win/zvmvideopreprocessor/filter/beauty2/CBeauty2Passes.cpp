/*
 * Defines the shaders and uniform plumbing of the style-0 passes. Each pass class supplies a name,
 * an init error text and a fragment shader to the CPass or CSpacedPass template. The vertical pass
 * also supplies a vertex shader that precomputes its nine sample positions. Uniforms live in
 * CPassUniform fields registered through keepUniforms, and setters go through CPassUniform::set
 * with the owning pass. Both smoothing passes return a fixed spacing regardless of picture size.
 */
#include "filter/beauty2/CBeauty2Passes.h"

#include "filter/CBeautyPass.h"

namespace {

// The smoothing passes step two texels at any size.
constexpr float kSmoothSpacing = 2.0f;

}  // namespace

const char CGammaFilter::kName[] = "CGammaFilter";
const char CGammaFilter::kInitError[] = "CGammaFilter::InitOpengl failed!";
// Example: with gamma 0.6 a channel of 0.5 becomes 0.66, and with gamma 1 the picture is
// unchanged.
const char CGammaFilter::kFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform highp float gamma;\n"
    "void main() {\n"
    "    vec4 colour = texture2D(inputImageTexture, textureCoordinate);\n"
    "    gl_FragColor = vec4(pow(colour.rgb, vec3(gamma)), colour.a);\n"
    "}\n";

// The gamma uniform is registered with the pass so that the value stored through setGamma is the
// one the shader gets.
CGammaFilter::CGammaFilter(const char* fragment) : CPass(fragment) {
    keepUniforms({&gamma_});
}

void CGammaFilter::setGamma(float gamma) {
    gamma_.set(*this, gamma);
}

const char CSkinFilter::kName[] = "CSkinFilter";
const char CSkinFilter::kInitError[] = "CSkinFilter::InitOpengl failed!";
// The test reads whole 0..255 levels: the gamma picture was stored as bytes,
// and rounding keeps a level on the threshold from falling either side.
const char CSkinFilter::kFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "varying highp vec2 textureCoordinate2;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform sampler2D inputImageTexture2;\n"
    "void main() {\n"
    "    vec3 level = floor(texture2D(inputImageTexture, textureCoordinate).rgb * 255.0 + 0.5);\n"
    "    vec4 colour = texture2D(inputImageTexture2, textureCoordinate2);\n"
    "    float r = level.r;\n"
    "    float g = level.g;\n"
    "    float b = level.b;\n"
    "    bool skin = r > 95.0 && g > 40.0 && b > 20.0 && r > g && r > b &&\n"
    "                r - min(g, b) > 15.0 && r - g > 15.0;\n"
    "    gl_FragColor = vec4(colour.rgb, skin ? 1.0 : 0.0);\n"
    "}\n";

const char CSmoothHorizontalFilter::kName[] = "CSmoothHorizontalFilter";
const char CSmoothHorizontalFilter::kInitError[] = "onInit failed";
// Equal weights over five taps at -2..+2 steps. Pixels off skin are copied unchanged, so the
// background keeps its detail.
const char CSmoothHorizontalFilter::kFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "varying highp vec2 textureCoordinate2;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform sampler2D inputImageTexture2;\n"
    "uniform highp float texelWidthOffset;\n"
    "uniform highp float texelHeightOffset;\n"
    "void main() {\n"
    "    vec4 mask = texture2D(inputImageTexture2, textureCoordinate2);\n"
    "    if (mask.a > 0.0) {\n"
    "        vec2 step = vec2(texelWidthOffset, 0.0);\n"
    "        vec4 sum = texture2D(inputImageTexture, textureCoordinate - 2.0 * step);\n"
    "        sum += texture2D(inputImageTexture, textureCoordinate - step);\n"
    "        sum += texture2D(inputImageTexture, textureCoordinate);\n"
    "        sum += texture2D(inputImageTexture, textureCoordinate + step);\n"
    "        sum += texture2D(inputImageTexture, textureCoordinate + 2.0 * step);\n"
    "        gl_FragColor = sum / 5.0;\n"
    "    } else {\n"
    "        gl_FragColor = texture2D(inputImageTexture, textureCoordinate);\n"
    "    }\n"
    "}\n";

// The size is ignored: every picture gets the same spacing.
float CSmoothHorizontalFilter::spacingAt(int /*width*/, int /*height*/) const {
    return kSmoothSpacing;
}

const char CSmoothVerticalFilter::kName[] = "CSmoothVerticalFilter";
const char CSmoothVerticalFilter::kInitError[] = "onInit failed";
// blurCoordinates 0..4: the horizontal pass's five samples turned upright;
// 5..8: the four diagonal neighbours one step away.
const char CSmoothVerticalFilter::kVertexShader[] =
    "attribute vec4 position;\n"
    "attribute vec4 inputTextureCoordinate;\n"
    "attribute vec4 inputTextureCoordinate2;\n"
    "uniform float texelWidthOffset;\n"
    "uniform float texelHeightOffset;\n"
    "varying vec2 textureCoordinate;\n"
    "varying vec2 textureCoordinate2;\n"
    "varying vec2 blurCoordinates[9];\n"
    "void main() {\n"
    "    gl_Position = position;\n"
    "    vec2 centre = inputTextureCoordinate.xy;\n"
    "    vec2 down = vec2(0.0, texelHeightOffset);\n"
    "    vec2 across = vec2(texelWidthOffset, 0.0);\n"
    "    textureCoordinate = centre;\n"
    "    textureCoordinate2 = inputTextureCoordinate2.xy;\n"
    "    blurCoordinates[0] = centre - 2.0 * down;\n"
    "    blurCoordinates[1] = centre - down;\n"
    "    blurCoordinates[2] = centre;\n"
    "    blurCoordinates[3] = centre + down;\n"
    "    blurCoordinates[4] = centre + 2.0 * down;\n"
    "    blurCoordinates[5] = centre - across - down;\n"
    "    blurCoordinates[6] = centre + across - down;\n"
    "    blurCoordinates[7] = centre - across + down;\n"
    "    blurCoordinates[8] = centre + across + down;\n"
    "}\n";

// origin is the mask texture, which is the whitened colour, so pixels off skin keep that colour
// and still pass through contrast and whitening.
const char CSmoothVerticalFilter::kFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "varying highp vec2 textureCoordinate2;\n"
    "varying highp vec2 blurCoordinates[9];\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform sampler2D inputImageTexture2;\n"
    "uniform highp float smoothDegree;\n"
    "uniform highp float whiteDegree;\n"
    "uniform highp float contrast;\n"
    "void main() {\n"
    "    vec4 origin = texture2D(inputImageTexture2, textureCoordinate2);\n"
    "    vec3 colour = origin.rgb;\n"
    "    float edgeDegree = 0.0;\n"
    "    if (origin.a > 0.0) {\n"
    "        vec3 result = vec3(0.0);\n"
    "        for (int i = 0; i < 5; i++)\n"
    "            result += texture2D(inputImageTexture, blurCoordinates[i]).rgb;\n"
    "        result /= 5.0;\n"
    "        float variance = 0.0;\n"
    "        float alphaSum = 0.0;\n"
    "        float weighted = 0.0;\n"
    "        for (int i = 0; i < 9; i++) {\n"
    "            vec4 mask = texture2D(inputImageTexture2, blurCoordinates[i]);\n"
    "            float difference = (mask.g - result.g) * (mask.g - result.g);\n"
    "            variance += difference;\n"
    "            alphaSum += mask.a;\n"
    "            if (i < 4)\n"
    "                weighted += difference;\n"
    "            else if (i < 8)\n"
    "                weighted += 2.0 * difference;\n"
    "        }\n"
    "        variance /= 9.0;\n"
    "        float alpha = variance / (variance + 0.0036 * smoothDegree + 0.00001);\n"
    "        vec3 edge = mix(result, origin.rgb, alpha);\n"
    "        edgeDegree = (alphaSum + weighted) / 9.0;\n"
    "        colour = mix(origin.rgb, edge, edgeDegree);\n"
    "    }\n"
    "    if (contrast > 1.0)\n"
    "        colour = (colour - 0.5) * contrast + 0.5;\n"
    "    if (whiteDegree > 0.0) {\n"
    "        float value = max(colour.r, max(colour.g, colour.b));\n"
    "        float w = (1.8 + 1.2 * edgeDegree) * value * whiteDegree + 0.00001;\n"
    "        colour = log(1.0 + w * colour) / log(w + 1.0);\n"
    "    }\n"
    "    gl_FragColor = vec4(colour, 1.0);\n"
    "}\n";

// This pass passes its own vertex shader to CSpacedPass, unlike the horizontal pass, which uses
// the default.
CSmoothVerticalFilter::CSmoothVerticalFilter(const char* fragment)
    : CSpacedPass(fragment, kVertexShader) {
    // All three uniforms are registered together, so one set of stored values reaches the shader
    // whenever the pass draws.
    keepUniforms({&smooth_degree_, &white_degree_, &contrast_});
}

float CSmoothVerticalFilter::spacingAt(int /*width*/, int /*height*/) const {
    return kSmoothSpacing;
}

// Stored in the uniform field, so the value survives until the shader next draws.
void CSmoothVerticalFilter::setSmoothDegree(float degree) {
    smooth_degree_.set(*this, degree);
}

void CSmoothVerticalFilter::setWhiteDegree(float degree) {
    white_degree_.set(*this, degree);
}

void CSmoothVerticalFilter::setContrast(float contrast) {
    contrast_.set(*this, contrast);
}
