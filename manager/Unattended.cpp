/*
 * Turns a deployment tool's INI file into saved agent settings, registry values and, when asked, a
 * station registration. RunUnattendedSetup reads the file with a size cap and passes the text to
 * ParseUnattendedParams. It checks every optional value, then stops the agent's service, saves the
 * settings, writes the registry values, calls RunAutoRegistration when room, model and image are
 * all named, and deletes the file. RunAutoRegistration tests the connection, fetches the station
 * directory, maps the three names to ids through FindDirectoryIds and FindId, and submits the
 * registration. Any exception ends the setup with a warning, and a stopped service is started
 * again.
 */
#include "manager/Unattended.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <typeinfo>

#include <pugixml.hpp>

#include "common/KeyPins.h"
#include "common/Crypto.h"
#include "common/LoggerHandlers.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "common/Utils.h"
#include "common/WinUtils.h"
#include "common/XmlText.h"
#include "manager/Main.h"
#include "manager/Register.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace qz {

namespace {

// A deployment tool writes a few lines; anything bigger isn't ours.
constexpr size_t kMaxConfigBytes = 64 * 1024;
// The size limit handed to the registration log's file handler.
constexpr int32_t kAutoregLogMaxMb = 1;

// The stored form of a password is the Base64 text of its MD5 digest; RunUnattendedSetup uses it
// for both the server password and the unlock password.
std::string PasswordHashOf(const std::string& password) {
    return TBase64::EncodeBase64(TCrypto::CalculateMD5(password));
}

// The name the error is logged under.
std::string ErrorClassName(const std::exception& e) {
    // The checks run in order and the first match names the error; a type outside the list is
    // logged as "Exception".
    if (dynamic_cast<const platform::SystemError*>(&e)) return "SystemError";
    if (dynamic_cast<const EConvertError*>(&e)) return "EConvertError";
    if (dynamic_cast<const ECipherError*>(&e)) return "ECipherError";
    if (dynamic_cast<const EXmlValueError*>(&e)) return "EXmlValueError";
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "EFileSystemError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
    return "Exception";
}

// The first child of `holder` whose name matches, trimmed and without letter case; -1 when none.
int FindId(const pugi::xml_node& parent, const char* holderName, const std::string& wanted) {
    // A missing holder element or an entry without a name throws, and FindDirectoryIds turns that
    // into a logged message.
    const pugi::xml_node holder = parent.child(holderName);
    if (!holder) throw std::runtime_error(std::string("No \"") + holderName + "\" element");
    const std::string key = AsciiLower(Trim(wanted));
    for (pugi::xml_node e = holder.first_child(); e; e = e.next_sibling()) {
        if (e.type() != pugi::node_element) continue;
        const pugi::xml_node name = e.child("name");
        if (!name) throw std::runtime_error(std::string("No name in a \"") + holderName + "\" entry");
        // Both sides are trimmed and lowercased before comparing, so " Lab 1 " matches "lab 1";
        // the first matching entry wins and its id attribute is parsed.
        if (AsciiLower(Trim(ElementDeepText(name))) == key) return ParseInt32(e.attribute("id").value());
    }
    return -1;
}

// The registration log: created for this run, gone with it.
class TAutoregLog {
public:
    // The handler takes lines at the logThrowing level, which is the level RunAutoRegistration
    // logs its steps at; it closes when the object leaves scope.
    TAutoregLog() : _handler(logThrowing, GetAgentDataFolder() + "logs\\Autoreg.log", kAutoregLogMaxMb) {
        try {
            // If the log can't be opened, a warning is logged and the registration still runs.
            _handler.SetActive(true);
        } catch (const std::exception& e) {
            TLogger::Warning(std::string("Can not open the registration log ") + e.what());
        }
    }

private:
    TFileLoggerHandler _handler;
};

}  // namespace


