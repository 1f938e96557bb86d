// Through sd-bus: one short-lived connection per request, so no thread or
// connection outlives the caller and a logind restart costs nothing.
#include "platform/linux/Logind.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/linux/Host.h"

namespace platform::logind {

namespace {

// These are the bus name, object path and interfaces that every logind call and match here uses.
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";
constexpr const char* kSeatIface = "org.freedesktop.login1.Seat";
// logind's SD_LOGIND_ROOT_CHECK_INHIBITORS: root obeys inhibitors too.
constexpr uint64_t kRootCheckInhibitors = 1;

// gMutex guards gAddress only; the timeout is atomic instead.
std::mutex gMutex;
std::string gAddress;
// In milliseconds; it bounds each method call and Open's handshake.
std::atomic<uint32_t> gTimeoutMs{5000};

// An empty address means the system bus socket under the host root: with a root of "/tmp/t" that
// gives "unix:path=/tmp/t/run/dbus/system_bus_socket".
std::string Address() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gAddress.empty() ? "unix:path=" + host::Under("/run/dbus/system_bus_socket") : gAddress;
}

struct BusDeleter {
    void operator()(sd_bus* b) const { sd_bus_close_unref(b); }  // no flush: it waits unbounded on a peer that never answers
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Frees the error's strings when it leaves scope.
struct Error {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~Error() { sd_bus_error_free(&e); }
};

// Maps a negative sd-bus result to errno, and a result of 0 (for example an empty container) to
// EIO. It always returns false, so callers write `return Fail(r), value;`.
bool Fail(int r) {
    errno = r < 0 ? -r : EIO;
    return false;
}

// Configures a new bus as a client of Address with the per-call timeout in microseconds (5000 ms
// gives 5,000,000), starts it, then drives it until it is ready within the same time.
Bus Open() {
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    if (r < 0) return Fail(r), nullptr;
    Bus bus(raw);
    const std::string address = Address();
    if ((r = sd_bus_set_address(raw, address.c_str())) < 0 || (r = sd_bus_set_bus_client(raw, 1)) < 0 ||
        (r = sd_bus_set_method_call_timeout(raw, uint64_t{gTimeoutMs.load()} * 1000)) < 0 ||
        (r = sd_bus_start(raw)) < 0)
        return Fail(r), nullptr;
    // The handshake is bounded by sd-bus's own 90 s for authentication: a
    // socket that takes the connection and never answers is bounded by ours.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gTimeoutMs.load());
    // While the handshake is unfinished, a positive result from process means progress, so the
    // loop runs again at once; 0 means it waits only for the time left.
    while ((r = sd_bus_is_ready(raw)) == 0) {
        if ((r = sd_bus_process(raw, nullptr)) < 0) return Fail(r), nullptr;
        if (r > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Fail(-ETIMEDOUT), nullptr;
        if ((r = sd_bus_wait(raw, static_cast<uint64_t>(left.count()))) < 0) return Fail(r), nullptr;
    }
    // A negative result from sd_bus_is_ready ends the loop here.
    if (r < 0) return Fail(r), nullptr;
    return bus;
}

// A method call's reply; null with errno set when it failed. unknownMethod
// tells the caller a logind too old for the method.
Message Call(sd_bus* bus, const char* path, const char* iface, const char* method, bool* unknownMethod,
             const char* types, ...) {
    // Builds a call to logind and appends the arguments by their sd-bus signature in `types` (""
    // for none), then waits for the reply.
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, kService, path, iface, method);
    if (r < 0) return Fail(r), nullptr;
    Message request(call);
    va_list ap;
    va_start(ap, types);
    r = sd_bus_message_appendv(call, types, ap);
    va_end(ap);
    if (r < 0) return Fail(r), nullptr;
    Error error;
    sd_bus_message* reply = nullptr;
    // A timeout of 0 uses the bus's method-call timeout that Open set.
    r = sd_bus_call(bus, call, 0, &error.e, &reply);
    if (r < 0) {
        // Only written on failure, so callers set it to false beforehand.
        if (unknownMethod) *unknownMethod = sd_bus_error_has_name(&error.e, SD_BUS_ERROR_UNKNOWN_METHOD);
        return Fail(r), nullptr;
    }
    return Message(reply);
}

// A property's value, entered: the reply is positioned on its contents.
Message Property(sd_bus* bus, const std::string& path, const char* iface, const char* name, const char* type) {
    // Properties.Get answers a variant; entering it with `type` also checks the type of what it
    // holds.
    Message reply = Call(bus, path.c_str(), "org.freedesktop.DBus.Properties", "Get", nullptr, "ss", iface, name);
    if (!reply) return nullptr;
    const int r = sd_bus_message_enter_container(reply.get(), 'v', type);
    // A result of 0 (nothing to enter) is turned into EBADMSG.
    if (r <= 0) return Fail(r < 0 ? r : -EBADMSG), nullptr;
    return reply;
}

std::optional<std::string> StringProperty(sd_bus* bus, const std::string& path, const char* iface, const char* name) {
    const Message m = Property(bus, path, iface, name, "s");
    const char* value = nullptr;
    if (!m || sd_bus_message_read_basic(m.get(), 's', &value) <= 0) return std::nullopt;
    // The string points into the message, so it is copied before m is freed.
    return std::string(value ? value : "");
}

std::optional<bool> BoolProperty(sd_bus* bus, const std::string& path, const char* iface, const char* name) {
    const Message m = Property(bus, path, iface, name, "b");
    int value = 0;
    // sd-bus reads a 'b' into an int.
    if (!m || sd_bus_message_read_basic(m.get(), 'b', &value) <= 0) return std::nullopt;
    return value != 0;
}

// Fills what ListSessions doesn't carry; false when logind couldn't say.
bool Details(sd_bus* bus, const std::string& path, Session& s) {
    // Six separate Get calls are made; if any one fails, the session is left unfilled and false is
    // returned.
    const auto host = StringProperty(bus, path, kSessionIface, "RemoteHost");
    const auto cls = StringProperty(bus, path, kSessionIface, "Class");
    const auto state = StringProperty(bus, path, kSessionIface, "State");
    const auto remote = BoolProperty(bus, path, kSessionIface, "Remote");
    const auto active = BoolProperty(bus, path, kSessionIface, "Active");
    const auto locked = BoolProperty(bus, path, kSessionIface, "LockedHint");
    if (!host || !cls || !state || !remote || !active || !locked) return false;
    s.remoteHost = *host;
    s.sessionClass = *cls;
    s.state = *state;
    s.remote = *remote;
    s.active = *active;
    s.locked = *locked;
    return true;
}

// Sessions whose details can't be read are dropped rather than failing the whole list.
std::optional<std::vector<Session>> List(sd_bus* bus) {
    Message reply = Call(bus, kManagerPath, kManager, "ListSessions", nullptr, "");
    if (!reply) return std::nullopt;
    int r = sd_bus_message_enter_container(reply.get(), 'a', "(susso)");
    if (r <= 0) return Fail(r < 0 ? r : -EBADMSG), std::nullopt;
    // Every entry is read before any Details call starts further calls on the bus.
    std::vector<std::pair<Session, std::string>> found;
    for (;;) {
        const char *id, *user, *seat, *path;
        uint32_t uid = 0;
        // A result of 0 marks the end of the array.
        r = sd_bus_message_read(reply.get(), "(susso)", &id, &uid, &user, &seat, &path);
        if (r < 0) return Fail(r), std::nullopt;
        if (r == 0) break;
        Session s;
        s.id = id;
        s.uid = uid;
        s.user = user;
        s.seat = seat;
        found.emplace_back(std::move(s), path);
    }
    std::vector<Session> out;
    for (auto& [s, path] : found)
        if (Details(bus, path, s)) out.push_back(std::move(s));  // else it ended meanwhile
    return out;
}

// An empty string stands for any failure, including an unknown id.
std::string SessionPath(sd_bus* bus, const std::string& id) {
    Message reply = Call(bus, kManagerPath, kManager, "GetSession", nullptr, "s", id.c_str());
    const char* path = nullptr;
    if (!reply || sd_bus_message_read_basic(reply.get(), 'o', &path) <= 0) return {};
    return path;
}

// Handles manager methods that take only a session id; true when a reply arrives.
bool Simple(const char* method, const std::string& id) {
    const Bus bus = Open();
    return bus && Call(bus.get(), kManagerPath, kManager, method, nullptr, "s", id.c_str()) != nullptr;
}

// Forced sends flags 0; otherwise kRootCheckInhibitors.
bool Power(const char* withFlags, const char* plain, bool forced) {
    const Bus bus = Open();
    if (!bus) return false;
    bool unknown = false;
    if (Call(bus.get(), kManagerPath, kManager, withFlags, &unknown, "t", forced ? uint64_t{0} : kRootCheckInhibitors))
        return true;
    if (!unknown || !forced) return false;  // an older logind checks inhibitors its own way: only forced falls back
    // The older plain method's boolean is set to false here, sent as an int 0 for "b".
    return Call(bus.get(), kManagerPath, kManager, plain, nullptr, "b", 0) != nullptr;
}

// The last element of an object path, as sd-bus escapes labels ("_33" is "3").
std::string Label(const char* path) {
    // Returns empty for a null path or one outside the session prefix. The decoded label is
    // malloc'd, so it is freed after the copy.
    char* label = nullptr;
    if (!path || sd_bus_path_decode_many(path, "/org/freedesktop/login1/session/%", &label) <= 0 || !label) return {};
    std::string out(label);
    free(label);
    return out;
}

// Always returns 0. A message that fails to read partway is dropped silently, keeping the changes
// found before that point.
int OnSignal(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& changes = *static_cast<std::vector<Change>*>(data);
    const char* member = sd_bus_message_get_member(m);
    if (!member) return 0;
    const std::string name = member;
    if (name == "SessionNew" || name == "SessionRemoved") {
        const char *id = nullptr, *path = nullptr;
        if (sd_bus_message_read(m, "so", &id, &path) > 0 && id)
            changes.push_back({name == "SessionNew" ? Change::New : Change::Removed, id});
        return 0;
    }
    // PropertiesChanged(s interface, a{sv} changed, as invalidated) of a session.
    const char* iface = nullptr;
    // The session id comes from the object path, so properties of objects that aren't sessions are
    // ignored.
    const std::string id = Label(sd_bus_message_get_path(m));
    if (id.empty() || sd_bus_message_read(m, "s", &iface) <= 0 || !iface || std::strcmp(iface, kSessionIface) != 0)
        return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    // Each entry holds a property name and its variant; only LockedHint is read, and the rest are
    // skipped.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* prop = nullptr;
        if (sd_bus_message_read_basic(m, 's', &prop) <= 0) return 0;
        int locked = 0;
        if (prop && std::strcmp(prop, "LockedHint") == 0 && sd_bus_message_read(m, "v", "b", &locked) > 0)
            changes.push_back({locked ? Change::Locked : Change::Unlocked, id});
        else if (sd_bus_message_skip(m, "v") < 0)
            return 0;
        if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    return 0;
}

// Set only while Take runs on this thread.
thread_local std::vector<Change>* gTaking = nullptr;

// The matches are added with null userdata, so Dispatch reaches Take's vector through gTaking;
// signals handled outside Take are dropped.
int Dispatch(sd_bus_message* m, void*, sd_bus_error* e) { return gTaking ? OnSignal(m, gTaking, e) : 0; }

}  // namespace

// On failure it returns early, leaving the error in errno, and never keeps the connection.
Watch::Watch() {
    Bus bus = Open();
    if (!bus) return;
    const char* matches[] = {
        "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
        "interface='org.freedesktop.login1.Manager',member='SessionNew'",
        "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
        "interface='org.freedesktop.login1.Manager',member='SessionRemoved'",
        "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',path_namespace='/org/freedesktop/login1/session'",
    };
    for (const char* match : matches) {
        // Each match is confirmed by the bus before the watch counts as on.
        const int r = sd_bus_add_match(bus.get(), nullptr, match, Dispatch, nullptr);
        if (r < 0) {
            Fail(r);
            return;
        }
    }
    // From here the Watch owns the connection and its destructor closes it.
    bus_ = bus.release();
}

Watch::~Watch() {
    if (bus_) sd_bus_close_unref(bus_);
}

// A descriptor to poll; once it is readable, Take has messages to handle.
int Watch::Fd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }

