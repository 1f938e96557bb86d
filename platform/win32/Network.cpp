/*
 * Network adapter queries on Windows: the IP Helper adapter list, the NetBIOS status of each LAN
 * adapter number, the hardware address of the interface that would reach an IPv4 address, and the
 * thread's Winsock error.
 */
#include "platform/Network.h"

#include <winsock2.h>

#include <cstring>
#include <ws2tcpip.h>

#include "platform/WindowsWay.h"
#include "platform/win32/WinText.h"
// After the socket headers: they need the declarations those bring.
#include <iphlpapi.h>
#include <nb30.h>

namespace platform::net {

std::optional<std::vector<AdapterAddress>> QueryAdapterAddresses() {
    ULONG size = 15000;
    std::vector<BYTE> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list may grow between calls; three tries are plenty.
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.assign(size, 0);
        // On ERROR_BUFFER_OVERFLOW size is set to the size needed, so the next try allocates that;
        // after three overflows rc still holds the overflow and the function returns nullopt.
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_ALL_INTERFACES, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return std::nullopt;
    std::vector<AdapterAddress> out;
    // The adapters form a linked list inside buf, so buf must stay untouched while it is walked.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        AdapterAddress entry;
        entry.adapterName = a->AdapterName ? a->AdapterName : "";
        entry.hardwareAddress.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
        entry.operStatus = static_cast<uint32_t>(a->OperStatus);
        out.push_back(std::move(entry));
    }
    windows_way::MarkPhysicalAdapters(out);
    return out;
}

// One entry per adapter number polled. A failed status query adds nullopt and ends the list, and
// so does the first address that differs from stopUnless; with an empty stopUnless, any six-byte
// address differs, so only the first adapter is read.
std::vector<std::optional<std::vector<uint8_t>>> NetbiosAdapterStatuses(const std::vector<uint8_t>& stopUnless) {
    std::vector<std::optional<std::vector<uint8_t>>> out;
    LANA_ENUM lanas{};
    NCB ncb{};
    ncb.ncb_command = NCBENUM;
    ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
    ncb.ncb_length = sizeof lanas;
    if (Netbios(&ncb) != NRC_GOODRET) return out;
    for (UCHAR i = 0; i < lanas.length; ++i) {
        ncb = NCB{};
        ncb.ncb_command = NCBRESET;
        ncb.ncb_lana_num = lanas.lana[i];
        // The reset's result is ignored; the status query below reports any failure.
        Netbios(&ncb);

        UCHAR status[60] = {};
        ncb = NCB{};
        ncb.ncb_command = NCBASTAT;
        ncb.ncb_lana_num = lanas.lana[i];
        std::memset(ncb.ncb_callname, ' ', NCBNAMSZ);
        ncb.ncb_callname[0] = '*';
        ncb.ncb_buffer = status;
        ncb.ncb_length = sizeof status;
        const UCHAR rc = Netbios(&ncb);
        // NRC_BUFLEN is accepted because the 60-byte buffer holds only the start of the status,
        // which is enough for the six address bytes that open it.
        if (rc != NRC_GOODRET && rc != NRC_BUFLEN) {
            out.emplace_back(std::nullopt);
            break;
        }
        std::vector<uint8_t> mac(status, status + 6);
        const bool stop = mac != stopUnless;
        out.emplace_back(std::move(mac));
        if (stop) break;
    }
    return out;
}

std::optional<std::vector<uint8_t>> BestInterfaceHardwareAddress(const std::string& ipv4) {
    IN_ADDR addr{};
    // Only an IPv4 address in text form is accepted; InetPtonA returns 1 only on success.
    if (InetPtonA(AF_INET, ipv4.c_str(), &addr) != 1) return std::nullopt;
    DWORD index = 0;
    if (GetBestInterface(addr.S_un.S_addr, &index) != NO_ERROR) return std::nullopt;
    MIB_IFROW row{};
    row.dwIndex = index;
    if (GetIfEntry(&row) != NO_ERROR) return std::nullopt;
    return std::vector<uint8_t>(row.bPhysAddr, row.bPhysAddr + row.dwPhysAddrLen);
}

// Winsock errors are kept per thread, so this reads the calling thread's.
int LastSocketError() { return WSAGetLastError(); }

void ClearSocketError() { WSASetLastError(0); }

}  // namespace platform::net
