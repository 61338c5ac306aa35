/* What the floor programs share: reading one state file the cheapest correct
 * way and taking the two keys out of it. */
#ifndef BENCH_FLOOR_COMMON_H
#define BENCH_FLOOR_COMMON_H

#include <stdbool.h>
#include <stddef.h>

/* The two keys of one state file; the texts point into the caller's buffer. */
struct StateKeys {
    const char* home;
    size_t homeLength;
    bool haveHome;
    bool inFailover;
};

/* Set by --library-calls: each read also makes the two calls that the settings
 * library adds for a state file (a status call, and a shared fcntl lock that
 * tells a busy file), to show what those cost apart from the tool. */
extern bool withLibraryCalls;

/* Opens path relative to dirFd, reads it into buffer (size bytes) and closes it.
 * Returns the number of bytes read, or -1 with errno set. */
long readStateFile(int dirFd, const char* path, char* buffer, size_t size);

/* Finds rp.home-dc-uid and failover in "key = value" lines. */
struct StateKeys parseStateKeys(const char* text, size_t length);

#endif
