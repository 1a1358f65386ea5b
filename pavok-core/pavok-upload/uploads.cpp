/*
 * Packs the client's files into zip archives and posts them, along with the feedback form. For
 * logs, the config folder is resolved, a staging folder is rebuilt from three log folders, zipped
 * into a timestamped archive inside itself, and posted with a 120 s total time-out, after which
 * the feedback form is sent. For a dump, the newest dump-named regular file in the data folder's
 * Temp is zipped under a fixed entry name and posted with 1200. The selector's first character
 * picks which of the two upload URLs is used.
 */
#include "uploads.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "DownloadTools.h"

namespace fs = std::filesystem;

namespace {

// This is the fixed start of the feedback request's User-Agent; postFeedback appends the app id,
// the version and the device id to it.
const char kFeedbackUserAgentHead[] =
    "User-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36  (KHTML, like Gecko) "
    "Chrome/64.0.3282.119 CefLib/3.3282.1742.g96f907e SYSTEM/Windows 6.1 ";
// The prefix is compared with sizeof minus one, so its terminating NUL is not counted.
const char kDumpPrefix[] = "PavokLive32";
const char kDumpEntry[] = "PavokLive32MidDump.dmp";

// The variable is used as it stands when it is set and non-empty; otherwise HOME plus the fallback
// is used. When neither is available the result is empty, and callers take that as nothing to
// upload.
std::string EnvFolder(const char* var, const char* fallback_under_home) {
    const char* v = getenv(var);
    if (v && *v)
        return v;
    const char* home = getenv("HOME");
    if (!home || !*home)
        return std::string();
    return std::string(home) + "/" + fallback_under_home;
}

// The name is the prefix, a four-digit year (tm_year counts from 1900), and then two-digit fields;
// tm_mon counts from 0, so January gives "01". The 64-byte buffer fits the short prefixes used
// here.
std::string Stamped(const std::string& folder, const char* prefix, const std::tm& t) {
    char name[64];
    snprintf(name, sizeof(name), "%s%4d-%02d-%02d-%02d-%02d-%02d.zip", prefix, t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return folder + "/" + name;
}

// localtime_r does not share a static buffer; if it fails, t stays zero-filled.
std::tm LocalNow() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

// Copies a folder's files into another; with `recursive` its sub-folders
// too (empty ones included). Symbolic links are not followed or copied. A
// missing source does nothing.
void CopyFolderContent(const fs::path& from, const fs::path& to, bool recursive) {
    std::error_code ec;
    // symlink_status makes a link to a folder count as no source at all.
    if (!fs::is_directory(fs::symlink_status(from, ec)))
        return;
    auto copy_entry = [&](const fs::directory_entry& e) {
        std::error_code err;
        // The path relative to the source keeps each file at the same sub-path under the
        // destination.
        fs::path rel = e.path().lexically_relative(from);
        fs::file_status st = e.symlink_status(err);
        // The recursive iterator yields a folder before the things inside it, so
        // create_directories has made it before its files are copied. Without recursion, folders
        // are skipped. Each entry's errors go to err and are ignored, while an iterator error ends
        // the walk.
        if (fs::is_directory(st)) {
            if (recursive)
                fs::create_directories(to / rel, err);
        } else if (fs::is_regular_file(st))
            fs::copy_file(e.path(), to / rel, fs::copy_options::overwrite_existing, err);
    };
    if (recursive) {
        for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
            copy_entry(*it);
    } else {
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
            copy_entry(*it);
    }
}

// Fills minizip's date fields. The year is made a full year, and the month is passed on as the
// 0-based tm_mon. The DOS date stays 0.
zip_fileinfo FileInfo(std::time_t t) {
    zip_fileinfo zi{};
    std::tm tm{};
    localtime_r(&t, &tm);
    zi.tmz_date.tm_sec = tm.tm_sec;
    zi.tmz_date.tm_min = tm.tm_min;
    zi.tmz_date.tm_hour = tm.tm_hour;
    zi.tmz_date.tm_mday = tm.tm_mday;
    zi.tmz_date.tm_mon = tm.tm_mon;
    zi.tmz_date.tm_year = tm.tm_year + 1900;
    return zi;
}

// lstat reads a link's own time, not that of its target; if it fails, the current time is used.
// This is used for the entries of folders.
zip_fileinfo FileInfo(const fs::path& path) {
    struct stat st;
    return FileInfo(lstat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr));
}

// Only a regular file itself is read: a symbolic link is not followed (a
// dump-named link would upload whatever it points to), and a FIFO or device
// is neither waited on nor read. The check is made on the opened file, so
// a file swapped after the folder was listed is judged as it is now.
class RegularFile {
public:
    // O_NOFOLLOW makes opening a link fail. O_NONBLOCK keeps the open of a FIFO from waiting for a
    // writer. The type is then checked with fstat on the opened descriptor, and anything other
    // than a regular file is closed and marked not ok.
    explicit RegularFile(const fs::path& path)
        : fd_(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0 && (fstat(fd_, &st_) != 0 || !S_ISREG(st_.st_mode))) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RegularFile() {
        if (fd_ >= 0)
            close(fd_);
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::time_t modified() const { return st_.st_mtime; }
    // Bytes read, 0 at the end, -1 on an error.
    ssize_t read(void* buf, size_t size) {
        // A read cut short by a signal is retried.
        ssize_t n;
        do {
            n = ::read(fd_, buf, size);
        } while (n < 0 && errno == EINTR);
        return n;
    }

private:
    int fd_;
    struct stat st_ {};
};

// Returns false, and makes no entry, when the file is not a regular one. The date comes from the
// opened file, and the last argument of zipOpenNewFileInZip64 lets the entry pass 4 GiB. The entry
// is closed even when a read or write fails, so the archive stays well-formed; the result is then
// false.
bool AddFile(zipFile zf, const fs::path& path, const std::string& entry) {
    RegularFile in(path);
    if (!in.ok())
        return false;
    zip_fileinfo zi = FileInfo(in.modified());
    if (zipOpenNewFileInZip64(zf, entry.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 1) != ZIP_OK)
        return false;
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = in.read(buf.data(), buf.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // The cast cannot overflow, since n is at most the 64 KiB buffer size.
        if (zipWriteInFileInZip(zf, buf.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            ok = false;
            break;
        }
    }
    return zipCloseFileInZip(zf) == ZIP_OK && ok;
}

// Entries are sorted by name, so the archive order does not depend on directory order. A folder
// gets a stored entry ending in "/", so empty folders survive, and is then walked with its name
// added to the prefix. A file equivalent to skip is left out, as are links and special files.
void AddFolder(zipFile zf, const fs::path& dir, const std::string& prefix, const fs::path& skip) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });

