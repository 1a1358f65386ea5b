// The over-use state of the receive-side bandwidth estimator: what the delay
// gradient of one stream says about the path, and, combined over streams,
// what drives the rate control. A larger value is a worse state.
#pragma once

#include <cstdint>

namespace rtcpeer {

enum OveruseState : int32_t {
    kBwNormal = 0,
    kBwUnderusing = 1,
    kBwOverusing = 2,
};

}  // namespace rtcpeer
