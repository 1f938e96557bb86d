// What the manager reads: the "config.ini" a deployment leaves, an
// installer's action data (and the "config.ini" made from it), the server's
// station directory and the station summary in a connection check's reply.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/KeyPins.h"
#include "common/Text.h"
#include "manager/Deploy.h"
#include "manager/Main.h"
#include "manager/Register.h"
#include "manager/Unattended.h"
#include "platform/fake/FakeWorld.h"

namespace {

std::string WithoutLineBreaks(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// The action data's values come back from the file made of them as they stood.
void RoundTrip(const std::string& actionData) {
    const qz::TDeployProperties p = qz::ParseDeployProperties(actionData);
    std::string ini;
    try {
        ini = qz::UnattendedConfigText(p);
    } catch (const std::invalid_argument&) {
        // Only a port, a pin or the update opt-out can be refused: the installation then fails with the reason.
        if (p.Port.empty() && p.ListenPort.empty() && p.UpdatePublisher.empty() && p.ServerPin.empty() &&
            p.AllowUnsignedUpdates.empty())
            __builtin_trap();
        return;
    }
    const qz::TUnattendedParams back = qz::ParseUnattendedParams(ini);
    const auto same = [](const std::string& given, const std::string& read, const std::string& otherwise) {
        return read == (given.empty() ? otherwise : WithoutLineBreaks(given));
    };
    // Pins come back as the same keys, in one form.
    const auto samePins = [](const std::string& given, const std::string& read) {
        std::vector<qz::authenticode::TKeyHash> a, b;
        std::string error;
        if (qz::Trim(given).empty()) return read.empty();
        return qz::authenticode::ParsePins(given, a, error) && qz::authenticode::ParsePins(read, b, error) && a == b;
    };
    if (!samePins(p.UpdatePublisher, back.UpdatePublisher) || !samePins(p.ServerPin, back.ServerPin)) __builtin_trap();
    if (back.AllowUnsignedUpdates != qz::Trim(p.AllowUnsignedUpdates)) __builtin_trap();
    if (!same(p.Room, back.Room, "") || !same(p.Model, back.Model, "") || !same(p.Image, back.Image, "") ||
        !same(p.Password, back.ServerPassword, qz::TUnattendedParams::DefaultServerPassword) ||
        !same(p.UnlockPassword, back.UnlockPassword, "") || back.HasUnlockPassword != !p.UnlockPassword.empty())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (platform::fake::Reset(), true);
    (void)ready;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:  // config.ini as a deployment tool left it
        qz::ParseUnattendedParams(text);
        break;
    case 1:  // an installer's action data
        RoundTrip(text);
        break;
    case 2: {  // the station directory: the dialog's lists, every choice, the document; the automatic ids
        qz::TRegisterFormModel m;
        if (m.FillControls(text)) {
            for (size_t room = 0; room < m.Rooms().size() && room < 8; ++room) {
                m.ComboRoomChange(static_cast<int>(room));
                m.SelectModel(static_cast<int>(m.ShownModels().size()) - 1);
                m.SelectImage(0);
                if (!m.CheckFields("PC-1"))
                    qz::FormXML(m.Registration("PC-1", "a\nb", "", "http://10.0.0.1:8080/guard"));
            }
        }
        const std::string room = m.Rooms().empty() ? "Lab 1" : m.Rooms().front().Name;
        qz::FindDirectoryIds(text, room, "Model A", "Image A");
        break;
    }
    default: {  // the summary in a good connection check
        const bool afterSave = data[0] & 4;
        qz::ConnectionCheckMessage(qz::TRequestResult::rrOk, text, afterSave, "LAB-07");
        break;
    }
    }
    return 0;
}
