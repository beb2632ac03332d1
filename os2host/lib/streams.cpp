// What the runtime's input streams hold beyond their descriptors. EMX keeps
// the count of buffered input in the stream record; glibc keeps its read
// pointers there, and the put-back area of ungetc beside them. This file is
// the only code that looks inside a FILE.
#include "os2host.h"

#include <cstdio>

namespace {

constexpr int kInBackup = 0x100;  // glibc: reading from the put-back area

}  // namespace

extern "C" {

size_t os2_stream_unread(FILE *stream) {
    if (stream->_IO_write_ptr > stream->_IO_write_base) return 0;  // writing: nothing read ahead
    size_t count = static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
    if (stream->_flags & kInBackup)
        count += static_cast<size_t>(stream->_IO_save_end - stream->_IO_save_base);
    return count;
}

// A view into a read stream's buffer, for readers that scan many bytes: they
// take them straight from the buffer instead of one call per byte.
int os2_stream_window(FILE *stream, char *consumed, char **begin, char **end) {
    // An unbuffered stream reads through a buffer of one byte: nothing to
    // gain, and the reader uses getc. (A buffered one has none at all until
    // its first read.)
    if (stream->_IO_buf_end - stream->_IO_buf_base != 1) {
        if (consumed) stream->_IO_read_ptr = consumed;
        *begin = stream->_IO_read_ptr;
        *end = stream->_IO_read_end;
        return 1;
    }
    *begin = *end = nullptr;
    return 0;
}

}  // extern "C"
