// The log appender: lines are packed into blocks in a 153,600-byte buffer
// that lives in a memory-mapped file beside the logs (Brindo.mmap2), so
// that the lines of a crashed process are found and written out by the next
// one; a writer thread moves the buffer to the daily file
// Brindo_YYYYMMDD.jrnl when woken: by a level-5 line, 51,200 buffered
// bytes, a flush, every line while "outlog_direct.txt" exists in the
// working folder, the close at process exit, or else every 15 minutes.
//
// Block format (integers little-endian):
//   0  1  magic: 5 compressed, 3 plain
//   1  2  sequence: compressed blocks 1, 2, ... 65535, 1 within a process;
//         plain blocks 0
//   3  1  local hour when the block was started
//   4  1  local hour when it was closed
//   5  4  payload length n
//   9  4  reserved, zero
//   13 n  payload
//   13+n 1 end mark 0
// A block from the buffer holds chunks, each a 2-byte length and at most
// 4,096 bytes; in a compressed block the chunks together are one raw
// deflate stream, flushed after every line (a line that packs to more than
// 4,096 bytes takes several chunks). A note written straight to the file is
// one plain block whose payload is the note's text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "basic/log/zvlog.h"

namespace zvlog {
constexpr size_t kBufferBlockLength = 153600;
constexpr size_t kBlockHeaderSize = 13;
constexpr size_t kMaxChunk = 4096;
constexpr uint8_t kMagicCompressed = 5;
constexpr uint8_t kMagicPlain = 3;
constexpr const char* kNamePrefix = "Brindo";
}  // namespace zvlog

// Opens the log once per process: the folder named by PAVOK_BRINDO_LOG_DIR
// when it is set, else "log" beside the host program.
void zvInitLog();
bool zvclogger_appender_open(const char* dir);
// Runs at process exit (registered by the first opening).
void zvclogger_appender_close();
// Wakes the writer, which moves the buffer to the daily file.
void zvclogger_appender_flush();
bool zvclogger_appender_closed();

// The appender entry of zvclogger_write: recursion guard, debugger copy,
// then the store.
void zvclogger_appender(const zvclogger_info* info, const char* log);
// Stores one line in the buffer.
void zvclogger_appender_async(const zvclogger_info* info, const char* log);
// A note of the appender, packed as a plain block straight into the daily
// file.
void zvclogger_tips2file(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends bytes to today's file (nothing before the log folder is known).
void zvclogger_log2file(const void* bytes, size_t count);

// For tests: a function run at the start of every store on the storing
// thread, and the sequence number of the next compressed block.
void zvclogger_set_store_hook(void (*hook)());
void zvclogger_set_next_sequence(uint16_t sequence);
