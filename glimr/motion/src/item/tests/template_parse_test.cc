// The "params" document read into a template: defaults, derived values,
// the detection flags, the encrypted form before the plain one, and the
// names that would leave the template's folder.
#include <gtest/gtest.h>
#include <peers/files.h>

#include <cmath>
#include <string>
#include <vector>

#include "GlimrTestSupport.h"
#include "MotionTemplates.h"
#include "ResourceCrypto.h"
#include "TemplateItem.h"
#include "WmcTestEncoder.h"

namespace {

using motion::TemplateItem;

// Each test gets its own temporary folder and log capture; Parse writes every document into a
// fresh numbered subfolder, so several parses in one test never read each other's files.
class TemplateParse : public ::testing::Test {
protected:
    // Parses `document` written as DIR/params.json.
    std::shared_ptr<TemplateItem> Parse(const std::string& document) {
        // Subfolders are named t0, t1 and so on from count_, so the first Parse of a test reads
        // from t0, which the elementDir check in ElementKeysAndTheirDefaults relies on.
        const std::string dir = dir_.File("t" + std::to_string(count_++));
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void; a failed write is recorded and parsing still goes ahead.
        EXPECT_TRUE(peers::WriteText(dir + "/params.json", document));
        // The template is always named "sample", which is why warnings are matched by the prefix
        // "template sample:"; "params" is the base name without extension, read here as
        // params.json and, in the tests below, as params.wmc when that file exists.
        return TemplateItem::ParseTemplateItem("sample", dir, "params");
    }
    // The first sticker element of `elements` (a JSON object's text).
    std::shared_ptr<motion::TemplateElement> Sticker(const std::string& element) {
        // A null result covers both a document that failed to parse and an element the parser
        // dropped, so callers need only one ASSERT_NE.
        auto item = Parse(R"({"itemList": [)" + element + "]}");
        if (item == nullptr || item->itemList.empty())
            return nullptr;
        return item->itemList.front();
    }
    // Counts warning lines containing `part`; a line counts once however often `part` appears in
    // it, so callers clear log_ first when the count must belong to one case.
    int Warnings(const std::string& part) const {
        int n = 0;
        for (const std::string& text : log_.texts(kLogLevelWarning))
            n += text.find(part) != std::string::npos;
        return n;
    }

    peers::TempDir dir_;
    int count_ = 0;
    // Gathers what the parser logs while the test runs; counts taken from it include every parse
    // since the last clear.
    glimr_test::LogCapture log_;
};

TEST_F(TemplateParse, EmptyObjectGivesTheDefaults) {
    // An empty object parses, and the values below are its defaults, which are not all zero:
    // maxFaceCount, blendMode and orderMode start at 1 and faceOffType at -1.
    auto item = Parse("{}");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->templateName, "sample");
    EXPECT_EQ(item->maxFaceCount, 1);
    EXPECT_EQ(item->blendMode, 1);
    EXPECT_EQ(item->orderMode, 1);
    EXPECT_TRUE(item->itemList.empty());
    EXPECT_TRUE(item->faceOffItemList.empty());
    EXPECT_EQ(item->faceOffType, -1);
    EXPECT_EQ(item->actionTriggerType, 0);
    EXPECT_FALSE(item->needFaceDetect);
    EXPECT_FALSE(item->needHandDetect);
    EXPECT_TRUE(item->lipsLut.empty());
}

TEST_F(TemplateParse, OrderModeFollowsShaderTypeAndTheKeptElements) {
    // shaderType 2 sets orderMode 2 only when orderMode is absent. orderMode 0 is resolved from
    // the kept elements: none gives -1, a 2 beside a default element gives 0, two 2s give 2, and a
    // 5 beside a default gives 1.
    struct Case {
        const char* document;
        int orderMode;
    } cases[] = {
        {R"({"shaderType": 2})", 2},
        {R"({"shaderType": 2, "orderMode": 1})", 1},
        {R"({"orderMode": 0})", -1},
        {R"({"orderMode": 0, "itemList": [{"orderMode": 2}, {}]})", 0},
        {R"({"orderMode": 0, "itemList": [{"orderMode": 2}, {"orderMode": 2}]})", 2},
        {R"({"orderMode": 0, "itemList": [{"orderMode": 5}, {}]})", 1},
        // An element dropped for its audio does not count.
        {R"({"orderMode": 0, "itemList": [{"orderMode": 2, "audio": "a.mp3"}]})", -1},
        {R"({"maxFaceCount": -3, "orderMode": 1.5})", 1},
    };
    for (const Case& c : cases) {
        auto item = Parse(c.document);
        ASSERT_NE(item, nullptr) << c.document;
        EXPECT_EQ(item->orderMode, c.orderMode) << c.document;
        // Every case keeps maxFaceCount at 1: in the last one the -3 is not taken, and the
        // fractional 1.5 leaves orderMode at its default.
        EXPECT_EQ(item->maxFaceCount, 1) << c.document;
    }
    // Elements take a non-zero template order mode.
    auto item = Parse(R"({"orderMode": 2, "itemList": [{"orderMode": 1}]})");
    // The size is asserted before indexing, so a dropped element fails here instead of reading
    // from an empty list.
    ASSERT_EQ(item->itemList.size(), 1u);
    // The element's own 1 is replaced by the template's 2.
    EXPECT_EQ(item->itemList[0]->orderMode, 2);
}

