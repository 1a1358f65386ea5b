// Motion template documents come from template folders anyone can write:
// any bytes must parse or be refused cleanly, and no element that names a
// file outside the template's folder may be kept. The first byte picks the
// form: even, the bytes as params.json; odd, the bytes enciphered as
// params.wmc, so that documents inside the container are explored as well.
#include <peers/files.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ResourceCrypto.h"
#include "TemplateItem.h"
#include "WmcTestEncoder.h"

namespace {

void mustBePlainOrEmpty(const std::string& name) {
    if (!name.empty() && !motion::isPlainName(name))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    static const std::string dir = peers::ScratchDir().File("template");
    const bool encipher = (data[0] & 1) != 0;
    std::vector<uint8_t> body(data + 1, data + size);
    std::remove((dir + "/params.json").c_str());
    std::remove((dir + "/params.wmc").c_str());
    if (encipher)
        peers::WriteFile(dir + "/params.wmc", glimr_test::wmcEncode(body, wmcKey(), data[0]));
    else
        peers::WriteFile(dir + "/params.json", body);

    auto item = motion::TemplateItem::ParseTemplateItem("fuzz", dir, "params");
    if (item == nullptr)
        return 0;
    mustBePlainOrEmpty(item->lipsLut);
    for (const auto& element : item->itemList)
        mustBePlainOrEmpty(element->id);
    for (const auto& element : item->faceOffItemList) {
        mustBePlainOrEmpty(element->id);
        mustBePlainOrEmpty(element->faceExchangeImage);
    }
    item->setRenderSize(1280, 720);
    item->advanceElements(1000);
    return 0;
}
