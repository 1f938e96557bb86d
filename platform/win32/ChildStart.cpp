/*
 * Starts a child process that inherits only a given set of handles. InheritList builds an
 * attribute list naming those handles, StartInheritingOnly attaches it to an extended startup
 * info, and the process is then created under the given token or as the caller. The list points
 * into InheritList's buffers, so it must outlive the create call.
 */
#include "platform/win32/ChildStart.h"

#include <cstdint>
#include <vector>

namespace platform::win {

namespace {

// The attribute list naming the only handles a new process may inherit.
class InheritList {
public:
    // False (with the last error) when it can't be made.
    bool Make(std::initializer_list<HANDLE> handles) {
        // The attribute list refers to this array rather than copying it, so the array is kept for
        // as long as the list.
        handles_.assign(handles.begin(), handles.end());
        SIZE_T size = 0;
        // This sizing call with no list is expected to fail and only report the size needed for
        // one attribute, so only a zero size counts as failure.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (!size) return false;
        buffer_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
        // list_ is set only once initialization succeeds, so the destructor deletes only an
        // initialized list.
        list_ = list;
        return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
    }
    ~InheritList() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<uint8_t> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

BOOL StartInheritingOnly(HANDLE token, const std::wstring& app, std::wstring& commandLine, DWORD flags,
                         const STARTUPINFOW& startup, std::initializer_list<HANDLE> handles,
                         PROCESS_INFORMATION& started) {
    InheritList only;
    if (!only.Make(handles)) return FALSE;
    STARTUPINFOEXW si{};
    si.StartupInfo = startup;
    // cb gives the extended size so that lpAttributeList is read.
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = only.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    // The terminator is kept inside the string, so the writable buffer passed below ends within
    // its own size.
    if (commandLine.empty() || commandLine.back() != L'\0') commandLine.push_back(L'\0');
    // Inheritance must be TRUE for the handle list to apply; a null token starts the child as the
    // caller.
    return token ? CreateProcessAsUserW(token, app.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                        nullptr, &si.StartupInfo, &started)
                 : CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                  &si.StartupInfo, &started);
}

}  // namespace platform::win
