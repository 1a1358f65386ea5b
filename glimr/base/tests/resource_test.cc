// Resource reading: roots, whole files, shaders by back end with the
// encrypted fallback, programs, and textures checked against ffmpeg and
// djpeg decoding the same files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GlimrResourceRoot.h"
#include "GlimrTestSupport.h"
#include "ResourceCrypto.h"
#include "ResourceManager.h"
#include "WmcTestEncoder.h"
#include "bgfx/recording.h"

namespace {

using peers::ReadFile;
using peers::TempDir;

// Time allowed to each external tool run through peers::Run.
constexpr std::chrono::seconds kToolTime{60};

// One picture of an ffmpeg test source, in the format its file name says.
bool makePicture(const std::string& source, const std::vector<std::string>& codec,
                 const std::string& path) {
    // Audio and container format are cleared and one frame is asked for, so MakeClip writes a
    // single still picture.
    peers::ClipOptions picture;
    picture.video = source;
    picture.audio.clear();
    picture.frames = 1;
    picture.video_codec = codec;
    picture.format.clear();
    std::string errors;
    const bool made = peers::MakeClip(picture, path, &errors);
    // Failure is both reported with the tool's error text and returned, so callers can ASSERT on
    // it and stop.
    EXPECT_TRUE(made) << errors;
    return made;
}

const char kVertexShader[] = R"(pavok-shader 1 vertex
uniform mat4 u_modelViewProj;
---
in vec3 a_position;
void main() { gl_Position = u_modelViewProj * vec4(a_position, 1.0); }
)";
const char kFragmentShader[] = R"(pavok-shader 1 fragment
---
out vec4 o_color;
void main() { o_color = vec4(1.0); }
)";

