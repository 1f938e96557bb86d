#pragma once
// What a deployment hands the manager's unattended mode: the file it reads,
// and that file made from an installer's public properties; and the other
// steps the installers take beside the agent's own. Kept apart from the rest
// of the unattended mode, so the installers' action library takes only this.
#include <string>
#include <vector>

namespace qz {

// What an installer's public properties ask for (SERVER, SERVERPORT or its
// older name PORT, LISTENPORT, PASSWORD, UNLOCKPASSWORD, ROOM, MODEL, IMAGE,
// UPDATEPUBLISHER, SERVERPIN, ALLOWUNSIGNEDUPDATES, FIREWALLSCOPE); empty ones
// are not given.
// Port is the guard server's port, ListenPort the port the agent listens on
// for its server; UpdatePublisher and ServerPin are key pins (the update
// publishers', the server's TLS key), AllowUnsignedUpdates the opt-out of the
// update check. DefaultUpdatePublisher (DEFAULTUPDATEPUBLISHER) is the
// package's own: the pin of the build's signer.
struct TDeployProperties {
    std::string Server, Port, ListenPort, Password, UnlockPassword, Room, Model, Image;
    std::string UpdatePublisher, ServerPin, AllowUnsignedUpdates;
    std::string FirewallScope;  // the remote addresses the agent's firewall rule admits
    std::string DefaultUpdatePublisher;
};

// The properties from "NAME=value" lines (an installer's action data).
// SERVERPORT wins over PORT when both are given.
TDeployProperties ParseDeployProperties(const std::string& lines);

// The "config.ini" that makes the unattended mode do what the properties ask:
// the server's port goes after its host ("host:port/app_name"), the listener
// port under "listenerport", every value quoted so the reader gives it back
// as it stands, line breaks dropped. Raises std::invalid_argument for a port
// that isn't a number from 1 to 65535, pins that don't parse, an opt-out
// other than 1 or 0, or a listener port, pins or an opt-out without a server
// (the unattended mode always sets the server, so they can't go alone).
std::string UnattendedConfigText(const TDeployProperties& p);

// Pins the package's own publisher (DefaultUpdatePublisher) in the agent's
// key when the installer was given no pin (one given goes through config.ini)
// and none is there from before: an installation nobody configured still
// runs only updates its builder signed. Raises std::invalid_argument when the
// package's pin doesn't parse.
enum class TDefaultPin { Given, Kept, Pinned };
TDefaultPin PinDefaultUpdatePublisher(const TDeployProperties& p);

// A port number from 1 to 65535 written in decimal; 0 for anything else.
int ParsePortNumber(const std::string& text);

// The agent data folder's "config.ini".
std::string UnattendedConfigPath();

// What the installers put in the program folder: the programs, and the
// setup program's uninstaller.
extern const std::vector<std::string> ProgramFolderFiles;

// Gives an installation's program folder, wherever the administrator put it,
// the list of the system's program folders (Others::Programs) through its
// whole tree, after enabling the privileges to take ownership and restore: a
// folder that inherits "users may change" from above must not let them
// replace programs that run as SYSTEM. A drive's root is refused. A folder
// that was there before and that users could change (or whose list can't be
// read, or a file system that keeps none) is not adopted with what is in it:
// once secured, it may hold only ProgramFolderFiles, or the installation is
// refused with a line naming the rest, since the service would load a
// library planted beside it. A folder only SYSTEM, the administrators and
// TrustedInstaller could change (an earlier installation's) keeps what they
// put there, such as an authorization library. Returns a line for each part
// that failed; empty when the folder is secured and may be installed into.
std::vector<std::string> SecureProgramFolder(const std::string& folder);

// Removes the agent's data folder (settings, logs, downloads), the company
// folder above it when that is left empty, and the agent's registry key, for
// an uninstallation asked to leave nothing. The folder is secured first, so
// links planted in it are removed, never followed; one that can't be is left
// whole. Returns a line for each thing that stayed.
std::vector<std::string> RemoveAgentData();

}  // namespace qz
