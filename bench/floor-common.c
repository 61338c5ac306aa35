/*
 * Loads a small state file into memory and picks two settings out of its text. The byte count from
 * readStateFile goes to parseStateKeys as the length, because no NUL is added. The parser copies
 * nothing, so its result is good only until the buffer is reused. withLibraryCalls has to be set
 * before the reads it should affect.
 */
#include "floor-common.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

bool withLibraryCalls = false;

/* l_start and l_len stay zero, so the lock covers the whole file. F_SETLK does not wait: a
   conflicting lock of another process gives false, and the read is given up. */
static bool makeLibraryCalls(int fd) {
    struct stat status;
    struct flock lock = {.l_type = F_RDLCK, .l_whence = SEEK_SET};
    return fstat(fd, &status) == 0 && fcntl(fd, F_SETLK, &lock) == 0;
}

long readStateFile(int dirFd, const char* path, char* buffer, size_t size) {
    const int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (withLibraryCalls && !makeLibraryCalls(fd)) {
        close(fd);
        return -1;
    }
    size_t used = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer + used, size - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            /* close may change errno, and the caller needs the error of read. */
            const int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        used += (size_t)got;
        /* A regular file that returns fewer bytes than asked for is at its end. */
        if (got == 0 || used < size) {
            break;
        }
        /* A full buffer may hold only part of the file, so it is refused: with size 8192, the
           longest file accepted has 8191 bytes. */
        if (used == size) {
            close(fd);
            errno = EFBIG;
            return -1;
        }
    }
    close(fd);
    return (long)used;
}

static bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

struct StateKeys parseStateKeys(const char* text, size_t length) {
    struct StateKeys keys = {NULL, 0, false, false};
    const char* end = text + length;
    while (text < end) {
        const char* lineEnd = memchr(text, '\n', (size_t)(end - text));
        if (lineEnd == NULL) {
            lineEnd = end;
        }
        const char* equals = memchr(text, '=', (size_t)(lineEnd - text));
        if (equals != NULL) {
            const char* keyStart = text;
            const char* keyEnd = equals;
            while (keyStart < keyEnd && isBlank(*keyStart)) {
                ++keyStart;
            }
            while (keyEnd > keyStart && isBlank(keyEnd[-1])) {
                --keyEnd;
            }
            const char* value = equals + 1;
            const char* valueEnd = lineEnd;
            while (value < valueEnd && isBlank(*value)) {
                ++value;
            }
            while (valueEnd > value && isBlank(valueEnd[-1])) {
                --valueEnd;
            }
            const size_t keyLength = (size_t)(keyEnd - keyStart);
            const size_t valueLength = (size_t)(valueEnd - value);
            if (keyLength == 14 && memcmp(keyStart, "rp.home-dc-uid", 14) == 0) {
                /* A later line with the same key wins; an empty value still sets haveHome, with
                   length 0. */
                keys.home = value;
                keys.homeLength = valueLength;
                keys.haveHome = true;
            } else if (keyLength == 8 && memcmp(keyStart, "failover", 8) == 0) {
                /* Only the exact text 1 counts after trimming; "01" or "true" gives false. */
                keys.inFailover = valueLength == 1 && value[0] == '1';
            }
        }
        text = lineEnd + 1;
    }
    return keys;
}
