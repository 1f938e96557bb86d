/*
 * Runs one WQL query against a WMI namespace and returns each result row as a map from the
 * requested property names to their text. COM is entered for the call's scope and the process's
 * COM security is set once. A locator then connects to the namespace, the proxy's security blanket
 * is set, and the query runs forward-only, with rows pulled one at a time until the enumerator
 * stops. A failing setup step, or a SystemError, gives nullopt. A property that is missing, null
 * or not convertible to text is left out of its row instead of failing the query.
 */
#include "platform/Wmi.h"

#include "platform/win32/Com.h"
// After windows.h: it needs the declarations that header brings.
#include <wbemidl.h>

namespace platform::wmi {

using win::Bstr;
using win::Com;
using win::ComRef;

std::optional<std::vector<Row>> Query(const std::string& nameSpace, const std::string& wql,
                                      const std::vector<std::string>& properties) {
    try {
        const win::ComScope scope;
        const win::ComApi& com = Com();
        // The process's COM security, once, before the first call that
        // marshals: without it the query's callbacks and impersonation take
        // whatever the machine's defaults are. Set by someone else is fine.
        static const HRESULT security = com.security(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                     RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        (void)security;
        ComRef<IWbemLocator> locator;
        ComRef<IWbemServices> services;
        ComRef<IEnumWbemClassObject> rows;
        const Bstr ns(nameSpace), language("WQL"), query(wql);
        // The four steps run in order and stop at the first failure, because each needs the object
        // the one before produced; the blanket makes calls on the services proxy authenticate per
        // call and impersonate.
        if (FAILED(com.create(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              reinterpret_cast<void**>(&locator.p))) ||
            FAILED(locator.p->ConnectServer(ns.s, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services.p)) ||
            FAILED(com.blanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE)) ||
            FAILED(services.p->ExecQuery(language.s, query.s, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                         nullptr, &rows.p)))
            return std::nullopt;
        std::vector<Row> out;
        for (;;) {
            ComRef<IWbemClassObject> row;
            ULONG got = 0;
            // Asks for one row and waits without limit; any status other than WBEM_S_NO_ERROR, or
            // zero rows returned, ends the loop, so a failure partway through returns the rows
            // gathered so far rather than nullopt.
            if (rows.p->Next(static_cast<LONG>(WBEM_INFINITE), 1, &row.p, &got) != WBEM_S_NO_ERROR || !got) break;
            Row values;
            for (const auto& name : properties) {
                VARIANT v{};
                v.vt = VT_EMPTY;
                // Null and empty values are skipped so they are absent from the row, not empty
                // strings; the conversion turns the variant into a BSTR in place.
                if (SUCCEEDED(row.p->Get(win::Wide(name).c_str(), 0, &v, nullptr, nullptr)) && v.vt != VT_NULL &&
                    v.vt != VT_EMPTY && SUCCEEDED(com.change(&v, &v, 0, VT_BSTR)))
                    values[name] = win::FromBstr(v.bstrVal);
                // Runs whether Get and the conversion succeeded or not, releasing whatever the
                // variant holds before the next property.
                com.clear(&v);
            }
            out.push_back(std::move(values));
        }
        return out;
    } catch (const SystemError&) {
        return std::nullopt;
    }
}

}  // namespace platform::wmi
