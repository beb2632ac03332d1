// Linked into every program and library of the sanitizer build: sends
// UndefinedBehaviorSanitizer's reports where UBSAN_OPTIONS' log_path says,
// as AddressSanitizer sends its own where ASAN_OPTIONS' says.
//
// GCC links the two runtimes as two libraries, and UBSan's own setting of
// its report path binds to AddressSanitizer's copy of the function, which
// comes first: without this, UBSan's reports go to standard error whatever
// UBSAN_OPTIONS says. Here its own copy is called. A process that has no
// UBSan runtime, or an environment without the option, is left alone.
// (That same binding also points AddressSanitizer's reports of the process
// at UBSan's log_path once UBSan has started; in this build a UBSan finding
// ends the process, so no report of AddressSanitizer's comes after it.)
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The value of log_path in a sanitizer option string, into out; false
// when the string names none (or one too long).
bool log_path(const char *options, char *out, size_t size) {
    static const char key[] = "log_path=";
    for (const char *at = options; (at = strstr(at, key)) != nullptr; at += sizeof key - 1) {
        if (at != options && !strchr(": ,\t", at[-1])) continue;  // part of another name
        const char *value = at + sizeof key - 1;
        size_t length = strcspn(value, ": ,\t");
        if (length == 0 || length >= size) return false;
        memcpy(out, value, length);
        out[length] = '\0';
        return true;
    }
    return false;
}

__attribute__((constructor(101))) void route_ubsan_reports() {
    const char *options = getenv("UBSAN_OPTIONS");
    char path[4096];
    if (!options || !log_path(options, path, sizeof path)) return;
    void *ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!ubsan) return;
    using set_path = void (*)(const char *);
    if (auto set = reinterpret_cast<set_path>(dlsym(ubsan, "__sanitizer_set_report_path")))
        set(path);
    dlclose(ubsan);
}

}  // namespace
