// The filter's settings, defaults and properties, and its create and
// destroy: the first filter of the process drives the one SDK instance
// (a compatibility object with its hidden window, manager and render
// thread); later ones pass frames through.
#include <util/platform.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "Glimr.h"
#include "GlimrLog.h"
#include "GlimrManager.h"
#include "GlimrWindowsCompat.h"
#include "glimr_filter.h"
#include "glimr_log.h"

namespace {

// Set by the filter that drives the SDK, cleared when it goes.
std::atomic<bool> g_sdkInUse{false};

// The window the SDK is started with; frames bring their own size.
constexpr int kWindowWidth = 800;
constexpr int kWindowHeight = 600;
// Below this many logical cores segmentation runs on every fourth frame and
// the inference engine skips its graphics-card check.
constexpr int kManyCores = 8;

// The sliders, in the order the properties list them; each goes to one
// field of GlimrParams as value / 100.
struct Slider {
    const char* key;
    int minimum;
    int defaultValue;
    float GlimrParams::*field;
};
const Slider kSliders[] = {
    {"simplebeautytype_smooth_blur_strenth", 0, 50, &GlimrParams::smoothBlurStrength},
    {"facemeshtype_basic_face", 0, 0, &GlimrParams::basicFace},
    {"cosmetictype_skin_color", 0, 0, &GlimrParams::skinColor},
    {"cosmetictype_eye_lighten", 0, 0, &GlimrParams::eyeLighten},
    {"cosmetictype_white_teeth", 0, 0, &GlimrParams::whiteTeeth},
    {"cosmetictype_eye_pouch", 0, 0, &GlimrParams::eyePouch},
    {"cosmetictype_smooth", 0, 0, &GlimrParams::smooth},
    {"cosmetictype_wrinkle", 0, 0, &GlimrParams::wrinkle},
    {"faceadjusttype_shape_fore_head", -100, 0, &GlimrParams::foreheadShape},
    {"facemeshtype_enlarge_eye", 0, 0, &GlimrParams::enlargeEye},
    {"faceadjusttype_eye_distance", -100, 0, &GlimrParams::eyeDistance},
    {"faceadjusttype_eye_angle", -100, 0, &GlimrParams::eyeAngle},
    {"faceadjusttype_mouth_size", -100, 0, &GlimrParams::mouthSize},
    {"faceadjusttype_shape_chin", -100, 0, &GlimrParams::chinShape},
    {"faceadjusttype_shape_face_width", 0, 0, &GlimrParams::faceWidth},
    {"faceadjusttype_shape_v", 0, 0, &GlimrParams::vShape},
    {"faceadjusttype_nose_wing", -100, 0, &GlimrParams::noseWing},
    {"faceadjusttype_nose_height", -100, 0, &GlimrParams::noseHeight},
    {"faceadjusttype_mouth_height", -100, 0, &GlimrParams::mouthHeight},
    {"facemeshtype_short_face", 0, 0, &GlimrParams::shortFace},
    {"faceadjusttype_nose_size", 0, 0, &GlimrParams::noseSize},
    {"simplebeautytype_filter_strength", 0, 0, &GlimrParams::filterStrength},
};
constexpr int kSliderMaximum = 100;

// The four segment values, in the order of GlimrParams::segmentValues.
struct SegmentSetting {
    const char* key;
    int defaultValue;
};
const SegmentSetting kSegmentSettings[4] = {
    {"segment_feature", 1},
    {"segment_mode", 1},
    {"similiarity", 400},
    {"color_key", 65280},
};

const char kFilterKey[] = "simplebeautytype_filter";
const char kBackgroundKey[] = "segment_background_path";
const char kBackgroundDefault[] = "jingzhibeiou";
const char kCanOpenKey[] = "can_open_glimr";

// A name from the settings that is joined to a resource folder; one that
// would leave the folder is refused and counts as empty.
std::string resourceName(obs_data_t* settings, const char* key) {
    std::string name = obs_data_get_string(settings, key);
    if (glimr_plain_resource_name(name))
        return name;
    GLIMR_LOG(LOG_WARNING, "%s \"%s\" is not a plain file name; not used", key, name.c_str());
    return std::string();
}

const char* glimr_source_get_name(void* /*type_data*/) {
    return obs_module_text("glimr");
}

void glimr_source_defaults(obs_data_t* settings) {
    for (const Slider& slider : kSliders)
        obs_data_set_default_int(settings, slider.key, slider.defaultValue);
    obs_data_set_default_string(settings, kFilterKey, "");
    obs_data_set_default_string(settings, kBackgroundKey, kBackgroundDefault);
    for (const SegmentSetting& segment : kSegmentSettings)
        obs_data_set_default_int(settings, segment.key, segment.defaultValue);
    obs_data_set_default_bool(settings, kCanOpenKey, true);
}

obs_properties_t* glimr_source_properties(void* /*data*/) {
    obs_properties_t* props = obs_properties_create();
    for (const Slider& slider : kSliders)
        obs_properties_add_int_slider(props, slider.key, obs_module_text(slider.key),
                                      slider.minimum, kSliderMaximum, 1);
    return props;
}

std::unique_ptr<GlimrUserData> makeUserData() {
    auto userData = std::make_unique<GlimrUserData>();
    const bool fewCores = os_get_logical_cores() < kManyCores;
    userData->chainOptions = 2;
    userData->faceEqualization = false;
    userData->detectInterval = 2;
    userData->detectScale = 4.0f;
    userData->segmentInterval = fewCores ? 4 : 2;
    userData->reserved3 = 3;
    userData->reserved2 = false;
    userData->inferenceRunMode = 2;
    userData->skipRunModeCheck = fewCores ? 1 : 0;
    userData->reserved4 = true;
    userData->gestureScoreThreshold = 0.95f;
    userData->gestureModelPath = "kmn/hand/gesturerecognizor_v3_model";
    return userData;
}

// Starts the SDK for this filter: the window, the manager's render thread and
// the SDK's start-up posted to it.
void startSdk(glimr_source* record) {
    SetLogDelegate(glimr_sdk_log);
    SetLevel(kLogLevelDebug);
    record->callback = std::make_unique<MyCallBack>(record);
    record->compat = std::make_unique<GlimrWindowsCompat>();
    record->manager = record->compat->getGlimrManager();
    record->compat->setShowWindow(false);
    record->compat->initWindow(kWindowWidth, kWindowHeight);
    glimr::GlimrManager::SetResourceRoot(kGlimrResourceRoot);
    record->userData = makeUserData();
    record->compat->init(kWindowWidth, kWindowHeight, record->userData.get(),
                         record->callback.get());
    GLIMR_LOG(LOG_INFO, "call init glimr complete");
}

void* glimr_source_create(obs_data_t* settings, obs_source_t* source) {
    auto* record = new glimr_source();
    record->source = source;
    if (obs_data_has_user_value(settings, kCanOpenKey) && !obs_data_get_bool(settings, kCanOpenKey))
        return record;
    bool expected = false;
    if (!g_sdkInUse.compare_exchange_strong(expected, true)) {
        GLIMR_LOG(LOG_WARNING, "allow only one dshow use glimr");
        obs_data_set_bool(settings, kCanOpenKey, false);
        return record;
    }
    obs_data_set_bool(settings, kCanOpenKey, true);
    record->work = true;
    GLIMR_LOG(LOG_WARNING, "use glimr");
    startSdk(record);
    glimr_source_update(record, settings);
    return record;
}

void glimr_source_destroy(void* data) {
    auto* record = static_cast<glimr_source*>(data);
    GLIMR_LOG(LOG_INFO, "glimr_source_destroy");
    if (record->work) {
        if (record->compat != nullptr && record->compat->isInited()) {
            GLIMR_LOG(LOG_INFO, "glimr shutdown");
            // Only a core whose start-up has run can be asked for its
            // profile; a filter destroyed at once has none yet, and its
            // shutdown queues behind the start-up.
            std::shared_ptr<glimr::Glimr> core = record->manager->getGlimrCore();
            if (record->manager->IsInited() && core != nullptr) {
                std::map<std::string, MethodCall> profile;
                core->getPerformaceMonitor()->dumpProfile(profile);
            }
            core.reset();
            record->compat->shutdown();
        }
        record->compat.reset();
        record->manager = nullptr;
        record->callback.reset();
        record->userData.reset();
        record->work = false;
        g_sdkInUse = false;
    }
    delete record;
}

void glimr_source_filter_remove(void* /*data*/, obs_source_t* /*parent*/) {}

}  // namespace

