/*
 * Checks the input device listing, the recognition of refused microphone access, the resampler
 * error and the JSON form without any sound hardware. A scripted host is filled with made-up
 * inputs and outputs, the listing runs against it, and its entries are flattened into rows, so
 * that one comparison covers order, index, name, id and default flag. The host keeps its state
 * within a test, so later steps build on the devices and the default set before them.
 */
#include <gtest/gtest.h>

#include "audio_toolkit/audio/devices.hpp"
#include "platform/scripted_audio_host.hpp"

using namespace sorvi::audio_toolkit;
using sorvi::platform::SampleFormat;
using sorvi::platform::ScriptedAudioHost;

namespace {

// The one input range is what makes this device an input for the listing. A null name stands for a
// device whose name cannot be read.
ScriptedAudioHost::Device input(std::string id, std::optional<std::string> name) {
    ScriptedAudioHost::Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.input_ranges = {{1, 8000, 48000, SampleFormat::F32}};
    return d;
}

// Input ranges stay empty, so the listing has to pass over this device.
ScriptedAudioHost::Device output(std::string id, std::string name) {
    ScriptedAudioHost::Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.output = true;
    return d;
}

struct Row {
    std::string index, name, id;
    bool is_default;
    bool operator==(const Row&) const = default;
};
// Lets a failed comparison print the row's fields.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.index << ", " << r.name << ", " << r.id << ", " << r.is_default << "}";
}

// A failed listing is recorded as a test failure and gives no rows, so the caller's comparison
// still runs.
std::vector<Row> rows(ScriptedAudioHost& host) {
    auto list = list_input_devices(host);
    EXPECT_TRUE(list) << list.error();
    std::vector<Row> out;
    if (list)
        for (const auto& d : *list) {
            EXPECT_FALSE(d.device.is_default);  // list entries name their device, never "the default"
            out.push_back({d.index, d.name, d.device.id, d.is_default});
        }
    return out;
}

}  // namespace

TEST(ListInputDevices, NamesIndexesAndTheDefaultFlag) {
    ScriptedAudioHost host;
    EXPECT_TRUE(rows(host).empty());

    host.add_device(output("speaker", "Speakers"));
    host.add_device(input("usb", "USB Mic"));
    host.add_device(output("hdmi", "HDMI"));
    host.add_device(input("noname", std::nullopt));
    host.add_device(input("usb2", "USB Mic"));
    host.set_default_input("usb2");
    // Output-only devices take no index; a nameless device is "Unknown"; every device named like
    // the default is flagged.
    EXPECT_EQ(rows(host), (std::vector<Row>{{"0", "USB Mic", "usb", true},
                                            {"1", "Unknown", "noname", false},
                                            {"2", "USB Mic", "usb2", true}}));

    // A default whose name cannot be read gives no default name: nothing is flagged, not even
    // the entries listed as "Unknown".
    host.set_default_input("noname");
    for (const auto& r : rows(host)) EXPECT_FALSE(r.is_default) << r;

    // A failed default query only drops the flags.
    host.set_default_input("usb");
    host.set_default_query_error("no server info");
    for (const auto& r : rows(host)) EXPECT_FALSE(r.is_default) << r;
}

TEST(ListInputDevices, AFailedEnumerationIsTheOnlyError) {
    ScriptedAudioHost host;
    host.add_device(input("usb", "USB Mic"));
    host.set_enumeration_error("enumeration failed");
    auto list = list_input_devices(host);
    // Must stop the test here, because the next line reads the error, which exists only on
    // failure.
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "enumeration failed");
}

TEST(IsMicrophoneAccessDenied, RecognisesRefusalsInAnyCase) {
    // Letter case is ignored but the wording is not: "access was denied" lacks the exact phrase,
    // and a doubled space breaks "permission denied". The last row has a non-ASCII letter, which
    // must not disturb the search.
    const std::pair<const char*, bool> cases[] = {
        {"Permission Denied", true},
        {"Failed to build input stream: PERMISSION DENIED by the sound server", true},
        {"Access is denied.", true},
        {"error 0x80070005 while opening", true},
        {"access was denied", false},
        {"permission  denied", false},
        {"No such device", false},
        {"", false},
        {"Zugriff verweigert: Permission denied (É)", true},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_microphone_access_denied(text), expected) << text;
}

TEST(ResamplerCreationError, KeepsTheCauseBehindTheFixedMessage) {
    auto e = resampler_creation_error("invalid sample rates 0 -> 16000");
    EXPECT_EQ(e.message, "Failed to create resampler");
    EXPECT_EQ(e.cause, "invalid sample rates 0 -> 16000");
}

TEST(AudioDevice, JsonFormHasTheKeysInOrderAndNoWhitespace) {
    // An empty list gives an empty array, not null.
    EXPECT_EQ(audio_devices_to_json({}).dump(), "[]");
    EXPECT_EQ(audio_devices_to_json({{"0", "Built-in \"Mic\"", true}, {"1", "USB", false}}).dump(),
              R"([{"index":"0","name":"Built-in \"Mic\"","is_default":true},{"index":"1","name":"USB","is_default":false}])");
}
