/*
 * Stands in for the C library's sleep(), returning 0 at once as if the full time had passed.
 */
#include "sleep_recorder.h"

namespace support {

std::vector<unsigned> slept;

}  // namespace support

extern "C" unsigned int sleep(unsigned int seconds) {
    support::slept.push_back(seconds);
    return 0;
}
