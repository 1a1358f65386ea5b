// The kit's clock: monotonic, in microseconds. Times the stream clients keep
// in their statistics are this clock divided by 1000; they are not
// wall-clock times.
#pragma once

#include <cstdint>

namespace netkit {

int64_t NowMicros();
inline int64_t NowMillis() {
    return NowMicros() / 1000;
}

}  // namespace netkit
