/*
 * Keeps the agent's protocol state with the server and turns it into XML and back. Outbound,
 * CreateResponse builds the "i_am_alive" document from the active state, users, sessions and guard
 * events. It notes when the document matches the last one, so a short no-change answer can stand
 * in for it, and splices in the packet id and client time. Inbound, ProcessState parses a reply,
 * records its version and hands control_state to ProcessControlState, which applies each part as
 * an independent row; application lists are also written encrypted to disk, and ReadSavedList
 * restores them. FLock guards the shared fields and is recursive because locked methods call other
 * locked methods, as CreateResponse does with CollectActiveState.
 */
#include "protocol/AppState.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "common/Files.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "common/XmlText.h"
#include "common/Utils.h"
#include "platform/Clock.h"
#include "protocol/GuardEventsInfo.h"
#include "sessions/Locker.h"
#include "sessions/UserCache.h"

namespace qz {

namespace {


// Asking for an element that isn't there is an error, as the rows expect.
pugi::xml_node Child(const pugi::xml_node& node, const char* name) {
    pugi::xml_node c = node.child(name);
    // Row swallows this exception silently, so a required sub-element missing inside a section
    // that is present ends only that row, with no warning.
    if (!c) throw EAbsentElement(name);
    return c;
}

// One row of the control state: an absent element is skipped quietly, any
// other error is logged with the row's message and the next row runs. A row
// looks for its own element without raising: most replies lack most rows,
// and a raise costs more than the row.
template <typename Fn>
void Row(const char* message, Fn&& fn) {
    // A failure stays inside its row: ProcessControlState goes on with the next row, and changes
    // that earlier rows made stay applied.
    try {
        fn();
    } catch (const EAbsentElement&) {
    } catch (const std::exception& e) {
        TLogger::Warning(std::string(message) + e.what());
    }
}

}  // namespace

// FLMData exists from construction, so CollectActiveState and the list loaders can use it without
// a null check.
TApplicationState::TApplicationState(TAppStateContext context)
    : FCtx(std::move(context)), FLMData(std::make_unique<TLicenseManagerData>()) {
    // A Now supplied in the context is kept, so the client time written into packets can come from
    // outside; otherwise it is the local clock.
    if (!FCtx.Now) FCtx.Now = [] { return platform::sys::NowLocal(); };
}

// ProcessAppList writes this file and ReadSavedList reads it.
std::string TApplicationState::AppListFile() { return GetAgentDataFolder() + "guard.data"; }

void TApplicationState::SetPacketId(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    FPacketId = id;
}
void TApplicationState::SetReceivedResponse(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    FReceivedResponse = text;
}
std::string TApplicationState::PacketId() const { return Locked(FPacketId); }
TBytes TApplicationState::ConnectionPassword() const { return Locked(FConnectionPassword); }
std::string TApplicationState::NoChangeCode() const { return Locked(FNoChangeCode); }
std::string TApplicationState::ReceivedResponse() const { return Locked(FReceivedResponse); }
std::string TApplicationState::PacketVersion() const { return Locked(FPacketVersion); }
bool TApplicationState::CanUseNoChangeMode() const { return Locked(FCanUseNoChangeMode); }
std::string TApplicationState::SettingsUpdateTime() const { return Locked(FSettingsUpdateTime); }
std::string TApplicationState::AppCacheUpdateTime() const { return Locked(FAppCacheUpdateTime); }
std::string TApplicationState::SettingLimitSettingsUpdateTime() const { return Locked(FSettingLimitSettingsUpdateTime); }

// The templates are copied while FLock is held, so the caller never holds the list that
// ProcessApps or ReadSavedList later replaces.
TProcessTemplateList TApplicationState::AppCacheCopy() const {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    return CopyTemplates(FAppCache);
}

// ---- outbound ----

bool TApplicationState::NeedsAdminRelock() {
    // The console's locker is asked first; the sessions hook counts only when multiple sessions
    // are supported and the hook is set.
    if (FCtx.Locker && FCtx.Locker->NeedAdminRelock()) {
        TLogger::Fine("Console user need to relock");
        return true;
    }
    return FCtx.SupportMultipleSessions && FCtx.SessionsNeedRelock && FCtx.SessionsNeedRelock();
}

std::string TApplicationState::CreateResponse(bool& NoChangeValue) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    // Cleared before anything can throw, so a build that fails never reports "no change".
    NoChangeValue = false;
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("command");
    root.append_attribute("version") = FCtx.AgentVersion.c_str();
    root.append_child("name").text() = "i_am_alive";
    CollectActiveState(root);
    // Users go out only from packet version 2.5 and guard events only from 2.2, compared against
    // the version the server last sent.
    if (VersionAtLeast(FPacketVersion, "2.5") && FCtx.UserCache) FCtx.UserCache->SaveUsers(root);
    if (FCtx.SupportMultipleSessions && FCtx.SaveSessions) FCtx.SaveSessions(root);
    if (VersionAtLeast(FPacketVersion, "2.2") && FCtx.GuardEvents) FCtx.GuardEvents->SaveEvents(root, FPacketVersion);

