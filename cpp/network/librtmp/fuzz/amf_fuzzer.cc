// AMF0 bodies (with the AMF3 switch inside) and bare AMF3 values: decoding
// must stay inside the input and free what it built.
#include <cstddef>
#include <cstdint>

#include "network/librtmp/amf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    const char* bytes = (const char*)data;
    AMFObj obj;
    if (AMF_Decode(&obj, bytes, (int)size, false) >= 0)
        AMF_Reset(&obj);
    if (AMF_Decode(&obj, bytes, (int)size, true) >= 0)
        AMF_Reset(&obj);
    AMFProp prop;
    if (AMF3Prop_Decode(&prop, bytes, (int)size, false) >= 0)
        AMFProp_Reset(&prop);
    return 0;
}
