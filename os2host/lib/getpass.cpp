// getpass as the OS/2 runtime has it: prompt, read one line without echo.
// One answer is one line: a line the answer cannot carry gives null rather
// than a part of it.
//
// Without a terminal (a pipe, a test) the prompt goes to standard error and
// the line comes from standard input through stdio, so that it shares the
// stream's buffer with the program's own reads of standard input.
#include "os2host.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

std::string answer;

// One line into `answer` without its line end (LF, or CR LF), however long
// it is and whatever bytes it holds, so that the next read starts at the
// next line. End of input gives the empty answer.
void read_answer() {
    answer.clear();
    int c;
    while ((c = getc(stdin)) != EOF && c != '\n') answer += char(c);
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
}

// The answer for the caller: null when a C string cannot carry it whole (it
// holds a NUL byte), so that no cut answer passes for the typed one.
char *result() {
    if (answer.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    return answer.data();
}

} // namespace

extern "C" char *getpass(const char *prompt) {
    fflush(stdout);
    if (!isatty(STDIN_FILENO)) {
        fputs(prompt, stderr);
        fflush(stderr);
        read_answer();
        return result();
    }
    // Echo goes off before the prompt shows, so nothing typed after the
    // prompt is echoed.
    termios saved;
    bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        termios t = saved;
        t.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
    }
    FILE *tty = fopen("/dev/tty", "w");
    FILE *out = tty ? tty : stderr;
    fputs(prompt, out);
    fflush(out);
    read_answer();
    if (quiet) tcsetattr(STDIN_FILENO, TCSANOW, &saved); // keeps what was typed ahead
    fputc('\n', out);
    if (tty) fclose(tty);
    else fflush(out);
    return result();
}