TEST_F(TemplateParse, SkippedAndAudioElementsAndTheActionElement) {
    // stickerType 102 is not read: no flag, not the action element.
    auto skipped = Parse(R"({"itemList": [{"stickerType": 102, "id": "action", "type": 4,
                                           "triggerType": 5}]})");
    ASSERT_NE(skipped, nullptr);
    EXPECT_TRUE(skipped->itemList.empty());
    EXPECT_EQ(skipped->actionTriggerType, 0);
    EXPECT_FALSE(skipped->needHandDetect);
    EXPECT_FALSE(skipped->needFaceDetect);

    // Only "hat" survives this list: the element with audio is dropped from itemList, yet its
    // triggerType 7 becomes the template's actionTriggerType, and the bare 5 and "text" entries
    // are skipped without failing the parse.
    auto item = Parse(R"({"itemList": [
        {"id": "mouth_action_1", "audio": "open.mp3", "triggerType": 7},
        {"id": "hat", "triggerType": 1}, 5, "text"]})");
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->itemList.size(), 1u);
    EXPECT_EQ(item->itemList[0]->id, "hat");
    EXPECT_EQ(item->actionTriggerType, 7);
    EXPECT_TRUE(item->needFaceDetect);
}

TEST_F(TemplateParse, DetectionFlagsFollowElementAndTriggerTypes) {
    // type 4 asks for hands and types 1 and 2 for faces, while the trigger values bracket a range:
    // 200 and 298 add hands, 199 and 299 do not. The last case shows that an element dropped for
    // its audio still sets the flags.
    struct Case {
        const char* elements;
        bool face;
        bool hand;
    } cases[] = {
        {R"({"type": 4})", false, true},
        {R"({"type": 2})", true, false},
        {R"({"type": 2, "triggerType": 200})", true, true},
        {R"({"type": 1, "triggerType": 298})", true, true},
        {R"({"type": 1, "triggerType": 299})", true, false},
        {R"({"type": 1, "triggerType": 199})", true, false},
        {R"({"type": 4, "audio": "x.mp3"})", false, true},
    };
    for (const Case& c : cases) {
        auto item = Parse(std::string(R"({"itemList": [)") + c.elements + "]}");
        ASSERT_NE(item, nullptr) << c.elements;
        EXPECT_EQ(item->needFaceDetect, c.face) << c.elements;
        EXPECT_EQ(item->needHandDetect, c.hand) << c.elements;
    }
}

TEST_F(TemplateParse, PositionAndScaleAnchorPoint) {
    // Two numbers are too few for position, so it stays at 0; a one-number scaleAnchorPoint is
    // ignored and type 1 keeps its 0.5 default on both axes.
    auto shortList = Sticker(R"({"type": 1, "position": [0.5, 0.2], "scaleAnchorPoint": [0.3]})");
    ASSERT_NE(shortList, nullptr);
    EXPECT_EQ(shortList->position.x, 0.0f);
    EXPECT_EQ(shortList->position.y, 0.0f);
    EXPECT_EQ(shortList->scaleAnchorPoint.x, 0.5f);
    EXPECT_EQ(shortList->scaleAnchorPoint.y, 0.5f);

    auto threeNumbers = Sticker(R"({"type": 1, "position": [0.5, 0.2, 0],
                                    "scaleAnchorPoint": [0.25, 0.75]})");
    ASSERT_NE(threeNumbers, nullptr);
    // From three numbers the first two become x and y; scaleAnchorPoint takes a two-number list as
    // x and y.
    EXPECT_FLOAT_EQ(threeNumbers->position.x, 0.5f);
    EXPECT_FLOAT_EQ(threeNumbers->position.y, 0.2f);
    EXPECT_EQ(threeNumbers->scaleAnchorPoint.x, 0.25f);
    EXPECT_EQ(threeNumbers->scaleAnchorPoint.y, 0.75f);

    // Only type 1 reads a position; a list of another type counts as absent.
    auto face = Sticker(R"({"type": 2, "position": [1, 2, 3], "scaleAnchorPoint": "0.5"})");
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->position.x, 0.0f);
    // For type 2 the string scaleAnchorPoint is not read, and the anchor stays at 0 rather than
    // the 0.5 that type 1 gets.
    EXPECT_EQ(face->scaleAnchorPoint.x, 0.0f);
    EXPECT_EQ(face->scaleAnchorPoint.y, 0.0f);
}

