// A view into a read stream's buffer, for readers that scan many bytes: they
// take them straight from the buffer instead of one call per byte. The view
// is glibc's; with any other C library the answer is "none", and the reader
// uses getc.
#include "os2host.h"

#include <cstdio>

extern "C" int os2_stream_window(FILE *stream, char *consumed, char **begin, char **end) {
#ifdef __GLIBC__
    // An unbuffered stream reads through a buffer of one byte: nothing to
    // gain. (A buffered one has none at all until its first read.)
    if (stream->_IO_buf_end - stream->_IO_buf_base != 1) {
        if (consumed) stream->_IO_read_ptr = consumed;
        *begin = stream->_IO_read_ptr;
        *end = stream->_IO_read_end;
        return 1;
    }
#else
    (void)stream;
    (void)consumed;
#endif
    *begin = *end = nullptr;
    return 0;
}
