#include "common/XmlText.h"


namespace qz {

std::optional<std::string> ElementValue(const pugi::xml_node& element) {
    std::optional<std::string> text;
    for (pugi::xml_node n = element.first_child(); n; n = n.next_sibling()) {
        switch (n.type()) {
            case pugi::node_element:
                throw EXmlValueError(std::string("Element \"") + element.name() + "\" holds elements");
            case pugi::node_pcdata:
            case pugi::node_cdata:
                if (!text) text.emplace();
                *text += n.value();
                break;
            default: break;
        }
    }
    return text;
}

std::string ElementDeepText(const pugi::xml_node& element) {
    // Most elements hold one text and nothing else.
    const pugi::xml_node only = element.first_child();
    if (only && !only.next_sibling() && (only.type() == pugi::node_pcdata || only.type() == pugi::node_cdata))
        return only.value();
    std::string out;
    // Walks the subtree by sibling and parent links instead of recursing.
    pugi::xml_node n = element.first_child();
    while (n) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
        if (n.type() == pugi::node_element && n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && n != element && !n.next_sibling()) n = n.parent();
        if (!n || n == element) break;
        n = n.next_sibling();
    }
    return out;
}

namespace {
// Straight into a string: a stream costs more than the text itself.
struct TStringWriter final : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};
}  // namespace

std::string OuterXml(const pugi::xml_node& node) {
    TStringWriter w;
    node.print(w, "", pugi::format_raw);
    return std::move(w.out);
}

std::string DocumentXml(const pugi::xml_document& doc) {
    TStringWriter w;
    doc.save(w, "", pugi::format_raw);
    return std::move(w.out);
}

}  // namespace qz