TEST_F(TemplateParse, AnchorPointForms) {
    // Four numbers are two points, (100,200) and (300,200). They are 200 apart, which gives
    // scaleFactor 200, their midpoint (200,200) becomes the anchor, and the angle is pi because
    // they differ only along x. The document's scalePivots [0, 1] are replaced by alignFacePoints.
    auto pair = Sticker(R"({"type": 2, "anchorPoint": [100, 200, 300, 200],
                            "alignFacePoints": [43, 46], "scalePivots": [0, 1]})");
    ASSERT_NE(pair, nullptr);
    EXPECT_FLOAT_EQ(pair->scaleFactor, 200.0f);
    EXPECT_FLOAT_EQ(pair->angle, float(M_PI));
    EXPECT_FLOAT_EQ(pair->anchor.x, 200.0f);
    EXPECT_FLOAT_EQ(pair->anchor.y, 200.0f);
    EXPECT_EQ(pair->scalePivots, (std::vector<int32_t>{43, 46}));

    // Fewer than two scale pivots: the list grows to hold both.
    auto grown = Sticker(R"({"type": 3, "anchorPoint": [0, 0, 30, 40],
                             "alignFacePoints": [7, 9, 11]})");
    ASSERT_NE(grown, nullptr);
    // (0,0) to (30,40) is a 3-4-5 triangle scaled by 10, so scaleFactor is 50; the pivots take the
    // first two of the three align points.
    EXPECT_FLOAT_EQ(grown->scaleFactor, 50.0f);
    EXPECT_EQ(grown->scalePivots, (std::vector<int32_t>{7, 9}));

    // Eight numbers do not take the two-point path: the given angle 0.5 ends as 0, the anchor
    // stays at 0, scaleFactor keeps its 720 default, and the first two alignFacePoints swap
    // places.
    auto eight = Sticker(R"({"type": 2, "angle": 0.5, "anchorPoint": [1, 2, 3, 4, 5, 6, 7, 8],
                             "alignFacePoints": [1, 2, 3, 4]})");
    ASSERT_NE(eight, nullptr);
    EXPECT_EQ(eight->angle, 0.0f);
    EXPECT_EQ(eight->anchor.x, 0.0f);
    EXPECT_EQ(eight->alignFacePoints, (std::vector<int32_t>{2, 1, 3, 4}));
    EXPECT_EQ(eight->scaleFactor, 720.0f);

    // Three numbers give one point, with x 12 and y 34.
    auto point = Sticker(R"({"type": 2, "anchorPoint": [12, 34, 56]})");
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->anchor.x, 12.0f);
    EXPECT_EQ(point->anchor.y, 34.0f);

    // Type 1 reads no anchoring keys at all.
    auto fixed = Sticker(R"({"type": 1, "anchorPoint": [12, 34], "scaleFactor": 5,
                             "scalePivots": [1, 2]})");
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->anchor.x, 0.0f);
    EXPECT_EQ(fixed->scaleFactor, 720.0f);
    EXPECT_TRUE(fixed->scalePivots.empty());
}

