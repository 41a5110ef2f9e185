// The settings store file as an earlier run (or anyone) left it: opened by the store, read into
// the settings with the bindings migration and the backup of what cannot be read, written back.
// What one start reads, the next start must read the same.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_support.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "settings/types.hpp"
#include "store/json_store.hpp"

namespace {

using sorvi::fuzz::fail;
using sorvi::settings::AppSettings;
using sorvi::settings::SettingsService;

// One start of the program over the store file: the settings it reads, its writes flushed.
AppSettings start(const std::filesystem::path& file, std::shared_ptr<sorvi::platform::MemoryCredentialStore> keys) {
    std::shared_ptr<sorvi::store::JsonStore> store = sorvi::store::JsonStore::open(file);
    AppSettings read;
    {
        SettingsService service([store]() -> sorvi::Result<std::shared_ptr<sorvi::store::JsonStore>> { return store; },
                                keys);
        read = service.load_or_create();
    }
    if (auto flushed = store->flush(); !flushed) fail("the settings store cannot be written: " + flushed.error());
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvi::fuzz::install_discarding_log_sink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static sorvi::fuzz::ScratchDir dir;
    dir.clear();
    const auto file = dir / sorvi::settings::kSettingsStoreFile;
    sorvi::fuzz::write_bytes(file, sorvi::fuzz::as_text(data, size));

    auto keys = std::make_shared<sorvi::platform::MemoryCredentialStore>();
    const AppSettings first = start(file, keys);

    auto again = AppSettings::deserialize(first.serialize());
    if (!again) fail("settings that were read do not read back: " + again.error());
    if (!(*again == first)) fail("settings change on their way through the store format");

    const AppSettings second = start(file, keys);
    if (!(second == first)) fail("the next start reads other settings than this one");
    return 0;
}
