// The exit host's own library (exit_host_cleanup.cpp).
#pragma once

#include <atomic>

// The count of pictures the host has received, read at exit.
__attribute__((visibility("default"))) void WatchPicturesDuringExit(
    const std::atomic<int>* pictures);
