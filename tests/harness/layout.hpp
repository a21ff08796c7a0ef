// Sparse requests laid out by hand, made on the disk with their holes real.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test {

// A request made of bytes written and bytes left unwritten, which read as
// zeros: each block that nothing is written into is a hole.
class Layout {
public:
    // The unit of a hole: a page of tmpfs, a block of ext4.
    static constexpr std::size_t block = 4096;

    explicit Layout(std::string what) : what_(std::move(what)) {}

    // `bytes`, written next.
    Layout& data(const std::string& bytes);
    // `n` bytes left unwritten.
    Layout& skip(std::size_t n);
    // Bytes left unwritten up to the next block's edge, then `blocks` whole
    // blocks more: a hole of that many blocks.
    Layout& hole(std::size_t blocks);

    const std::string& what() const { return what_; }

    // What the file reads as.
    std::string text() const;

    // Each block of the file, '#' where a write falls into it and '.' where
    // none does.
    std::string blocks() const;

    // Makes the file at `path` anew: the writes, then the size.
    void make(const std::filesystem::path& path) const;

private:
    std::string what_;
    std::vector<std::pair<std::size_t, std::string>> writes_;
    std::size_t size_ = 0;
};

}  // namespace test
