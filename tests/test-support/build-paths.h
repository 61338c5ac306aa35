// Where a test program finds the build tree's programs and libraries and the
// source tree, worked out at run time: no test is compiled with the location
// of its checkout, so one compiler cache serves every checkout.
#pragma once

#include <filesystem>
#include <string_view>

namespace build_paths {

// The build tree: the parent of the bin/ directory that holds the running test
// program. Throws std::runtime_error when /proc/self/exe cannot be read.
const std::filesystem::path& binaryDir();

// A program of the build tree, bin/name. Throws as binaryDir() does.
std::filesystem::path program(std::string_view name);

// A shared library or module of the build tree, lib/fileName. Throws as
// binaryDir() does.
std::filesystem::path library(std::string_view fileName);

// The source tree, as the configure step recorded it in the build tree
// (tests/source-dir). Throws std::runtime_error when that record is missing or
// empty.
const std::filesystem::path& sourceDir();

}  // namespace build_paths
