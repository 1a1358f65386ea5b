// The video preprocessor module's own small log: plain lines appended to
// "melvoFilter-run.log" in the working folder,
//   [Tue Dec 25 22:05:57 2018][DEBUG][file][function][line][0x00001a2b]^^^^message
// each line at most 2,048 bytes; a file that reached 20 MiB starts again
// with "log too much, recover it!!". Needs no opening. Only a regular
// file of that name is written: a link there is not followed and a FIFO
// is not waited for (the line is lost, -1).
#pragma once

#include <cstdint>

// 0 when the line was written, -1 when the file cannot be created or
// opened as a regular file.
int ZVCVPLog(const char* level, const char* file, const char* function, int line,
             uint32_t thread_id, const char* format, ...) __attribute__((format(printf, 6, 7)));

namespace zv_base {

// Writes an "Enter [name]" line when made and an "Out [name]" line when
// gone. Keeps the pointer to the name.
class LOG_Trace {
public:
    explicit LOG_Trace(const char* name);
    ~LOG_Trace();
    LOG_Trace(const LOG_Trace&) = delete;
    LOG_Trace& operator=(const LOG_Trace&) = delete;

private:
    const char* name_;
};

}  // namespace zv_base
