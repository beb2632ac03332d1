/*
 * Runs perl without a shell, password and salt being separate arguments, and returns what it
 * prints.
 */
#include "perl_crypt.h"

#include "process.h"

#include <stdexcept>

namespace support {

std::string perl_crypt(const std::string &password, const std::string &salt) {
    Result r = run({"perl", "-e", "print crypt($ARGV[0], $ARGV[1])", "--", password, salt});
    if (r.status != 0) throw std::runtime_error("perl crypt: " + r.err);
    return r.out;
}

}  // namespace support
