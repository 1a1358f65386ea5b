// The process-wide holder of the transport context, made on first use and
// kept to the end of the process. It also brings the network kit's log
// lines into the SDK log.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "basic/networks/ZVCTransport.h"

class CZVNetClientContextWrapper {
public:
    static CZVNetClientContextWrapper* GetInstance();
    virtual ~CZVNetClientContextWrapper();

    ZVCTransportContext* context() const { return context_.get(); }

private:
    CZVNetClientContextWrapper();
    std::unique_ptr<ZVCTransportContext> context_;
};

// The kit's log hook: the kit's whole line at error level, as
// "【QUIC-LOG】%s" (GBK), cut to its first 500 characters.
bool LogMessageHandlerFunction(int severity, const char* file, int line, size_t message_start,
                               const std::string& text);
