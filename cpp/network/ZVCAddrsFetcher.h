// The address fetchers: the upload-address service (which RTMP servers to
// publish to) and the play-address service (accelerated play URLs), asked
// over HTTPS with ZVCHttpClient and answered in JSON. With a process-wide
// proxy address set neither service is asked: the proxy is the answer.
// Service hosts and port are settings (UploadAddressHost, PlayAddressHost,
// AddressServicePort); an empty host fails the fetch at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/ZVCHttpClient.h"

struct ZVSAddrItem {
    std::string url;  // the fetched IP address; the whole publish URL once stored
    std::string port;
    bool isQuic = false;
};

struct ZVSAccRtmpItem {
    std::string url;
    bool isQuic = false;
};

struct ZVSAccRtmpResp {
    int code = 0;
    std::string message;
};

// "://host.with.dots[:port]/" becomes "://ip:port/"; a host without a dot
// stays as it is.
std::string zvf_replace_url_with_ip(const std::string& url, const std::string& ip,
                                    const std::string& port);

class ZVCUploadAddrsFetcher : public ZVCHttpClient,
                              public std::enable_shared_from_this<ZVCUploadAddrsFetcher> {
public:
    using Completion = std::function<void(const std::vector<ZVSAddrItem>& items, bool quit)>;
    ~ZVCUploadAddrsFetcher() override;
    // channelType 1 TCP only, 2 QUIC only, anything else both.
    void fetchUploadAddrs(const std::string& url, int channelType, Completion completion);
    static std::vector<ZVSAddrItem> ParseAnswer(const std::string& json);
};

class ZVCRtmpAacAddrsFetcher : public ZVCHttpClient,
                               public std::enable_shared_from_this<ZVCRtmpAacAddrsFetcher> {
public:
    using Completion = std::function<void(const std::vector<ZVSAccRtmpItem>& items,
                                          const ZVSAccRtmpResp& resp, bool quit)>;
    static constexpr int kAcceleratedPlayMode = 4;
    ~ZVCRtmpAacAddrsFetcher() override;
    void fetchAacAddrs(const std::string& url, int type, int playMode, Completion completion);
    // The request body for a play URL; keeps the URL's query for the answer.
    std::string jsonFromUrl(const std::string& url, int type);
    std::vector<ZVSAccRtmpItem> ParseAnswer(const std::string& json, ZVSAccRtmpResp* resp) const;

private:
    std::string query_;
};
