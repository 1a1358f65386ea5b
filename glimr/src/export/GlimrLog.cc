/*
 * Forwards the exported C log calls to the process-wide quillon logger.
 */
#include "GlimrLog.h"

#include "quillon/Logger.h"

void SetLevel(int level) {
    qln::Logger::GetInstance().SetLevel(level);
}

void SetLogDelegate(GlimrLogDelegate delegate) {
    qln::Logger::Delegate wrapped;
    // A null pointer leaves the wrapper empty instead of wrapping a null function.
    if (delegate != nullptr)
        wrapped = delegate;
    qln::Logger::GetInstance().SetDelegate(std::move(wrapped));
}