    // The comparison text leaves out the id and the client time, which are added below; with the
    // time inside it, every document would differ and no-change mode could never apply.
    const std::string text = OuterXml(root);
    // No-change needs the same text as last time, a valid code from the server, and no relock
    // pending. _oldXML is updated either way, so the comparison is always with the last document
    // built, even one sent in full.
    if (text == _oldXML && FCanUseNoChangeMode && !NeedsAdminRelock()) NoChangeValue = true;
    if (TLogger::GetMainLevel() > 5)
        TLogger::Finest(text != _oldXML ? "Output packet has been changed" : "!!!Surprisingly client has no changes");
    _oldXML = text;

    // The document sent is that text with the client's time as the root's last
    // element and the packet's id as its last attribute. Both are written as
    // the document would write them and put in place, instead of writing the
    // whole document a second time (it is most of the heartbeat's cost).
    pugi::xml_document parts;
    pugi::xml_node head = parts.append_child(root.name());
    for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute())
        head.append_attribute(a.name()) = a.value();
    // For a root with version="1" the text becomes `<command version="1"` once "/>" is dropped,
    // which leaves room to add the id before the closing '>'.
    std::string start = OuterXml(head);  // the root's start tag, closed at once: "<command .../>"
    start.resize(start.size() - 2);
    std::string idAttribute, timeElement;
    if (!FPacketId.empty()) {
        pugi::xml_node x = parts.append_child("x");
        x.append_attribute("id") = FPacketId.c_str();
        const std::string tag = OuterXml(x);  // <x id="..."/>
        // For `<x id="ab"/>` (12 characters), substr(2, 8) drops "<x" and "/>" and leaves `
        // id="ab"` with its leading space, ready to follow the root's last attribute.
        idAttribute = tag.substr(2, tag.size() - 4);
    }
    if (VersionAtLeast(FPacketVersion, "2.2")) {
        pugi::xml_node t = parts.append_child("client_time");
        t.text() = TUtils::formatUTCTime(FCtx.Now()).c_str();
        timeElement = OuterXml(t);
    }
    const std::string end = std::string("</") + root.name() + ">";
    // The root has children, so its text must open with the start tag followed directly by '>' and
    // end with the end tag; only then can the pieces be cut and rejoined.
    if (text.size() > start.size() + end.size() && text.compare(0, start.size(), start) == 0 && text[start.size()] == '>' &&
        text.compare(text.size() - end.size(), end.size(), end) == 0) {
        std::string out = "<?xml version=\"1.0\"?>";
        out.reserve(out.size() + text.size() + idAttribute.size() + timeElement.size());
        // The output is: root start tag up to its last attribute, then the id, then everything
        // from '>' through the last child, then the time element, then the end tag.
        out.append(text, 0, start.size());
        out += idAttribute;
        out.append(text, start.size(), text.size() - end.size() - start.size());
        out += timeElement;
        out += end;
        return out;
    }
    // Not the shape expected (never so far): the whole document after all.
    if (!timeElement.empty()) root.append_copy(parts.child("client_time"));
    if (!FPacketId.empty()) root.append_attribute("id") = FPacketId.c_str();
    return DocumentXml(doc);
}

