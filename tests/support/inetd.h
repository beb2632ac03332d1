// The project's starter, os2inetd, run by a test: it listens on a free
// loopback port and starts the given server for each connection.
#pragma once

#include "process.h"

#include <string>
#include <vector>

namespace support {

struct Starter {
    Daemon daemon;
    unsigned port = 0;  // where it listens; 0 when it did not say
};

// os2inetd [options] 0 PROGRAM..., its standard error (its log) in err_path.
Starter start_inetd(const std::vector<std::string> &program, const Env &env,
                    const std::string &err_path, const std::vector<std::string> &options = {});

}  // namespace support
