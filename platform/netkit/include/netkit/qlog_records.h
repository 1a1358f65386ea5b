// ngtcp2's event log (qlog) read a record at a time. The log is JSON text
// sequences: each record opens with the record separator and ends its
// line, and ngtcp2 may hand a record over in pieces. Readers look for a
// few fixed texts in a record, so no JSON is parsed; a record longer than
// the cap (a sent packet lists its frames, and even a full packet of the
// smallest frames stays well below it) is skipped whole.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace netkit {

namespace qlog {
constexpr char kRecordSeparator = '\x1e';
constexpr char kPacketSent[] = "\"name\":\"transport:packet_sent\"";
constexpr char kPacketReceived[] = "\"name\":\"transport:packet_received\"";
constexpr char kPacketLost[] = "\"name\":\"recovery:packet_lost\"";
constexpr char kPingFrame[] = "{\"frame_type\":\"ping\"}";
constexpr size_t kMaxRecord = 64 * 1024;
}  // namespace qlog

class QlogRecords {
public:
    // Takes the next piece of the log; `on_record(const std::string&)` is
    // called for each whole record, in order.
    template <typename OnRecord>
    void Feed(const char* data, size_t length, OnRecord&& on_record) {
        const char* end = data + length;
        while (data < end) {
            const char* separator = static_cast<const char*>(
                memchr(data, qlog::kRecordSeparator, static_cast<size_t>(end - data)));
            const char* piece_end = separator ? separator : end;
            const size_t piece = static_cast<size_t>(piece_end - data);
            if (!skipping_ && record_.size() + piece > qlog::kMaxRecord) {
                record_.clear();
                skipping_ = true;
            }
            if (!skipping_)
                record_.append(data, piece);
            if (!separator)
                break;
            // A new record begins: the one before it is whole.
            Finish(on_record);
            skipping_ = false;
            data = separator + 1;
        }
        // ngtcp2 hands over a record at a time: one that ends its line is
        // whole now, not only once the next begins.
        if (!skipping_ && !record_.empty() && record_.back() == '\n')
            Finish(on_record);
    }

private:
    template <typename OnRecord>
    void Finish(OnRecord& on_record) {
        if (!skipping_ && !record_.empty())
            on_record(record_);
        record_.clear();
    }

    std::string record_;  // the record being written, bounded
    bool skipping_ = false;
};

}  // namespace netkit