void TApplicationState::CollectActiveState(pugi::xml_node& AParentNode) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    pugi::xml_node as = AParentNode.append_child("active_state");
    // The flag is cleared as it is read, even when there are no settings, so the port is reported
    // in one packet each time the flag is set.
    if (FNeedAddGuardPort.exchange(false) && FCtx.Settings)
        as.append_child("listener_port").text() = std::to_string(FCtx.Settings->ListenerPort()).c_str();
    if (FCtx.LogLevel) {
        const int32_t level = FCtx.LogLevel();
        // -1 means no level is reported; higher levels are capped at 6.
        if (level != -1) as.append_child("logging_level").text() = std::to_string(std::min(level, 6)).c_str();
    }
    pugi::xml_node os = as.append_child("os_ver");
    os.text() = FCtx.OSVersion.c_str();
    os.append_attribute("is64bit") = BoolTitleText(FCtx.Is64BitOS);
    os.append_attribute("ms") = BoolTitleText(FCtx.RealMultiSession);
    os.append_attribute("vdi") = FCtx.VDIType.c_str();
    as.append_child("lock_status").text() = FCtx.Locker ? FCtx.Locker->LockStatusText().c_str() : "unlocked";
    as.append_child("settings_update_time").text() = FSettingsUpdateTime.c_str();
    as.append_child("sl_settings_update_time").text() = FSettingLimitSettingsUpdateTime.c_str();
    as.append_child("banner_update_time").text() = FCtx.BannerUpdateTime ? FCtx.BannerUpdateTime().c_str() : "";
    as.append_child("app_cache_update_time").text() = FAppCacheUpdateTime.c_str();

    if (VersionAtLeast(FPacketVersion, "2.2") && FCtx.GuardEvents) {
        pugi::xml_node ls = as.append_child("login_state");
        const std::string user = FCtx.GuardEvents->UserName();
        ls.append_attribute("state") = user.empty() ? "logoff" : "logon";
        if (!user.empty()) {
            // With multiple sessions the cache is keyed by user\host, so the same name on two
            // hosts maps to different ids; without a cache the id is -1.
            const std::string lookup =
                FCtx.SupportMultipleSessions ? user + "\\" + FCtx.GuardEvents->HostName() : user;
            const int32_t id = FCtx.UserCache ? FCtx.UserCache->GetUserIdByName(lookup) : -1;
            ls.append_attribute("user_id") = id;
            // Before 2.5 the user's details travel here; from 2.5 SaveUsers in CreateResponse
            // carries them instead.
            if (!VersionAtLeast(FPacketVersion, "2.5")) {
                std::string name, domain;
                TUserCache::SeparateDomainAndUser(user, name, domain);
                const std::string full = TUserCache::GetFullUserName(name);
                if (full.empty()) TLogger::Info("Error: can not get full name");
                ls.append_child("user_name").text() = name.c_str();
                ls.append_child("full_name").text() = full.c_str();
                ls.append_child("domain_name").text() = domain.c_str();
                ls.append_child("isadmin").text() = BoolTitleText(FCtx.GuardEvents->IsAdmin());
            }
        }
    }

    pugi::xml_node apps = as.append_child("applications_state");
    // Taken inside FLock, so the running apps cannot change while they are listed.
    std::lock_guard<std::mutex> running(FLMData->FCSRunningApps);
    for (int32_t id : FLMData->FRunningObservedApps) {
        pugi::xml_node a = apps.append_child("application_state");
        a.append_attribute("id") = id;
        a.append_attribute("restrict") = "no";
        a.append_attribute("modifytime") = id;
    }
}

// ---- inbound ----

bool TApplicationState::ProcessState(const std::string& AState) {
    try {
        pugi::xml_document doc;
        const pugi::xml_parse_result parsed = doc.load_buffer(AState.data(), AState.size());
        if (!parsed) throw std::runtime_error(std::string("Invalid XML: ") + parsed.description());
        pugi::xml_node root = doc.document_element();
        if (!root) throw std::runtime_error("Invalid XML: no root element");
        pugi::xml_node control = root.child("control_state");
        {
            std::lock_guard<std::recursive_mutex> lock(FLock);
            pugi::xml_attribute version = root.attribute("version");
            // The version is stored before control_state is checked, so even a reply without it
            // sets the gates CreateResponse uses; a missing attribute counts as "1.0", below both
            // the 2.2 and 2.5 gates.
            FPacketVersion = version ? version.value() : "1.0";
        }
        if (!control) throw std::runtime_error("Element \"control_state\" not found");
        // IsCommand false: a heartbeat reply sets the lock status without resetting an admin
        // unlock.
        ProcessControlState(control, false);
        return true;
    } catch (const std::exception& e) {
        TLogger::Warning(std::string("App state process state error ") + e.what());
        // Covers parse errors, a missing control_state, and anything the lock_status step raises,
        // since that step runs outside any row.
        return false;
    }
}

