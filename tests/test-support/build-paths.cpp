#include "tests/test-support/build-paths.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace build_paths {

namespace {

// The running program's own file. Throws std::runtime_error when the link
// cannot be read.
fs::path runningProgram() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("cannot read /proc/self/exe: " + error.message());
    }
    return self;
}

// The first line of the file the configure step wrote. Throws
// std::runtime_error when it is missing or empty.
fs::path recordedSourceDir() {
    const fs::path record = binaryDir() / "tests/source-dir";
    std::ifstream in(record);
    std::string line;
    if (!std::getline(in, line) || line.empty()) {
        throw std::runtime_error("no source directory recorded in " + record.string() +
                                 "; configure the build tree again");
    }
    return line;
}

}  // namespace

const fs::path& binaryDir() {
    // Test programs live in <build>/bin.
    static const fs::path dir = runningProgram().parent_path().parent_path();
    return dir;
}

fs::path program(std::string_view name) {
    return binaryDir() / "bin" / name;
}

fs::path library(std::string_view fileName) {
    return binaryDir() / "lib" / fileName;
}

const fs::path& sourceDir() {
    static const fs::path dir = recordedSourceDir();
    return dir;
}

}  // namespace build_paths