// Bytes of a C string without its terminating zero, as they are written to disk.
std::vector<uint8_t> bytes(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

// Starts bgfx on the given back end at 64x64; the fixture's TearDown shuts it down again.
bool startKit(bgfx::RendererType::Enum type) {
    bgfx::Init init;
    init.type = type;
    init.resolution.width = 64;
    init.resolution.height = 64;
    return bgfx::init(init);
}

// rfind(prefix, 0) == 0 is a starts-with test on each recorded bgfx call.
int countLines(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : bgfx::recording::calls())
        if (line.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

// Matches whole recorded lines, unlike countLines.
bool logged(const std::string& line) {
    for (const std::string& l : bgfx::recording::calls())
        if (l == line)
            return true;
    return false;
}

class Resources : public ::testing::Test {
protected:
    // Every fixture test reads from its own temporary directory as the resource root.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        glimr::setResourceRoot(dir.path());
    }
    // bgfx is shut down only when a renderer type other than Count is reported; both roots are
    // reset because they outlive the test, and ResourceRoot tests run without the fixture expect
    // them empty.
    void TearDown() override {
        if (bgfx::getRendererType() != bgfx::RendererType::Count)
            bgfx::shutdown();
        glimr::setResourceRoot("");
        glimr::setWriterRoot("");
    }

    TempDir dir;
};

// Runs without the fixture and relies on the roots starting empty. Setting one root leaves the
// other alone, setting a root to its own value keeps it, and the global file reader is the root's
// reader.
TEST(ResourceRoot, StartsEmptyAndKeepsTheRootsApart) {
    EXPECT_EQ(glimr::resourceRoot().resourceRoot, "");
    EXPECT_EQ(glimr::resourceRoot().writerRoot, "");
    glimr::setWriterRoot("out");
    glimr::setResourceRoot("GlimrResource/");
    EXPECT_EQ(glimr::resourceRoot().resourceRoot, "GlimrResource/");
    EXPECT_EQ(glimr::resourceRoot().writerRoot, "out");
    glimr::setResourceRoot(glimr::resourceRoot().resourceRoot);  // onto itself
    EXPECT_EQ(glimr::resourceRoot().resourceRoot, "GlimrResource/");
    EXPECT_EQ(getFileReader(), &glimr::resourceRoot().reader);
}

// The model string is appended with no separator added, so a root without a trailing slash runs
// straight into it, as the second case shows.
TEST(ResourceRoot, ModelPathsAreTheRootFollowedDirectlyByTheModelString) {
    glimr::setResourceRoot("GlimrResource/");
    EXPECT_EQ(glimr::modelPath("kmn/humansegment/model"), "GlimrResource/kmn/humansegment/model");
    glimr::setResourceRoot("/opt/GlimrResource");
    EXPECT_EQ(glimr::modelPath("heliq/alignment/models"),
              "/opt/GlimrResourceheliq/alignment/models");
    glimr::setResourceRoot("");
    EXPECT_EQ(glimr::modelPath("heliq/face-tracker/models"), "heliq/face-tracker/models");
}

// Relative paths join the root with one separator whether or not the root ends in one; absolute
// paths ignore the root, and an empty root resolves against the working directory, hence the chdir
// into other.
TEST_F(Resources, ReaderJoinsRelativePathsToTheRootAndLogsFailures) {
    TempDir other;
    ASSERT_TRUE(peers::WriteFile(dir.File("a/b.png"), bytes("under the root")));
    ASSERT_TRUE(peers::WriteFile(other.File("x/b.png"), bytes("absolute")));
    ASSERT_TRUE(peers::WriteFile(other.File("a/b.png"), bytes("beside the program")));
    ASSERT_EQ(chdir(other.path().c_str()), 0);

    struct Case {
        std::string root;
        std::string path;
        const char* content;
    } cases[] = {
        {dir.path(), "a/b.png", "under the root"},
        {dir.path() + "/", "a/b.png", "under the root"},  // one separator all the same
        {dir.path(), other.File("x/b.png"), "absolute"},
        {"", "a/b.png", "beside the program"},
    };
    for (const Case& c : cases) {
        glimr::setResourceRoot(c.root);
        uint32_t size = 0;
        void* data = loadFile(c.path.c_str(), &size);
        ASSERT_NE(data, nullptr) << c.root << " + " << c.path;
        EXPECT_EQ(std::string(static_cast<const char*>(data), size), c.content);
        unloadImage(data);
    }

    // From here each failed open must log one error line with the full path tried, and set size to
    // 0 even though it held 7.
    glimr_test::LogCapture log;
    glimr::setResourceRoot(dir.path());
    uint32_t size = 7;
    EXPECT_EQ(loadFile("missing.png", &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(loadFile((other.File("missing.png")).c_str(), &size), nullptr);
    const std::vector<glimr_test::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, kLogLevelError);
    EXPECT_EQ(lines[0].text, "failed open: " + dir.path() + "/missing.png");
    EXPECT_EQ(lines[0].file, "ResourceManager");
    EXPECT_EQ(lines[0].line, 143);
    EXPECT_EQ(lines[0].function, "glimr::GlimrFileReader::open");
    EXPECT_EQ(lines[1].text, "failed open: " + other.File("missing.png"));
    EXPECT_EQ(lines[1].line, 150);
}

// The writer resolves its relative path against the writer root, which is separate from the
// resource root set by the fixture.
TEST_F(Resources, WriterWritesUnderTheWriterRoot) {
    TempDir out;
    glimr::setWriterRoot(out.path());
    glimr::GlimrFileWriter& writer = glimr::resourceRoot().writer;
    ASSERT_TRUE(bx::open(&writer, bx::FilePath("saved.json")));
    EXPECT_EQ(bx::write(&writer, "{}", 2), 2);
    bx::close(&writer);
    EXPECT_EQ(peers::ReadFile(out.File("saved.json")), bytes("{}"));
}

// loadResource refuses the 11-byte file, returns the 21-byte plain file as it is, and deciphers
// the head of the ENCR container; loadMemory hands bgfx the file plus a trailing zero.
TEST_F(Resources, WholeFilesContainersAndMemory) {
    ASSERT_TRUE(startKit(bgfx::RendererType::Noop));
    ASSERT_TRUE(peers::WriteFile(dir.File("empty"), {}));
    ASSERT_TRUE(peers::WriteFile(dir.File("short"), bytes("eleven byte")));
    ASSERT_TRUE(peers::WriteFile(dir.File("plain"), bytes("twelve bytes and more")));
    // A container whose head is enciphered with the built-in key and vector.
    const std::vector<uint8_t> plain = glimr_test::pattern(1100, 5);
    char* key = deriveEncrKey(encrKeyText().c_str());
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> head(plain.begin(), plain.begin() + 1024);
    head.resize(1032, 0);
    std::vector<uint8_t> sealed(1040);
    // Seals 1032 bytes into a 1040-byte buffer with the 24-byte key; only the first 1032 output
    // bytes go into the container.
    ASSERT_TRUE(CDES::run(false, true, head.data(), sealed.data(), 1032, key, 24));
    std::free(key);
    // Header bytes ahead of the sealed head, in the layout loadResource reads.
    std::vector<uint8_t> container = {'E', 'N', 'C', 'R', 0, 0, 0x04, 0x4C, 0, 0, 0x04, 0x08};
    container.insert(container.end(), sealed.begin(), sealed.begin() + 1032);
    container.insert(container.end(), plain.begin() + 1024, plain.end());
    ASSERT_TRUE(peers::WriteFile(dir.File("sealed"), container));

    uint32_t size = 99;
    EXPECT_EQ(loadResource(getFileReader(), "short", &size), nullptr);
    void* data = loadResource(getFileReader(), "plain", &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "twelve bytes and more");
    unloadImage(data);
    data = loadResource(getFileReader(), "sealed", &size);
    ASSERT_NE(data, nullptr);
    // The result is all 1100 plain bytes: the head without its padding, then the clear tail.
    ASSERT_EQ(size, plain.size());
    EXPECT_EQ(std::memcmp(data, plain.data(), size), 0);
    unloadImage(data);

    // Memory for the kit: the file and a terminating zero.
    const bgfx::Memory* mem = loadMemory(getFileReader(), "empty");
    ASSERT_NE(mem, nullptr);
    ASSERT_EQ(mem->size, 1u);
    EXPECT_EQ(mem->data[0], 0);
    bgfx::createShader(mem);  // consumes the memory (and refuses it)
    mem = loadMemory(getFileReader(), "plain");
    ASSERT_NE(mem, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(mem->data), "twelve bytes and more");
    bgfx::createShader(mem);
    // A missing file gives null, not an empty block.
    EXPECT_EQ(loadMemory(getFileReader(), "missing"), nullptr);
}

TEST(ShaderDirectory, FollowsTheRunningBackEnd) {
    struct Case {
        bgfx::RendererType::Enum type;
        const char* dir;
    } cases[] = {
        {bgfx::RendererType::Noop, "shaders/dx9/"},
        {bgfx::RendererType::Direct3D9, "shaders/dx9/"},
        {bgfx::RendererType::Direct3D11, "shaders/dx11/"},
        {bgfx::RendererType::Direct3D12, "shaders/dx11/"},
        {bgfx::RendererType::Gnm, "shaders/pssl/"},
        {bgfx::RendererType::Metal, "shaders/metal/"},
        {bgfx::RendererType::Nvn, "shaders/nvn/"},
        {bgfx::RendererType::OpenGLES, "shaders/essl/"},
        {bgfx::RendererType::OpenGL, "shaders/glsl/"},
        {bgfx::RendererType::Vulkan, "shaders/spirv/"},
        {bgfx::RendererType::Count, "???"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(shaderDirectory(c.type), c.dir) << int(c.type);
}

// Loads shaders from the running back end's folder, trying .bin before .wmc. A missing fragment
// shader makes loadProgram fail and destroy the vertex shader it already made. The checks read the
// recording back end's call log.
TEST_F(Resources, ShadersComeFromTheBackEndsFolderBinFirstThenWmc) {
    // The recording back end reads "shaders/dx9/"; OpenGL "shaders/glsl/".
    ASSERT_TRUE(peers::WriteFile(dir.File("shaders/dx9/vs_plain.bin"), bytes(kVertexShader)));
    // Sealed with wmcKey() and seed 3 by the same encoder the command-line tool uses, so
    // loadShader must decipher it.
    ASSERT_TRUE(peers::WriteFile(dir.File("shaders/dx9/fs_sealed.wmc"),
                                 glimr_test::wmcEncode(bytes(kFragmentShader), wmcKey(), 3)));
    // A ".bin" wins over a ".wmc" of the same name.
    ASSERT_TRUE(peers::WriteFile(dir.File("shaders/dx9/fs_both.bin"), bytes(kFragmentShader)));
    ASSERT_TRUE(peers::WriteFile(dir.File("shaders/dx9/fs_both.wmc"), bytes("not deciphered")));
    // A file in another back end's folder, which a Noop run must not read.
    ASSERT_TRUE(peers::WriteFile(dir.File("shaders/glsl/vs_plain.bin"), bytes(kFragmentShader)));
    ASSERT_TRUE(startKit(bgfx::RendererType::Noop));

    const bgfx::ProgramHandle program = loadProgram("vs_plain", "fs_sealed");
    ASSERT_TRUE(bgfx::isValid(program));
    // Shaders are named after their base names, and the program joins shader ids 0 and 1 in that
    // order.
    EXPECT_TRUE(logged("setName(shader 0, vs_plain)"));
    EXPECT_TRUE(logged("setName(shader 1, fs_sealed)"));
    EXPECT_TRUE(logged("createProgram(0, 1) -> " + std::to_string(program.idx)));
    const bgfx::ShaderHandle both = loadShader(getFileReader(), "fs_both");
    EXPECT_TRUE(bgfx::isValid(both));
    bgfx::destroy(both);

    // Neither file: no shader is made, and the program takes its vertex
    // shader down with it.
    bgfx::recording::clear();
    EXPECT_FALSE(bgfx::isValid(loadShader(getFileReader(), "fs_missing")));
    // A missing shader is detected before createShader is called at all.
    EXPECT_EQ(countLines("createShader("), 0);
    EXPECT_FALSE(bgfx::isValid(loadProgram("vs_plain", "fs_missing")));
    const std::vector<std::string> calls = bgfx::recording::calls();
    // Exactly one shader, the vertex shader, was created; its id is read back from the recording
    // to check that it was destroyed.
    ASSERT_EQ(countLines("createShader() -> "), 1);
    const std::string& made = *std::find_if(calls.begin(), calls.end(), [](const std::string& l) {
        return l.rfind("createShader() -> ", 0) == 0;
    });
    EXPECT_TRUE(logged("destroy(shader " + made.substr(std::strlen("createShader() -> ")) + ")"));
    // A ".wmc" that does not decipher gives no shader either.
    ASSERT_TRUE(
        peers::WriteFile(dir.File("shaders/dx9/fs_damaged.wmc"), glimr_test::pattern(64, 1)));
    // 64 pattern bytes are not a valid .wmc, so deciphering fails and no shader results.
    EXPECT_FALSE(bgfx::isValid(loadShader(getFileReader(), "fs_damaged")));
    bgfx::destroy(program);
}

// Textures load as RGBA8, with size and storage taken from the picture and a name taken from the
// requested path; junk or missing files give an invalid handle.
TEST_F(Resources, TexturesAreRgba8AndNamedAfterTheirPath) {
    ASSERT_TRUE(peers::WriteFile(dir.File("images/junk.png"), glimr_test::pattern(300, 2)));
    ASSERT_TRUE(makePicture("testsrc2=size=38x22", {}, dir.File("images/pic.png")));
    ASSERT_TRUE(startKit(bgfx::RendererType::Noop));

    bgfx::TextureInfo info = {};
    const bgfx::TextureHandle texture = loadTexture("images/pic.png", &info);
    ASSERT_TRUE(bgfx::isValid(texture));
    EXPECT_TRUE(logged("setName(texture " + std::to_string(texture.idx) + ", images/pic.png)"));
    EXPECT_EQ(info.format, bgfx::TextureFormat::RGBA8);
    EXPECT_EQ(info.width, 38);
    EXPECT_EQ(info.height, 22);
    // 38 x 22 pixels at 4 bytes each is 3344 bytes.
    EXPECT_EQ(info.storageSize, 38u * 22 * 4);

    glimr::GlimrResource resource;
    resource.path = "images/pic.png";
    resource.kind = 1;
    // The resource overload, with its remaining arguments zero or null, loads the same file again.
    const bgfx::TextureHandle again = loadTexture(resource, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(bgfx::isValid(again));
    EXPECT_FALSE(bgfx::isValid(loadTexture("images/junk.png", nullptr)));
    EXPECT_FALSE(bgfx::isValid(loadTexture("images/none.png", nullptr)));
    bgfx::destroy(texture);
    bgfx::destroy(again);

    // imageLoad decodes plain files in the format asked for.
    bimg::ImageContainer* image = imageLoad("images/pic.png", bgfx::TextureFormat::BGRA8);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->m_format, bimg::TextureFormat::BGRA8);
    bimg::imageFree(image);
    EXPECT_EQ(imageLoad("images/junk.png", bgfx::TextureFormat::RGBA8), nullptr);
}

// Reads a texture back through the OpenGL back end.
std::vector<uint8_t> readBack(bgfx::TextureHandle texture, size_t size) {
    std::vector<uint8_t> out(size);
    // The read is only requested here; the frame that follows submits it, and out is taken to be
    // filled once frame returns.
    bgfx::readTexture(texture, out.data(), 0);
    bgfx::frame();
    return out;
}

// The lossless PNG must match ffmpeg's RGBA decode byte for byte. The JPEG must match djpeg
// exactly in RGB, stay within 3 of ffmpeg in each channel, and have alpha 255.
TEST_F(Resources, DecodedTexturesMatchIndependentDecoders) {
    const std::string png = dir.File("pic.png");
    const std::string jpg = dir.File("pic.jpg");
    const std::string source = "testsrc2=size=64x40";
    // rgba gives the PNG an alpha channel, so both decodes can be compared on all four channels.
    ASSERT_TRUE(makePicture(source, {"-pix_fmt", "rgba"}, png));
    // Full chroma: decoders upsample subsampled chroma each in their own way,
    // so only 4:4:4 pictures can be held to a small difference.
    ASSERT_TRUE(makePicture(source, {"-q:v", "3", "-pix_fmt", "yuvj444p"}, jpg));
    auto ffmpegRgba = [&](const std::string& file) {
        const std::string out = dir.File("decoded.rgba");
        EXPECT_EQ(peers::Run({"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt",
                              "rgba", "-y", out},
                             kToolTime, glimr_test::Quiet()),
                  0);
        return peers::ReadFile(out);
    };
    // djpeg is libjpeg itself, the layer's decoder, run on its own.
    peers::ProcessOptions toPpm = glimr_test::Quiet();
    toPpm.out = peers::Sink::File(dir.File("pic.ppm"));
    ASSERT_EQ(peers::Run({"djpeg", "-pnm", jpg}, kToolTime, toPpm), 0);
    const std::vector<uint8_t> ppm = peers::ReadFile(dir.File("pic.ppm"));
    // The binary PPM header djpeg writes for 64x40 at 8 bits; packed RGB follows.
    const std::string ppmHeader = "P6\n64 40\n255\n";
    ASSERT_GT(ppm.size(), ppmHeader.size());
    ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + long(ppmHeader.size())), ppmHeader);

    ASSERT_TRUE(startKit(bgfx::RendererType::OpenGL));
    // 64 x 40 pixels x 4 bytes = 10240.
    const size_t size = 64 * 40 * 4;

    const bgfx::TextureHandle pngTexture = loadTexture("pic.png", nullptr);
    ASSERT_TRUE(bgfx::isValid(pngTexture));
    EXPECT_EQ(readBack(pngTexture, size), ffmpegRgba(png));

    const bgfx::TextureHandle jpgTexture = loadTexture("pic.jpg", nullptr);
    ASSERT_TRUE(bgfx::isValid(jpgTexture));
    const std::vector<uint8_t> got = readBack(jpgTexture, size);
    const std::vector<uint8_t> ffmpeg = ffmpegRgba(jpg);
    ASSERT_EQ(ffmpeg.size(), size);
    int worst = 0;
    for (size_t px = 0; px < 64 * 40; ++px) {
        for (size_t c = 0; c < 3; ++c) {
            // PPM uses 3 bytes per pixel and the texture 4, so pixel px starts at px*3 in one and
            // px*4 in the other.
            ASSERT_EQ(got[px * 4 + c], ppm[ppmHeader.size() + px * 3 + c]) << "pixel " << px;
            worst = std::max(worst, std::abs(int(got[px * 4 + c]) - int(ffmpeg[px * 4 + c])));
        }
        ASSERT_EQ(got[px * 4 + 3], 255);
    }
    // Largest per-channel difference from ffmpeg over all pixels.
    EXPECT_LE(worst, 3);
    bgfx::destroy(pngTexture);
    bgfx::destroy(jpgTexture);
}

}  // namespace
