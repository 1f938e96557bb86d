#pragma once
// The Test Connection button's worker.
#include <functional>
#include <memory>
#include <thread>

#include "manager/Main.h"

namespace qz {

// Runs the check on a thread of its own and hands the verdict to done, which
// runs on that thread too (the window marshals it to its own). The caller owns
// the thread and joins it: it reads the settings, and the check's own time-outs
// bound it.
std::thread StartTestConnectionThread(std::shared_ptr<TCommunicationModule> comm, TSettings& settings,
                                      std::function<void(const TConnectionVerdict&)> done);

}  // namespace qz
