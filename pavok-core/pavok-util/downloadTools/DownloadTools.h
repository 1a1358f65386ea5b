// HTTP transfers of the uploader over libcurl.
#pragma once

#include <map>
#include <string>
#include <vector>

class DownloadTools {
public:
    static const char kDefaultUserAgent[];

    enum class OutputMode { kFile = 0, kText = 1 };

    DownloadTools();

    void setUserAgent(const std::string& line) { user_agent_ = line; }
    const std::string& userAgent() const { return user_agent_; }
    void setTimeouts(long connect_seconds, long total_seconds) {
        connect_timeout_ = connect_seconds;
        total_timeout_ = total_seconds;
    }
    void addHeader(const std::string& line) { extra_headers_.push_back(line); }
    // A PEM file of certificate authorities trusted beside the system's.
    void setExtraCaFile(const std::string& path) { extra_ca_file_ = path; }
    // Where "CUrlRes"/"http_code" lines of postFile go; none when unset.
    void setLogFunction(void (*log)(const std::string&)) { log_ = log; }

    // POSTs body as it is. 0 for status 200, the transfer library's error
    // code when the transfer fails, -1 for any other status; the response is
    // emptied on failure.
    int post(const std::string& url, const std::string& body, std::string& response);
    // POSTs a multipart form: one part per field (in key order), then the
    // file under file_field. Results as post().
    int postFile(const std::string& url, const std::string& cookie,
                 const std::map<std::string, std::string>& fields, const std::string& file_field,
                 const std::string& file_path, std::string& response);

    // Received bytes of the current transfer (libcurl's write callback).
    size_t receive(const char* data, size_t size);

private:
    struct Request;
    int perform(Request& request, const std::string& url, const std::string& user_agent,
                std::string& response, bool log_result);

    OutputMode output_mode_ = OutputMode::kText;
    std::string* output_text_ = nullptr;
    std::vector<std::string> extra_headers_;
    long connect_timeout_ = 5;
    long total_timeout_ = 120;
    std::string user_agent_;
    std::string extra_ca_file_;
    void (*log_)(const std::string&) = nullptr;
};
