/*
 * Turns callbacks of the mail library into lines of text in one process-wide list, which a test
 * reads whole or filtered by prefix. The callbacks get no pointer to a recorder, so the list, the
 * login strings and the disk-error answer are function-local statics that the test and the
 * callbacks reach through the same references. Block-notify reasons go to a list of their own, and
 * that hook also drives a watched ScriptedPeer. link_log_recorder empties both lists, so it is
 * called before the actions a test wants to see.
 */
#include "recorder.h"

#include "scripted_peer.h"

#include <cstring>

namespace support {

namespace {

std::string join(std::initializer_list<std::string> parts) {
    std::string line;
    // An empty later part still adds its space: {"log", "2", ""} gives "log 2 ", which logged(2)
    // matches and returns as an empty text.
    for (const auto &p : parts) line += (line.empty() ? "" : " ") + p;
    return line;
}

std::string num(unsigned long n) { return std::to_string(n); }
std::string str(const char *s) { return s ? s : "(null)"; }

void on_searched(MAILSTREAM *, unsigned long n) { calls().push_back(join({"searched", num(n)})); }
void on_exists(MAILSTREAM *, unsigned long n) { calls().push_back(join({"exists", num(n)})); }
void on_expunged(MAILSTREAM *, unsigned long n) { calls().push_back(join({"expunged", num(n)})); }
void on_flags(MAILSTREAM *, unsigned long n) { calls().push_back(join({"flags", num(n)})); }
void on_list(MAILSTREAM *, int delim, char *name, long attr) {
    // A delimiter of 0 is written as the digit "0", so that no NUL byte gets into the line.
    calls().push_back(join({"list", delim ? std::string(1, static_cast<char>(delim)) : "0",
                            str(name), std::to_string(attr)}));
}
void on_lsub(MAILSTREAM *, int delim, char *name, long attr) {
    calls().push_back(join({"lsub", delim ? std::string(1, static_cast<char>(delim)) : "0",
                            str(name), std::to_string(attr)}));
}
void on_log(char *s, long type) { calls().push_back(join({"log", std::to_string(type), str(s)})); }
void on_dlog(char *s) { calls().push_back(join({"dlog", str(s)})); }
void on_login(NETMBX *, char *user, char *pwd, long trial) {
    // Only the trial number is recorded; the name and password go to the library's buffers and not
    // into calls().
    calls().push_back(join({"login", std::to_string(trial)}));
    strcpy(user, login_user().c_str());
    strcpy(pwd, login_password().c_str());
}
void on_notify(MAILSTREAM *stream, char *s, long type) {
    calls().push_back(join({"notify", stream ? "stream" : "null", std::to_string(type), str(s)}));
}
void on_status(MAILSTREAM *, char *mailbox, MAILSTATUS *st) {
    calls().push_back(
        join({"status", str(mailbox), num(st->messages), num(st->recent), num(st->unseen)}));
}
void on_critical(MAILSTREAM *) { calls().push_back("critical"); }
void on_nocritical(MAILSTREAM *) { calls().push_back("nocritical"); }
long on_diskerror(MAILSTREAM *, long err, long serious) {
    calls().push_back(join({"diskerror", std::to_string(err), std::to_string(serious)}));
    return diskerror_answer();
}
void on_fatal(char *s) { calls().push_back(join({"fatal", str(s)})); }

}  // namespace

std::vector<std::string> &calls() {
    static std::vector<std::string> v;
    return v;
}

long &diskerror_answer() {
    static long answer = 0;
    return answer;
}

std::string &login_user() {
    static std::string s;
    return s;
}

std::string &login_password() {
    static std::string s;
    return s;
}

mm_callback_table recording_table() {
    // The slots are filled by position, so this order must follow the members of
    // mm_callback_table. The first four have the same signature, and the compiler would not notice
    // two of them swapped.
    return {on_searched, on_exists,   on_expunged,   on_flags,     on_list,
            on_lsub,     on_log,      on_dlog,       on_login,     on_notify,
            on_status,   on_critical, on_nocritical, on_diskerror, on_fatal};
}

std::vector<std::string> calls_starting(const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &c : calls())
        if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
}

std::vector<std::string> logged(long type) {
    std::vector<std::string> out;
    // The closing space keeps types apart: "log 1 " does not match a line that starts with "log 10
    // ".
    const std::string prefix = "log " + std::to_string(type) + " ";
    for (const auto &c : calls_starting(prefix)) out.push_back(c.substr(prefix.size()));
    return out;
}

std::vector<int> &reasons() {
    static std::vector<int> list;
    return list;
}

namespace {

void *record_reason(int reason, void *data) {
    reasons().push_back(reason);
    // The hook runs before the read, so a step released here can supply the bytes that read waits
    // for.
    if (reason == BLOCK_TCPREAD) ScriptedPeer::release_watched();
    return data;
}

}  // namespace

void link_log_recorder() {
    mm_callback_table table{};
    table.log = recording_table().log;
    os2_cclient_link(&table);
    mail_parameters(nullptr, SET_BLOCKNOTIFY, reinterpret_cast<void *>(record_reason));
    // Cleared last, so anything recorded while the hooks were being set is dropped too.
    calls().clear();
    reasons().clear();
}

std::vector<std::pair<long, long>> hook_calls;
long hook_answers = 0;

long extend(long total, long last) {
    hook_calls.emplace_back(total, last);
    // Set to 2, this answers 1, 1, 0. The count goes on falling below 0, so a test sets it anew
    // before each use.
    return hook_answers-- > 0;
}

}  // namespace support
