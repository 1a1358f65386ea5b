// facedump PICTURE CONFIG_DIR
//
// Decodes a PNG or JPEG picture, points the face-tracker stand-in at
// CONFIG_DIR, runs one detection at the picture's own size with both point
// sets, and prints the faces as one JSON object on standard output. On a
// failure the reason goes to standard error and the exit status is 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DetectorManager.h"
#include "FaceDetector.h"
#include "bimg/decode.h"
#include "bx/allocator.h"
#include "quillon/Logger.h"

namespace {

// Larger files are no test pictures.
constexpr std::streamsize kMaxPictureBytes = 256 * 1024 * 1024;

// Writes the reason with a "facedump:" prefix to standard error and returns 1, so each caller can
// end main with return fail(...).
int fail(const std::string& reason) {
    std::fprintf(stderr, "facedump: %s\n", reason.c_str());
    return 1;
}

// Opening at the end makes tellg give the file size; the vector is sized to it and the stream
// rewound before one read fills it. False when the file cannot be opened, is empty, exceeds
// kMaxPictureBytes or reads short.
bool readPicture(const char* path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamsize size = in.tellg();
    if (size <= 0 || size > kMaxPictureBytes)
        return false;
    bytes->resize(size_t(size));
    in.seekg(0);
    return bool(in.read(reinterpret_cast<char*>(bytes->data()), size));
}

// Points and scores are parallel arrays read over the same 0..count-1 range; a count of 0 prints
// two empty lists. Nine significant digits let a float read back unchanged.
void printSet(const detector::FaceShapePoint& set) {
    std::printf("{\"points\": [");
    for (int i = 0; i < set.count; ++i)
        std::printf("%s[%.9g, %.9g]", i ? ", " : "", double(set.points[i].x),
                    double(set.points[i].y));
    std::printf("], \"scores\": [");
    for (int i = 0; i < set.count; ++i)
        std::printf("%s%.9g", i ? ", " : "", double(set.scores[i]));
    std::printf("]}");
}

// Every element but the first is preceded by ", ", so the output stays valid JSON for any number
// of faces, none included.
void printResult(const detector::DetectorFace& result) {
    std::printf("{\"width\": %.9g, \"height\": %.9g, \"faces\": [", double(result.width),
                double(result.height));
    for (size_t i = 0; i < result.faces.size(); ++i) {
        const detector::FaceShape& face = *result.faces[i];
        std::printf("%s{\"id\": %d, \"rect\": [%.9g, %.9g, %.9g, %.9g], ", i ? ", " : "",
                    face.faceId, double(face.faceRect[0]), double(face.faceRect[1]),
                    double(face.faceRect[2]), double(face.faceRect[3]));
        std::printf("\"pitch\": %.9g, \"yaw\": %.9g, \"roll\": %.9g", double(face.pitch),
                    double(face.yaw), double(face.roll));
        // Only these two sets are printed, in this order, each under "set" followed by the
        // constant's integer value; a set that is absent or null is skipped, so a face may carry
        // neither.
        for (int set : {detector::kPointSet95, detector::kPointSet165}) {
            auto it = face.pointSets.find(set);
            if (it == face.pointSets.end() || it->second == nullptr)
                continue;
            std::printf(", \"set%d\": ", set);
            printSet(*it->second);
        }
        std::printf("}");
    }
    std::printf("]}\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return fail("usage: facedump PICTURE CONFIG_DIR");
    // The SDK's log would otherwise reach standard error only when asked;
    // standard output carries nothing but the JSON.
    qln::Logger::GetInstance().SetDelegate(
        [](int, const char*, int, const char*, const void*, const char*) {});
    std::vector<uint8_t> bytes;
    if (!readPicture(argv[1], &bytes))
        return fail(std::string("cannot read ") + argv[1]);
    bx::DefaultAllocator allocator;
    // Converted to BGRA8 so the pixels match the kInputFormatBGRA the detector is told below.
    bimg::ImageContainer* image = bimg::imageParse(&allocator, bytes.data(), uint32_t(bytes.size()),
                                                   bimg::TextureFormat::BGRA8);
    if (image == nullptr)
        return fail(std::string("not a PNG or JPEG picture: ") + argv[1]);

    // The directory goes both into the environment, overwriting any earlier value, and into the
    // config, before the detector is constructed.
    setenv("PAVOK_FACETRACKER_DIR", argv[2], 1);
    int status = 0;
    {
        // The detector lives in this block so it is gone before imageFree, since input.pixels
        // points into the image's data.
        detector::FaceDetector detector;
        detector::DetectorConfig config;
        config.trackerModelDir = argv[2];
        const int initialised = detector.init(config);
        detector::FaceModelParam param;
        param.imgScaleRatio = 1.0f;
        detector.setFaceModelParam(param);
        detector::InputImage input;
        input.width = int32_t(image->m_width);
        input.height = int32_t(image->m_height);
        input.pixels = static_cast<const uint8_t*>(image->m_data);
        input.format = detector::kInputFormatBGRA;
        detector::DetectorFace* result = nullptr;
        // Detection runs only when init returned 0; otherwise detected just repeats the init code,
        // and the init failure is reported first.
        const int detected =
            initialised == 0 ? detector.detectSubImageChange(&input, &result) : initialised;
        if (initialised != 0)
            status = fail("the tracker refused the config in " + std::string(argv[2]));
        else if (detected != 0 || result == nullptr)
            status = fail("detection failed: " + std::to_string(detected));
        else
            printResult(*result);
    }
    bimg::imageFree(image);
    return status;
}
