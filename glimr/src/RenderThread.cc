#include "RenderThread.h"

namespace {

const char kRenderThreadName[] = "RenderThread";

}  // namespace

RenderThread::RenderThread() : qln::HandlerThread(kRenderThreadName) {}

// The base class quits and joins too, but only once this part of the object
// is gone; the thread must not run on in a half-destroyed object.
RenderThread::~RenderThread() {
    quit();
    join();
}