void glimr_source_update(void* data, obs_data_t* settings) {
    auto* record = static_cast<glimr_source*>(data);
    for (const Slider& slider : kSliders)
        record->params.*slider.field = float(obs_data_get_int(settings, slider.key)) / 100.0f;
    for (int i = 0; i < 4; ++i)
        record->params.segmentValues[i] =
            int32_t(obs_data_get_int(settings, kSegmentSettings[i].key));
    record->filterName = resourceName(settings, kFilterKey);
    record->backgroundName = resourceName(settings, kBackgroundKey);
    record->motion = obs_data_get_string(settings, "motion");
    record->makeUpKey = obs_data_get_string(settings, "make_up_key");
    record->motionPath = obs_data_get_string(settings, "motion_path");
    record->handGesture = obs_data_get_string(settings, "handgesture");
    record->handGesturePath = obs_data_get_string(settings, "handgesture_path");
    record->makeUpValue = float(obs_data_get_int(settings, "make_up_value")) / 100.0f;
    record->dirty = true;
}

struct obs_source_info glimr_filter_info = [] {
    struct obs_source_info info = {};
    info.id = "glimr_filter";
    info.type = OBS_SOURCE_TYPE_FILTER;
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC;
    info.get_name = glimr_source_get_name;
    info.create = glimr_source_create;
    info.destroy = glimr_source_destroy;
    info.get_defaults = glimr_source_defaults;
    info.get_properties = glimr_source_properties;
    info.update = glimr_source_update;
    info.filter_video = glimr_source_video;
    info.filter_remove = glimr_source_filter_remove;
    return info;
}();
