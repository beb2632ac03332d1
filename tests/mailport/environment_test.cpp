// The environment: parameter codes, the block-notify hook and the process
// services. Each case runs in a fresh process, so "before anything set it"
// holds at the start of every case.
#include "blocked_in.h"
#include "recorder.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern "C" MAILSTREAM mbxproto;

namespace {

void *param(long code, const void *value = nullptr) {
    return env_parameters(code, const_cast<void *>(value));
}

void *other_hook(int, void *data) { return data; }

void print_fatal(char *s) { fprintf(stderr, "fatal callback: %s\n", s); }

}  // namespace

// The text codes: null until set, a copy of their own once set, and null
// again after a set with null.
TEST(Parameters, TextCodesStoreTheirOwnCopy) {
    struct Case {
        long get, set;
    } cases[] = {{203, 204}, {205, 206}, {207, 208}, {512, 513}};
    for (auto c : cases) {
        EXPECT_EQ(param(c.get), nullptr) << c.get;
        char value[] = "c:\\some\\text";
        auto *stored = static_cast<char *>(param(c.set, value));
        ASSERT_NE(stored, nullptr);
        EXPECT_NE(stored, value);
        EXPECT_STREQ(stored, value);
        value[0] = 'x';  // the caller's text is not kept
        EXPECT_EQ(param(c.get), stored);
        EXPECT_STREQ(static_cast<char *>(param(c.get)), "c:\\some\\text");
        // Setting the stored text itself again keeps the same text.
        EXPECT_STREQ(static_cast<char *>(param(c.set, param(c.get))), "c:\\some\\text");
        EXPECT_EQ(param(c.set, nullptr), nullptr);
        EXPECT_EQ(param(c.get), nullptr) << c.get;
    }
}

TEST(Parameters, HookAndNumberCodesStoreTheValue) {
    auto hook = reinterpret_cast<void *>(other_hook);
    auto deflt = reinterpret_cast<void *>(mm_blocknotify);
    struct Case {
        long get, set;
        void *initial, *value, *after;
    } cases[] = {
        {131, 132, deflt, hook, hook},
        {131, 132, hook, nullptr, deflt},  // a null hook brings the default back
        {209, 210, nullptr, reinterpret_cast<void *>(7L), reinterpret_cast<void *>(7L)},
        {536, 537, reinterpret_cast<void *>(7L), nullptr, nullptr},  // c-client's numbers
        {209, 210, nullptr, reinterpret_cast<void *>(1L), reinterpret_cast<void *>(1L)},
        {520, 521, reinterpret_cast<void *>(5L), reinterpret_cast<void *>(9L),
         reinterpret_cast<void *>(9L)},
        {520, 521, reinterpret_cast<void *>(9L), reinterpret_cast<void *>(0L), nullptr},
    };
    for (auto c : cases) {
        EXPECT_EQ(param(c.get), c.initial) << c.get;
        EXPECT_EQ(param(c.set, c.value), c.after) << c.set;
        EXPECT_EQ(param(c.get), c.after) << c.get;
    }
}

// The modes of new mailboxes, their folders and lock files: the host mail
// library's defaults until set.
TEST(Parameters, ProtectionCodes) {
    struct Case {
        long get, set;
        long initial;
    } cases[] = {{500, 501, 0600}, {502, 503, 0700}, {504, 505, 0666}};
    for (auto c : cases) {
        EXPECT_EQ(param(c.get), reinterpret_cast<void *>(c.initial)) << c.get;
        EXPECT_EQ(mail_parameters(nullptr, c.get, nullptr), reinterpret_cast<void *>(c.initial));
        EXPECT_EQ(param(c.set, reinterpret_cast<void *>(0640L)), reinterpret_cast<void *>(0640L));
        EXPECT_EQ(mail_parameters(nullptr, c.get, nullptr), reinterpret_cast<void *>(0640L));
    }
}

TEST(Parameters, CodesNotHeldAnswerNullAndChangeNothing) {
    for (long code : {0L, 1L, 114L, 117L, 130L, 133L, 202L, 211L, 212L, 213L, 511L, 514L, 519L,
                      522L, 538L, 548L, 9999L, -1L}) {
        EXPECT_EQ(param(code, "x"), nullptr) << code;
        EXPECT_EQ(param(code), nullptr) << code;
    }
    EXPECT_EQ(param(203), nullptr);
    EXPECT_EQ(param(520), reinterpret_cast<void *>(5L));
}

TEST(Parameters, NamespaceIsOnePersonalWithBackslash) {
    auto **ns = static_cast<NAMESPACE **>(param(115));
    ASSERT_NE(ns, nullptr);
    ASSERT_NE(ns[0], nullptr);
    EXPECT_STREQ(ns[0]->name, "");
    EXPECT_EQ(ns[0]->delimiter, '\\');
    EXPECT_EQ(ns[0]->param, nullptr);
    EXPECT_EQ(ns[0]->next, nullptr);
    EXPECT_EQ(ns[1], nullptr);
    EXPECT_EQ(ns[2], nullptr);
}

