// Sparse requests laid out by hand; see layout.hpp.
#include "layout.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace test {

Layout& Layout::data(const std::string& bytes)
{
    writes_.emplace_back(size_, bytes);
    size_ += bytes.size();
    return *this;
}

Layout& Layout::skip(std::size_t n)
{
    size_ += n;
    return *this;
}

Layout& Layout::hole(std::size_t blocks)
{
    size_ = (size_ + block - 1) / block * block + blocks * block;
    return *this;
}

std::string Layout::text() const
{
    std::string text(size_, '\0');
    for (const auto& [at, bytes] : writes_)
        text.replace(at, bytes.size(), bytes);
    return text;
}

std::string Layout::blocks() const
{
    std::string map((size_ + block - 1) / block, '.');
    for (const auto& [at, bytes] : writes_)
        for (std::size_t b = at / block; b * block < at + bytes.size(); ++b)
            map[b] = '#';
    return map;
}

void Layout::make(const std::filesystem::path& path) const
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (const auto& [at, bytes] : writes_)
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size_)), 0);
    ASSERT_EQ(::close(fd), 0);
}

}  // namespace test
