/* libdyx_io.so.11: settings files parsed into in-memory settings sets.
 *
 * Every function that returns int32_t returns 0 on success or a negative
 * system error number on failure. */
#ifndef DYX_IO_H
#define DYX_IO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A settings set: keys with their values. Only the library sees inside. */
struct dyx_config;

/* A new, empty settings set, or NULL when memory runs out. */
struct dyx_config* dyx_create_config(void);

/* Merges the settings file at path into cfg; a later assignment to a key
 * replaces an earlier one. All or nothing: on failure cfg is left as it was.
 * -EBUSY: another process holds a write lock on the file.
 * -EINVAL: a line is neither empty, a comment nor "key = value".
 * -EFBIG: the file is larger than 1 MiB (1,048,576 bytes), the stand-in's
 * limit (real settings files hold a few kilobytes at most); nothing of it is
 * read, so a huge or sparse file costs neither time nor memory.
 * Other negative numbers: the file could not be opened or read. */
int32_t dyx_merge_config(struct dyx_config* cfg, const char* path);

/* Looks up key and expands the ${name} references in its value. On success
 * *value addresses the NUL-terminated text, owned by cfg and valid until
 * dyx_free_config. -ENOENT: no such key. -ELOOP: references nested too deep.
 * -E2BIG: the expansion grows beyond the library's limits. */
int32_t dyx_config_getstr_expand(struct dyx_config* cfg, const char* key, const char** value);

/* Releases cfg and everything that belongs to it. NULL is ignored. */
void dyx_free_config(struct dyx_config* cfg);

#ifdef __cplusplus
}
#endif

#endif /* DYX_IO_H */
