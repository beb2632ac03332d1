// An independent DES crypt: Perl's crypt, run as a program of its own.
#pragma once

#include <string>

namespace support {

// The crypt hash of password with salt; throws when perl cannot run.
std::string perl_crypt(const std::string &password, const std::string &salt);

}  // namespace support
