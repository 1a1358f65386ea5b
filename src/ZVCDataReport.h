// The quality-report builder a pusher or a player owns: it reads what the
// transport and the media pipeline store as status values under the id its
// owner gives every module of one stream, and turns them into report
// events: a begin event once the stream is established, statistics every
// more than 3.5 s, an end event (or a failure event) at the stop. Values
// are texts: integers "%lld", doubles "%f", what cannot be known "-1".
//
// Threads: every operation runs on the owner's message loop; the builder
// has no lock of its own (status reads take the registry's). Stream URLs
// reach the log only masked; the store masks them in the events.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "basic/ZVCModule.h"

// Milliseconds since 1970; the builder reads zvf_gettimems unless a test
// puts in its own.
using ZVDataReportClock = uint64_t (*)();

std::string zvLongLongToString(int64_t value);
std::string zvDoubleToString(double value);
// Local time as "%04d-%02d-%02d %02d:%02d%02d" (no separator between
// minutes and seconds); empty when the time cannot be converted.
std::string zvTimeToString(int32_t seconds);
std::string zvToLower(const std::string& text);
// The value of query parameter `name` (looked for lower-cased, in the url
// as it is) up to the next "&"; empty when absent.
std::string zvGetUrlParam(const std::string& name, const std::string& url);
// The lower-cased text after "/live/" up to "?" (or else the first ".");
// empty without "/live/".
std::string zvGetStreamNameFromUrl(const std::string& url);

class ZVCDataReport : public ZVCModule {
public:
    ZVCDataReport();
    ~ZVCDataReport() override;

    // Opens a report period: fresh event values and token.
    void start();
    void updatePushStatus();
    void stopPush();
    void updatePlayStatus();
    void stopPlay();

    static void SetClockForTesting(ZVDataReportClock clock);

    // Written by the owner before start.
    std::string m_devid;
    bool m_realTimeMode = false;
    std::string m_url;
    bool m_isp2p = false;

private:
    using Values = std::vector<std::pair<std::string, std::string>>;

    void reset();
    std::string evt(const char* key) const;
    // Opens, fills and closes one event under the period's token.
    void send(int32_t eventId, int32_t moduleId, bool reportStatus, const Values& values);

    void reportPushBeginEvt(bool failed);
    void reportPushStatusEvt();
    void reportPushEndEvt();
    void reportPlayBeginEvt(bool failed);
    void reportPlayStatusEvt();
    void reportPlayEndEvt();
    void reportRealTimePlayBeginEvt();
    void reportRealTimePlayStatusEvt();
    void reportRealTimePlayEndEvt();
    void reportRealTimePlayStatisticInfo();
    std::string blockCountDelta();

    std::map<std::string, std::string> m_evtValues;
    int64_t m_lastReportTime = 0;
    int64_t m_reportInterval = 3500;
    bool m_isBegin = false;
    int64_t m_lastBlockCount = -1;
    int64_t m_beginTime = 0;
    int64_t m_realTimeBeginTime = 0;
};
