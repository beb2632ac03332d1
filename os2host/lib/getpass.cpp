// getpass as the OS/2 runtime has it: prompt, read one line without echo.
//
// Without a terminal (a pipe, a test) the prompt goes to standard error and
// the line comes from standard input through stdio, so that it shares the
// stream's buffer with the program's own fgets(stdin) calls.
#include "os2host.h"

#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

char answer[256];

// One line into `answer` without its line end; the rest of an overlong line
// is dropped so that the next read starts at the next line. End of input
// gives the empty answer.
void read_answer() {
    answer[0] = '\0';
    if (!fgets(answer, sizeof answer, stdin)) {
        answer[0] = '\0';
        return;
    }
    size_t len = strlen(answer);
    if (len && answer[len - 1] == '\n') {
        answer[--len] = '\0';
    } else {
        int c;
        while ((c = getc(stdin)) != EOF && c != '\n') {}
    }
    if (len && answer[len - 1] == '\r') answer[--len] = '\0';
}

} // namespace

extern "C" char *getpass(const char *prompt) {
    fflush(stdout);
    if (!isatty(STDIN_FILENO)) {
        fputs(prompt, stderr);
        fflush(stderr);
        read_answer();
        return answer;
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
    return answer;
}
