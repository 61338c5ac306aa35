// A stand-in for a settings library that reports ENOENT for a file that
// exists when a file it includes is missing. Loaded with LD_PRELOAD in front
// of the settings library: a file whose first line is "#include PATH", PATH
// missing, fails to merge with -ENOENT; every other call goes to the library.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

struct dyx_config;

extern "C" __attribute__((visibility("default"))) int32_t dyx_merge_config(dyx_config* cfg,
                                                                           const char* path) {
    using MergeFn = int32_t (*)(dyx_config*, const char*);
    static const auto next = reinterpret_cast<MergeFn>(dlsym(RTLD_NEXT, "dyx_merge_config"));
    constexpr std::string_view kInclude = "#include ";
    std::ifstream in(path);
    std::string first;
    struct stat status {};
    if (std::getline(in, first) && first.starts_with(kInclude) &&
        ::stat(first.substr(kInclude.size()).c_str(), &status) != 0 && errno == ENOENT) {
        return -ENOENT;
    }
    return next(cfg, path);
}
