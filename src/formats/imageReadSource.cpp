#include "imageReadSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

int imageRead_fail(ImageFault *fault, int error, std::string where, std::string reason)
{
    fault->where = std::move(where);
    fault->reason = std::move(reason);
    return error;
}

int imageRead_failSystem(ImageFault *fault, int error)
{
    // The failure line ends with the system's text for the error number
    // already: a reason that repeated it would read "Is a directory: Is a
    // directory".
    return imageRead_fail(fault, error, "", "");
}

int imageRead_addBytes(ImageRunSet *set, uint32_t address, const uint8_t *p, size_t n,
                       const std::string &where, ImageFault *fault)
{
    uint32_t conflict = 0;
    if (!set->add(address, p, n, &conflict))
        return imageRead_fail(fault, EINVAL, where,
                              "overlapping runs with different bytes at " +
                                  imageRuns_hex32(conflict));
    return 0;
}

namespace {

// The first line end (CR or LF) in n bytes, or n.
size_t lineEnd(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] == '\n' || p[i] == '\r')
            return i;
    return n;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

} // namespace

int MemoryLines::next(std::string_view *line)
{
    if (pos_ >= n_)
        return 0;
    const char *start = data_ + pos_;
    const size_t left = n_ - pos_;
    const size_t length = lineEnd(start, left);
    *line = std::string_view(start, length);
    pos_ += length;
    if (pos_ < n_) {
        // CR LF is one line end; a CR alone or an LF alone is one too.
        const char end = data_[pos_++];
        if (end == '\r' && pos_ < n_ && data_[pos_] == '\n')
            pos_++;
    }
    return 1;
}

int StreamLines::next(std::string_view *line)
{
    line_.clear();
    cutText_ = false;
    bool any = false;
    for (;;) {
        if (pos_ == len_) {
            if (eof_)
                break;
            len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
            pos_ = 0;
            if (len_ == 0) {
                if (std::ferror(f_)) {
                    error_ = errno != 0 ? errno : EIO;
                    return -1;
                }
                eof_ = true;
            }
            continue;
        }
        if (afterCR_) {
            // The LF of a CR LF that the last read cut apart.
            afterCR_ = false;
            if (buf_[pos_] == '\n') {
                pos_++;
                continue;
            }
        }
        any = true;
        const char *start = buf_.data() + pos_;
        const size_t left = len_ - pos_;
        const size_t length = lineEnd(start, left);
        const size_t kept =
            line_.size() <= IMAGE_READ_MAX_LINE ? std::min(length, IMAGE_READ_MAX_LINE + 1 - line_.size()) : 0;
        line_.append(start, kept);
        // What is not kept is still looked at: blanks that an editor left
        // may go, anything else makes the line too long for a record.
        if (!cutText_ && !std::all_of(start + kept, start + length, blank))
            cutText_ = true;
        pos_ += length;
        if (length < left) {
            const char end = buf_[pos_++];
            if (end == '\r') {
                if (pos_ < len_ && buf_[pos_] == '\n')
                    pos_++;
                else if (pos_ == len_)
                    afterCR_ = true;
            }
            break;
        }
    }
    if (!any)
        return 0;
    *line = line_;
    return 1;
}

int MemoryBytes::readAt(uint64_t offset, uint8_t *out, size_t n)
{
    std::memcpy(out, data_ + offset, n);
    return 0;
}

namespace {

// 64-bit positions on both platforms: a file with large debug sections may
// pass 2 GiB, and a long is 32 bits wide on Windows.
int seekTo(std::FILE *f, uint64_t offset, int whence)
{
#ifdef _WIN32
    return _fseeki64(f, static_cast<__int64>(offset), whence);
#else
    return fseeko(f, static_cast<off_t>(offset), whence);
#endif
}

int64_t tellOf(std::FILE *f)
{
#ifdef _WIN32
    return _ftelli64(f);
#else
    return ftello(f);
#endif
}

} // namespace

int StreamBytes::open()
{
    errno = 0;
    if (seekTo(f_, 0, SEEK_END) != 0)
        return errno != 0 ? errno : EIO;
    const int64_t end = tellOf(f_);
    if (end < 0)
        return errno != 0 ? errno : EIO;
    size_ = static_cast<uint64_t>(end);
    return 0;
}

int StreamBytes::readAt(uint64_t offset, uint8_t *out, size_t n)
{
    errno = 0;
    if (seekTo(f_, offset, SEEK_SET) != 0)
        return errno != 0 ? errno : EIO;
    if (std::fread(out, 1, n, f_) != n)
        return std::ferror(f_) && errno != 0 ? errno : EIO; // EIO: it shrank meanwhile
    return 0;
}
