// Preloaded (LD_PRELOAD) into the tool by tests that check its waits without
// waiting them. Every nanosleep and clock_nanosleep returns at once, and the
// length asked for is appended in milliseconds, one line per sleep, to the file
// named by ULVO_FAKE_SLEEP_LOG. Readings of the monotonic clocks move on by
// the total slept, so that time limits measured on them see the waits pass.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static const long long kNanosPerSecond = 1000000000LL;

static _Atomic long long sleptNanos;

// The real clock, read by the system call: a sanitizer's allocator reads the
// clock too, and resolving the C library's function with dlsym from inside it
// would allocate there.
static int realClockGettime(clockid_t clock, struct timespec* now) {
    return (int)syscall(SYS_clock_gettime, clock, now);
}

static int isMonotonic(clockid_t clock) {
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
           clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

static long long toNanos(const struct timespec* t) {
    return (long long)t->tv_sec * kNanosPerSecond + t->tv_nsec;
}

static void addNanos(struct timespec* t, long long nanos) {
    long long total = toNanos(t) + nanos;
    t->tv_sec = (time_t)(total / kNanosPerSecond);
    t->tv_nsec = (long)(total % kNanosPerSecond);
}

// Appends the sleep in one write, so that lines of threads never interleave.
static void record(long long nanos) {
    if (nanos < 0) {
        nanos = 0;
    }
    atomic_fetch_add(&sleptNanos, nanos);
    const char* path = getenv("ULVO_FAKE_SLEEP_LOG");
    if (path == NULL || *path == '\0') {
        return;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    char line[32];
    const int n = snprintf(line, sizeof line, "%lld\n", nanos / 1000000);
    if (n > 0) {
        (void)!write(fd, line, (size_t)n);
    }
    close(fd);
}

static int invalid(const struct timespec* t) {
    return t == NULL || t->tv_sec < 0 || t->tv_nsec < 0 || t->tv_nsec >= kNanosPerSecond;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
    const int rc = realClockGettime(clock, now);
    if (rc == 0 && isMonotonic(clock)) {
        addNanos(now, atomic_load(&sleptNanos));
    }
    return rc;
}

int nanosleep(const struct timespec* duration, struct timespec* remaining) {
    if (invalid(duration)) {
        errno = EINVAL;
        return -1;
    }
    record(toNanos(duration));
    if (remaining != NULL) {
        remaining->tv_sec = 0;
        remaining->tv_nsec = 0;
    }
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remaining) {
    if (invalid(request)) {
        return EINVAL;
    }
    long long nanos = toNanos(request);
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        if (clock_gettime(clock, &now) != 0) {
            return errno;
        }
        nanos -= toNanos(&now);
    }
    record(nanos);
    if (remaining != NULL && !(flags & TIMER_ABSTIME)) {
        remaining->tv_sec = 0;
        remaining->tv_nsec = 0;
    }
    return 0;
}
