// Test harness for the server functions: a temporary drive tree, a syslog
// receiver on the mapped socket, and children that play the server process
// (login tries, the TLS switch and stdio are per process).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace harness {

// The drive tree of this test process ($OS2_ROOT, boot drive c), made once;
// SIGPIPE is ignored from then on, as servers do.
const std::string &root();
// Writes (or with remove_file deletes) a file named relative to the boot drive.
void write_file(const std::string &name, const std::string &text);
void remove_file(const std::string &name);

// A DES crypt hash made by Perl's crypt, the independent reference.
std::string crypt_hash(const std::string &password, const std::string &salt);

// Datagrams sent to the boot drive's \socket\syslog.
class SyslogReceiver {
  public:
    SyslogReceiver();
    ~SyslogReceiver();
    std::vector<std::string> take();  // everything received so far
  private:
    int fd_;
};

// Runs body in a child process (stdin on /dev/null, bounded by an alarm)
// while client runs here with the child's pid; the child's text comes back.
struct Child {
    int status;        // exit status, or 128 + signal
    std::string text;  // what body returned
};
Child in_child(const std::function<std::string()> &body,
               const std::function<void(int pid)> &client = {});

// The seconds of every sleep() in this process, in order.
extern std::vector<unsigned> slept;

// A connected loopback TCP pair: {server end, client end}.
std::pair<int, int> tcp_pair();

}  // namespace harness
