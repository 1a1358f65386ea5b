// Cutting an Annex-B stream at its start codes and grouping the units into
// pictures.
#include "peers/h264.h"

#include <cstddef>

namespace peers {

namespace {

struct Span {
    size_t begin;
    size_t end;
};

// Units between start codes (00 00 01, or 00 00 00 01), trailing zero
// bytes of the next start code left out.
std::vector<Span> UnitSpans(const Bytes& stream) {
    // A 00 00 00 01 code also matches at its last three bytes, so both forms record the position
    // after the 01. The extra zero is trimmed from the previous unit below.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<Span> spans;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        // With trailing zeros removed, a unit made only of zeros ends empty and is dropped.
        while (end > starts[k] && stream[end - 1] == 0)
            --end;
        if (end > starts[k])
            spans.push_back({starts[k], end});
    }
    return spans;
}

bool IsSlice(int type) {
    return type == 1 || type == 5;
}

}  // namespace

// A new access unit opens once a slice has been seen and then an SEI, SPS, PPS or delimiter (types
// 6 to 9) arrives, or a slice whose first_mb_in_slice is zero. A delimiter, SPS, PPS, IDR slice
// and continuing slice, followed by a delimiter and slice, gives two units.
std::vector<H264AccessUnit> SplitH264AccessUnits(const Bytes& stream) {
    std::vector<H264AccessUnit> units;
    bool picture_seen = false;
    for (const Span& span : UnitSpans(stream)) {
        int type = stream[span.begin] & 0x1F;
        bool starts_picture =
            IsSlice(type) && span.end - span.begin > 1 && (stream[span.begin + 1] & 0x80) != 0;
        bool prefix = type == 6 || type == 7 || type == 8 || type == 9;
        if (units.empty() || (picture_seen && (prefix || starts_picture))) {
            units.emplace_back();
            picture_seen = false;
        }
        H264AccessUnit& unit = units.back();
        static const uint8_t kStartCode[4] = {0, 0, 0, 1};
        // Each unit gets a four-byte start code, whatever form the input used.
        unit.bytes.insert(unit.bytes.end(), kStartCode, kStartCode + 4);
        unit.bytes.insert(unit.bytes.end(), stream.begin() + span.begin, stream.begin() + span.end);
        unit.types.push_back(type);
        // idr holds if any unit in the group is type 5.
        unit.idr = unit.idr || type == 5;
        picture_seen = picture_seen || IsSlice(type);
    }
    return units;
}

}  // namespace peers
