/*
 * Supplies the green-channel beauty shader and feeds its two uniforms: the sample step, recomputed
 * on each size change, and the (beauty, whiteness) vector. onInit looks up both locations and
 * queues the stored parameters. setBeautyParams queues only once a location exists, so values set
 * before onInit are sent by onInit instead. Both queued sets pass pointers to the member arrays,
 * so what reaches the shader is the arrays' content when the queue runs.
 */
#include "filter/Beauty3/CZVCGChannelBeautyFilter.h"

namespace {

// The sample step is two texels at any size.
constexpr float kStepTexels = 2.0f;

}  // namespace

const char CZVCGChannelBeautyFilter::kName[] = "CZVCGChannelBeautyFilter";
const char CZVCGChannelBeautyFilter::kInitError[] = "CZVCGChannelBeautyFilter::onInit failed!";
// The green mean weighs the centre 22, twelve outer taps 1, eight middle taps 2 and four inner
// taps 3, which totals 62. Taps reach ten steps out. Five hard-light rounds push the high pass
// towards 0 or 1; for example 0.6 goes 0.68, 0.795, 0.916, 0.986, 0.9996. A beauty of 0 returns
// the centre unchanged, since the mix weight is 0.
const char CZVCGChannelBeautyFilter::kFragmentShader[] =
    "varying highp vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform highp vec2 singleStepOffset;\n"
    "uniform highp vec4 beautyParams;\n"
    "float greenAt(vec2 offset) {\n"
    "    return texture2D(inputImageTexture, textureCoordinate + offset * singleStepOffset).g;\n"
    "}\n"
    "float hardLight(float x) {\n"
    "    return x <= 0.5 ? 2.0 * x * x : 1.0 - 2.0 * (1.0 - x) * (1.0 - x);\n"
    "}\n"
    "void main() {\n"
    "    vec3 centre = texture2D(inputImageTexture, textureCoordinate).rgb;\n"
    "    float sum = centre.g * 22.0;\n"
    "    sum += greenAt(vec2(0.0, -10.0)) + greenAt(vec2(0.0, 10.0));\n"
    "    sum += greenAt(vec2(-10.0, 0.0)) + greenAt(vec2(10.0, 0.0));\n"
    "    sum += greenAt(vec2(5.0, -8.0)) + greenAt(vec2(5.0, 8.0));\n"
    "    sum += greenAt(vec2(-5.0, 8.0)) + greenAt(vec2(-5.0, -8.0));\n"
    "    sum += greenAt(vec2(8.0, -5.0)) + greenAt(vec2(8.0, 5.0));\n"
    "    sum += greenAt(vec2(-8.0, 5.0)) + greenAt(vec2(-8.0, -5.0));\n"
    "    sum += 2.0 * (greenAt(vec2(0.0, -6.0)) + greenAt(vec2(0.0, 6.0)));\n"
    "    sum += 2.0 * (greenAt(vec2(6.0, 0.0)) + greenAt(vec2(-6.0, 0.0)));\n"
    "    sum += 2.0 * (greenAt(vec2(-4.0, -4.0)) + greenAt(vec2(-4.0, 4.0)));\n"
    "    sum += 2.0 * (greenAt(vec2(4.0, -4.0)) + greenAt(vec2(4.0, 4.0)));\n"
    "    sum += 3.0 * (greenAt(vec2(-2.0, -2.0)) + greenAt(vec2(-2.0, 2.0)));\n"
    "    sum += 3.0 * (greenAt(vec2(2.0, -2.0)) + greenAt(vec2(2.0, 2.0)));\n"
    "    float mean = sum / 62.0;\n"
    "    float highPass = centre.g - mean + 0.5;\n"
    "    for (int i = 0; i < 5; i++)\n"
    "        highPass = hardLight(highPass);\n"
    "    float luminance = dot(centre, vec3(0.299, 0.587, 0.114));\n"
    "    float alpha = pow(luminance, beautyParams.r);\n"
    "    vec3 smoothColour = centre + (centre - vec3(highPass)) * alpha * 0.1;\n"
    "    smoothColour = mix(centre, smoothColour, beautyParams.r);\n"
    "    vec3 white = smoothColour;\n"
    "    if (beautyParams.g > 0.0) {\n"
    "        vec3 lifted = 1.0 - (1.0 - smoothColour) * (1.0 - smoothColour);\n"
    "        white = mix(smoothColour, mix(smoothColour, lifted, luminance), beautyParams.g);\n"
    "    }\n"
    "    gl_FragColor = vec4(white, 1.0);\n"
    "}\n";

CZVCGChannelBeautyFilter::CZVCGChannelBeautyFilter(const char* fragment)
    : CBaseFilter(kDefaultVertexShader, fragment) {}

bool CZVCGChannelBeautyFilter::onInit() {
    if (!CBaseFilter::onInit())
        return false;
    step_location_ = glGetUniformLocation(program(), "singleStepOffset");
    params_location_ = glGetUniformLocation(program(), "beautyParams");
    setUniformVec4(params_location_, params_.data());
    return true;
}

void CZVCGChannelBeautyFilter::onOutputSizeChanged(int width, int height) {
    CBaseFilter::onOutputSizeChanged(width, height);
    // On a width of 1280 the step is 2 / 1280 = 0.0015625, so the farthest tap lies 20 texels from
    // the centre.
    step_ = {kStepTexels / static_cast<float>(width), kStepTexels / static_cast<float>(height)};
    setUniformVec2(step_location_, step_.data());
}

void CZVCGChannelBeautyFilter::setBeautyParams(float beauty, float whiteness) {
    params_ = {beauty, whiteness, 0, 0};
    // Before onInit the location is -1 and nothing is queued; onInit then sends these stored
    // values.
    if (params_location_ >= 0)
        setUniformVec4(params_location_, params_.data());
}
