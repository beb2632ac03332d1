// lysfn: shows a user's entry of the account file (never the hash).
#include "lyspwd.h"
#include "lystool.h"

int main(int argc, char **argv) {
    const char *name = lys_user_name(argc, argv);
    const passwd *pw = lys_find_user(name);
    if (!pw) return 1;
    printf("          User: %s\n", pw->pw_name);
    printf("       User Id: %d\n", int(pw->pw_uid));
    printf("      Group Id: %d\n", int(pw->pw_gid));
    printf("     Full name: %s\n", pw->pw_gecos);
    printf("Home directory: %s\n", pw->pw_dir);
    printf("         Shell: %s\n", pw->pw_shell);
    return 0;
}
