/*
 * Splits one stream's packets, in arrival order, into groups by RTP timestamp, and keeps the group
 * being filled and the last closed one. Each packet does one of four things: opens the first
 * group, is dropped as older than the group, closes the current group, or joins it. Closing a
 * group shifts it into previous_. When a previous group existed, closing yields the send, arrival
 * and size deltas between the two. An arrival clock jump, or three reordered pairs in a row, wipes
 * both groups through Restart, after which grouping starts over.
 */
#include "bitrate_estimator/inter_arrival.h"

#include "base/log.h"

namespace rtcpeer {

namespace {

// A new group's arrival spread beyond this against the system clock means
// the arrival clock jumped, not the path.
constexpr int64_t kArrivalClockJumpMs = 3000;
constexpr uint32_t kReorderedGroupsBeforeRestart = 3;
constexpr int64_t kBurstArrivalDeltaMs = 5;
constexpr int64_t kMaxBurstDurationMs = 100;

}  // namespace

// Unsigned subtraction measures how far a is ahead, modulo 2^32. For example, a=5 and b=0xFFFFFFF0
// gives 21, so a is newer although it is smaller.
bool IsNewerTimestamp(uint32_t a, uint32_t b) {
    const uint32_t ahead = a - b;
    if (ahead == 0x80000000u) {
        return a > b;
    }
    return a != b && ahead < 0x80000000u;
}

InterArrival::InterArrival(uint32_t group_length_ticks, double timestamp_to_ms, bool burst_grouping)
    : group_length_ticks_(group_length_ticks),
      timestamp_to_ms_(timestamp_to_ms),
      burst_grouping_(burst_grouping) {}

void InterArrival::Restart() {
    current_ = TimestampGroup();
    previous_ = TimestampGroup();
    reordered_groups_ = 0;
}

bool InterArrival::ComputeDeltas(uint32_t timestamp, int64_t arrival_ms, int64_t system_ms,
                                 uint32_t packet_size, uint32_t* timestamp_delta,
                                 int64_t* arrival_delta_ms, int32_t* size_delta) {
    if (timestamp_delta == nullptr || arrival_delta_ms == nullptr || size_delta == nullptr) {
        RTC_LOG(kLogDebug, "timestamp_delta is null");
        return false;
    }
    bool measured = false;
    // A complete time of -1 means no group is open yet. The first packet opens one and yields no
    // deltas.
    if (current_.complete_time_ms == -1) {
        current_.first_timestamp = timestamp;
        current_.first_arrival_ms = arrival_ms;
        current_.timestamp = timestamp;
    } else if (!IsInOrder(timestamp)) {
        return false;
    } else if (StartsNewGroup(arrival_ms, timestamp)) {
        // Deltas need a previous closed group. The first close only shifts current_ into
        // previous_.
        if (previous_.complete_time_ms >= 0) {
            const uint32_t ts_delta = current_.timestamp - previous_.timestamp;
            const int64_t arrival_delta = current_.complete_time_ms - previous_.complete_time_ms;
            const int64_t system_delta =
                current_.last_system_time_ms - previous_.last_system_time_ms;
            // If arrivals spread 3000 ms or more beyond the system clock's spread, both groups are
            // dropped. The packet itself is also dropped, so the next packet opens a fresh group.
            if (arrival_delta - system_delta >= kArrivalClockJumpMs) {
                RTC_LOG(kLogWarning,
                        "The arrival time clock offset has changed (diff = %lldms), resetting.",
                        static_cast<long long>(arrival_delta - system_delta));
                Restart();
                return false;
            }
            if (arrival_delta < 0) {
                // The pair's groups came out of the socket in another order
                // than they were stamped; wait for the next pair.
                if (++reordered_groups_ >= kReorderedGroupsBeforeRestart) {
                    RTC_LOG(kLogWarning,
                            "Packets are being reordered on the path from the socket to the "
                            "bandwidthestimator. Ignoring this packet for bandwidth estimation, "
                            "resetting.");
                    Restart();
                }
                return false;
            }
            // A good pair ends the run of reordered pairs, so only consecutive reorderings lead to
            // a restart.
            reordered_groups_ = 0;
            *timestamp_delta = ts_delta;
            *arrival_delta_ms = arrival_delta;
            *size_delta = static_cast<int32_t>(current_.size - previous_.size);
            measured = true;
        }
        // The closing packet is the first of the new group. Its size and arrival are added below.
        previous_ = current_;
        current_.first_timestamp = timestamp;
        current_.first_arrival_ms = arrival_ms;
        current_.timestamp = timestamp;
        current_.size = 0;
    } else if (IsNewerTimestamp(timestamp, current_.timestamp)) {
        current_.timestamp = timestamp;
    }
    current_.size += packet_size;
    // The complete time is the arrival of the last packet processed, even when that packet arrived
    // earlier than one before it.
    current_.complete_time_ms = arrival_ms;
    current_.last_system_time_ms = system_ms;
    return measured;
}

bool InterArrival::IsInOrder(uint32_t timestamp) const {
    // A timestamp equal to the first one counts as in order. Anything more than half the range
    // behind it does not.
    return timestamp - current_.first_timestamp < 0x80000000u;
}

bool InterArrival::StartsNewGroup(int64_t arrival_ms, uint32_t timestamp) const {
    if (BelongsToBurst(arrival_ms, timestamp)) {
        return false;
    }
    // For example, with a group length of 90 and a first timestamp of 1000, the timestamp 1091
    // starts a new group but 1090 does not.
    return timestamp - current_.first_timestamp > group_length_ticks_;
}

// A packet sent at the same rounded millisecond always joins the burst. Otherwise it joins only if
// all three hold: it arrived sooner after the group's last packet than it was sent, within 5 ms,
// and less than 100 ms after the group's first arrival.
bool InterArrival::BelongsToBurst(int64_t arrival_ms, uint32_t timestamp) const {
    if (!burst_grouping_) {
        return false;
    }
    if (current_.complete_time_ms < 0) {
        RTC_LOG(kLogDebug, "current_timestamp_group_.complete_time_ms = %lld",
                static_cast<long long>(current_.complete_time_ms));
        return false;
    }
    const int64_t arrival_delta = arrival_ms - current_.complete_time_ms;
    // The tick difference wraps, so a timestamp older than the group's latest gives a very large
    // ts_ms. Rounding then applies: at 1/90 ms per tick, 45 ticks gives 1 ms.
    const auto ts_ms = static_cast<int64_t>(
        timestamp_to_ms_ * static_cast<uint32_t>(timestamp - current_.timestamp) + 0.5);
    if (ts_ms == 0) {
        return true;
    }
    const auto propagation_delta = static_cast<int32_t>(arrival_delta - ts_ms);
    return propagation_delta < 0 && arrival_delta <= kBurstArrivalDeltaMs &&
           arrival_ms - current_.first_arrival_ms < kMaxBurstDurationMs;
}

}  // namespace rtcpeer
