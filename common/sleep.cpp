/*
 * Blocks the calling thread for at least the given duration.
 */
#include "common/sleep.h"

#include <thread>

void realSleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}
