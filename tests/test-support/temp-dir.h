// A throwaway directory and whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }
    // Writes content to the file name in this directory and returns its path;
    // throws std::runtime_error when it cannot.
    std::string write(std::string_view name, std::string_view content) const;

  private:
    std::filesystem::path path_;
};

// Writes content to path, creating missing parent directories; throws
// std::runtime_error when it cannot.
void writeFile(const std::filesystem::path& path, std::string_view content);
// The whole file; throws std::runtime_error when it cannot be opened.
std::string readFile(const std::filesystem::path& path);
