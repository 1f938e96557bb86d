#include "platform/SecurePass.h"

namespace platform::files {

namespace {
constexpr int MaxDepth = 32;
constexpr uint32_t ErrorFileNotFound = 2, ErrorFilenameTooLong = 206;
// A link in the folder's own place since it was made: removed, and the folder failed.
constexpr uint32_t ErrorCantAccessFile = 1920;
}  // namespace

std::vector<SecureFailure> SecurePass(const std::string& folder, Others others, Scope scope) {
    std::vector<SecureFailure> failed;
    const TreeVisitor visit = [&](TreeEntry& e) {
        auto fail = [&](uint32_t rc) {
            if (rc) failed.push_back({e.path, rc});
            return Visit::Pass;
        };
        // What someone left inside before the list was tight: links go, never what they point at.
        if (e.link) {
            fail(e.RemoveLink());
            return e.depth == 0 ? fail(ErrorCantAccessFile) : Visit::Pass;
        }
        if (e.directory && e.depth > 0) {
            if (scope != Scope::Tree) return Visit::Pass;
            if (e.depth > MaxDepth) return fail(ErrorFilenameTooLong);
        }
        // A shared folder's list stays its own: the other programs' folders keep theirs.
        if (const uint32_t rc = e.Secure(others, e.depth == 0 && scope == Scope::FolderAndFiles)) return fail(rc);
        return e.directory ? Visit::Descend : Visit::Pass;
    };
    for (const auto& f : WalkTree(folder, visit))
        if (f.error != ErrorFileNotFound) failed.push_back(f);  // gone meanwhile: nothing left to secure
    return failed;
}

}  // namespace platform::files
