// Password hashes inside the library: what sysinfo.dat and the PC player's trailer carry.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dvr::password {

// What messages show in place of a hash.
inline constexpr const char* hidden = "********";

// The hashes a backup carries for a password, each with a fresh salt: one for a password of
// at most 8 characters, else the hash of its first 8 characters and the hash of the rest
// (the DES form counts 8 characters only). Nothing when crypt refuses either part.
std::optional<std::vector<std::string>> backup_hashes(const char* password);

// The hashes joined ("%s%s"), as both files hold them.
std::string joined(const std::vector<std::string>& hashes);

}  // namespace dvr::password