TUnattendedParams ParseUnattendedParams(const std::string& iniText) {
    TUnattendedParams p;
    std::string text = iniText;
    // A three-byte leading sequence is dropped when present, so the first line's section header or
    // key is still recognised.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    bool inParams = false;
    std::set<std::string> seen;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        // Splitting on either "\r" or "\n" makes a CRLF pair produce an empty line, which the next
        // check skips.
        start = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // A header without "]" takes the rest of the line as its name; a key counts only while
            // the latest header is "params" in any letter case.
            inParams = AsciiLower(Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1))) ==
                       "params";
            continue;
        }
        const size_t eq = line.find('=');
        if (!inParams || eq == std::string::npos) continue;
        const std::string key = AsciiLower(Trim(line.substr(0, eq)));
        std::string value = Trim(line.substr(eq + 1));
        // One pair of matching quotes, single or double, is stripped; a value like "abc' keeps
        // both quote marks.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // The first of a repeated key counts, as the system's own reader does.
        if (!seen.insert(key).second) continue;
        if (key == "serverip") p.ServerIp = value;
        else if (key == "serverpassword") p.ServerPassword = value;
        else if (key == "unlockpassword") {
            // An empty unlockpassword leaves HasUnlockPassword false, so no unlock value is
            // written.
            p.HasUnlockPassword = !value.empty();
            p.UnlockPassword = value;
        } else if (key == "room") p.Room = value;
        else if (key == "model") p.Model = value;
        else if (key == "image") p.Image = value;
        else if (key == "listenerport") p.ListenerPort = value;
        else if (key == "updatepublisher") p.UpdatePublisher = value;
        else if (key == "serverpin") p.ServerPin = value;
        else if (key == "allowunsignedupdates") p.AllowUnsignedUpdates = value;
        else if (key == "firewallscope") p.FirewallScope = value;
    }
    return p;
}

TDirectoryIds FindDirectoryIds(const std::string& directory, const std::string& room, const std::string& model,
                               const std::string& image) {
    TDirectoryIds ids;
    try {
        pugi::xml_document doc;
        const pugi::xml_parse_result parsed =
            doc.load_buffer(directory.data(), directory.size(), pugi::parse_default, pugi::encoding_utf8);
        // A parse failure, like every other exception below, is logged at Info level, and the ids
        // found so far are returned.
        if (!parsed) throw std::runtime_error(parsed.description());
        const pugi::xml_node root = doc.document_element();
        const pugi::xml_node result = root.child("result");
        // A reply whose result isn't exactly "success" gives all three ids as -1 without any log
        // line.
        if (!result || ElementDeepText(result) != "success") return ids;
        const pugi::xml_node dir = root.child("station_directory");
        if (!dir) throw std::runtime_error("No \"station_directory\" element");
        // The lookups run in order, so a throw in models leaves Model and Image at -1 even when
        // Room was found.
        ids.Room = FindId(dir, "rooms", room);
        ids.Model = FindId(dir, "models", model);
        ids.Image = FindId(dir, "images", image);
    } catch (const std::exception& e) {
        TLogger::Info(std::string("xml error") + e.what());
    }
    return ids;
}

