// The C library's own definition of a call that a stand-in takes the place
// of: the next one after ours, in the order the process looks names up.
#pragma once

#include <dlfcn.h>

// Left uninstrumented, for the file calls that run before the sanitizers'
// runtime is ready (see filecalls.cpp).
#define EARLY_SAFE __attribute__((no_sanitize_address, no_sanitize("undefined")))

namespace os2host {

template <typename F>
EARLY_SAFE F next_fn(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace os2host

// `real`, the next definition of the C library function `name`, looked up once.
#define REAL(name) static const auto real = os2host::next_fn<decltype(&::name)>(#name)
// The next definition of `name`, looked up at each call.
#define NEXT(name) os2host::next_fn<decltype(&::name)>(#name)
