// The per-process environment c-client asks of its host: who the user is,
// where home, inbox and the password files lie, the block-notify hook and
// the environment parameter codes. Identity is resolved late: a login only
// records a user id, and the name and home are read on first use.
#include "os2port.h"
#include "lyspwd.h"

#include <cerrno>
#include <csignal>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The parameter codes held here are mail.h's, and the prebuilt mailbox
// drivers ask its GET_USERHASNOLIFE for the no-life flag. This layer also
// answers that flag to codes of its own, 209 and 210, which mail.h names for
// something else (GET_USERPROMPT, SET_USERPROMPT): they are spelled out.
enum : long {
    kGetUserHasNoLife = 209,
    kSetUserHasNoLife = 210,
};

// Login states that myusername_full reports.
enum : unsigned long { kLoggedIn = 0, kNotLoggedIn = 1, kAnonymous = 2 };

char *env_user_name = nullptr;
char *env_home_dir = nullptr;
char *env_local_host = nullptr;
char *env_sys_inbox = nullptr;
char *env_newsrc_path = nullptr;
long env_list_max_level = 5;
long env_random_seeded = 0;
blocknotify_t env_block_notify = mm_blocknotify;
void *env_has_no_life = nullptr;
NAMESPACE env_home_namespace = {const_cast<char *>(""), '\\', nullptr, nullptr};
NAMESPACE *env_namespaces[3] = {&env_home_namespace, nullptr, nullptr};
char *env_md5_file = nullptr;
char *env_ssl_cert_dir = nullptr;
int32_t env_login_uid = 0;

char kDefaultUser[] = "os2user";
char kEmpty[] = "";

// Replaces an owned text with a copy of value (or null), answering the copy.
// The copy is made first: value may be the very text that is given back.
char *replace_text(char *&slot, const char *value) {
    char *copy = value ? cpystr(value) : nullptr;
    if (slot) fs_give(reinterpret_cast<void **>(&slot));
    return slot = copy;
}

}  // namespace

extern "C" {

OS2_INTERNAL long env_login_tries = 3;
// Modes of new mailboxes, their folders and lock files. The prebuilt drivers
// create with the mode asked here and then reopen the file: a mode of 0 shuts
// its own creator out on this host. Lock files are for everyone who may
// write the mailbox, whoever made the file first.
OS2_INTERNAL long env_mbx_protection = 0600;
OS2_INTERNAL long env_dir_protection = 0700;
OS2_INTERNAL long env_lock_protection = 0666;

OS2_EXPORT void *env_parameters(long function, void *value) {
    switch (function) {
    case GET_NAMESPACE: return env_namespaces;
    case SET_NAMESPACE: fatal(const_cast<char *>("SET_NAMESPACE not permitted")); break;
    case SET_BLOCKNOTIFY:
        // Every blocking step calls the hook untested: null brings the default back.
        env_block_notify = value ? reinterpret_cast<blocknotify_t>(value) : mm_blocknotify;
        [[fallthrough]];
    case GET_BLOCKNOTIFY: return reinterpret_cast<void *>(env_block_notify);
    case SET_HOMEDIR: return replace_text(env_home_dir, static_cast<char *>(value));
    case GET_HOMEDIR: return env_home_dir;
    case SET_LOCALHOST: return replace_text(env_local_host, static_cast<char *>(value));
    case GET_LOCALHOST: return env_local_host;
    case SET_SYSINBOX: return replace_text(env_sys_inbox, static_cast<char *>(value));
    case GET_SYSINBOX: return env_sys_inbox;
    case kSetUserHasNoLife:
    case SET_USERHASNOLIFE: env_has_no_life = value; [[fallthrough]];
    case kGetUserHasNoLife:
    case GET_USERHASNOLIFE: return env_has_no_life;
    case SET_NEWSRC: return replace_text(env_newsrc_path, static_cast<char *>(value));
    case GET_NEWSRC: return env_newsrc_path;
    case SET_LISTMAXLEVEL: env_list_max_level = reinterpret_cast<long>(value); [[fallthrough]];
    case GET_LISTMAXLEVEL: return reinterpret_cast<void *>(env_list_max_level);
    case SET_MBXPROTECTION: env_mbx_protection = reinterpret_cast<long>(value); [[fallthrough]];
    case GET_MBXPROTECTION: return reinterpret_cast<void *>(env_mbx_protection);
    case SET_DIRPROTECTION: env_dir_protection = reinterpret_cast<long>(value); [[fallthrough]];
    case GET_DIRPROTECTION: return reinterpret_cast<void *>(env_dir_protection);
    case SET_LOCKPROTECTION: env_lock_protection = reinterpret_cast<long>(value); [[fallthrough]];
    case GET_LOCKPROTECTION: return reinterpret_cast<void *>(env_lock_protection);
    }
    return nullptr;
}

OS2_EXPORT long env_init(char *user, char *home) {
    if (env_user_name) fatal(const_cast<char *>("env_init called twice!"));
    if (user) env_user_name = cpystr(user);
    if (!env_home_dir) env_home_dir = cpystr(home && *home ? home : "");
    return 1;
}

// The host's getuid stays the host's outside this library (hidden): inside
// it, the user id is the one recorded at login.
__attribute__((visibility("hidden"))) uid_t getuid() noexcept {
    return static_cast<uid_t>(env_login_uid);
}

OS2_EXPORT long loginpw(struct passwd *pw, int, char *[]) {
    env_login_uid = pw->pw_uid;
    return 1;
}

OS2_EXPORT char *myusername_full(unsigned long *flags) {
    if (!env_user_name) {
        int32_t uid = static_cast<int32_t>(getuid());
        if (uid != 0) {
            if (struct passwd *pw = getpwuid(uid)) env_init(pw->pw_name, pw->pw_dir);
        }
    }
    if (env_user_name) {
        if (flags) *flags = strcmp(env_user_name, kDefaultUser) ? kLoggedIn : kAnonymous;
        return env_user_name;
    }
    if (flags) *flags = kNotLoggedIn;
    return kDefaultUser;
}

OS2_EXPORT char *myhomedir(void) {
    if (!env_home_dir) myusername_full(nullptr);
    if (!env_home_dir) {
        if (const char *home = getenv("HOME")) env_home_dir = cpystr(home);
    }
    return env_home_dir ? env_home_dir : kEmpty;
}

OS2_EXPORT char *sysinbox(void) {
    if (env_sys_inbox) return env_sys_inbox;
    char path[MAILTMPLEN];
    const char *spool = getenv("MAILSPOOL");
    const char *folder = spool ? spool : myhomedir();
    // A host folder ("/var/mail") is joined as the host joins.
    const char *separator = folder[0] == '/' ? "/" : "\\";
    int n = snprintf(path, sizeof path, "%s%s%s", folder, separator,
                     spool ? myusername_full(nullptr) : "inbox");
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        // A cut path would name another file: no inbox rather than a wrong one.
        mm_log(const_cast<char *>("System inbox path too long"), ERROR);
        return kEmpty;
    }
    return env_sys_inbox = cpystr(path);
}

