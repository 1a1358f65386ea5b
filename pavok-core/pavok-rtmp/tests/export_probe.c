/* A shared object built like the capture plug-in: it links the server and
 * exports what the server exports, and nothing of the libraries below. */
#include "rtmpsvr.h"

__attribute__((visibility("default"))) int capture_plugin_probe(void) {
    return initRtmpSvr() + startRtmpSvr(0) + stopSvr();
}