TEST_F(TemplateParse, ElementKeysAndTheirDefaults) {
    // The element folder is the template folder joined with the id, the string "1.25" is read as a
    // float, charmMax defaults to 1 when only min is given, and a negative
    // triggerFrameDurationTime becomes 1.
    auto element = Sticker(R"({"id": "hat", "type": 2, "frames": 10, "frameDuration": 40,
                               "width": 120.5, "alpha": 0.5, "scale": "1.25", "dx": 3,
                               "triggerType": 2, "playCount": 2, "charmRange": {"min": 0.25},
                               "triggerFrameDurationTime": -5, "zIndex": 1.5})");
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->elementDir, dir_.File("t0") + "/hat");
    EXPECT_EQ(element->frames, 10);
    EXPECT_EQ(element->frameDuration, 40);
    EXPECT_FLOAT_EQ(element->width, 120.5f);
    EXPECT_FLOAT_EQ(element->alpha, 0.5f);
    EXPECT_FLOAT_EQ(element->scale, 1.25f);
    EXPECT_FLOAT_EQ(element->dx, 3.0f);
    EXPECT_EQ(element->blendMode, 1);
    // The default maxScaledWidth is the largest finite float, FLT_MAX.
    EXPECT_EQ(element->maxScaledWidth, 3.4028235e38f);
    EXPECT_EQ(element->triggerType, 2);
    EXPECT_EQ(element->playCount, 2);
    EXPECT_EQ(element->charmMin, 0.25f);
    EXPECT_EQ(element->charmMax, 1.0f);
    EXPECT_EQ(element->triggerFrameDurationTime, 1);
    EXPECT_EQ(element->zIndex, 0);  // a fraction is no integer
    // Neither render scale is in the document, so both values are defaults.
    EXPECT_EQ(element->renderScaleX, 1.3333f);
    EXPECT_EQ(element->renderScaleY, 1.0f);
}

TEST_F(TemplateParse, ScaleTextThatIsNoFloatKeepsOneWithAWarning) {
    // Letters, the out-of-range 1e60, nan and -inf are each rejected; every case clears log_, so
    // the one warning counted belongs to it.
    for (const char* text : {"wide", "", "1e60", "nan", "-inf"}) {
        log_.clear();
        auto element = Sticker(std::string(R"({"scale": ")") + text + "\"}");
        ASSERT_NE(element, nullptr) << text;
        EXPECT_EQ(element->scale, 1.0f) << text;
        EXPECT_EQ(Warnings("template sample: scale"), 1) << text;
    }
    // The standard conversion reads the number at the front.
    auto element = Sticker(R"({"scale": " 0.5x"})");
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->scale, 0.5f);
}

TEST_F(TemplateParse, FaceOffElementsFromTheTemplateObjectAndTheList) {
    // The template object itself, with featureType 3, becomes the first face-off element ahead of
    // the list. The list element without featureType is dropped, so 3 of 4 remain, and blendMode 4
    // carries over to the list elements.
    auto item = Parse(R"({"featureType": 3, "faceExchangeImage": "own.png", "blendMode": 4,
                          "faceOffType": 2,
                          "faceOffItemList": [{"featureType": 5, "id": "seq", "frames": 3,
                                               "frameDuration": 33, "lazyLoadFlag": 2,
                                               "facePoints": [1, 2, 3, 4, 5]},
                                              {"id": "nofeature"},
                                              {"featureType": 6, "lazyLoadFlag": 1}]})");
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->faceOffItemList.size(), 3u);
    EXPECT_EQ(item->faceOffItemList[0]->faceExchangeImage, "own.png");
    EXPECT_EQ(item->faceOffItemList[0]->blendMode, 4);
    EXPECT_EQ(item->faceOffItemList[1]->id, "seq");
    EXPECT_EQ(item->faceOffItemList[1]->blendMode, 4);
    EXPECT_EQ(item->faceOffItemList[1]->frameDuration, 33.0f);
    EXPECT_FALSE(item->faceOffItemList[1]->lazyLoadFlag);  // 2 behaves as 0
    // The five facePoints numbers give two points; the unpaired fifth is left out.
    EXPECT_EQ(item->faceOffItemList[1]->facePoints.size(), 2u);
    EXPECT_TRUE(item->faceOffItemList[2]->lazyLoadFlag);
    // Taken from the template object's 3, not from the list's 5.
    EXPECT_EQ(item->firstFaceOffFeatureType, 3);
    EXPECT_EQ(item->faceOffType, 2);
    EXPECT_EQ(item->faceOffItemList[1]->templateDir, item->templateDir);
}

TEST_F(TemplateParse, EncryptedDocumentWinsOverThePlainOne) {
    // makeTemplate enciphers blendMode 7 into this folder; the plain params.json written next says
    // 3, and the parse must return 7.
    const std::string dir = dir_.File("both");
    ASSERT_TRUE(
        motion_test::makeTemplate(dir, {"--params", R"({"blendMode": 7})", "--wmc", WMC_ENCODE}));
    // The plain file differs from what was enciphered.
    ASSERT_TRUE(peers::WriteText(dir + "/params.json", R"({"blendMode": 3})"));
    auto item = TemplateItem::ParseTemplateItem("both", dir, "params");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->blendMode, 7);
}

