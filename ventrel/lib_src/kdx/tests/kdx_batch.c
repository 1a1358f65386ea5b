/*
 * Packs and unpacks a batch of records for a test written in another
 * language. Input, repeated (little-endian): op 'P' or 'U' (1 byte),
 * version (int32), name length (uint32) and meta name, host buffer size
 * (uint32), data length (uint32) and data (the host record for 'P', whose
 * buffer is zero past the data; the wire for 'U', into a zeroed host
 * buffer). Output per record: result (int32), net length, host length,
 * output length (uint32 each) and the output (the wire for 'P', the whole
 * host buffer for 'U').
 *   kdx_batch METALIB INPUT OUTPUT
 */
#include "kdx.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_BUFFER (1u << 24)

static int read_u32(FILE* f, uint32_t* v) {
    return fread(v, 4, 1, f) == 1;
}

static void write_u32(FILE* f, uint32_t v) {
    fwrite(&v, 4, 1, f);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: kdx_batch METALIB INPUT OUTPUT\n");
        return 2;
    }
    KDXMetaLib* lib = NULL;
    int rc = kdx_load_metalib(&lib, argv[1]);
    if (rc) {
        fprintf(stderr, "kdx_batch: load %s: %x\n", argv[1], rc);
        return 1;
    }
    FILE *in = fopen(argv[2], "rb"), *out = fopen(argv[3], "wb");
    if (!in || !out) {
        fprintf(stderr, "kdx_batch: cannot open the batch files\n");
        return 1;
    }
    unsigned char* net = malloc(MAX_BUFFER);
    int status = 0;
    uint8_t op;
    while (fread(&op, 1, 1, in) == 1) {
        uint32_t version, name_len, host_size, data_len;
        char name[256];
        if (!read_u32(in, &version) || !read_u32(in, &name_len) || name_len >= sizeof(name) ||
            fread(name, 1, name_len, in) != name_len || !read_u32(in, &host_size) ||
            !read_u32(in, &data_len) || host_size > MAX_BUFFER || data_len > MAX_BUFFER ||
            (op == 'P' && data_len > host_size)) {
            fprintf(stderr, "kdx_batch: bad record\n");
            status = 1;
            break;
        }
        name[name_len] = '\0';
        unsigned char* host = calloc(1, host_size ? host_size : 1);
        unsigned char* data = malloc(data_len ? data_len : 1);
        if (fread(data, 1, data_len, in) != data_len) {
            status = 1;
            free(host);
            free(data);
            break;
        }
        const KDXMeta* meta = kdx_get_meta_by_name(lib, name);
        KDXData h = {(char*)host, host_size};
        KDXData n;
        if (op == 'P') {
            memcpy(host, data, data_len);
            n = (KDXData){(char*)net, MAX_BUFFER};
            rc = kdx_net_pack(meta, &n, &h, (int)version);
        } else {
            n = (KDXData){(char*)data, data_len};
            rc = kdx_net_unpack(meta, &h, &n, (int)version, 0);
        }
        write_u32(out, (uint32_t)rc);
        write_u32(out, n.iBuff);
        write_u32(out, h.iBuff);
        if (op == 'P') {
            write_u32(out, n.iBuff);
            fwrite(net, 1, n.iBuff, out);
        } else {
            write_u32(out, host_size);
            fwrite(host, 1, host_size, out);
        }
        if (rc)
            fprintf(stderr, "%s %c: %s\n", name, op, kdx_get_error_text());
        free(host);
        free(data);
    }
    free(net);
    fclose(in);
    fclose(out);
    kdx_free_metalib(&lib);
    return status;
}