    for (const auto& e : entries) {
        std::string name = e.path().filename().string();
        std::string entry = prefix + name;
        fs::file_status st = e.symlink_status(ec);
        if (fs::is_directory(st)) {
            // The client's updater keeps its downloads there: not logs.
            if (name == "update")
                continue;
            zip_fileinfo zi = FileInfo(e.path());
            if (zipOpenNewFileInZip64(zf, (entry + "/").c_str(), &zi, nullptr, 0, nullptr, 0,
                                      nullptr, 0, 0, 0) == ZIP_OK)
                zipCloseFileInZip(zf);
            AddFolder(zf, e.path(), entry + "/", skip);
        } else if (fs::is_regular_file(st)) {
            if (!skip.empty() && fs::equivalent(e.path(), skip, ec))
                continue;
            AddFile(zf, e.path(), entry);
        }
    }
}

int UploadArchive(const std::string& selector, ArgMap& map, const UploadConfig& config,
                  const std::string& archive, long total_timeout) {
    // The public URL is used only when the selector starts with '1'; any other selector, including
    // an empty one, gets the internal URL.
    const std::string& url = !selector.empty() && selector[0] == '1' ? config.public_upload_url
                                                                     : config.internal_upload_url;
    DownloadTools tools;
    tools.setTimeouts(5, total_timeout);
    tools.setExtraCaFile(config.ca_file);
    tools.setLogFunction(WriteLogLine);
    std::string response;
    // Callers count only 0 as success.
    int rc = tools.postFile(url, std::string(), map, "files", archive, response);
    DebugOutput(response);
    return rc;
}

// Percent-encodes everything except unreserved characters: "a&b" becomes "a%26b". A null result
// gives an empty string.
std::string FormValue(const std::string& value) {
    char* esc = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    std::string out = esc ? esc : "";
    curl_free(esc);
    return out;
}

// The test is case-insensitive, so ".DMP" matches too; names shorter than four characters never
// match.
bool EndsWithDmp(const std::string& name) {
    if (name.size() < 4)
        return false;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    return ext == ".dmp";
}

}  // namespace

std::string RoamingAppDataFolder() {
    return EnvFolder("XDG_CONFIG_HOME", ".config");
}