TEST_F(TemplateParse, UnreadableDocumentGivesNoTemplate) {
    const std::string missing = dir_.File("none");
    // A missing folder logs the path without extension, DIR/params, at error level.
    EXPECT_EQ(TemplateItem::ParseTemplateItem("x", missing, "params"), nullptr);
    EXPECT_EQ(log_.find("parse file err: " + missing + "/params").level, kLogLevelError);
    // A truncated document, a top-level array and an empty file each give null with exactly one
    // "parse file err: " line; rfind at position 0 is a prefix test.
    for (const char* document : {"{\"itemList\": [", "[1, 2]", ""}) {
        log_.clear();
        EXPECT_EQ(Parse(document), nullptr) << document;
        int parseErrors = 0;
        for (const std::string& text : log_.texts(kLogLevelError))
            parseErrors += text.rfind("parse file err: ", 0) == 0;
        EXPECT_EQ(parseErrors, 1) << document;
    }
}

TEST_F(TemplateParse, DeeplyNestedDocumentGivesNoTemplate) {
    // 150000 opening brackets inside itemList, never closed.
    const std::string deep = R"({"itemList": )" + std::string(150000, '[');
    // A 1 KiB encrypted document that inflates to 1 MiB of brackets.
    const std::string dir = dir_.File("inflating");
    ASSERT_TRUE(peers::WriteFile(
        dir + "/params.wmc",
        glimr_test::wmcEncode(glimr_test::deflatedRun('[', 1 << 20), wmcKey(), 2)));
    EXPECT_EQ(Parse(deep), nullptr);
    EXPECT_EQ(TemplateItem::ParseTemplateItem("inflating", dir, "params"), nullptr);
    // log_ is not cleared between the two parses, so each expected 2 is one refusal and one parse
    // error per document.
    int refused = 0, parseErrors = 0;
    for (const std::string& text : log_.texts(kLogLevelError)) {
        refused += text.rfind("json refused: nested deeper than", 0) == 0;
        parseErrors += text.rfind("parse file err: ", 0) == 0;
    }
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(parseErrors, 2);
}

TEST_F(TemplateParse, NamesLeavingTheFolderAreRefused) {
    // A name with a slash, a backslash (the JSON a\\b decodes to one), any "..", or a leading
    // slash is refused, while a single dot as in hat.v2 is allowed.
    struct Case {
        const char* name;
        bool plain;
    } names[] = {
        {"hat", true},     {"hat.v2", true}, {"../up", false}, {"a/b", false},
        {"a\\\\b", false}, {"..", false},    {"x..y", false},  {"/etc", false},
    };
    for (const Case& c : names) {
        log_.clear();
        const std::string quoted = std::string("\"") + c.name + "\"";
        // The same name goes to four places: lipsLut, an element id, a face-off image and a
        // face-off id. A refused name drops each of them, and the test expects 7 warnings in all.
        auto item = Parse(R"({"lipsLut": )" + quoted + R"(, "itemList": [{"id": )" + quoted +
                          R"(}], "faceOffItemList": [{"featureType": 1, "faceExchangeImage": )" +
                          quoted + R"(}, {"featureType": 1, "id": )" + quoted + "}]}");
        ASSERT_NE(item, nullptr) << c.name;
        EXPECT_EQ(item->itemList.size(), c.plain ? 1u : 0u) << c.name;
        EXPECT_EQ(item->faceOffItemList.size(), c.plain ? 2u : 0u) << c.name;
        EXPECT_EQ(item->lipsLut.empty(), !c.plain) << c.name;
        EXPECT_EQ(Warnings("template sample:"), c.plain ? 0 : 7) << c.name;
    }
    // Empty names keep their meaning: no id falls back to the image.
    log_.clear();
    auto item = Parse(R"({"itemList": [{"id": ""}],
                          "faceOffItemList": [{"featureType": 1, "faceExchangeImage": "f.png"}]})");
    ASSERT_NE(item, nullptr);
    // An empty id is not refused: the element stays and nothing is warned.
    EXPECT_EQ(item->itemList.size(), 1u);
    ASSERT_EQ(item->faceOffItemList.size(), 1u);
    EXPECT_EQ(item->faceOffItemList[0]->faceExchangeImage, "f.png");
    EXPECT_EQ(Warnings("template sample:"), 0);
}

}  // namespace
