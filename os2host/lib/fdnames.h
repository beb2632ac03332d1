// The registry of the OS/2 names that descriptors were opened under, which
// os2_fd_name answers; the file calls keep it.
#pragma once

namespace os2host {

// Remembers the name that descriptor fd (when not negative) was opened under.
void remember_fd(int fd, const char *name);
// The same for a descriptor opened by a name relative to folder descriptor dirfd.
void remember_at(int fd, int dirfd, const char *name);
// Forgets fd's name, as it is closed.
void forget_fd(int fd);

}  // namespace os2host
