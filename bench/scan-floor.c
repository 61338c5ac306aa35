/* scan-floor: the least work of the upstream route, for comparison with the
 * tool. Lists FILESDIR once, sorts the names in byte order, and for each name
 * opens NAME/.info, reads it, takes rp.home-dc-uid and failover out of it and
 * closes it. Prints how many accounts of UUID may be processed.
 *
 *   scan-floor FILESDIR UUID --failover|--failback [--library-calls] */
#include <dirent.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "floor-common.h"

/* Names lie end to end in bytes, each with its NUL, and offsets holds where each one starts.
   Offsets stay right when realloc moves the block, which pointers would not. Adding "b" and then
   "a" gives offsets 0 and 2, sorted to 2 and 0. */
struct Names {
    char* bytes;
    size_t used, capacity;
    size_t* offsets;
    size_t count, slots;
};

/* Capacity and needed count units, not bytes. Doubling keeps the number of reallocations low: with
   4096 units and 5000 needed, the block grows to 8192. It exits when memory runs out, so callers
   need no check. */
static void* grow(void* block, size_t* capacity, size_t needed, size_t unit) {
    if (needed <= *capacity) {
        return block;
    }
    size_t next = *capacity ? *capacity * 2 : 4096;
    while (next < needed) {
        next *= 2;
    }
    block = realloc(block, next * unit);
    if (block == NULL) {
        perror("realloc");
        exit(1);
    }
    *capacity = next;
    return block;
}

static void addName(struct Names* names, const char* name) {
    const size_t length = strlen(name) + 1;
    names->bytes = grow(names->bytes, &names->capacity, names->used + length, 1);
    names->offsets = grow(names->offsets, &names->slots, names->count + 1, sizeof(size_t));
    memcpy(names->bytes + names->used, name, length);
    names->offsets[names->count++] = names->used;
    names->used += length;
}

/* qsort hands the comparison only two offsets, so the block they refer to is passed here. */
static const char* sortBase;

static int byBytes(const void* a, const void* b) {
    return strcmp(sortBase + *(const size_t*)a, sortBase + *(const size_t*)b);
}

int main(int argc, char** argv) {
    withLibraryCalls = argc == 5 && strcmp(argv[4], "--library-calls") == 0;
    if (argc != 4 && !withLibraryCalls) {
        fprintf(stderr,
                "usage: scan-floor FILESDIR UUID --failover|--failback [--library-calls]\n");
        return 2;
    }
    const char* uuid = argv[2];
    const size_t uuidLength = strlen(uuid);
    const bool failover = strcmp(argv[3], "--failover") == 0;

    DIR* dir = opendir(argv[1]);
    /* A directory that cannot be opened counts as one without accounts. */
    if (dir == NULL) {
        printf("0\n");
        return 0;
    }
    struct Names names = {0};
    const struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            addName(&names, entry->d_name);
        }
    }
    /* Set only after the last addName, since growing may move the block. */
    sortBase = names.bytes;
    qsort(names.offsets, names.count, sizeof(size_t), byBytes);

    /* This descriptor belongs to dir, so closedir has to wait until the loop is done. */
    const int dirFd = dirfd(dir);
    char path[512];
    char text[8192];
    long valid = 0;
    for (size_t i = 0; i < names.count; ++i) {
        snprintf(path, sizeof path, "%s/.info", names.bytes + names.offsets[i]);
        const long length = readStateFile(dirFd, path, text, sizeof text);
        /* Entries without a readable state file, or with one that fills the buffer, are not
           counted. */
        if (length < 0) {
            continue;
        }
        const struct StateKeys keys = parseStateKeys(text, (size_t)length);
        /* The value has no NUL, so the lengths must match before memcmp; letter case matters too. */
        if (!keys.haveHome || keys.homeLength != uuidLength ||
            memcmp(keys.home, uuid, uuidLength) != 0) {
            continue;
        }
        /* With --failover, accounts not yet in failover count; otherwise those already in it do. */
        if (keys.inFailover != failover) {
            ++valid;
        }
    }
    closedir(dir);
    printf("%ld\n", valid);
    return 0;
}
