// Runs a program the way a user at a console would, but through pipes:
// standard input is written in full and closed, standard output and standard
// error are collected apart. Every child is bounded by an alarm.
#pragma once

#include <csignal>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct RunResult {
    std::string out, err;
    int status = -1; // exit status, or 128 + signal
};

// The constructor starts the program and writes the input before it returns; wait() then empties
// both output pipes and reaps the child, so it is called once.
class Child {
public:
    // `in_child` runs in the child just before exec (limits, ids, ...).
    Child(const std::string &program, const std::vector<std::string> &args,
          const std::string &input, const std::function<void()> &in_child = {},
          unsigned alarm_seconds = 20) {
        int in[2], out[2], err[2];
        if (pipe(in) || pipe(out) || pipe(err)) abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // The child must not keep in[1]: as a writer of its own standard input it would never
            // see the end of it.
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            // An ignored signal stays ignored across exec, and the parent ignores SIGPIPE from its
            // first Child on.
            signal(SIGPIPE, SIG_DFL);
            if (in_child) in_child();
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            alarm(alarm_seconds); // survives exec
            execv(program.c_str(), argv.data());
            // Reached only when execv fails. _exit leaves the stdio buffers copied from the parent
            // unflushed.
            _exit(127);
        }
        close(in[0]);
        // With a write end still open here, wait() would never see the end of that stream.
        close(out[1]);
        close(err[1]);
        // A child that ends without reading its input then makes write fail, which ends the loop
        // below, instead of killing this process.
        signal(SIGPIPE, SIG_IGN);
        for (size_t done = 0; done < input.size();) {
            ssize_t n = write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        close(in[1]);
        out_ = out[0];
        err_ = err[0];
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    RunResult wait() {
        RunResult r;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        std::string *bufs[2] = {&r.out, &r.err};
        int open_fds = 2;
        // Both streams are polled together, so a child that fills one pipe is not stuck while the
        // other is read. poll skips an entry whose descriptor is -1.
        while (open_fds > 0 && poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                // Any event counts, not just POLLIN: a hangup without data leads to a read of 0,
                // which closes the stream.
                if (fds[i].fd < 0 || !fds[i].revents) continue;
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    bufs[i]->append(buf, size_t(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
        int status;
        waitpid(pid_, &status, 0);
        // An exit(3) gives 3; a child ended by SIGALRM, signal 14, gives 142.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

private:
    pid_t pid_;
    int out_, err_;
};

inline RunResult run(const std::string &program, const std::vector<std::string> &args,
                     const std::string &input, const std::function<void()> &in_child = {}) {
    return Child(program, args, input, in_child).wait();
}
