// The callback table: each forwarder reaches only its own slot, and only
// after the loading program handed its table over.
#include "recorder.h"

#include <gtest/gtest.h>

using support::calls;

namespace {

// Calls every forwarder once with recognisable arguments.
void call_all() {
    MAILSTATUS st{};
    st.messages = 3;
    char user[MAILTMPLEN] = "", pwd[MAILTMPLEN] = "";
    mm_searched(nullptr, 1);
    mm_exists(nullptr, 2);
    mm_expunged(nullptr, 3);
    mm_flags(nullptr, 4);
    mm_list(nullptr, '/', const_cast<char *>("a"), 1);
    mm_lsub(nullptr, '\\', const_cast<char *>("b"), 2);
    mm_log(const_cast<char *>("text"), 1);
    mm_dlog(const_cast<char *>("trace"));
    mm_login(nullptr, user, pwd, 0);
    mm_notify(nullptr, const_cast<char *>("note"), 2);
    mm_status(nullptr, const_cast<char *>("box"), &st);
    mm_critical(nullptr);
    mm_nocritical(nullptr);
    mm_diskerror(nullptr, 28, 0);
    mm_fatal(const_cast<char *>("boom"));
}

const std::vector<std::string> kAllCalls = {
    "searched 1",       "exists 2",   "expunged 3", "flags 4",        "list / a 1",
    "lsub \\ b 2",      "log 1 text", "dlog trace", "login 0",        "notify null 2 note",
    "status box 3 0 0", "critical",   "nocritical", "diskerror 28 0", "fatal boom"};

}  // namespace

TEST(Link, BeforeLinkEveryForwarderDoesNothing) {
    call_all();
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(mm_diskerror(nullptr, 5, 1), 0);
}

TEST(Link, EverySlotReceivesItsOwnArguments) {
    mm_callback_table t = support::recording_table();
    os2_cclient_link(&t);
    call_all();
    EXPECT_EQ(calls(), kAllCalls);
}

// Each slot alone: its forwarder calls it, the other fourteen stay silent.
TEST(Link, EachSlotAloneReachesOnlyItsForwarder) {
    const mm_callback_table full = support::recording_table();
    for (size_t slot = 0; slot < kAllCalls.size(); ++slot) {
        mm_callback_table one{};
        auto src = reinterpret_cast<void *const *>(&full);
        reinterpret_cast<void **>(&one)[slot] = src[slot];
        os2_cclient_link(&one);
        calls().clear();
        call_all();
        EXPECT_EQ(calls(), std::vector<std::string>{kAllCalls[slot]}) << "slot " << slot;
    }
}

TEST(Link, TableIsCopiedAndEachLinkReplacesAllSlots) {
    mm_callback_table t = support::recording_table();
    os2_cclient_link(&t);
    t.log = nullptr;  // a change to the caller's table: no effect until the next link
    mm_log(const_cast<char *>("one"), 0);
    os2_cclient_link(&t);
    mm_log(const_cast<char *>("two"), 0);
    mm_exists(nullptr, 7);
    EXPECT_EQ(calls(), (std::vector<std::string>{"log 0 one", "exists 7"}));
}

TEST(Link, DiskErrorAnswerIsPassedBackUnchanged) {
    mm_callback_table t = support::recording_table();
    os2_cclient_link(&t);
    for (long answer : {0L, 1L, -1L, -2147483648L, 42L}) {
        support::diskerror_answer() = answer;
        EXPECT_EQ(mm_diskerror(nullptr, 5, 1), answer);
    }
}
