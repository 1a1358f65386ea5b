/*
 * Sends the uploader's HTTP POSTs, a raw body or a multipart form with one file, over libcurl,
 * each with a fresh easy handle wrapped in a Request that frees its handles when the call returns.
 * post and postFile build the request and hand it to perform, which adds the header lines,
 * time-outs, certificate checks and write callback, runs the transfer and turns the outcome into
 * one result code. The response body reaches the caller's string through WriteCallback and
 * receive, via output_text_, which points at that string only while curl_easy_perform runs.
 */
#include "DownloadTools.h"

#include <curl/curl.h>

#include <mutex>

const char DownloadTools::kDefaultUserAgent[] =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1; CIBA)";

namespace {

// The system's certificate authorities, the ones libcurl trusts by default,
// as the folder that names each by a hash of its subject: OpenSSL reads only
// those a peer's chain asks for. The bundle file beside them is parsed whole
// (some 140 certificates) at every transfer, inside the connect time-out:
// seconds on a busy machine.
const char kSystemCaFolder[] = "/etc/ssl/certs";

// Makes curl_global_init run once per process, however many DownloadTools are built.
std::once_flag curl_once;

// libcurl hands over size * count bytes; returning that same count tells it all were taken, and
// any other count aborts the transfer.
size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
    return static_cast<DownloadTools*>(user)->receive(data, size * count);
}

}  // namespace

// Owns one transfer's libcurl objects, so each early return from post or postFile frees them too.
struct DownloadTools::Request {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;

    ~Request() {
        if (mime)
            curl_mime_free(mime);
        if (headers)
            curl_slist_free_all(headers);
        if (curl)
            curl_easy_cleanup(curl);
    }
};

DownloadTools::DownloadTools() {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// With no target string the bytes are dropped but still reported as taken, so the transfer goes
// on.
size_t DownloadTools::receive(const char* data, size_t size) {
    if (output_text_)
        output_text_->append(data, size);
    return size;
}

int DownloadTools::perform(Request& r, const std::string& url, const std::string& user_agent,
                           std::string& response, bool log_result) {
    response.clear();
    // The user agent is sent as a whole header line, so it must carry its "User-Agent: " prefix,
    // as kDefaultUserAgent does.
    r.headers = curl_slist_append(r.headers, user_agent.c_str());
    for (const auto& h : extra_headers_)
        r.headers = curl_slist_append(r.headers, h.c_str());

    curl_easy_setopt(r.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(r.curl, CURLOPT_HTTPHEADER, r.headers);
    // Both time-outs are in seconds, 5 and 120 unless setTimeouts changed them.
    curl_easy_setopt(r.curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_);
    curl_easy_setopt(r.curl, CURLOPT_TIMEOUT, total_timeout_);
    // Keeps libcurl from using signals for its time-outs, which a program with other threads
    // needs.
    curl_easy_setopt(r.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(r.curl, CURLOPT_WRITEFUNCTION, WriteCallback);
    // WriteCallback casts this pointer back to reach receive.
    curl_easy_setopt(r.curl, CURLOPT_WRITEDATA, this);
    // Peers are verified (certificate chain and host name) against the
    // system's authorities, plus a configured one for private deployments.
    curl_easy_setopt(r.curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(r.curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(r.curl, CURLOPT_CAPATH, kSystemCaFolder);
    // A null CAINFO leaves only the system folder; a set file adds its authorities.
    curl_easy_setopt(r.curl, CURLOPT_CAINFO,
                     extra_ca_file_.empty() ? nullptr : extra_ca_file_.c_str());

    output_mode_ = OutputMode::kText;
    output_text_ = &response;
    CURLcode rc = curl_easy_perform(r.curl);
    // Cleared at once so that no later callback writes into a string the caller may have dropped.
    output_text_ = nullptr;

    int result;
    if (rc != CURLE_OK) {
        if (log_result && log_)
            log_("CUrlRes " + std::to_string(static_cast<int>(rc)));
        // A failed transfer returns libcurl's positive error code, which stays apart from 0 and
        // -1.
        result = static_cast<int>(rc);
    } else {
        long status = 0;
        curl_easy_getinfo(r.curl, CURLINFO_RESPONSE_CODE, &status);
        if (log_result && log_)
            log_("http_code " + std::to_string(status));
        // Only 200 counts as success; 204 or a redirect (not followed here) gives -1.
        result = status == 200 ? 0 : -1;
    }
    if (result != 0)
        response.clear();
    return result;
}

// post never logs its result, and uses the configured user agent when one is set.
int DownloadTools::post(const std::string& url, const std::string& body, std::string& response) {
    Request r;
    r.curl = curl_easy_init();
    if (!r.curl)
        return static_cast<int>(CURLE_FAILED_INIT);
    curl_easy_setopt(r.curl, CURLOPT_POST, 1L);
    // libcurl keeps a pointer to body rather than a copy; body outlives the transfer because
    // perform runs inside this call.
    curl_easy_setopt(r.curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(r.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return perform(r, url, user_agent_.empty() ? kDefaultUserAgent : user_agent_, response, false);
}

// postFile always sends kDefaultUserAgent, whatever setUserAgent was given, and logs its result.
int DownloadTools::postFile(const std::string& url, const std::string& cookie,
                            const std::map<std::string, std::string>& fields,
                            const std::string& file_field, const std::string& file_path,
                            std::string& response) {
    Request r;
    r.curl = curl_easy_init();
    if (!r.curl)
        return static_cast<int>(CURLE_FAILED_INIT);
    r.mime = curl_mime_init(r.curl);
    // std::map yields the fields in key order, so the parts go out alphabetically.
    for (const auto& f : fields) {
        curl_mimepart* part = curl_mime_addpart(r.mime);
        curl_mime_name(part, f.first.c_str());
        curl_mime_data(part, f.second.data(), f.second.size());
    }
    curl_mimepart* file = curl_mime_addpart(r.mime);
    curl_mime_name(file, file_field.c_str());
    // Only the path is recorded here; libcurl reads the file while the transfer runs.
    curl_mime_filedata(file, file_path.c_str());
    curl_easy_setopt(r.curl, CURLOPT_MIMEPOST, r.mime);
    if (!cookie.empty())
        curl_easy_setopt(r.curl, CURLOPT_COOKIE, cookie.c_str());
    return perform(r, url, kDefaultUserAgent, response, true);
}
