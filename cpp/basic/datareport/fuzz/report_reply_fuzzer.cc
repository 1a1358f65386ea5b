// The server's reply bytes as the report store reads them: the reply body
// decoder on its own, then the same bytes through the sender's ring and
// the store's framing (RecvResponse), until the ring is empty.
#include <cstddef>
#include <cstdint>

#include "basic/datareport/ZVCDataReportBase.h"
#include "basic/datareport/ZVCDataReportNetThread.h"
#include "basic/datareport/zvpb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    stPbReader reader = {data, static_cast<uint32_t>(size), 0};
    stReportReply reply;
    const char* failure = nullptr;
    pbDecodeReportReply(&reader, &reply, &failure);

    auto* sender = CZVDataReportNetThread::GetInstance();
    // The ring holds at most 4,095 bytes; feed it in pieces it can take.
    for (size_t at = 0; at < size; at += 2048) {
        size_t piece = size - at < 2048 ? size - at : 2048;
        sender->PushReplyForTesting(data + at, static_cast<int32_t>(piece));
        while (CZVDataReportBase::GetInstance()->RecvResponse() != -1) {
        }
    }
    return 0;
}
