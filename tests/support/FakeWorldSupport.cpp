// What only tests on the fake platform use, apart from the rest of the
// support, so programs on the real platform can link that rest.
#include "tests/support/TestSupport.h"

#include <cctype>
#include <sstream>

#include <filesystem>

#include "common/ChildJob.h"
#include "common/Utils.h"

namespace qztest {

// Resets the fake world, the logger and the child-job program before making the handler, so each
// test starts blank. The MemoryHandler is created last, after the logger has been reset.
void PlatformTest::SetUp() {
    platform::fake::Reset();
    qz::TLogger::ResetForTests();
    qz::TChildJobs::SetProgram("");
    log = std::make_unique<MemoryHandler>();
}

// Undoes SetUp in the same order. The handler is released only after the child-job program and the
// logger have been reset.
void PlatformTest::TearDown() {
    qz::TChildJobs::SetProgram("");
    qz::TLogger::ResetForTests();
    log.reset();
}

// The runner is stored under the program path in lower case, so "C:\\Agent\\QZService.exe" is
// keyed as "c:\\agent\\qzservice.exe". It splits its arguments on whitespace and needs exactly
// three words, the first being TChildJobs::Switch; anything else returns exit code 87 without
// running.
void StageAgentChild(const std::string& program) {
    std::string key = program;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    platform::fake::W().childPrograms[key] = [](const std::string& arguments) {
        std::vector<std::string> args;
        std::istringstream words(arguments);
        for (std::string word; words >> word;) args.push_back(word);
        platform::fake::FakeChildRun run;
        if (args.size() != 3 || args[0] != qz::TChildJobs::Switch) {
            run.exitCode = 87;
            return run;
        }
        // The child job runs in this process; std::stoi throws if the third word is not a number.
        run.exitCode = static_cast<uint32_t>(qz::TChildJobs::RunChild(args[1], std::stoi(args[2])));
        platform::fake::Locked w;
        // Swapping moves the fake world's collected output into the child's result and leaves the
        // world's buffer empty for the next run.
        run.output.swap(w->standardOutput);
        return run;
    };
    // Set last, so that child jobs go to the runner only once it is registered.
    qz::TChildJobs::SetProgram(program);
}

// The process is appended as a copy, and the returned reference points into the world's vector,
// which the next push_back may reallocate.
platform::fake::FakeProcess& StageProcess(uint32_t pid, const std::string& path, uint32_t session, double startTime) {
    platform::fake::FakeProcess p;
    p.pid = pid;
    p.path = path;
    p.sessionId = session;
    p.startTime = startTime;
    auto& processes = platform::fake::W().processes;
    processes.push_back(p);
    return processes.back();
}

bool PathExists(const std::string& path) {
    // The error_code overload makes a failing check report false instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(qz::ToFsPath(path), ec);
}

}  // namespace qztest
