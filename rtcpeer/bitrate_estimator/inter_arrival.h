// Groups the packets of one received RTP stream by send time (one frame's
// packets share an RTP timestamp) and, for each pair of consecutive
// complete groups, yields how far apart they were sent, how far apart they
// arrived and how much their sizes differ.
#pragma once

#include <cstdint>

namespace rtcpeer {

struct TimestampGroup {
    uint32_t size = 0;
    uint32_t first_timestamp = 0;
    uint32_t timestamp = 0;  // the latest timestamp of the group
    int64_t first_arrival_ms = -1;
    int64_t complete_time_ms = -1;  // arrival of its last packet; -1: not started
    int64_t last_system_time_ms = 0;
};

class InterArrival {
public:
    // Groups span at most `group_length_ticks` of RTP time from their first
    // packet.
    InterArrival(uint32_t group_length_ticks, double timestamp_to_ms, bool burst_grouping);

    // True when the packet completed a group and the pair of the last two
    // complete groups was measured; the deltas are then set.
    bool ComputeDeltas(uint32_t timestamp, int64_t arrival_ms, int64_t system_ms,
                       uint32_t packet_size, uint32_t* timestamp_delta, int64_t* arrival_delta_ms,
                       int32_t* size_delta);

    void Restart();

    const TimestampGroup& current_group() const { return current_; }
    const TimestampGroup& previous_group() const { return previous_; }

private:
    bool IsInOrder(uint32_t timestamp) const;
    bool StartsNewGroup(int64_t arrival_ms, uint32_t timestamp) const;
    bool BelongsToBurst(int64_t arrival_ms, uint32_t timestamp) const;

    uint32_t group_length_ticks_;
    TimestampGroup current_;
    TimestampGroup previous_;
    double timestamp_to_ms_;
    bool burst_grouping_;
    uint32_t reordered_groups_ = 0;
};

// a is newer than b: ahead by less than half the timestamp range; at exactly
// half, the larger value is the newer.
bool IsNewerTimestamp(uint32_t a, uint32_t b);

}  // namespace rtcpeer
