/*
 * Pack plus unpack of a 50 KB test package (the "Bulk" body of the test
 * "VQDPkg": 12,500 32-bit samples) against memcpy of the same host record,
 * printed as a ratio: how many host-record copies one round trip costs. The
 * two take turns over several rounds; each figure and the ratio are the
 * median and range over the rounds.
 */
#include "kdx.h"
#include "kdx_test_layout.h"
#include "peers/peers.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(void) {
    KDXMetaLib* lib = NULL;
    if (kdx_load_metalib(&lib, KDX_TEST_METALIB) != 0) {
        fprintf(stderr, "cannot load %s\n", KDX_TEST_METALIB);
        return 1;
    }
    const KDXMeta* pkg = kdx_get_meta_by_name(lib, "VQDPkg");
    const size_t size = KDXT_VQDPkg_SIZE;
    char *host = calloc(1, size), *back = calloc(1, size);
    char* net = malloc(65536);
    int32_t cmd = 200, count = 12500;
    memcpy(host + KDXT_VQDPkg_cmdId, &cmd, 4);
    memcpy(host + KDXT_VQDPkg_body + KDXT_Bulk_count, &count, 4);
    for (int32_t i = 0; i < count; i++) {
        int32_t v = i * 2654435761u;
        memcpy(host + KDXT_VQDPkg_body + KDXT_Bulk_samples + 4 * i, &v, 4);
    }

    enum { kRounds = 9, kTrips = 2000 };
    double kdx[kRounds], copy[kRounds], ratio[kRounds];
    uint32_t wire = 0;
    for (int round = 0; round < kRounds; round++) {
        double t0 = now();
        for (int r = 0; r < kTrips; r++) {
            KDXData n = {net, 65536}, h = {host, (uint32_t)size};
            KDXData b = {back, (uint32_t)size};
            if (kdx_net_pack(pkg, &n, &h, 0) != 0)
                return 1;
            wire = n.iBuff;
            if (kdx_net_unpack(pkg, &b, &n, 0, 0) != 0)
                return 1;
        }
        kdx[round] = (now() - t0) / kTrips * 1e6;

        t0 = now();
        for (int r = 0; r < kTrips; r++) {
            memcpy(back, host, size);
            __asm__ volatile("" : : "r"(back) : "memory");
        }
        copy[round] = (now() - t0) / kTrips * 1e6;
        ratio[round] = kdx[round] / copy[round];
    }

    if (memcmp(host + KDXT_VQDPkg_body, back + KDXT_VQDPkg_body, KDXT_Bulk_SIZE) != 0)
        return 1;
    char text[96];
    printf("%d rounds of %d\n", kRounds, kTrips);
    printf("  kdx pack+unpack of a %zu-byte host record (%u bytes on the wire): %s\n", size, wire,
           peers_describe(text, sizeof(text), peers_summarize(kdx, kRounds), 1, "us"));
    printf("  memcpy of the same host record: %s\n",
           peers_describe(text, sizeof(text), peers_summarize(copy, kRounds), 2, "us"));
    printf("  ratio pack+unpack / memcpy: %s\n",
           peers_describe(text, sizeof(text), peers_summarize(ratio, kRounds), 1, NULL));
    free(host);
    free(back);
    free(net);
    kdx_free_metalib(&lib);
    return 0;
}
