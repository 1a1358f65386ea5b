// Start-code splitting and the SPS fields the metadata carries.
#include "network/H264Units.h"

#include <string>

namespace {

// Length of a start code at `at` (3 or 4), or 0.
size_t StartCodeAt(const uint8_t* data, size_t size, size_t at) {
    if (at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1)
        return 3;
    if (at + 4 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 &&
        data[at + 3] == 1)
        return 4;
    return 0;
}

// Exp-Golomb and fixed-width reads over the unit with emulation prevention
// removed; a read past the end sets `failed` and yields 0.
class BitReader {
public:
    explicit BitReader(std::string bytes) : bytes_(std::move(bytes)) {}
    bool failed = false;

    uint32_t Bit() {
        if (position_ >= bytes_.size() * 8) {
            failed = true;
            return 0;
        }
        uint32_t bit = ((uint8_t)bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return bit;
    }
    uint32_t Bits(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = (value << 1) | Bit();
        return value;
    }
    void Skip(int count) {
        for (int i = 0; i < count && !failed; ++i)
            Bit();
    }
    uint32_t Ue() {
        int zeros = 0;
        while (!failed && Bit() == 0) {
            // A code of more than 31 leading zeros is no valid field.
            if (++zeros > 31) {
                failed = true;
                return 0;
            }
        }
        if (failed)
            return 0;
        return (uint32_t)(((uint64_t)1 << zeros) - 1 + Bits(zeros));
    }
    int32_t Se() {
        uint32_t code = Ue();
        return (code & 1) ? (int32_t)((code + 1) / 2) : -(int32_t)(code / 2);
    }

private:
    std::string bytes_;
    size_t position_ = 0;
};

std::string WithoutEmulationPrevention(const uint8_t* unit, size_t size) {
    std::string out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && unit[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = unit[i] == 0 ? zeros + 1 : 0;
        out.push_back((char)unit[i]);
    }
    return out;
}

}  // namespace

bool zvf_split_annexb(const uint8_t* data, size_t size, std::vector<ZVSNalUnitSpan>* units) {
    units->clear();
    size_t at = 0;
    while (at < size && data[at] == 0 && !StartCodeAt(data, size, at))
        ++at;
    size_t code = StartCodeAt(data, size, at);
    if (!code)
        return false;
    size_t start = at + code;
    for (size_t i = start; i + 3 <= size;) {
        size_t next = StartCodeAt(data, size, i);
        if (!next) {
            ++i;
            continue;
        }
        // A 4-byte code's leading zero belongs to it, not to the unit before.
        units->push_back({start, i - start});
        start = i + next;
        i = start;
    }
    units->push_back({start, size - start});
    // Empty units (two start codes back to back) carry nothing to send.
    std::vector<ZVSNalUnitSpan> kept;
    for (const auto& unit : *units)
        if (unit.size)
            kept.push_back(unit);
    units->swap(kept);
    return true;
}

bool zvf_parse_sps(const uint8_t* unit, size_t size, ZVSSpsInfo* info) {
    if (!size || zvf_nal_type(unit) != ZV_NAL_SPS)
        return false;
    BitReader bits(WithoutEmulationPrevention(unit + 1, size - 1));
    uint32_t profile = bits.Bits(8);
    bits.Skip(16);  // constraint flags, level_idc
    bits.Ue();      // seq_parameter_set_id
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        if (bits.Ue() == 3)
            bits.Skip(1);
        bits.Ue();
        bits.Ue();
        bits.Skip(1);
        if (bits.Bit())
            bits.Skip(8);  // the list flags; the lists themselves are not read
    }
    bits.Ue();  // log2_max_frame_num_minus4
    uint32_t pocType = bits.Ue();
    if (pocType == 0) {
        bits.Ue();
    } else if (pocType == 1) {
        bits.Skip(1);
        bits.Se();
        bits.Se();
        uint32_t cycle = bits.Ue();
        for (uint32_t i = 0; i < cycle && !bits.failed; ++i)
            bits.Se();
    }
    bits.Ue();  // max_num_ref_frames
    bits.Skip(1);
    uint32_t widthMbs = bits.Ue() + 1;
    uint32_t heightMaps = bits.Ue() + 1;
    if (bits.failed)
        return false;
    info->width = (int)(widthMbs * 16);
    info->height = (int)(heightMaps * 16);
    info->frameRate = 0;
    if (!bits.Bit())
        bits.Skip(1);  // mb_adaptive_frame_field_flag
    bits.Skip(1);      // direct_8x8_inference_flag
    if (bits.Bit()) {
        bits.Ue();
        bits.Ue();
        bits.Ue();
        bits.Ue();
    }
    if (!bits.Bit() || bits.failed)
        return true;  // no VUI
    if (bits.Bit())
        bits.Skip(bits.Bits(8) == 255 ? 32 : 0);
    if (bits.Bit())
        bits.Skip(1);
    if (bits.Bit())
        bits.Skip(bits.Bits(5) & 1 ? 24 : 0);  // format, range, colour flag
    if (bits.Bit()) {
        bits.Ue();
        bits.Ue();
    }
    if (bits.Bit()) {
        uint32_t unitsInTick = bits.Bits(32);
        uint32_t timeScale = bits.Bits(32);
        if (!bits.failed && unitsInTick)
            info->frameRate = (int)(timeScale / (2ull * unitsInTick));
    }
    return true;
}
