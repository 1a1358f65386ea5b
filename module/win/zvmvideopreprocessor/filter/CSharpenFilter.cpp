/*
 * Supplies the GLSL sources of the sharpen pass and keeps its three uniforms in step with the
 * settings. The vertex shader works out, once per vertex, the four neighbour coordinates one texel
 * away and both weights from sharpness, and the fragment shader only samples and combines them.
 * The constructor registers the uniforms with keepUniforms, onOutputSizeChanged turns the output
 * size into texel steps, and setSharpness changes the weights.
 */
#include "filter/CSharpenFilter.h"

const char CSharpenFilter::kName[] = "CSharpenFilter";
const char CSharpenFilter::kInitError[] = "CSharpenFilter::InitOpengl failed!";

// The steps are the reciprocal sizes set in onOutputSizeChanged, so a 640-wide output gives
// imageWidthFactor 1/640 = 0.0015625, exactly one texel; the weights do not vary over the quad.
const char CSharpenFilter::kVertexShader[] =
    "attribute vec4 position;\n"
    "attribute vec4 inputTextureCoordinate;\n"
    "uniform float imageWidthFactor;\n"
    "uniform float imageHeightFactor;\n"
    "uniform float sharpness;\n"
    "varying vec2 textureCoordinate;\n"
    "varying vec2 leftTextureCoordinate;\n"
    "varying vec2 rightTextureCoordinate;\n"
    "varying vec2 topTextureCoordinate;\n"
    "varying vec2 bottomTextureCoordinate;\n"
    "varying float centreMultiplier;\n"
    "varying float edgeMultiplier;\n"
    "void main() {\n"
    "    gl_Position = position;\n"
    "    vec2 widthStep = vec2(imageWidthFactor, 0.0);\n"
    "    vec2 heightStep = vec2(0.0, imageHeightFactor);\n"
    "    textureCoordinate = inputTextureCoordinate.xy;\n"
    "    leftTextureCoordinate = inputTextureCoordinate.xy - widthStep;\n"
    "    rightTextureCoordinate = inputTextureCoordinate.xy + widthStep;\n"
    "    topTextureCoordinate = inputTextureCoordinate.xy + heightStep;\n"
    "    bottomTextureCoordinate = inputTextureCoordinate.xy - heightStep;\n"
    "    centreMultiplier = 1.0 + 4.0 * sharpness;\n"
    "    edgeMultiplier = sharpness;\n"
    "}\n";

// The weights sum to one, (1 + 4s) - 4s, so flat areas keep their colour; at sharpness 0.5 the
// centre counts 3 and each neighbour -0.5. Alpha is taken from the bottom sample.
const char CSharpenFilter::kFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "varying highp vec2 leftTextureCoordinate;\n"
    "varying highp vec2 rightTextureCoordinate;\n"
    "varying highp vec2 topTextureCoordinate;\n"
    "varying highp vec2 bottomTextureCoordinate;\n"
    "varying highp float centreMultiplier;\n"
    "varying highp float edgeMultiplier;\n"
    "uniform sampler2D inputImageTexture;\n"
    "void main() {\n"
    "    vec3 centre = texture2D(inputImageTexture, textureCoordinate).rgb;\n"
    "    vec3 left = texture2D(inputImageTexture, leftTextureCoordinate).rgb;\n"
    "    vec3 right = texture2D(inputImageTexture, rightTextureCoordinate).rgb;\n"
    "    vec3 top = texture2D(inputImageTexture, topTextureCoordinate).rgb;\n"
    "    vec4 bottom = texture2D(inputImageTexture, bottomTextureCoordinate);\n"
    "    gl_FragColor = vec4(centre * centreMultiplier -\n"
    "                            (left + right + top + bottom.rgb) * edgeMultiplier,\n"
    "                        bottom.a);\n"
    "}\n";

// CPass takes the fragment source first and the vertex source second; another fragment passed here
// still runs with this vertex shader.
CSharpenFilter::CSharpenFilter(const char* fragment) : CPass(fragment, kVertexShader) {
    keepUniforms({&sharpness_, &width_factor_, &height_factor_});
}

// The base class handles the size first; the factors then make each neighbour step one pixel of
// the new output size.
void CSharpenFilter::onOutputSizeChanged(int width, int height) {
    CBaseFilter::onOutputSizeChanged(width, height);
    width_factor_.set(*this, 1.0f / static_cast<float>(width));
    height_factor_.set(*this, 1.0f / static_cast<float>(height));
}

void CSharpenFilter::setSharpness(float sharpness) {
    sharpness_.set(*this, sharpness);
}
