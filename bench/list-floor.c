/* list-floor: the least work of the list-file route, for comparison with the
 * tool. Reads LISTFILE line by line and for each name opens
 * FILESDIR/NAME/.info, reads it, takes failover out of it and closes it.
 * Prints how many of the names may be processed.
 *
 *   list-floor FILESDIR LISTFILE --failover|--failback [--library-calls] */
#include <fcntl.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "floor-common.h"

static bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int main(int argc, char** argv) {
    withLibraryCalls = argc == 5 && strcmp(argv[4], "--library-calls") == 0;
    if (argc != 4 && !withLibraryCalls) {
        fprintf(stderr,
                "usage: list-floor FILESDIR LISTFILE --failover|--failback [--library-calls]\n");
        return 2;
    }
    const bool failover = strcmp(argv[3], "--failover") == 0;
    const int dirFd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FILE* list = fopen(argv[2], "r");
    if (list == NULL) {
        perror(argv[2]);
        return 1;
    }
    char line[65536 + 2];
    char path[65536 + 8];
    char text[8192];
    long valid = 0;
    while (fgets(line, sizeof line, list) != NULL) {
        char* name = line;
        char* end = line + strlen(line);
        while (name < end && isSpace(*name)) {
            ++name;
        }
        while (end > name && isSpace(end[-1])) {
            --end;
        }
        if (name == end || *name == '#') {
            continue;
        }
        *end = '\0';
        snprintf(path, sizeof path, "%s/.info", name);
        const long length = readStateFile(dirFd, path, text, sizeof text);
        if (length < 0) {
            continue;
        }
        const struct StateKeys keys = parseStateKeys(text, (size_t)length);
        if (keys.inFailover != failover) {
            ++valid;
        }
    }
    fclose(list);
    printf("%ld\n", valid);
    return 0;
}
