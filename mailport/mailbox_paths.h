// What the files of mailbox names, their lock files and new mailboxes share.
#pragma once

#include <initializer_list>
#include <string_view>

namespace paths {

// Copies the parts into dst (MAILTMPLEN bytes, what c-client's callers pass)
// as one text; false (dst empty) when they would not fit: a path is refused,
// never cut into some other valid path.
bool assemble(char *dst, std::initializer_list<std::string_view> parts);

// INBOX, in any case: the system inbox.
bool is_inbox(std::string_view name);

}  // namespace paths
