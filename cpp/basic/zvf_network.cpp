/*
 * Resolves the host of a URL into raw socket addresses for a caller-owned array of 128-byte slots.
 * The host is the text after '://' up to the first ':' or '/', cut to 255 bytes; a port in the URL
 * is not used, the 'http' service is asked for instead. Returns -1 without url, count or scheme,
 * -2 for an empty host, -3 when resolution fails, else 0.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "basic/zvf_util.h"

namespace {
constexpr size_t kMaxHostLength = 255;
constexpr size_t kSlotSize = 128;
}  // namespace

int zvf_resolve_url_host(const char* url, char (*addresses)[128], int* lengths, int* count) {
    if (!count || !url)
        return -1;
    const char* scheme_end = strstr(url, "://");
    if (!scheme_end)
        return -1;
    const char* host = scheme_end + 3;
    if (*host == 0)
        return -2;
    size_t length = strcspn(host, ":/");
    if (length > kMaxHostLength)
        length = kMaxHostLength;
    std::string name(host, length);

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* results = nullptr;
    if (getaddrinfo(name.c_str(), "http", &hints, &results) != 0 || !results)
        return -3;
    int used = 0;
    // *count caps the slots filled; addresses and lengths may each be null. A non-IP or oversized
    // entry still takes a slot, zeroed with length 0.
    for (struct addrinfo* r = results; r && used < *count; r = r->ai_next) {
        bool copy =
            (r->ai_family == AF_INET || r->ai_family == AF_INET6) && r->ai_addrlen <= kSlotSize;
        if (addresses) {
            memset(addresses[used], 0, kSlotSize);
            if (copy)
                memcpy(addresses[used], r->ai_addr, r->ai_addrlen);
        }
        if (lengths)
            lengths[used] = copy ? static_cast<int>(r->ai_addrlen) : 0;
        ++used;
    }
    freeaddrinfo(results);
    *count = used;
    return 0;
}