void TApplicationState::ProcessControlState(const pugi::xml_node& ANode, bool IsCommand) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    TLogger::Finer("ProcessControlState is running");

    // Runs outside any Row, so its errors reach the caller; a command resets the admin unlock
    // before the new status is applied.
    if (pugi::xml_node ls = ANode.child("lock_status")) {
        if (FCtx.Locker) {
            if (IsCommand) FCtx.Locker->ResetAdminUnlock();
            FCtx.Locker->SetLocked(StrToLockedStatus(ls.text().get()));
        }
    }
    Row("Packet decoding error (no change)", [&] {
        pugi::xml_node nc = ANode.child("nochange");
        if (!nc) return;
        // It travels unescaped in the request address and as three bytes of the
        // short websocket frame: only a plain decimal number is taken.
        const std::string code = nc.text().get();
        // Signs, spaces and other characters are rejected by the digit check, and values too large
        // for int32 by the parse, so "0042" is taken while "-5" and "4 2" keep the previous code.
        if (code.find_first_not_of("0123456789") != std::string::npos || !TryParseInt32(code))
            throw EConvertError("'" + code + "' is not a valid no-change code; the previous one stays");
        FNoChangeCode = code;
        // The mode turns on only after a valid code; ResetApplication turns it off again.
        FCanUseNoChangeMode = true;
    });
    Row("Banners decoding error ", [&] {
        pugi::xml_node b = ANode.child("banners");
        if (!b) return;
        if (FCtx.Banners)
            FCtx.Banners(b);
        else
            TLogger::Fine("Banners skipped: no banner cache");
    });
    Row("Packet decoding error (settings) ", [&] {
        pugi::xml_node s = ANode.child("settings");
        pugi::xml_node sl = ANode.child("sl_settings");
        if (!s && !sl) return;
        // Both nodes are handed over even when one is absent.
        if (FCtx.Settings) FCtx.Settings->FillAndSave(s, sl);
        if (s) {
            // A settings element without communicate_password ends the row silently, after the
            // settings were already saved; the previous password stays.
            pugi::xml_node pw = Child(s, "communicate_password");
            // The decoded bytes are the key PingServer encrypts full packets with; the
            // registration check there treats an empty result as a failed registration.
            FConnectionPassword = TBase64::DecodeBase64(pw.text().get());
        }
    });
    Row("Packet decoding error (settings update time) ", [&] {
        if (pugi::xml_node t = ANode.child("settings_update_time")) FSettingsUpdateTime = t.text().get();
    });
    Row("Packet decoding error (session limit settings) ", [&] {
        if (pugi::xml_node t = ANode.child("sl_settings_update_time")) FSettingLimitSettingsUpdateTime = t.text().get();
    });
    Row("Packet decoding error (event handshake) ", [&] {
        pugi::xml_node hs = ANode.child("event_handshake");
        if (!hs) return;
        // A missing "last" ends the row silently; text that does not parse is logged.
        const int32_t last = ParseInt32(Child(hs, "last").text().get());
        if (FCtx.GuardEvents) FCtx.GuardEvents->Receipting(last);
    });
    Row("Packet decoding error (updates) ", [&] {
        pugi::xml_node u = ANode.child("update");
        if (!u) return;
        if (FCtx.Update)
            FCtx.Update(u);
        else
            TLogger::Fine("Update offer skipped: no update manager");
    });
    // Errors from the application list, including the write to disk, stay within this row.
    Row("Packet decoding error in application tag ", [&] { ProcessAppList(ANode); });
    // These two rows run only when multiple sessions are supported.
    if (FCtx.SupportMultipleSessions) {
        Row("Packet decoding error in app_ctrl_states tag ", [&] {
            pugi::xml_node n = ANode.child("app_ctrl_states");
            if (!n) return;
            if (FCtx.AppCtrlStates) FCtx.AppCtrlStates(n);
        });
        Row("Packet decoding error in lock_states tag ", [&] {
            pugi::xml_node n = ANode.child("lock_states");
            if (!n) return;
            if (FCtx.LockStates) FCtx.LockStates(n);
        });
    }
}

