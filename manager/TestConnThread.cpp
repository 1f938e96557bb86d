/*
 * Runs the Test Connection check on a new thread and hands a verdict to the callback every time,
 * even when the check throws.
 */
#include "manager/TestConnThread.h"

#include "common/Logger.h"

namespace qz {

std::thread StartTestConnectionThread(std::shared_ptr<TCommunicationModule> comm, TSettings& settings,
                                      std::function<void(const TConnectionVerdict&)> done) {
    return std::thread([comm = std::move(comm), &settings, done = std::move(done)] {
        // This verdict is built as for a failed request, and done receives it when CheckConnection
        // throws.
        TConnectionVerdict verdict = ConnectionCheckMessage(TRequestResult::rrError, {}, false, {});
        try {
            verdict = CheckConnection(*comm, settings, false);
        } catch (const std::exception& e) {
            TLogger::Warning(std::string("Test connection error: ") + e.what());
        } catch (...) {
            TLogger::Warning("Test connection error");
        }
        // The window waits for this call to give its controls back.
        try {
            if (done) done(verdict);
        } catch (...) {
        }
    });
}

}  // namespace qz
