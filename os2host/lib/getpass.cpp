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
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

// The answer, in a buffer that grows to the longest line read (plain C
// storage: the mail library carries this file and exports no C++ runtime).
char *answer;
size_t answer_length, answer_room;
bool answer_lost;  // no room for the whole line

void add(char c) {
    if (answer_length + 1 >= answer_room) {
        size_t room = answer_room ? answer_room * 2 : 256;
        char *grown = static_cast<char *>(realloc(answer, room));
        if (!grown) {
            answer_lost = true;
            return;
        }
        answer = grown;
        answer_room = room;
    }
    answer[answer_length++] = c;
}

// One line into `answer` without its line end (LF, or CR LF), however long
// it is and whatever bytes it holds, so that the next read starts at the
// next line. End of input gives the empty answer.
void read_answer() {
    answer_length = 0;
    answer_lost = false;
    int c;
    while ((c = getc(stdin)) != EOF && c != '\n') add(char(c));
    if (answer_length && answer[answer_length - 1] == '\r') --answer_length;
}

// The answer for the caller: null when it cannot be given whole (errno
// EINVAL: it holds a NUL byte, which ends a C string; ENOMEM: no room), so
// that no cut answer passes for the typed one.
char *result() {
    static char empty[1];
    if (answer_lost) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!answer) return empty;
    if (memchr(answer, '\0', answer_length)) {
        errno = EINVAL;
        return nullptr;
    }
    answer[answer_length] = '\0';
    return answer;
}

}  // namespace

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
    if (quiet) tcsetattr(STDIN_FILENO, TCSANOW, &saved);  // keeps what was typed ahead
    fputc('\n', out);
    if (tty) fclose(tty);
    else fflush(out);
    return result();
}
