// Hotkey texts through both readers: the hotkey library's binding parser and the global-shortcut
// grammar of the shell layer, plus the checks the settings run before either. Every text a
// reader accepts must print to a form that reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "gruvo_keys/hotkey.hpp"
#include "platform/global_shortcuts.hpp"
#include "shortcut/gruvo_keys.hpp"
#include "shortcut/shell_impl.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvi::fuzz::install_discarding_log_sink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sorvi::fuzz::fail;
    const std::string_view text = sorvi::fuzz::as_text(data, size);

    if (auto hotkey = gruvo_keys::parse_hotkey(text)) {
        const std::string printed = gruvo_keys::to_string(*hotkey);
        auto again = gruvo_keys::parse_hotkey(printed);
        if (!again) fail("hotkey text \"" + printed + "\" does not read back: " + again.error().message());
        if (!(*again == *hotkey)) fail("hotkey text \"" + printed + "\" reads back to another hotkey");
    } else {
        (void)hotkey.error().message();
    }
    (void)gruvo_keys::lower_case(text);

    if (auto shortcut = sorvi::platform::parse_shortcut(text)) {
        const std::string printed = sorvi::platform::shortcut_text(*shortcut);
        auto again = sorvi::platform::parse_shortcut(printed);
        if (!again) fail("shortcut text \"" + printed + "\" does not read back: " + again.error());
        if (!(*again == *shortcut)) fail("shortcut text \"" + printed + "\" reads back to another shortcut");
    }

    (void)sorvi::shortcut::gruvo_keys::validate_gruvo_keys_shortcut(text);
    (void)sorvi::shortcut::shell_impl::validate_shell_shortcut(text);
    return 0;
}
