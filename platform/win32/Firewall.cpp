/*
 * Reads, renames, removes and adds Windows Firewall rules through the firewall policy COM object.
 * Each public call builds its own Collection, which sets up COM on the calling thread, creates the
 * policy object and fetches its rule collection. Every failed HRESULT becomes a SystemError
 * through Check, so callers see failures only as exceptions. RenameRules walks the collection's
 * enumerator and lets the caller's function pick a new name for each rule; AddRule fills a
 * separately created rule object before adding it.
 */
#include "platform/Firewall.h"

#include "platform/win32/Com.h"
// After windows.h: it needs the declarations that header brings.
#include <netfw.h>

namespace platform::fw {

using win::Bstr;
using win::Com;

namespace {

// {E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}, {2C5BC43E-3369-4C33-AB0C-BE9469677AF4}
const CLSID kPolicy2 = {0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
const CLSID kRule = {0x2c5bc43e, 0x3369, 0x4c33, {0xab, 0x0c, 0xbe, 0x94, 0x69, 0x67, 0x7a, 0xf4}};

void Check(HRESULT hr) {
    // Any failure code throws; success codes such as S_FALSE pass through.
    if (FAILED(hr)) ThrowSystemError(static_cast<uint32_t>(hr));
}

// The policy's rule collection.
struct Collection {
    // Declared first, so COM is set up before policy and rules are created, and it is torn down
    // only after both are released, since members are destroyed in reverse order.
    win::ComScope com;
    win::ComRef<INetFwPolicy2> policy;
    win::ComRef<INetFwRules> rules;
    Collection() {
        Check(Com().create(kPolicy2, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                           reinterpret_cast<void**>(&policy.p)));
        Check(policy.p->get_Rules(&rules.p));
    }
};

}  // namespace

// A library or entry point that can't be bound raises SystemError like any failure.
int RenameRules(const std::function<std::string(const RuleView& rule)>& fn) {
    Collection c;
    win::ComRef<IUnknown> unknown;
    Check(c.rules.p->get__NewEnum(&unknown.p));
    win::ComRef<IEnumVARIANT> items;
    Check(unknown.p->QueryInterface(__uuidof(IEnumVARIANT), reinterpret_cast<void**>(&items.p)));
    int renamed = 0;
    for (;;) {
        VARIANT v{};
        v.vt = VT_EMPTY;
        ULONG got = 0;
        // Next returns S_FALSE at the end of the list, and anything but S_OK ends the walk, as
        // does a call that delivers no item.
        if (items.p->Next(1, &v, &got) != S_OK || got == 0) break;
        win::ComRef<INetFwRule> rule;
        HRESULT hr = E_NOINTERFACE;
        // Only a non-null dispatch item is asked for the rule interface; any other item keeps
        // E_NOINTERFACE and is skipped.
        if (v.vt == VT_DISPATCH && v.pdispVal)
            hr = v.pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(&rule.p));
        // Releases the variant's own reference; rule holds a separate one when the query
        // succeeded.
        Com().clear(&v);
        if (FAILED(hr)) continue;
        RuleView view;
        const auto text = [&](HRESULT (STDMETHODCALLTYPE INetFwRule::*get)(BSTR*)) {
            BSTR b = nullptr;
            // A getter that fails yields an empty field rather than stopping the walk.
            std::string out = SUCCEEDED((rule.p->*get)(&b)) ? win::FromBstr(b) : std::string();
            Com().freeString(b);
            return out;
        };
        view.name = text(&INetFwRule::get_Name);
        view.description = text(&INetFwRule::get_Description);
        view.applicationName = text(&INetFwRule::get_ApplicationName);
        view.grouping = text(&INetFwRule::get_Grouping);
        const std::string name = fn(view);
        // An empty name from the caller leaves that rule as it is.
        if (name.empty()) continue;
        Bstr b(name);
        // A refused rename throws out of the loop; rules renamed before it keep their new names.
        Check(rule.p->put_Name(b.s));
        ++renamed;
    }
    return renamed;
}

void RemoveRule(const std::string& name) {
    Collection c;
    Bstr b(name);
    Check(c.rules.p->Remove(b.s));
}

void AddRule(const NewRule& r) {
    Collection c;
    win::ComRef<INetFwRule> rule;
    Check(Com().create(kRule, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                           reinterpret_cast<void**>(&rule.p)));
    // The cast passes r.action unchecked, so it must already hold an NET_FW_ACTION value.
    Check(rule.p->put_Action(static_cast<NET_FW_ACTION>(r.action)));
    Bstr description(r.description), app(r.applicationName), types(r.interfaceTypes), name(r.name),
        grouping(r.grouping), ports(r.localPorts), remote(r.remoteAddresses);
    Check(rule.p->put_Name(name.s));
    Check(rule.p->put_Description(description.s));
    if (!r.grouping.empty()) Check(rule.p->put_Grouping(grouping.s));
    Check(rule.p->put_ApplicationName(app.s));
    // The protocol before the ports, or the ports are refused.
    Check(rule.p->put_Protocol(r.protocol));
    if (!r.localPorts.empty()) Check(rule.p->put_LocalPorts(ports.s));
    if (!r.remoteAddresses.empty()) Check(rule.p->put_RemoteAddresses(remote.s));
    Check(rule.p->put_Profiles(r.profiles));
    Check(rule.p->put_InterfaceTypes(types.s));
    Check(rule.p->put_Enabled(r.enabled ? VARIANT_TRUE : VARIANT_FALSE));
    // The rule joins the policy only here, so a throw at any earlier step leaves the policy
    // unchanged.
    Check(c.rules.p->Add(rule.p));
}

// Windows always has its firewall service (it may be stopped: the calls say so).
bool Managed() { return true; }

}  // namespace platform::fw
