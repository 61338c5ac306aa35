// Reads a whole file while holding a shared fcntl lock on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dyx {

// The largest settings file read, far above any real one (a few hundred
// bytes): a larger file is refused before a byte of it is read.
inline constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

// The bytes of one file. Small files stay in the inline buffer, so reading
// them allocates nothing.
class FileText {
  public:
    FileText() = default;
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;

    std::string_view view() const { return {data_, size_}; }

    // Reads fd to its end. sizeHint is the size of a regular file, else 0
    // (pseudo files show size 0 and are read until read returns 0).
    // Errors: -EFBIG when the file holds more than kMaxFileSize bytes (it grew
    // while read); the negated errno of the failed read.
    std::int32_t readAll(int fd, std::size_t sizeHint);

  private:
    void grow(std::size_t capacity);

    // Left uninitialised: only the bytes that were read are ever looked at.
    std::array<char, 8192> inline_;
    std::string heap_;
    char* data_ = inline_.data();
    std::size_t capacity_ = inline_.size();
    std::size_t size_ = 0;
};

// Opens path read-only, takes a shared F_RDLCK lock on the whole file without
// waiting, reads it into text, and closes it (which drops the lock).
// Nothing waits: a file that is not a regular file is refused at once.
// Errors: -EBUSY when another process holds a conflicting lock (or lease);
// -EISDIR for a directory; -EINVAL for any other file that is not a regular
// file (FIFO, device, socket); -EFBIG for a file larger than kMaxFileSize,
// refused before it is locked or read; the negated errno of a failed open,
// fstat, fcntl or read.
std::int32_t readLockedFile(const char* path, FileText& text);

}  // namespace dyx
