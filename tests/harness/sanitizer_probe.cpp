// A finding for the test of the sanitizer build's reports: a forked child
// overflows a signed integer, with its standard error closed, and UBSan
// ends it. Prints the child's process id; exits 0 when SIGABRT ended it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

int main() {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        close(2);
        volatile int big = INT_MAX;
        int sum = big + 1;
        _exit(sum & 1);
    }
    std::printf("%d\n", static_cast<int>(pid));
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 2;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? 0 : 1;
}
