/*
 * Builds the os2inetd command line, starts it as a Daemon and takes the port from a line of its
 * output.
 */
#include "inetd.h"

#include "sockets.h"

#include <cstdlib>

namespace support {

Starter start_inetd(const std::vector<std::string> &program, const Env &env,
                    const std::string &err_path, const std::vector<std::string> &options) {
    std::vector<std::string> argv = {support::program("os2inetd")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("0");
    argv.insert(argv.end(), program.begin(), program.end());
    Options how;
    how.env = env;
    how.err_path = err_path;
    Starter s;
    s.daemon = start(argv, how);
    // strtoul gives 0 for a line without a number, which Starter uses for no port.
    s.port = static_cast<unsigned>(std::strtoul(read_line(s.daemon.out).c_str(), nullptr, 10));
    return s;
}

}  // namespace support