// c-client's own mail_parameters reaches these codes.
TEST(Parameters, MailParametersPassesEnvironmentCodesDown) {
    EXPECT_EQ(mail_parameters(nullptr, 131, nullptr), reinterpret_cast<void *>(mm_blocknotify));
    char host[] = "mail.example.org";
    auto *stored = static_cast<char *>(mail_parameters(nullptr, 206, host));
    EXPECT_STREQ(stored, host);
    EXPECT_EQ(mail_parameters(nullptr, 205, nullptr), stored);
    EXPECT_STREQ(mylocalhost(), host);
    EXPECT_EQ(mail_parameters(nullptr, 520, nullptr), reinterpret_cast<void *>(5L));
}

TEST(ParametersDeath, SetNamespaceAndSecondEnvInitAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mm_callback_table t{};
    t.fatal = print_fatal;
    os2_cclient_link(&t);
    EXPECT_EXIT(param(116, "x"), testing::KilledBySignal(SIGABRT),
                "fatal callback: SET_NAMESPACE not permitted");
    EXPECT_EXIT(
        {
            env_init(const_cast<char *>("ann"), nullptr);
            env_init(const_cast<char *>("bob"), nullptr);
        },
        testing::KilledBySignal(SIGABRT), "fatal callback: env_init called twice!");
}

// The default hook holds a pending alarm off between reasons 1 and 2.
TEST(BlockNotify, HoldsTheAlarmOffAndSetsItAgain) {
    signal(SIGALRM, SIG_IGN);
    alarm(30);
    EXPECT_EQ(mm_blocknotify(1, nullptr), reinterpret_cast<void *>(30L));
    EXPECT_EQ(alarm(0), 0u);  // none left
    auto thirty = reinterpret_cast<void *>(30L);
    EXPECT_EQ(mm_blocknotify(2, thirty), thirty);
    EXPECT_EQ(alarm(0), 30u);
    EXPECT_EQ(mm_blocknotify(2, nullptr), nullptr);
    EXPECT_EQ(alarm(0), 0u);
    EXPECT_EQ(mm_blocknotify(1, nullptr), nullptr);  // no alarm set: 0 seconds left
    for (int reason : {0, 10, 11, 12, 13, 14, 20}) {
        alarm(30);
        EXPECT_EQ(mm_blocknotify(reason, reinterpret_cast<void *>(12L)),
                  reinterpret_cast<void *>(12L));
        EXPECT_EQ(alarm(0), 30u) << reason;  // untouched
    }
}

TEST(Process, DefaultProtoIsMbxForCreateAndAppend) {
    EXPECT_EQ(default_proto(0), &mbxproto);
    EXPECT_EQ(default_proto(1), &mbxproto);
    ASSERT_NE(mbxproto.dtb, nullptr);
    EXPECT_STREQ(mbxproto.dtb->name, "mbx");
}

// Two draws are two successive values of one sequence seeded with the
// time of the first draw.
TEST(Process, RandomIsSeededOnceFromTheClock) {
    time_t before = time(nullptr);
    long a = random(), b = random();
    time_t after = time(nullptr);
    bool matched = false;
    for (time_t seed = before; seed <= after; ++seed) {
        srand(static_cast<unsigned>(seed));
        long x = rand();
        long y = rand();
        matched |= (x == a && y == b);
    }
    EXPECT_TRUE(matched);
}

TEST(Process, ReapWaitsForTheChildAndAsksItToHangUp) {
    // killreq: the child is sent SIGHUP before the wait.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    int status = 0;
    grim_pid_reap_status(child, 1, &status);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);

    // No such child: the call ends quietly.
    grim_pid_reap_status(child, 0, &status);
    grim_pid_reap_status(getpid(), 0, nullptr);
}

// A signal that interrupts the wait does not end it: the signal comes once
// the wait is under way, its handler releases the child, which exits, and
// the wait reports that exit.
TEST(Process, ReapRepeatsAWaitInterruptedByASignal) {
    static int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        char c;
        close(release[1]);
        _exit(read(release[0], &c, 1) == 1 ? 3 : 4);
    }
    struct sigaction sa {};
    sa.sa_handler = [](int) { (void)!::write(release[1], "x", 1); };
    sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART
    const pthread_t waiter = pthread_self();
    bool waiting = false;
    std::thread signaller([&] {
        waiting = support::blocked_in(getpid(), {SYS_wait4, SYS_waitid});
        pthread_kill(waiter, SIGALRM);
    });
    int status = 0;
    grim_pid_reap_status(child, 0, &status);
    signaller.join();
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}
