// The JSON resource readers and face item files, on files written under a
// resource root of the test's own, enciphered by the ".wmc" test encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GlimrResourceRoot.h"
#include "GlimrTestSupport.h"
#include "JsonResource.h"
#include "ResourceCrypto.h"
#include "WmcTestEncoder.h"

namespace {

// Copies the string's characters as raw bytes. The iterator range follows size() rather than the
// first NUL, so embedded zero bytes survive.
std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Wraps the text in the ".wmc" container under the test key. Every call here passes the same third
// argument of 7.
std::vector<uint8_t> Enciphered(const std::string& text) {
    return glimr_test::wmcEncode(Bytes(text), wmcKey(), 7);
}

// The three-byte UTF-8 byte-order mark. Cases below put it in front of a body to check that
// readers skip it, both plain and inside a container.
const std::string kBom = "\xEF\xBB\xBF";

// Builds a JSON array of count numbers in which odd indices carry ".5". Numbers(4) gives
// "[0,1.5,2,3.5]", so pair k reads as (2k, 2k+1.5).
std::string Numbers(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? "," : "") + std::to_string(i) + (i % 2 ? ".5" : "");
    return out + "]";
}

// Each test gets its own temporary directory as the resource root. SetUp points the loaders at it,
// and TearDown sets the root back to "" so no later test resolves names into this directory.
class JsonResources : public ::testing::Test {
protected:
    void SetUp() override { glimr::setResourceRoot(dir_.path()); }
    void TearDown() override { glimr::setResourceRoot(""); }

    // The ASSERT inside this void helper ends only Write itself on failure; the calling test
    // records the failure and carries on.
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(peers::WriteFile(dir_.File(name), bytes));
    }
    void WritePlain(const std::string& name, const std::string& text) { Write(name, Bytes(text)); }

    // The "from" member of the document loaded from `base`, or "" when the
    // load fails.
    static std::string LoadedFrom(const std::string& base) {
        rapidjson::Document document;
        if (!glimr::loadJsonResource(base, document))
            return "";
        // The "from" member is read without a HasMember check, so every file loaded through this
        // helper must carry a string "from".
        return document["from"].GetString();
    }

    peers::TempDir dir_;
};

// These four groups fix the order of preference for a base name. A ".wmc" that deciphers and
// parses wins; a truncated or garbled ".wmc" falls back to ".json"; a lone ".json" is read; with
// neither file the load fails.
TEST_F(JsonResources, WmcFileIsUsedWheneverItParsesAndJsonOtherwise) {
    WritePlain("both.json", R"({"from": "json"})");
    Write("both.wmc", Enciphered(R"({"from": "wmc"})"));
    EXPECT_EQ(LoadedFrom("both"), "wmc");

    WritePlain("broken.json", R"({"from": "json"})");
    // The body ends right after the colon, so the container deciphers but the JSON inside it does
    // not parse.
    Write("broken.wmc", Enciphered(R"({"from": )"));
    EXPECT_EQ(LoadedFrom("broken"), "json");

    WritePlain("garbled.json", R"({"from": "json"})");
    // Pattern bytes are not a container at all, unlike the well-formed but truncated container
    // above.
    Write("garbled.wmc", glimr_test::pattern(64, 3));
    EXPECT_EQ(LoadedFrom("garbled"), "json");

    WritePlain("only.json", R"({"from": "json"})");
    EXPECT_EQ(LoadedFrom("only"), "json");
    // No file exists under "missing", so LoadedFrom returns its empty result.
    EXPECT_EQ(LoadedFrom("missing"), "");
}

