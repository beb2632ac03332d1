// What the drive map's files share inside os2host.
#pragma once

namespace os2host {

constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The boot drive's letter in lower case: OS2_BOOT_DRIVE's, else 'c'.
char boot_letter();

}  // namespace os2host
