// Mailbox names to file paths (mailboxfile, mailboxdir). A name is relative
// to the home folder unless it starts with \ or a drive letter; INBOX is
// the system inbox. Every result goes into a caller's buffer of c-client's
// MAILTMPLEN bytes; what would not fit is refused, never cut into some other
// valid path.
#include "os2port.h"
#include "mailbox_paths.h"

#include <cctype>
#include <string_view>

namespace {

constexpr size_t kDirNameLimit = 256;

}  // namespace

using paths::assemble;
using paths::is_inbox;

bool paths::assemble(char *dst, std::initializer_list<std::string_view> parts) {
    size_t len = 0;
    for (auto p : parts) len += p.size();
    dst[0] = '\0';
    if (len >= MAILTMPLEN) return false;
    char *out = dst;
    for (auto p : parts) out = static_cast<char *>(mempcpy(out, p.data(), p.size()));
    *out = '\0';
    return true;
}

bool paths::is_inbox(std::string_view name) {
    constexpr std::string_view inbox = "inbox";
    if (name.size() != inbox.size()) return false;
    for (size_t i = 0; i < inbox.size(); ++i)
        if (tolower(static_cast<unsigned char>(name[i])) != inbox[i]) return false;
    return true;
}

extern "C" {

OS2_EXPORT char *mailboxfile(char *dst, char *name) {
    std::string_view home = myhomedir();  // may resolve the current user
    std::string_view mailbox = name ? name : "";
    dst[0] = '\0';
    if (is_inbox(mailbox)) return dst;  // empty: the system inbox
    // The prebuilt mbx, tenex, mtx, mx and mix drivers, told that INBOX is
    // the system inbox, ask for "~/INBOX", the Unix layer's name of the
    // inbox that such a driver keeps: here that is the system inbox.
    if (mailbox == "~/INBOX") {
        const char *inbox = sysinbox();
        return *inbox && assemble(dst, {inbox}) ? dst : nullptr;
    }
    // A home that is a host folder ("/srv/mail/joe") is joined as the host joins.
    std::string_view separator = home.starts_with('/') ? "/" : "\\";
    bool fits = mailbox.starts_with('\\') || (mailbox.size() >= 2 && mailbox[1] == ':')
                    ? assemble(dst, {mailbox})
                    : assemble(dst, {home, separator, mailbox});
    return fits ? dst : nullptr;  // c-client takes null as an invalid name
}

OS2_EXPORT char *mailboxdir(char *dst, char *dir, char *name) {
    if (!dir && !name) return assemble(dst, {myhomedir()}) ? dst : nullptr;
    std::string_view d = dir ? dir : "", n = name ? name : "";
    if (d.size() > kDirNameLimit || n.size() > kDirNameLimit) return nullptr;
    char work[MAILTMPLEN];
    assemble(work, {d, n});  // at most 512 characters: always fits
    return mailboxfile(dst, work);
}
}