// readJsonFile opens exactly the named file and decides from its bytes whether it is enciphered. A
// ".json" may therefore hold a container and a ".wmc" plain text.
TEST_F(JsonResources, ContainerIsRecognisedByContentNotByExtension) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"enciphered.json", Enciphered(R"({"from": "enciphered json"})")},
        {"plain.wmc", Bytes(R"({"from": "plain wmc"})")},
        {"bom.json", Bytes(kBom + R"({"from": "bom"})")},
        {"enciphered-bom.wmc", Enciphered(kBom + R"({"from": "enciphered bom"})")},
        {"zlib.wmc", Enciphered("")},  // replaced below
    };
    // A body deflated by zlib inside the container.
    const std::string text = R"({"from": "zlib"})";
    std::vector<uint8_t> deflated(256);
    {
        // This scratch directory lives only inside the block and is separate from the resource
        // root, so in.json and out.z never become resources.
        peers::TempDir work;
        ASSERT_TRUE(peers::WriteText(work.File("in.json"), text));
        // python3's zlib.compress writes a zlib stream of the file. The run must exit with status
        // 0 within 30 seconds.
        ASSERT_EQ(
            peers::Run({"/usr/bin/python3", "-c",
                        "import sys,zlib;sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],"
                        "'rb').read()))",
                        work.File("in.json")},
                       std::chrono::seconds(30),
                       [&] {
                           // Quiet options with stdout sent to out.z, so the compressed bytes land
                           // in a file instead of the test's output.
                           peers::ProcessOptions o = glimr_test::Quiet();
                           o.out = peers::Sink::File(work.File("out.z"));
                           return o;
                       }()),
            0);
        // Compressed output may contain zero bytes; std::string and Bytes both keep them.
        const std::string z = peers::ReadText(work.File("out.z"));
        // Index 4 is the "zlib.wmc" case. Its placeholder is replaced by a container around the
        // deflated body, with 9 as the third argument.
        cases[4].bytes = glimr_test::wmcEncode(Bytes(z), wmcKey(), 9);
    }
    // Each expected[i] belongs to cases[i], in the same order.
    const char* expected[] = {"enciphered json", "plain wmc", "bom", "enciphered bom", "zlib"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        Write(cases[i].name, cases[i].bytes);
        rapidjson::Document document;
        // Streaming the file name tags any failure with the case it came from.
        ASSERT_TRUE(glimr::readJsonFile(cases[i].name, document)) << cases[i].name;
        EXPECT_STREQ(document["from"].GetString(), expected[i]) << cases[i].name;
    }
}

