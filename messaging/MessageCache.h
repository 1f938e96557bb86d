#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <pugixml.hpp>

#include "common/Crypto.h"

namespace qz {

// One message waiting for the session's message program to fetch it.
class TMessage {
public:
    TMessage() = default;
    TMessage(std::string AId, TBytes AKey, std::string ATitle, std::string AMessage)
        : FId(std::move(AId)), FKey(std::move(AKey)), FMessage(std::move(AMessage)), FTitle(std::move(ATitle)) {}
    void SaveToXML(pugi::xml_node ANode) const;
    void LoadFromXML(const pugi::xml_node& ANode);

    std::string FId;  // 32 hex digits
    TBytes FKey;      // the fetch's reply travels under it
    std::string FMessage;
    std::string FTitle;
};

// What the message program is given to fetch and read its one message. Both
// are drawn from the cryptographic generator: on a shared host another user
// can neither guess the id (to read or swallow the message) nor read the
// reply without the key.
struct TMessageTicket {
    std::string Id;
    TBytes Key;
};

// A message taken out of the cache: its "response" document and its key.
struct TFetchedMessage {
    std::string Document;
    TBytes Key;
};

// Messages by id until the message program fetches them, each once.
class TMessageCache {
public:
    // Messages nobody fetched are dropped oldest first beyond this many.
    static constexpr size_t MaxMessages = 1000;
    static constexpr size_t IdBytes = 16;
    static constexpr size_t KeyBytes = 16;

    TMessageTicket AddMessage(const std::string& ATitle, const std::string& AMessage);
    // The message whose id equals Id exactly; nothing when there is none.
    // The message leaves the cache.
    std::optional<TFetchedMessage> GetMessageById(const std::string& Id);
    size_t Count() const;

private:
    mutable std::mutex _cs;
    std::deque<TMessage> _list;
};

}  // namespace qz