OS2_EXPORT char *mylocalhost(void) {
    if (env_local_host) return env_local_host;
    char name[MAILTMPLEN] = "";
    if (gethostname(name, sizeof name - 1) != 0 || !*name) strcpy(name, "localhost");
    name[sizeof name - 1] = '\0';
    struct hostent *host = gethostbyname(name);
    return env_local_host = cpystr(host && host->h_name ? host->h_name : name);
}

OS2_INTERNAL char boot_drive_letter(void) {
    ULONG drive = 0;
    if (DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, &drive, sizeof drive) != 0) drive = 3;
    char letter = static_cast<char>((drive & 0xff) + 0x60);
    return letter >= 'a' && letter <= 'z' ? letter : 'c';
}

OS2_INTERNAL char *os2_md5_enable(void) {
    if (env_md5_file) return env_md5_file;
    char path[32];
    snprintf(path, sizeof path, "%c:\\etc\\cram-md5.pwd", boot_drive_letter());
    struct stat sb;
    if (stat(path, &sb) != 0)
        snprintf(path, sizeof path, "%c:\\mptn\\etc\\cram-md5.pwd", boot_drive_letter());
    return env_md5_file = cpystr(path);
}

OS2_INTERNAL char *os2_ssl_certs(void) {
    if (!env_ssl_cert_dir) env_ssl_cert_dir = cpystr("\\usr\\local\\ssl\\certs");
    return env_ssl_cert_dir;
}

OS2_EXPORT MAILSTREAM *default_proto(long) { return &mbxproto; }

OS2_EXPORT long path_create(MAILSTREAM *stream, char *path) { return mail_create(stream, path); }

// c-client draws MIME boundaries from it; seeded once, from the clock.
OS2_EXPORT long random() noexcept {
    if (!env_random_seeded) {
        env_random_seeded = static_cast<long>(time(nullptr));
        srand(static_cast<unsigned>(env_random_seeded));
    }
    return rand();
}

OS2_EXPORT void *mm_blocknotify(int reason, void *data) {
    switch (reason) {
    case BLOCK_SENSITIVE:  // a stretch the alarm must not cut: hold it off
        return reinterpret_cast<void *>(static_cast<long>(alarm(0)));
    case BLOCK_NONSENSITIVE:
        if (data) alarm(static_cast<unsigned>(reinterpret_cast<long>(data)));
        return data;
    default: return data;
    }
}

OS2_EXPORT void grim_pid_reap_status(int pid, int killreq, void *status) {
    if (killreq) kill(pid, SIGHUP);
    // With no options the wait fails only for a signal or for no such child.
    while (waitpid(pid, static_cast<int *>(status), 0) < 0 && errno == EINTR) {}
}
}
