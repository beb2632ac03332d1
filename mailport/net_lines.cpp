// The line reader of the TCP and TLS streams.
#include "net.h"

#include <algorithm>
#include <cstring>

namespace net {

// Only CR LF ends a line; a line spread over refills is gathered in one
// growing block instead of one nested read per refill. Each continuation
// starts with a refill check of its own, as a fresh line read would.
template <class Stream, long (*getdata)(Stream *)>
char *getline(Stream *stream) {
    if (!getdata(stream)) return nullptr;
    char *line = nullptr;  // the pieces gathered so far
    size_t len = 0, cap = 0;
    for (;;) {
        char *p = stream->input_pointer;
        size_t n = static_cast<size_t>(stream->input_count);
        char *end = p + n;
        char *lf = p;
        while ((lf = static_cast<char *>(memchr(lf, '\n', static_cast<size_t>(end - lf))))) {
            if (lf > p ? lf[-1] == '\r' : (len && line[len - 1] == '\r')) break;
            ++lf;
        }
        if (lf) {
            size_t take = static_cast<size_t>(lf - p);  // bytes before the LF
            stream->input_pointer = lf + 1;
            stream->input_count -= static_cast<int>(take + 1);
            if (!line) {  // the common case: one copy of exactly the line
                char *text = static_cast<char *>(fs_get(take));
                memcpy(text, p, take - 1);
                text[take - 1] = '\0';
                return text;
            }
            if (take == 0) {  // the CR LF straddled the refill
                line[len - 1] = '\0';
                fs_resize(reinterpret_cast<void **>(&line), len);
                return line;
            }
            size_t total = len + take - 1;
            if (total + 1 != cap) fs_resize(reinterpret_cast<void **>(&line), total + 1);
            memcpy(line + len, p, take - 1);
            line[total] = '\0';
            return line;
        }
        if (len + n + 1 > cap) {
            cap = std::max(cap * 2, len + n + 1);
            if (line) fs_resize(reinterpret_cast<void **>(&line), cap);
            else line = static_cast<char *>(fs_get(cap));
        }
        memcpy(line + len, p, n);
        len += n;
        stream->input_pointer = end;
        stream->input_count = 0;
        if (!getdata(stream)) {
            fs_give(reinterpret_cast<void **>(&line));
            return nullptr;
        }
        // Unless a LF now ends the line, the rest is read like a line of its own.
        if (!(line[len - 1] == '\r' && *stream->input_pointer == '\n') && !getdata(stream)) {
            fs_give(reinterpret_cast<void **>(&line));
            return nullptr;
        }
    }
}

// The refill is a template argument: each stream's line reader calls its
// own directly, once per line.
template char *getline<tcp_stream, tcp_getdata>(tcp_stream *);
template char *getline<ssl_stream, ssl_getdata>(ssl_stream *);

}  // namespace net
