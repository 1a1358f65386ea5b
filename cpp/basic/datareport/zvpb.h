// The report protocol's messages in the protocol-buffers wire encoding:
// writers for the packet's head and body, readers for the server's reply.
// Writers append whole pieces or nothing: a piece that would pass the
// buffer's capacity is not written and the writer returns false. Readers
// check every length against what remains.
#pragma once

#include <cstdint>
#include <string>

struct stPbBuffer {
    uint8_t* data;
    int32_t capacity;
    int32_t length;
};

struct stPbReader {
    const uint8_t* data;
    uint32_t length;
    uint32_t position;
};

// The longest varint: ten bytes for 64 bits.
constexpr int kPbMaxVarint = 10;
// Texts of a reply (stream id, error text) are at most this long.
constexpr uint32_t kPbMaxReplyText = 511;

int pbEncodeVarint(uint8_t* out, uint64_t value);
bool pbWriteVarint(stPbBuffer* buffer, uint64_t value);
bool pbWriteVarintField(stPbBuffer* buffer, uint32_t field, uint64_t value);
bool pbWriteBytesField(stPbBuffer* buffer, uint32_t field, const void* bytes, size_t count);
// Head fields 1 to 11 in order; stops at the first field that does not fit,
// leaving no part of it, and says which in *failed_field (0: all written).
bool pbWriteReportHead(stPbBuffer* buffer, int32_t platform, const char* sdk_version,
                       const char* fixed_text, const char* stream_id, int32_t module_id,
                       int32_t report_status, int32_t event_id, uint64_t send_time,
                       const char* token, int* failed_field = nullptr);
// One body entry (field 1 holding key and value); an entry that does not fit
// leaves nothing behind.
bool pbWriteKeyValue(stPbBuffer* buffer, const char* key, const char* value);

bool pbReadVarint(stPbReader* reader, uint32_t* value);
bool pbSkipField(stPbReader* reader, uint32_t wire_type);

// A decoded reply body, with the defaults of a reply that lacks a field.
struct stReportReply {
    uint32_t module_id = 0;
    char stream_id[512] = {};
    uint32_t result = 0;
    char err_info[512] = {};
    uint32_t islongconn = 0;
    uint32_t report_interval = 0;
    uint32_t log_flag = 0;
    uint32_t send_interval = 0;
    uint32_t resend_times = 30;
};

// Decodes a reply body. On failure *failure_text is the field's log text,
// or null for a failure the protocol logs without one.
bool pbDecodeReportReply(stPbReader* reader, stReportReply* reply, const char** failure_text);
