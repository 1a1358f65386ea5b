// A server's byte stream into a connected record: chunks are read and
// dispatched as the media reader does, until the script runs out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "network/librtmp/rtmp.h"
#include "network/librtmp/testing/scripted_stream_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20))
        return 0;
    auto state = std::make_shared<ScriptedStreamState>();
    state->input.assign((const char*)data, size);
    RTMP* r = RTMP_Alloc();
    if (!r)
        return 0;
    RTMP_Init(r, new ScriptedStreamClient(state), size > 0 && (data[0] & 1), nullptr);
    r->sendAcks = 1;
    RTMPPacket packet = {};
    for (int i = 0; i < 100000 && RTMP_IsConnected(r); ++i) {
        int result = RTMP_ReadMediaPacket(r, &packet);
        RTMPPacket_Free(&packet);
        if (result == 0)
            break;
    }
    RTMP_Free(r);
    return 0;
}
