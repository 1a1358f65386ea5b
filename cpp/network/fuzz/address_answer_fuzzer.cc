// The address services' answers come from the network: any bytes must parse
// or be refused cleanly. The first byte picks the reader: even, the upload
// service's answer; odd, the play service's.
#include <cstddef>
#include <cstdint>
#include <string>

#include "basic/log/zvlog.h"
#include "network/ZVCAddrsFetcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (2u << 20))
        return 0;
    static const bool quiet = [] {
        zvclogger_set_min_level(6);
        return true;
    }();
    (void)quiet;
    const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        ZVCUploadAddrsFetcher::ParseAnswer(answer);
        return 0;
    }
    ZVCRtmpAacAddrsFetcher fetcher;
    fetcher.jsonFromUrl("rtmp://play.example.com/live/1_a?bizid=1&zvTime=5F", 1);
    ZVSAccRtmpResp resp;
    fetcher.ParseAnswer(answer, &resp);
    return 0;
}
