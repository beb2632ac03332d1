// The server side of c-client's authenticators on this system: the CRAM-MD5
// password file lies where os2_md5_enable says, and PLAIN has no server side
// until a TLS switch gives it one.
#include "os2port.h"

#include <memory>
#include <string_view>

namespace {

// Plaintext secrets pass through here: wipe them before the memory goes.
void wipe(char *p, size_t n) {
    volatile char *v = p;
    while (n--) *v++ = 0;
}

__attribute__((constructor)) void plain_server_off() { auth_pla.server = nullptr; }

}  // namespace

extern "C" {

// CRAM-MD5 is offered by servers only while the password file exists; as a
// client mechanism it is always valid, password file or not.
OS2_EXPORT long auth_md5_valid(void) {
    struct stat sb;
    if (stat(os2_md5_enable(), &sb) != 0) auth_md5.server = nullptr;
    return T;
}

// The secret of a user from the password file: lines of a name, one tab and
// the secret; "#" lines and lines without that form are skipped. A new text
// for the caller, or null.
OS2_EXPORT char *auth_md5_pwd(char *user) {
    if (!user || !*user) return nullptr;
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(os2_md5_enable(), "r"), fclose);
    if (!file) return nullptr;
    char *line = nullptr;
    size_t capacity = 0;
    char *secret = nullptr;
    for (ssize_t n; !secret && (n = getline(&line, &capacity, file.get())) >= 0;) {
        std::string_view text(line, n);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        size_t tab = text.find('\t');
        if (text.starts_with('#') || tab == std::string_view::npos || tab == 0 ||
            tab + 1 == text.size())
            continue;
        if (text.substr(0, tab) == user) {
            std::string_view value = text.substr(tab + 1);
            secret = static_cast<char *>(fs_get(value.size() + 1));
            memcpy(secret, value.data(), value.size());
            secret[value.size()] = '\0';
        }
    }
    if (line) {
        wipe(line, capacity);
        free(line);
    }
    return secret;
}
}
