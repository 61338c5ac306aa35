// The C interface of libdyx_io.so.11. Only these four functions are exported.
#pragma GCC visibility push(default)
#include "dyx_io.h"
#pragma GCC visibility pop

#include <cerrno>
#include <new>
#include <string_view>

#include "settings-set.h"

extern "C" {

dyx_config* dyx_create_config(void) {
    try {
        return new dyx_config();
    } catch (...) {
        return nullptr;
    }
}

int32_t dyx_merge_config(dyx_config* cfg, const char* path) {
    if (cfg == nullptr || path == nullptr) {
        return -EINVAL;
    }
    try {
        return cfg->mergeFile(path);
    } catch (...) {  // only allocations throw here
        return -ENOMEM;
    }
}

int32_t dyx_config_getstr_expand(dyx_config* cfg, const char* key, const char** value) {
    if (cfg == nullptr || key == nullptr || value == nullptr) {
        return -EINVAL;
    }
    try {
        return cfg->lookup(std::string_view(key), value);
    } catch (...) {  // only allocations throw here
        return -ENOMEM;
    }
}

void dyx_free_config(dyx_config* cfg) {
    delete cfg;
}

}  // extern "C"
