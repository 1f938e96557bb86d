#pragma once
#include "service/ServiceFramework.h"

namespace qz {

// The agent's service definition.
class TTallistoClient : public TService {
public:
    TTallistoClient();
    void ServiceSessionChange(uint32_t eventType, uint32_t sessionId) override;
};

// The agent program's entry: the library search is restricted before
// anything else runs (nothing is loaded by name from the current folder or
// PATH), then a child job runs and ends, or the service application runs.
int RunServiceProgram(int argc, char** argv);

}  // namespace qz
