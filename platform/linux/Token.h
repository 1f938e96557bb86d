#pragma once
// A token on Linux is a user: made from a uid for what knows the user
// without a process of theirs (a logind session). CloseToken frees it.
#include <sys/types.h>

#include "platform/Security.h"

namespace platform::sec {

TokenHandle TokenForUid(uid_t uid);

}  // namespace platform::sec
