/*
 * Holds one process-wide object, made on first use, that points the data report's network thread
 * at a proxy; setProxy also stores the address as the process's proxy address, a null address as
 * an empty string.
 */
#include "ZVLiveCommon.h"

#include <string>

#include "basic/datareport/ZVCDataReportBase.h"
#include "basic/datareport/ZVCDataReportNetThread.h"
#include "basic/datareport/zvreport.h"

namespace {
// The report service's proxy port when the host sets one proxy for all.
constexpr int32_t kReportProxyPort = 10003;
}  // namespace

ZVLiveCommon* ZVLiveCommon::getInstance() {
    static ZVLiveCommon* instance = new ZVLiveCommon();
    return instance;
}

ZVLiveCommon& ZVLiveCommon::operator=(const ZVLiveCommon&) {
    return *this;
}

ZVLiveCommon& ZVLiveCommon::operator=(ZVLiveCommon&&) {
    return *this;
}

void ZVLiveCommon::setProxy(const char* address, unsigned short /*port*/) {
    **zvGetProxyAddress() = address ? address : "";
    CZVDataReportBase::GetInstance();
    int32_t port = kReportProxyPort;
    CZVDataReportNetThread::GetInstance()->SetProxy(address, &port);
}

void ZVLiveCommon::setReportProxy(const char* address, unsigned short port) {
    CZVDataReportBase::GetInstance();
    // SetProxy takes a pointer to a 32-bit port, so the 16-bit port is widened into a local first.
    int32_t wide = port;
    CZVDataReportNetThread::GetInstance()->SetProxy(address, &wide);
}