// parseJsonResource stops at the given length or at the first zero byte, whichever comes first.
// Every case is run twice, plain and enciphered, and must get the same verdict both times.
TEST_F(JsonResources, ParseEndsAtTheBufferOrItsFirstZeroByte) {
    struct Case {
        std::string bytes;
        bool parses;
    } cases[] = {
        {R"({"a": 1})", true},
        {std::string(R"({"a": 1})") + '\0' + "trailing garbage", true},
        {R"({"a": [1, 2)", false},  // would run on past the buffer if unbounded
        {R"({"a": "open string)", false},
        {kBom + R"({"a": 1})", true},
        {kBom, false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Exactly the bytes on the heap, so a read past them is caught.
        std::unique_ptr<char[]> exact(new char[c.bytes.size() + 1]);
        // Only size() bytes are copied and the spare slot is never written, so no terminating zero
        // sits after the data.
        std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        rapidjson::Document document;
        // The empty case passes nullptr with length 0, and the parse must report false for it.
        EXPECT_EQ(glimr::parseJsonResource(c.bytes.empty() ? nullptr : exact.get(), c.bytes.size(),
                                           document),
                  c.parses)
            << c.bytes;
        // The zero-byte case goes through the container too, so the zero still ends the parse
        // after deciphering.
        const std::vector<uint8_t> enciphered = Enciphered(c.bytes);
        EXPECT_EQ(glimr::parseJsonResource(enciphered.data(), enciphered.size(), document),
                  c.parses)
            << "enciphered " << c.bytes;
    }
}

// loadFacePoints reads facePoints as consecutive x,y pairs and drops an unpaired last number. 181
// numbers give 90 pairs, and number 180 is left unused.
TEST_F(JsonResources, FacePointsComeInPairs) {
    WritePlain("odd.json", R"({"facePoints": )" + Numbers(181) + "}");
    glimr::GRPoint* points = nullptr;
    int32_t count = -1;
    ASSERT_TRUE(glimr::loadFacePoints("odd", &points, &count));
    ASSERT_EQ(count, 90);
    EXPECT_EQ(points[0].x, 0.0f);
    // Pair 0 is numbers 0 and 1, which Numbers writes as 0 and 1.5.
    EXPECT_EQ(points[0].y, 1.5f);
    // Pair 89 is numbers 178 and 179, which gives (178, 179.5).
    EXPECT_EQ(points[89].x, 178.0f);
    EXPECT_EQ(points[89].y, 179.5f);
    // The array comes from new[], so the caller owns it and frees it with delete[].
    delete[] points;

    Write("empty.wmc", Enciphered(R"({"facePoints": []})"));
    count = -1;
    // An empty array still succeeds, with a count of 0.
    ASSERT_TRUE(glimr::loadFacePoints("empty", &points, &count));
    EXPECT_EQ(count, 0);
    delete[] points;

    // A sentinel that is never dereferenced. Every failing call below must leave both outputs
    // exactly as they were.
    glimr::GRPoint* untouched = reinterpret_cast<glimr::GRPoint*>(0x1);
    count = -1;
    WritePlain("noarray.json", R"({"facePoints": 3})");
    // A non-array facePoints and a missing file both fail without writing either output.
    EXPECT_FALSE(glimr::loadFacePoints("noarray", &untouched, &count));
    EXPECT_FALSE(glimr::loadFacePoints("missing", &untouched, &count));
    EXPECT_EQ(untouched, reinterpret_cast<glimr::GRPoint*>(0x1));
    EXPECT_EQ(count, -1);
    // A null output pointer fails even on a valid file, and count still holds -1.
    EXPECT_FALSE(glimr::loadFacePoints("odd", nullptr, &count));
    EXPECT_FALSE(glimr::loadFacePoints("odd", &points, nullptr));
    EXPECT_EQ(count, -1);
}

// loadFaceExchangeItem resolves its name under FilterResource/faceoff in the root, whereas
// readFaceExchangeItem takes a path relative to the root itself.
TEST_F(JsonResources, FaceExchangeItemFieldsAndPoints) {
    WritePlain("FilterResource/faceoff/full.json",
               R"({"faceExchangeImage": "lips.png", "blendAlpha": 0.75, "featureType": 3,
                   "grayScale": 2, "blendMode": 1, "facePoints": )" +
                   Numbers(200) + "}");
    glimr::FaceExchangeItem item;
    ASSERT_TRUE(glimr::loadFaceExchangeItem("full.json", &item));
    EXPECT_EQ(item.faceExchangeImage, "lips.png");
    EXPECT_EQ(item.blendAlpha, 0.75f);
    EXPECT_EQ(item.featureType, 3);
    // grayScale is the integer 2 in the file and is read into a float member.
    EXPECT_EQ(item.grayScale, 2.0f);
    EXPECT_EQ(item.blendMode, 1);
    // 100 pairs: the first 90 are kept.
    EXPECT_EQ(item.facePoints[89].x, 178.0f);
    EXPECT_EQ(item.facePoints[89].y, 179.5f);
    // copyFaceExchangePoints writes 90 points, the same number the item keeps.
    glimr::GRPoint copied[90];
    glimr::copyFaceExchangePoints(item, copied);
    EXPECT_EQ(std::memcmp(copied, item.facePoints, sizeof(copied)), 0);

    Write("nopoints.wmc",
          Enciphered(R"({"faceExchangeImage": "eye.png", "blendAlpha": 0.5, "blendMode": 2})"));
    glimr::FaceExchangeItem partial;
    // Without facePoints the read reports failure, but the fields that are present are stored
    // anyway. The absent featureType keeps its default of 0.
    EXPECT_FALSE(glimr::readFaceExchangeItem("nopoints.wmc", &partial));
    EXPECT_EQ(partial.faceExchangeImage, "eye.png");
    EXPECT_EQ(partial.blendAlpha, 0.5f);
    EXPECT_EQ(partial.blendMode, 2);
    EXPECT_EQ(partial.featureType, 0);

    glimr::FaceExchangeItem missing;
    // The preset value survives a read of a missing file, so a failed open resets nothing.
    missing.blendMode = 9;
    EXPECT_FALSE(glimr::readFaceExchangeItem("absent.json", &missing));
    EXPECT_EQ(missing.blendMode, 9);
}

