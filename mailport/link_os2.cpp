// Callback linkage: c-client reports to the loading program through fixed
// mm_ names. Here they are forwarders into a table that the program hands
// over at run time, so that a program can load this library and bind its
// callbacks without the library being linked against the program.
#include "os2port.h"

extern "C" {

OS2_INTERNAL struct mm_callback_table mm_callbacks = {};

OS2_EXPORT void os2_cclient_link(const struct mm_callback_table *table) {
    mm_callbacks = *table;  // a copy: later changes to the caller's table do not count
}

// The distribution's c-client imports these names, so they are exported:
// otherwise its calls would not reach the table.
OS2_EXPORT void mm_searched(MAILSTREAM *stream, unsigned long number) {
    if (mm_callbacks.searched) mm_callbacks.searched(stream, number);
}

OS2_EXPORT void mm_exists(MAILSTREAM *stream, unsigned long number) {
    if (mm_callbacks.exists) mm_callbacks.exists(stream, number);
}

OS2_EXPORT void mm_expunged(MAILSTREAM *stream, unsigned long number) {
    if (mm_callbacks.expunged) mm_callbacks.expunged(stream, number);
}

OS2_EXPORT void mm_flags(MAILSTREAM *stream, unsigned long number) {
    if (mm_callbacks.flags) mm_callbacks.flags(stream, number);
}

OS2_EXPORT void mm_list(MAILSTREAM *stream, int delimiter, char *name, long attributes) {
    if (mm_callbacks.list) mm_callbacks.list(stream, delimiter, name, attributes);
}

OS2_EXPORT void mm_lsub(MAILSTREAM *stream, int delimiter, char *name, long attributes) {
    if (mm_callbacks.lsub) mm_callbacks.lsub(stream, delimiter, name, attributes);
}

OS2_EXPORT void mm_log(char *string, long errflg) {
    if (mm_callbacks.log) mm_callbacks.log(string, errflg);
}

OS2_EXPORT void mm_dlog(char *string) {
    if (mm_callbacks.dlog) mm_callbacks.dlog(string);
}

OS2_EXPORT void mm_login(NETMBX *mb, char *user, char *pwd, long trial) {
    if (mm_callbacks.login) mm_callbacks.login(mb, user, pwd, trial);
}

OS2_EXPORT void mm_notify(MAILSTREAM *stream, char *string, long errflg) {
    if (mm_callbacks.notify) mm_callbacks.notify(stream, string, errflg);
}

OS2_EXPORT void mm_status(MAILSTREAM *stream, char *mailbox, MAILSTATUS *status) {
    if (mm_callbacks.status) mm_callbacks.status(stream, mailbox, status);
}

OS2_EXPORT void mm_critical(MAILSTREAM *stream) {
    if (mm_callbacks.critical) mm_callbacks.critical(stream);
}

OS2_EXPORT void mm_nocritical(MAILSTREAM *stream) {
    if (mm_callbacks.nocritical) mm_callbacks.nocritical(stream);
}

OS2_EXPORT long mm_diskerror(MAILSTREAM *stream, long errcode, long serious) {
    return mm_callbacks.diskerror ? mm_callbacks.diskerror(stream, errcode, serious) : 0;
}

OS2_EXPORT void mm_fatal(char *string) {
    if (mm_callbacks.fatal) mm_callbacks.fatal(string);
}
}
