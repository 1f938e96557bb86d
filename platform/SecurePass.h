#pragma once
// What SecureFolder does to a folder once it is there, the same for every
// backend: through WalkTree, so a link swapped in meanwhile is never followed.
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace platform::files {

// Gives the folder and what it holds (within the scope) the owner and list of
// `others`, removing the links found inside; what failed, in the order met.
std::vector<SecureFailure> SecurePass(const std::string& folder, Others others, Scope scope);

}  // namespace platform::files