void RunAutoRegistration(const TUnattendedParams& params, TCommunicationModule& comm) {
    TAutoregLog autoregLog;
    TLogger::Throwing("Start autoreg");
    TLogger::Throwing("Autoreg: Model Name=" + params.Model + ",Room Name=" + params.Room +
                      ",Image Name=" + params.Image);

    TSettings settings;
    settings.LoadFromFile(TSettings::SettingsFilePath());
    const TServerParams server = ServerParamsOf(settings);
    TRequestResult tested = TRequestResult::rrError;
    comm.TestConnection(server, tested);
    // Registration goes on only after rrNotRecognizeResponse; each other result is logged with its
    // reason and ends the run.
    switch (tested) {
    case TRequestResult::rrOk: TLogger::Throwing("Workstation is already registered"); return;
    case TRequestResult::rrDecryptFailed: TLogger::Throwing("Can not register workstation: wrong password"); return;
    case TRequestResult::rrError: TLogger::Throwing("Can not register workstation: can not connect"); return;
    case TRequestResult::rrNoChange:
    case TRequestResult::rrStationBanned:
        TLogger::Throwing("Can not register workstation: unknown server response");
        return;
    case TRequestResult::rrNotRecognizeResponse: break;
    }

    TRequestResult listed = TRequestResult::rrError;
    // The request result of the directory fetch isn't checked; a failed fetch shows up as ids of
    // -1 from FindDirectoryIds.
    const std::string directory = comm.GetStationDirectory(server, listed);
    TLogger::Finest("station dir:" + directory);
    const TDirectoryIds ids = FindDirectoryIds(directory, params.Room, params.Model, params.Image);
    TLogger::Throwing("Autoreg: Model Id=" + std::to_string(ids.Model) + ",Room Id=" + std::to_string(ids.Room) +
                      ",Image Id=" + std::to_string(ids.Image));
    // The first missing name is the only one reported, and nothing is sent to the server.
    if (ids.Room == -1) {
        TLogger::Throwing("Can not find room " + params.Room + " on the server");
        return;
    }
    if (ids.Model == -1) {
        TLogger::Throwing("Can not find model " + params.Model + " on the server");
        return;
    }
    if (ids.Image == -1) {
        TLogger::Throwing("Can not find image " + params.Image + " on the server");
        return;
    }

    TStationRegistration r;
    r.Name = TWinUtils::GetComputerNetName();
    // The server URI is passed on, so the addresses filled in can depend on the server being
    // contacted.
    FillMacAddresses(r, settings.ServerURI());
    r.RoomId = std::to_string(ids.Room);
    r.ImageId = std::to_string(ids.Image);
    r.ModelId = std::to_string(ids.Model);
    TRequestResult registered = TRequestResult::rrError;
    const std::string reply = comm.RegisterStation(FormXML(r), server, registered);
    // A request result other than rrOk ends the run without a log line.
    if (registered != TRequestResult::rrOk) return;
    pugi::xml_document doc;
    const bool parsed = doc.load_buffer(reply.data(), reply.size(), pugi::parse_default, pugi::encoding_utf8);
    const pugi::xml_node root = doc.document_element();
    const pugi::xml_node result = root.child("result");
    // Success needs a reply that parses and has a result element that reads "success"; anything
    // else is logged as a failure, with the reply's error text when there is one.
    if (parsed && result && ElementDeepText(result) == "success") {
        TLogger::Throwing("Workstation has been added successfully");
        return;
    }
    std::string line = "Workstation failed to register with Tallisto Server";
    if (const pugi::xml_node error = root.child("error")) line += " " + ElementDeepText(error);
    TLogger::Throwing(line);
}

