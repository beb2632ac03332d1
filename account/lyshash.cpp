// Password hashes: the traditional 13-character DES crypt string.
#include "lyspwd.h"

#define OPENSSL_SUPPRESS_DEPRECATED  // DES_crypt is the stored format
#include <openssl/des.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr char kSaltAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";
constexpr int kSaltAlphabetSize = sizeof kSaltAlphabet - 1;

}  // namespace

extern "C" {

void _pw_mksalt(char salt[3]) {
    srand(unsigned(time(nullptr)));
    salt[0] = kSaltAlphabet[rand() % kSaltAlphabetSize];
    salt[1] = kSaltAlphabet[rand() % kSaltAlphabetSize];
    salt[2] = '\0';
}

int _pw_chkpass(const char *typed, const char *stored) {
    // Every DES crypt result has 13 characters, so nothing else can match;
    // checking first also keeps a short setting from being read past its end.
    if (!typed || !stored || strlen(stored) != _pw_hash_length) return 0;
    const char *hash = DES_crypt(typed, stored);
    return hash && strcmp(hash, stored) == 0;
}

void _pw_mkhash(const char *typed, char hash[_pw_hash_length + 1]) {
    char salt[3];
    _pw_mksalt(salt);
    snprintf(hash, _pw_hash_length + 1, "%s", DES_crypt(typed, salt));
}

}  // extern "C"