// FaceMeshSingleItem reads distortionList in its constructor and keeps the entries in array order.
// A member the file leaves out reads as 0.
TEST_F(JsonResources, ReshapeItemReadsDistortionsInFileOrder) {
    Write("reshape.wmc", Enciphered(R"({"distortionList": [
              {"distortion": 2, "position": 5, "direction": 1, "radius": 0.25, "strength": 0.5,
               "dx": 1, "dy": -1, "targetDx": 0.125, "targetDy": 3},
              {"distortion": 1, "radius": 2}]})"));
    glimr::FaceMeshSingleItem item("reshape.wmc");
    ASSERT_EQ(item.count(), 2u);
    const auto first = item.getDistortion(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->distortion, 2);
    EXPECT_EQ(first->position, 5);
    EXPECT_EQ(first->direction, 1);
    EXPECT_EQ(first->radius, 0.25f);
    EXPECT_EQ(first->strength, 0.5f);
    // currentStrength starts equal to strength.
    EXPECT_EQ(first->currentStrength, 0.5f);
    // The same value is expected for both entries, and neither entry names curvedStrength in the
    // file.
    EXPECT_EQ(first->curvedStrength, -99999.0f);
    EXPECT_EQ(first->dx, 1.0f);
    EXPECT_EQ(first->dy, -1.0f);
    EXPECT_EQ(first->targetDx, 0.125f);
    EXPECT_EQ(first->targetDy, 3.0f);
    const auto second = item.getDistortion(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->strength, 0.0f);
    EXPECT_EQ(second->currentStrength, 0.0f);
    EXPECT_EQ(second->curvedStrength, -99999.0f);
    EXPECT_EQ(second->radius, 2.0f);
    // An index past the end yields an empty pointer.
    EXPECT_FALSE(item.getDistortion(2));

    // A null distortion is ignored, so the count stays at 2.
    item.addDistortion(nullptr);
    EXPECT_EQ(item.count(), 2u);
    item.addDistortion(std::make_shared<glimr::FaceMetaDistortion>());
    EXPECT_EQ(item.count(), 3u);
    item.clear();
    EXPECT_EQ(item.count(), 0u);
    EXPECT_FALSE(item.getDistortion(0));
}

// A file that fails to parse logs exactly one "parse file err: <name>" line at level 5. A valid
// file with no distortionList logs nothing that names it. Both items end up empty.
TEST_F(JsonResources, UnparsableReshapeFileLogsAndGivesAnEmptyItem) {
    WritePlain("bad.json", "{distortionList");
    WritePlain("nolist.json", R"({"other": []})");
    glimr_test::LogCapture log;
    glimr::FaceMeshSingleItem bad("bad.json");
    EXPECT_EQ(bad.count(), 0u);
    glimr::FaceMeshSingleItem noList("nolist.json");
    EXPECT_EQ(noList.count(), 0u);
    const auto lines = log.lines();
    int parseErrors = 0;
    for (const auto& line : lines) {
        if (line.text == "parse file err: bad.json") {
            ++parseErrors;
            EXPECT_EQ(line.level, 5);
        }
        // No log line may mention the file that parses but has no list.
        EXPECT_EQ(line.text.find("nolist"), std::string::npos);
    }
    EXPECT_EQ(parseErrors, 1);
}

