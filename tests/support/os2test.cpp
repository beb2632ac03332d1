/*
 * Maps OS/2 drive-letter names onto a host folder tree and records mail callbacks as lines of
 * text. The file methods of TempDrive find their place through host(). The on_ functions are
 * handed out by recording_table() and append to the list behind calls(). That list, the disk error
 * answer and the login strings are function-local statics, so they last for the whole process and
 * keep their content until a test changes them.
 */
#include "os2test.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace os2test {

TempDrive::TempDrive(const std::string &drives) : ::TempDrive('c')
{
    for (char d : drives) fs::create_directories(root() / std::string(1, d));
}

std::string TempDrive::host(const std::string &name) const
{
    // Only the drive letter is lowered; the rest keeps its case. "C:\Home\joe" becomes c/Home/joe
    // under the root, and a name without a drive, such as "work", becomes c/work.
    std::string rest = name;
    std::string drive = "c";
    if (rest.size() >= 2 && rest[1] == ':') {
        drive = std::string(1, static_cast<char>(tolower(rest[0])));
        rest = rest.substr(2);
    }
    for (char &c : rest)
        if (c == '\\') c = '/';
    if (rest.empty() || rest[0] != '/') rest = "/" + rest;
    return root().string() + "/" + drive + rest;
}

void TempDrive::mkdirs(const std::string &name) const { fs::create_directories(host(name)); }

void TempDrive::write(const std::string &name, const std::string &content) const
{
    fs::path p = host(name);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string TempDrive::read(const std::string &name) const
{
    std::ifstream in(host(name), std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

std::string join(std::initializer_list<std::string> parts)
{
    std::string line;
    // The space depends on the line so far, not on the part, so an empty part in the middle shows
    // as two spaces: "list", "/", "", "64" gives "list /  64".
    for (const auto &p : parts) line += (line.empty() ? "" : " ") + p;
    return line;
}

std::string num(unsigned long n) { return std::to_string(n); }
std::string str(const char *s) { return s ? s : "(null)"; }

void on_searched(MAILSTREAM *, unsigned long n) { calls().push_back(join({"searched", num(n)})); }
void on_exists(MAILSTREAM *, unsigned long n) { calls().push_back(join({"exists", num(n)})); }
void on_expunged(MAILSTREAM *, unsigned long n) { calls().push_back(join({"expunged", num(n)})); }
void on_flags(MAILSTREAM *, unsigned long n) { calls().push_back(join({"flags", num(n)})); }
void on_list(MAILSTREAM *, int delim, char *name, long attr)
{
    // A delimiter of 0 is written as the digit "0", since a NUL byte would end up inside the line.
    calls().push_back(join({"list", delim ? std::string(1, static_cast<char>(delim)) : "0",
                            str(name), std::to_string(attr)}));
}
void on_lsub(MAILSTREAM *, int delim, char *name, long attr)
{
    calls().push_back(join({"lsub", delim ? std::string(1, static_cast<char>(delim)) : "0",
                            str(name), std::to_string(attr)}));
}
void on_log(char *s, long type) { calls().push_back(join({"log", std::to_string(type), str(s)})); }
void on_dlog(char *s) { calls().push_back(join({"dlog", str(s)})); }
void on_login(NETMBX *, char *user, char *pwd, long trial)
{
    calls().push_back(join({"login", std::to_string(trial)}));
    strcpy(user, login_user().c_str());
    strcpy(pwd, login_password().c_str());
}
void on_notify(MAILSTREAM *stream, char *s, long type)
{
    calls().push_back(join({"notify", stream ? "stream" : "null", std::to_string(type), str(s)}));
}
void on_status(MAILSTREAM *, char *mailbox, MAILSTATUS *st)
{
    calls().push_back(join({"status", str(mailbox), num(st->messages), num(st->recent),
                            num(st->unseen)}));
}
void on_critical(MAILSTREAM *) { calls().push_back("critical"); }
void on_nocritical(MAILSTREAM *) { calls().push_back("nocritical"); }
long on_diskerror(MAILSTREAM *, long err, long serious)
{
    calls().push_back(join({"diskerror", std::to_string(err), std::to_string(serious)}));
    // The library acts on this value, so a test sets diskerror_answer() before it provokes the
    // error.
    return diskerror_answer();
}
void on_fatal(char *s) { calls().push_back(join({"fatal", str(s)})); }

}  // namespace

std::vector<std::string> &calls()
{
    static std::vector<std::string> v;
    return v;
}

long &diskerror_answer()
{
    // Handed out by reference, so a test assigns to the call itself: diskerror_answer() = 1.
    static long answer = 0;
    return answer;
}

std::string &login_user()
{
    static std::string s;
    return s;
}

std::string &login_password()
{
    static std::string s;
    return s;
}

mm_callback_table recording_table()
{
    // The initialisers are positional and must follow the member order of mm_callback_table. Slots
    // of the same signature, such as on_searched and on_exists, could be swapped without a compile
    // error.
    return {on_searched, on_exists, on_expunged, on_flags, on_list,  on_lsub,
            on_log,      on_dlog,   on_login,    on_notify, on_status, on_critical,
            on_nocritical, on_diskerror, on_fatal};
}

std::vector<std::string> calls_starting(const std::string &prefix)
{
    std::vector<std::string> out;
    for (const auto &c : calls())
        if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
}

}  // namespace os2test
