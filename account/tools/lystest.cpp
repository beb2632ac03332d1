// lystest: tells whether a typed password is the user's.
#include "lyspwd.h"
#include "lystool.h"

#include <unistd.h>

int main(int argc, char **argv) {
    const char *name = lys_user_name(argc, argv);
    const passwd *pw = lys_find_user(name);
    if (!pw) return 1;
    printf("Enter password for %s: ", name);
    fflush(stdout);  // the prompt shows before the answer is read
    const char *typed = lys_getpass("");
    if (!typed) return 1;
    if (_pw_chkpass(typed, pw->pw_passwd)) {
        printf("Password okay.\n");
        return 0;
    }
    printf("Invalid password.");
    return 1;
}
