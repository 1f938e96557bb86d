/*
 * Holds messages in a mutex-guarded deque until the message program fetches them. AddMessage draws
 * a random id and key, drops the oldest entry once the cache is full, and returns both as the
 * ticket. GetMessageById renders the matching message as a raw "response" document with "title"
 * and "message" children, hands back its key and erases the entry, so each id can be fetched only
 * once.
 */
#include "messaging/MessageCache.h"

#include <sstream>

namespace qz {

void TMessage::SaveToXML(pugi::xml_node ANode) const {
    ANode.append_child("title").text().set(FTitle.c_str());
    ANode.append_child("message").text().set(FMessage.c_str());
}

void TMessage::LoadFromXML(const pugi::xml_node& ANode) {
    FTitle = ANode.child("title").text().get();
    FMessage = ANode.child("message").text().get();
}

TMessageTicket TMessageCache::AddMessage(const std::string& ATitle, const std::string& AMessage) {
    TMessageTicket ticket{HexText(TCrypto::RandomBytes(IdBytes)), TCrypto::RandomBytes(KeyBytes)};
    std::lock_guard<std::mutex> g(_cs);
    // At MaxMessages (1000) entries the oldest unfetched message is dropped first, so the deque
    // never grows past 1000.
    if (_list.size() >= MaxMessages) _list.pop_front();
    _list.emplace_back(ticket.Id, ticket.Key, ATitle, AMessage);
    return ticket;
}

std::optional<TFetchedMessage> TMessageCache::GetMessageById(const std::string& Id) {
    std::lock_guard<std::mutex> g(_cs);
    for (auto it = _list.begin(); it != _list.end(); ++it) {
        if (it->FId != Id) continue;
        pugi::xml_document doc;
        it->SaveToXML(doc.append_child("response"));
        std::ostringstream out;
        doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
        TFetchedMessage fetched{out.str(), std::move(it->FKey)};
        _list.erase(it);
        return fetched;
    }
    return std::nullopt;
}

size_t TMessageCache::Count() const {
    std::lock_guard<std::mutex> g(_cs);
    return _list.size();
}

}  // namespace qz