void RunUnattendedSetup(TCommunicationModule& comm) {
    // The order matters: the file is read and every optional value is checked, then the service is
    // stopped, the settings are saved, the registry values are written, the registration runs, and
    // finally the file is deleted.
    TLogger::Fine("Start unattended setup");
    // Once the agent is stopped, every way out of here starts it again: a
    // failed run must not leave the station unguarded until the next reboot.
    bool stopped = false;
    try {
        const std::string configPath = UnattendedConfigPath();
        // The read is capped at kMaxConfigBytes.
        const std::vector<uint8_t> bytes = platform::files::ReadShared(configPath, kMaxConfigBytes);
        const TUnattendedParams params = ParseUnattendedParams(std::string(bytes.begin(), bytes.end()));
        // The password stays out of the log.
        TLogger::Fine("ServerIp=" + params.ServerIp + ", ServerPassword=***");
        // A non-empty listenerport that ParsePortNumber turns into 0 is refused just below; an
        // empty one leaves the saved port untouched.
        const int listenerPort = params.ListenerPort.empty() ? 0 : ParsePortNumber(Trim(params.ListenerPort));
        // Checked before the agent stops: a file that can't be applied leaves it running.
        if (!params.ListenerPort.empty() && !listenerPort)
            throw std::runtime_error("listenerport is not a port number: " + params.ListenerPort);
        if (listenerPort) TLogger::Fine("ListenerPort=" + std::to_string(listenerPort));
        // Key pins, each checked before anything changes: key, value given, registry value.
        const struct {
            const char* key;
            const std::string& given;
            const char* value;
        } pinLists[] = {{"updatepublisher", params.UpdatePublisher, UpdatePublisherValue},
                        {"serverpin", params.ServerPin, ServerPinValue}};
        for (const auto& p : pinLists) {
            if (p.given.empty()) continue;
            std::vector<authenticode::TKeyHash> pins;
            std::string error;
            // A pin list that doesn't parse throws before the service is touched, and its parse
            // error goes into the message.
            if (!authenticode::ParsePins(p.given, pins, error))
                throw std::runtime_error(std::string(p.key) + " is not a list of key pins: " + error);
            TLogger::Fine(std::string(p.value) + "=" + p.given);
        }
        // Only the exact texts "0" and "1" are accepted; values were already trimmed by the
        // parser.
        if (!params.AllowUnsignedUpdates.empty() && params.AllowUnsignedUpdates != "1" &&
            params.AllowUnsignedUpdates != "0")
            throw std::runtime_error("allowunsignedupdates is not 0 or 1: " + params.AllowUnsignedUpdates);
        if (!params.FirewallScope.empty() && !IsFirewallScope(params.FirewallScope))
            throw std::runtime_error("firewallscope is not a list of addresses: " + params.FirewallScope);

        // When the service isn't installed, stopped stays false, and no start is attempted at the
        // end.
        if (TServiceUtils::IsServiceInstalled(ServiceName, "")) {
            stopped = true;  // a stop that fails halfway still gets its start
            TServiceUtils::ServiceStop(ServiceName, "");
        }

        TSettings settings;
        const std::string settingsPath = TSettings::SettingsFilePath();
        std::error_code ec;
        // Existing settings are loaded first, so only the server address, the password hash and,
        // if given, the port change; with no file the settings start from their defaults.
        if (std::filesystem::exists(ToFsPath(settingsPath), ec)) settings.LoadFromFile(settingsPath);
        // A config.ini without serverip or serverpassword applies TUnattendedParams' defaults.
        settings.SetServerUrl(params.ServerIp);
        settings.SetPasswordHash(PasswordHashOf(params.ServerPassword));
        if (listenerPort) settings.SetListenerPort(listenerPort);
        // Unsaved, the file stays for another try rather than being lost.
        if (!settings.SaveSettings(settingsPath)) throw std::runtime_error("The settings could not be saved");

        // The registry values are written only after the settings have saved; an exception here
        // ends the run with the file kept.
        if (params.HasUnlockPassword) TUtils::WriteRegistryKey("telephone", PasswordHashOf(params.UnlockPassword));
        for (const auto& p : pinLists)
            if (!p.given.empty()) TUtils::WriteRegistryKey(p.value, p.given);
        if (!params.AllowUnsignedUpdates.empty())
            TUtils::WriteRegistryKey(AllowUnsignedUpdatesValue, params.AllowUnsignedUpdates);
        if (!params.FirewallScope.empty()) TUtils::WriteRegistryKey(FirewallScopeValue, params.FirewallScope);
        // All three names are needed; with any one missing, no registration is attempted.
        if (!params.Room.empty() && !params.Model.empty() && !params.Image.empty())
            RunAutoRegistration(params, comm);

        // The file is deleted only on this path, so any exception above leaves it in place for
        // another run.
        std::filesystem::remove(ToFsPath(configPath));
    } catch (const std::exception& e) {
        TLogger::Warning("Deploy Setting error:" + ErrorClassName(e) + " : " + e.what());
    } catch (...) {
        TLogger::Warning("Deploy Setting error:Exception : unknown error");
    }
    // The restart happens after the catch blocks, so it runs on every path that stopped the
    // service.
    if (stopped && !TServiceUtils::ServiceStart(ServiceName, ""))
        TLogger::Warning("Deploy Setting error: the service " + std::string(ServiceName) + " did not start again");
}

}  // namespace qz
