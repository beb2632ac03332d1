// getpass as the OS/2 runtime has it: prompt, read one line without echo.
// One answer is one line: a line the answer cannot carry gives null rather
// than a part of it. An answer has a bound, so that a long line costs no
// memory: what lies beyond it is read and dropped.
//
// Without a terminal (a pipe, a test) the prompt goes to standard error and
// the line comes from standard input through stdio, so that it shares the
// stream's buffer with the program's own reads of standard input.
#include "os2host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

// The answer, in static storage (the mail library carries this file and
// exports no C++ runtime): the longest answer, one more byte to tell a
// longer line, and the NUL.
char answer[OS2_PASS_MAX + 2];
long answer_length;  // as os2_read_line gives it
int answer_error;    // errno of a failed read, or 0

void read_answer() {
    answer_length = os2_read_line(stdin, answer, OS2_PASS_MAX);
    answer_error = answer_length < 0 ? errno : 0;
}

// The answer for the caller: null when it cannot be given whole (errno
// EINVAL: it holds a NUL byte, which ends a C string; EMSGSIZE: it is longer
// than OS2_PASS_MAX; or the errno of a failed read), so that no cut answer
// passes for the typed one.
char *result() {
    int err = answer_error                                             ? answer_error
              : answer_length > OS2_PASS_MAX                           ? EMSGSIZE
              : memchr(answer, '\0', size_t(answer_length)) != nullptr ? EINVAL
                                                                       : 0;
    if (err) {
        errno = err;
        return nullptr;
    }
    return answer;
}

// The terminal while echo is off: a signal that ends the program puts it back
// first. The handler then gives the signal its former disposition and sends
// it again, so that it acts as it would have (it is blocked in the handler,
// and is taken when the handler returns).
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction saved_actions[sizeof kEndingSignals / sizeof *kEndingSignals];
termios saved_terminal;
volatile sig_atomic_t terminal_quiet;

void restore_terminal() {
    if (terminal_quiet) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);  // keeps typed-ahead
}

void on_ending_signal(int sig) {
    int saved_errno = errno;
    restore_terminal();
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof *kEndingSignals; ++i)
        if (kEndingSignals[i] == sig) sigaction(sig, &saved_actions[i], nullptr);
    raise(sig);
    errno = saved_errno;
}

// Catches the ending signals that the program does not ignore.
void catch_ending_signals() {
    struct sigaction catcher = {};
    catcher.sa_handler = on_ending_signal;
    catcher.sa_flags = SA_RESTART;
    sigemptyset(&catcher.sa_mask);
    for (int sig : kEndingSignals) sigaddset(&catcher.sa_mask, sig);
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof *kEndingSignals; ++i) {
        sigaction(kEndingSignals[i], nullptr, &saved_actions[i]);
        if (saved_actions[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &catcher, nullptr);
    }
}

void release_ending_signals() {
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof *kEndingSignals; ++i)
        sigaction(kEndingSignals[i], &saved_actions[i], nullptr);
}

}  // namespace

extern "C" long os2_read_line(FILE *stream, char *line, size_t max) {
    size_t kept = 0;
    bool longer = false;  // more than max + 1 bytes before the line end
    int c, last = EOF;
    while ((c = getc(stream)) != EOF && c != '\n') {
        if (kept <= max) line[kept++] = char(c);
        else longer = true;
        last = c;
    }
    if (c == EOF && ferror(stream)) {
        if (!errno) errno = EIO;
        return -1;
    }
    if (!longer && last == '\r') --kept;  // a CR LF line end
    line[kept] = '\0';
    return long(kept);
}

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
    catch_ending_signals();
    if (tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
        termios t = saved_terminal;
        t.c_lflag &= ~tcflag_t(ECHO);
        terminal_quiet = 1;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
    }
    FILE *tty = fopen("/dev/tty", "w");
    FILE *out = tty ? tty : stderr;
    fputs(prompt, out);
    fflush(out);
    read_answer();
    restore_terminal();
    terminal_quiet = 0;
    release_ending_signals();
    fputc('\n', out);
    if (tty) fclose(tty);
    else fflush(out);
    return result();
}