// Both readJsonFile and FaceMeshSingleItem refuse input nested past a limit and log "json refused:
// nested deeper than" for it. Each refused case therefore logs twice.
TEST_F(JsonResources, DeeplyNestedFilesAreRefusedAndTheJsonTwinIsUsed) {
    // 150000 opening brackets, so the document is that deep and is never closed.
    const std::string deep(150000, '[');
    // 1 KiB of ".wmc" whose body inflates to 1 MiB of brackets.
    const std::vector<uint8_t> inflating =
        glimr_test::wmcEncode(glimr_test::deflatedRun('[', 1 << 20), wmcKey(), 5);
    // The container stays under 2 KiB, yet its body inflates to 1 << 20 = 1048576 brackets. The
    // refusal is therefore checked on a file whose size does not show its depth.
    ASSERT_LT(inflating.size(), 2048u);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"plain.json", Bytes(deep)},
        {"enciphered.wmc", Enciphered(deep)},
        {"inflating.wmc", inflating},
        {"deep-member.json", Bytes(R"({"facePoints": [1, 2, )" + deep)},
    };
    glimr_test::LogCapture log;
    for (const auto& c : cases) {
        // The last case nests inside the facePoints array after two values, so a well-formed start
        // does not get it accepted.
        Write(c.name, c.bytes);
        rapidjson::Document document;
        EXPECT_FALSE(glimr::readJsonFile(c.name, document)) << c.name;
        glimr::FaceMeshSingleItem item(c.name);
        EXPECT_EQ(item.count(), 0u) << c.name;
    }
    int refused = 0;
    for (const auto& line : log.lines())
        refused += line.text.find("json refused: nested deeper than") != std::string::npos;
    // Two readers times four cases gives 8 refusal lines.
    EXPECT_EQ(refused, int(2 * std::size(cases)));

    // The ".wmc" form is refused, so the plain twin is read.
    Write("params.wmc", inflating);
    // The ".wmc" body is refused, so LoadedFrom falls back to this plain file.
    WritePlain("params.json", R"({"from": "json"})");
    EXPECT_EQ(LoadedFrom("params"), "json");
    glimr::GRPoint* points = nullptr;
    int32_t count = 0;
    // The base name "inflating" finds the container written in the loop and no ".json" twin, so
    // the load fails.
    EXPECT_FALSE(glimr::loadFacePoints("inflating", &points, &count));
}

// The WMC_ENCODE program is run twice on one input. This checks that its output hides the text, is
// byte-for-byte repeatable, still contains the BOM the reader skips, and that a missing input
// gives a non-zero exit.
TEST_F(JsonResources, EncoderProgramWritesFilesTheReaderOpens) {
    const std::string text = kBom + R"({"from": "encoder", "n": [1, 2, 3]})";
    ASSERT_TRUE(peers::WriteText(dir_.File("in.json"), text));
    for (const char* out : {"first.wmc", "second.wmc"})
        ASSERT_EQ(peers::Run({WMC_ENCODE, dir_.File("in.json"), dir_.File(out)},
                             std::chrono::seconds(30), glimr_test::Quiet()),
                  0);
    const std::string first = peers::ReadText(dir_.File("first.wmc"));
    EXPECT_NE(first.find("encoder"), 0u);
    // The plain word must not appear anywhere in the enciphered output.
    EXPECT_EQ(first.find("encoder"), std::string::npos);         // enciphered
    EXPECT_EQ(first, peers::ReadText(dir_.File("second.wmc")));  // deterministic
    rapidjson::Document document;
    // The input began with kBom, so this parse succeeds only if the reader skips the mark after
    // deciphering.
    ASSERT_TRUE(glimr::readJsonFile("first.wmc", document));
    EXPECT_STREQ(document["from"].GetString(), "encoder");
    // A missing input file must make the encoder exit with a non-zero status.
    EXPECT_NE(peers::Run({WMC_ENCODE, dir_.File("absent"), dir_.File("x.wmc")},
                         std::chrono::seconds(30), glimr_test::Quiet()),
              0);
}

}  // namespace
