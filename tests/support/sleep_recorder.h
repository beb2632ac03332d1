// A sleep() that records its seconds instead of waiting, for tests of code
// that waits on purpose (refused logins wait 3 s). Linked only by the
// programs that ask for it (target testsupport_sleep), which must also
// export sleep so that the mail library's calls reach it.
#pragma once

#include <vector>

namespace support {

// The seconds of every sleep() in this process, in order.
extern std::vector<unsigned> slept;

}  // namespace support