void TApplicationState::ProcessAppList(const pugi::xml_node& ANode) {
    std::string toSave;
    if (pugi::xml_node apps = ANode.child("apps")) {
        // Held until the text is taken: the text ProcessApps keeps is the one to save.
        std::lock_guard<std::recursive_mutex> lock(FLock);
        ProcessApps(apps);
        // With no app_cache this throws, so nothing is written; ProcessApps has already set the
        // observed apps from the cache in force.
        Child(apps, "app_cache");  // none: nothing to save
        // Wrapped as <apps> so ReadSavedList sees a root other than "applications" and reads the
        // app_cache inside it.
        toSave = "<apps>" + _currentAppCache + "</apps>";
    } else if (pugi::xml_node applications = ANode.child("applications")) {
        ProcessApplications(applications);
        toSave = OuterXml(applications);
    } else {
        return;
    }
    try {
        // The key is the settings' password hash, decoded from base64; without settings it decodes
        // an empty string.
        const TBytes hash = TBase64::DecodeBase64(FCtx.Settings ? FCtx.Settings->PasswordHash() : std::string());
        // The agent data folder may not exist yet, so it is created before the file is replaced.
        std::filesystem::create_directories(ToFsPath(GetAgentDataFolder()));
        ReplaceFileContent(AppListFile(), TCrypto::Encrypt(ToBytes(toSave), hash));
    } catch (const std::exception& e) {
        // A failed write is only logged; the list already in memory stays in force.
        TLogger::Severe(std::string("Error writing application list to disk ") + e.what());
    }
}

namespace {
// A whole list or nothing: a broken template leaves the previous list in force,
// and the server, seeing the old stamp, sends it again.
TProcessTemplateList LoadTemplates(const pugi::xml_node& parent, const char* onlyName, bool strict) {
    TProcessTemplateList list;
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        // With onlyName set, other elements are skipped; with nullptr every element child counts.
        if (onlyName && std::string(c.name()) != onlyName) continue;
        auto t = std::make_unique<TProcessTemplate>();
        t->LoadFromXML(c, strict);
        list.push_back(std::move(t));
    }
    return list;
}
}  // namespace

void TApplicationState::ProcessApps(const pugi::xml_node& ANode) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    if (pugi::xml_node cache = ANode.child("app_cache")) {
        // The list is built before any field changes, so a broken template leaves the cache, its
        // text and its stamp as they were.
        TProcessTemplateList list = LoadTemplates(cache, "application", true);
        _currentAppCache = OuterXml(cache);
        FAppCacheUpdateTime = cache.attribute("modifytime").value();
        FAppCache = std::move(list);
    }
    // Runs even when no app_cache came, setting the observed apps again from the cache already in
    // force.
    FLMData->SetObservedApps(CopyTemplates(FAppCache));
}

void TApplicationState::ProcessApplications(const pugi::xml_node& ANode) {
    // FAppCache, its text and its stamp stay unchanged in this format.
    FLMData->SetObservedApps(LoadTemplates(ANode, nullptr, true));
}

bool TApplicationState::ReadSavedList() {
    TLogger::Fine("We are reading saved list");
    try {
        // A missing file becomes an exception, so the caller gets false and an Info line like any
        // other failure.
        if (!std::filesystem::exists(ToFsPath(AppListFile()))) throw std::runtime_error("File not found: " + AppListFile());
        const TBytes data = ReadWholeFile(AppListFile());
        const TBytes hash = TBase64::DecodeBase64(FCtx.Settings ? FCtx.Settings->PasswordHash() : std::string());
        const std::string text = ToText(TCrypto::Decrypt(data, hash));
        if (TLogger::WillLog(logFinest)) TLogger::Finest(text);
        pugi::xml_document doc;
        if (!doc.load_buffer(text.data(), text.size())) throw std::runtime_error("Invalid XML");
        pugi::xml_node root = doc.document_element();
        // The lock is taken only after the read, decryption and parse, so file work doesn't hold
        // FLock.
        std::lock_guard<std::recursive_mutex> lock(FLock);
        // Lenient: a pattern element missing from the saved copy reads as empty.
        if (std::string(root.name()) == "applications") {
            FLMData->SetObservedApps(LoadTemplates(root, nullptr, false));
        } else {
            pugi::xml_node cache = Child(root, "app_cache");
            FAppCache = LoadTemplates(cache, "application", false);
            _currentAppCache = OuterXml(cache);
            FAppCacheUpdateTime = cache.attribute("modifytime").value();
            FLMData->SetObservedApps(CopyTemplates(FAppCache));
        }
        return true;
    } catch (const std::exception& e) {
        TLogger::Info(std::string("Error loading a list of saved applications ") + e.what());
        return false;
    }
}

// Clears the connection password and the no-change state, and marks the agent uninitialized so the
// next heartbeat cycle registers again; the packet version and app cache are kept.
void TApplicationState::ResetApplication() {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    TLogger::Finer("Reset Application");
    FConnectionPassword.clear();
    FCanUseNoChangeMode = false;
    FNoChangeCode.clear();
    FAppInitialized = false;
}

}  // namespace qz
