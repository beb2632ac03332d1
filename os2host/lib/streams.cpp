// What the runtime's input stream holds beyond its descriptor. EMX keeps the
// count of buffered input in the stream record; glibc keeps its read
// pointers there, and the put-back area of ungetc beside them.
#include "os2host.h"

#include <cstdio>

namespace {

constexpr int kInBackup = 0x100;  // glibc: reading from the put-back area

}  // namespace

extern "C" {

size_t os2_stream_unread(FILE *stream) {
    if (stream->_IO_write_ptr > stream->_IO_write_base) return 0;  // writing: nothing read ahead
    size_t count = static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
    if (stream->_flags & kInBackup) count += static_cast<size_t>(stream->_IO_save_end - stream->_IO_save_base);
    return count;
}

}  // extern "C"