std::vector<Change> Watch::Take() {
    std::vector<Change> out;
    if (!bus_) return out;
    gTaking = &out;
    // Bounded by what is queued: each turn handles one message, none waits.
    int r = 0;
    // Stops when nothing is queued, on an error, or after 1000 messages; anything beyond that
    // waits for the next Take.
    for (int i = 0; i < 1000 && (r = sd_bus_process(bus_, nullptr)) > 0; ++i) {
    }
    gTaking = nullptr;
    if (r < 0) {  // the bus went away (a restart): no longer watching, the owner opens another
        sd_bus_close_unref(bus_);
        bus_ = nullptr;
    }
    return out;
}

void UseBus(const std::string& address) {
    std::lock_guard<std::mutex> lock(gMutex);
    gAddress = address;
}

// 0 becomes 1 ms.
void UseTimeoutMs(uint32_t ms) { gTimeoutMs = ms ? ms : 1; }

std::optional<std::vector<Session>> ListSessions() {
    const Bus bus = Open();
    if (!bus) return std::nullopt;
    return List(bus.get());
}

std::optional<Session> GetSession(const std::string& id) {
    const Bus bus = Open();
    if (!bus) return std::nullopt;
    const std::string path = SessionPath(bus.get(), id);
    if (path.empty()) return std::nullopt;
    Session s;
    s.id = id;
    const auto user = StringProperty(bus.get(), path, kSessionIface, "Name");
    // User is a (uid, object path) pair; only the uid is kept.
    const Message owner = Property(bus.get(), path, kSessionIface, "User", "(uo)");
    const Message seat = Property(bus.get(), path, kSessionIface, "Seat", "(so)");
    const char *seatName = nullptr, *ignored = nullptr;
    // Details fills the remaining fields, and any failed read gives nullopt.
    if (!user || !owner || !seat || sd_bus_message_read(owner.get(), "(uo)", &s.uid, &ignored) <= 0 ||
        sd_bus_message_read(seat.get(), "(so)", &seatName, &ignored) <= 0 || !Details(bus.get(), path, s))
        return std::nullopt;
    s.user = *user;
    s.seat = seatName ? seatName : "";
    return s;
}

std::optional<std::string> ActiveConsoleSession() {
    const Bus bus = Open();
    if (!bus) return std::nullopt;
    // Only seat0 is asked.
    const Message m = Property(bus.get(), "/org/freedesktop/login1/seat/seat0", kSeatIface, "ActiveSession", "(so)");
    const char *id = nullptr, *path = nullptr;
    // An empty id means the seat has no active session.
    if (!m || sd_bus_message_read(m.get(), "(so)", &id, &path) <= 0 || !id || !*id) return std::nullopt;
    return std::string(id);
}

bool LockSession(const std::string& id) { return Simple("LockSession", id); }
bool TerminateSession(const std::string& id) { return Simple("TerminateSession", id); }
// Reboot and PowerOff both go through Power, so both use its fallback for an older logind.
bool Reboot(bool forced) { return Power("RebootWithFlags", "Reboot", forced); }
bool PowerOff(bool forced) { return Power("PowerOffWithFlags", "PowerOff", forced); }

}  // namespace platform::logind