std::string LocalAppDataFolder() {
    return EnvFolder("XDG_DATA_HOME", ".local/share");
}

bool ZipFolder(const std::string& archive, const std::string& folder, const std::string& skip) {
    // APPEND_STATUS_CREATE starts a new archive. Files that fail to be added do not change the
    // result; only a failure to open or close the archive does.
    zipFile zf = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    if (!zf)
        return false;
    AddFolder(zf, folder, std::string(), skip);
    return zipClose(zf, nullptr) == ZIP_OK;
}

int uploadLogFolder(const std::string& selector, ArgMap& map, const UploadConfig& config) {
    std::tm now = LocalNow();
    std::string roaming = RoamingAppDataFolder();
    // Without a config folder nothing is uploaded, and 0 is returned, the same code as success.
    if (roaming.empty())
        return 0;

    const fs::path staging = roaming + "/Corvane/pavok2tmp";
    const std::string logs = roaming + "/Corvane/pavok2";

    // A fresh staging folder with the logs and basic folders' content and
    // the business folder's own files.
    std::error_code ec;
    // Removing the staging folder first keeps older copies and earlier archives out of the new
    // one.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    CopyFolderContent(logs + "/logs", staging, true);
    CopyFolderContent(logs + "/basic", staging, true);
    CopyFolderContent(logs + "/business", staging, false);

    std::string archive = Stamped(staging.string(), "log", now);
    // The archive is written inside the very folder being zipped; passing it as skip keeps the
    // archive from packing itself.
    ZipFolder(archive, staging.string(), archive);

    WriteLogLine("zipdir tchar_to_utf8 " + archive);
    WriteLogLine("url " + config.public_upload_url);
    int rc = UploadArchive(selector, map, config, archive, 120);
    // The feedback form is posted whatever the upload returned; the exit code reflects the upload
    // alone.
    postFeedback(map, config);
    return rc == 0 ? 0 : 1;
}

int uploadDumpFile(const std::string& selector, ArgMap& map, const UploadConfig& config) {
    std::string local = LocalAppDataFolder();
    if (local.empty())
        return 0;
    const fs::path folder = local + "/Temp";

    fs::path newest;
    fs::file_time_type newest_time{};
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Only names that start with the prefix and end in .dmp are considered.
        if (name.compare(0, sizeof(kDumpPrefix) - 1, kDumpPrefix) != 0 || !EndsWithDmp(name))
            continue;
        // Dumps are regular files; a link named like one is not followed.
        std::error_code err;
        if (!fs::is_regular_file(it->symlink_status(err)))
            continue;
        auto t = it->last_write_time(err);
        if (err)
            continue;
        // Only a strictly newer file replaces the current pick, so on equal times the first one
        // met, in directory order, stays.
        if (newest.empty() || t > newest_time) {
            newest = it->path();
            newest_time = t;
        }
    }
    // No dump means -1, which is distinct from the 1 used for a failed upload.
    if (newest.empty())
        return -1;

    std::string archive = Stamped(folder.string(), "dmp", LocalNow());
    zipFile zf = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    if (zf) {
        // A dump replaced by something else since the folder was read is
        // no dump: nothing is uploaded.
        bool added = AddFile(zf, newest, kDumpEntry);
        zipClose(zf, nullptr);
        if (!added) {
            // The half-made archive is removed so that it does not stay behind in the folder.
            fs::remove(archive, ec);
            return -1;
        }
    }
    return UploadArchive(selector, map, config, archive, 1200) == 0 ? 0 : 1;
}

void postFeedback(ArgMap& map, const UploadConfig& config) {
    // Values are form-encoded: a description may hold "&", "=", "%" or "+".
    std::string body = "title=" + FormValue(map["err_type"]) +
                       "&content=" + FormValue(map["desc"]) + "&uin=" + FormValue(map["uid"]) +
                       "&model=" + FormValue(map["version"]) + "&sysVer=pavok_pc";
    DebugOutput(body);

    // The version is put into the header as it was given, with no encoding.
    std::string user_agent = kFeedbackUserAgentHead + config.app_id + "/" + map["version"] +
                             " DeviceID/" + config.device_id + " Safari/537.36";
    DownloadTools tools;
    tools.setUserAgent(user_agent);
    tools.setExtraCaFile(config.ca_file);
    DebugOutput(user_agent);
    std::string response;
    // The response is only printed when debugging, and the result does not reach the exit code.
    tools.post(config.feedback_url, body, response);
    DebugOutput(response);
}
