#pragma once
// The manager without windows, as deployment tools on systems without the
// windowed manager run it (Ansible, preseed, cloud-init, a package's scripts).
#include <ostream>
#include <string>
#include <vector>

#include "common/Communication.h"
#include "common/Utils.h"

namespace qz {

// "--apply FILE": FILE becomes the data folder's "config.ini" and is applied
// as the unattended configuration is; once applied, FILE is renamed
// FILE.applied, so a second run doesn't apply it again. Refused, like a
// "config.ini" left in the data folder, when others may change or read it or
// change the folder it is in.
// "--test": the connection test with the saved settings; prints its verdict.
// Without switches: a "config.ini" already in the data folder is applied.
// Answers the exit code: 0 done (or the test good), 1 not done (why on err),
// 2 a switch it doesn't know, or not run by an administrator.
int RunManagerCommandLine(const std::vector<std::string>& args, TCommunicationModule& comm,
                          const TSecuredFolders& folders, std::ostream& out, std::ostream& err);

}  // namespace qz
