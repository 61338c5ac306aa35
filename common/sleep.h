// Waiting, injectable: everything that waits takes a SleepFn from its caller,
// with realSleep as the default, so tests can record waits instead of sleeping.
#pragma once

#include <chrono>
#include <functional>

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Sleeps for the whole duration, resuming after signals.
void realSleep(std::chrono::milliseconds duration);
