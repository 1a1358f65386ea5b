#include "vqd_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VentrelClient.h"

namespace Ventrel {

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool parseByte(const std::string& text, uint8_t* out) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (errno || *end || text[0] == '-' || v > 255)
        return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

// Opens a file beside the library for reading only when it is a regular
// file (a link to one is fine), without waiting: a FIFO in its place would
// otherwise hold VQD_manager until something writes to it. Null with errno
// set otherwise (EINVAL for something other than a regular file).
FILE* openRegular(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    FILE* f = error ? nullptr : fdopen(fd, "r");
    if (!f) {
        error = error ? error : errno;
        close(fd);
        errno = error;
    }
    return f;
}

}  // namespace

bool readSettings(const std::string& path, VQDProtocol* out) {
    FILE* f = openRegular(path);
    if (!f)
        return errno == ENOENT;
    bool ok = true;
    char line[512];
    while (ok && fgets(line, sizeof(line), f)) {
        std::string l(line);
        if (l.back() != '\n' && !feof(f))
            ok = false;  // no line is this long
        size_t hash = l.find('#');
        if (hash != std::string::npos)
            l.resize(hash);
        l = trim(l);
        if (l.empty())
            continue;
        size_t eq = l.find('=');
        if (eq == std::string::npos) {
            ok = false;
            break;
        }
        std::string key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
        if (key == "scramble_key")
            ok = parseByte(value, &out->scrambleKey);
    }
    if (ferror(f))
        ok = false;
    fclose(f);
    return ok;
}

bool loadProtocol(const std::string& folder, VQDProtocol* out) {
    VQDProtocol p;
    if (kdx_load_metalib(&p.lib, (folder + kProtocolFileName).c_str()) != 0)
        return false;
    p.pkg = kdx_get_meta_by_name(p.lib, "VQDPkg");
    int hostSize = p.pkg ? kdx_get_meta_host_size(p.pkg) : 0;
    // The head is written in place and a received record must fit the
    // package buffer handed to the host.
    bool ok = p.pkg && hostSize >= static_cast<int>(sizeof(VQDPkgHead)) &&
              hostSize <= static_cast<int>(kPackageBufferSize) &&
              readSettings(folder + kSettingsFileName, &p);
    if (!ok) {
        freeProtocol(&p);
        return false;
    }
    p.pkgHostSize = static_cast<uint32_t>(hostSize);
    *out = p;
    return true;
}

void freeProtocol(VQDProtocol* p) {
    kdx_free_metalib(&p->lib);
    *p = VQDProtocol();
}

}  // namespace Ventrel
