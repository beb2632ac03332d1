// c-client's portable headers, for C++. Never osdep.h, env_unix.h or
// tcp_unix.h: this layer declares its own platform interface (os2port.h).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/types.h>
#include <sys/stat.h>

extern "C" {
#define private cclientPrivate
#include <c-client/mail.h>
#include <c-client/misc.h>
#include <c-client/rfc822.h>
#include <c-client/utf8.h>
#undef private
}

// misc.h renames write() to safe_write() and min/max to Min/Max for the
// mail library's own sources; this layer calls the runtime's write and
// uses std::min/std::max.
#undef write
#undef min
#undef max
