// The feedback sounds against the scripted audio host: which file each theme plays, which
// device it plays on, at which volume, and what a missing or broken file does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "audio_feedback/audio_feedback.hpp"
#include "audio_feedback/sound_file.hpp"
#include "audio_feedback/sound_files.hpp"
#include "platform/memory_credential_store.hpp"
#include "platform/scripted_audio_host.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/forwarding_audio_host.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace sorvi;
using namespace sorvi::audio_feedback;
using platform::AudioDeviceId;
using platform::ScriptedAudioHost;
using settings::SoundTheme;

namespace {

// The shell's resource directory and the expected paths both start from this one constant, so the
// path comparisons below can be exact.
const std::filesystem::path kResources = SORVI_RESOURCE_DIR;

// Builds an output device for the scripted host. A name of std::nullopt stands for a device whose
// name cannot be read.
ScriptedAudioHost::Device output(std::string id, std::optional<std::string> name) {
    ScriptedAudioHost::Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.output = true;
    return d;
}

// A headless shell wired to a scripted host with two outputs, of which "speakers" is the default.
// Members are destroyed in reverse order, so the shell goes first, while the host and the
// temporary directory it works in still exist.
class FeedbackTest : public ::testing::Test {
protected:
    FeedbackTest() {
        host->add_device(output("speakers", "Speakers"));
        host->add_device(output("usb", "USB Headset"));
        host->set_default_output("speakers");
        start_app(dir / "data");
    }

    // Replaces the shell, so a test can call it again with another data directory; an empty path
    // means the shell has none. The new shell is built before the old one is destroyed, and both
    // share the same host, whose playbacks therefore carry over.
    void start_app(std::filesystem::path data) {
        app = std::make_unique<shell::HeadlessShell>(shell::AppConfig{},
                                                     shell::HeadlessDirs{std::move(data), dir / "logs", kResources});
        settings::register_settings_services(*app, std::make_shared<platform::MemoryCredentialStore>());
        app->manage<platform::AudioHost>(host);
    }
    // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper only, not
    // the test that called it.
    void change_settings(const std::function<void(settings::AppSettings&)>& change) {
        ASSERT_TRUE(settings::update_settings(*app, change));
    }
    std::filesystem::path data_dir() const { return dir / "data"; }
    // Reads the file with the same decoder the player uses, so comparing against it shows which
    // file was played rather than whether decoding is right. It returns a value, so it reports
    // with EXPECT and falls back to an empty vector.
    std::vector<float> decoded(const std::filesystem::path& path) {
        auto sound = decode_sound_file(path);
        EXPECT_TRUE(sound) << sound.error();
        return sound ? sound->samples : std::vector<float>{};
    }

    sorvi::testing::TempDir dir;
    std::shared_ptr<ScriptedAudioHost> host = std::make_shared<ScriptedAudioHost>();
    std::unique_ptr<shell::HeadlessShell> app;
};

}  // namespace

TEST(SoundTypeNames, OnlyTheExactLowerCaseTextsAreRecognised) {
    EXPECT_EQ(parse_sound_type("start"), SoundType::Start);
    EXPECT_EQ(parse_sound_type("stop"), SoundType::Stop);
    // Wrong case, empty text, a trailing space and an unknown word: the parser neither trims nor
    // folds case.
    for (const char* other : {"Start", "STOP", "", "start ", "pause"}) EXPECT_FALSE(parse_sound_type(other)) << other;
    EXPECT_EQ(sound_type_name(SoundType::Start), "start");
    EXPECT_EQ(sound_type_name(SoundType::Stop), "stop");
}

TEST_F(FeedbackTest, EachThemeResolvesToItsFile) {
    struct Case {
        SoundTheme theme;
        SoundType type;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {SoundTheme::Marimba, SoundType::Start, kResources / "sounds/marimba_start.wav"},
        {SoundTheme::Marimba, SoundType::Stop, kResources / "sounds/marimba_stop.wav"},
        {SoundTheme::Pop, SoundType::Start, kResources / "sounds/pop_start.wav"},
        {SoundTheme::Pop, SoundType::Stop, kResources / "sounds/pop_stop.wav"},
        {SoundTheme::Custom, SoundType::Start, data_dir() / "custom_start.wav"},
        {SoundTheme::Custom, SoundType::Stop, data_dir() / "custom_stop.wav"},
    };
    // The custom files are not created in this test, so their paths must come from the directory
    // and the type alone, without a look at the disk.
    for (const auto& c : cases) EXPECT_EQ(resolve_sound_path(*app, c.theme, c.type), c.expected) << c.expected;

    // Without a data directory the custom sounds have no place; the bundled ones still do.
    start_app("");
    EXPECT_FALSE(resolve_sound_path(*app, SoundTheme::Custom, SoundType::Start));
    EXPECT_TRUE(resolve_sound_path(*app, SoundTheme::Pop, SoundType::Start));
}

TEST_F(FeedbackTest, TheBundledSoundsAreSmallShortMonoWavFilesLaidOutByTheBuild) {
    for (auto theme : {SoundTheme::Marimba, SoundTheme::Pop}) {
        for (auto type : {SoundType::Start, SoundType::Stop}) {
            const auto path = resolve_sound_path(*app, theme, type);
            ASSERT_TRUE(path);
            SCOPED_TRACE(path->string());
            ASSERT_TRUE(std::filesystem::exists(*path));
            EXPECT_LT(std::filesystem::file_size(*path), 30u * 1024u);
            auto sound = decode_sound_file(*path);
            ASSERT_TRUE(sound) << sound.error();
            EXPECT_EQ(sound->channels, 1);
            // Samples are interleaved, so dividing their count by the rate gives seconds only for
            // one channel, which the line above expects. At 22050 Hz the lower bound of 0.05 s
            // means more than 1102 samples.
            const double seconds = double(sound->samples.size()) / sound->sample_rate;
            EXPECT_GT(seconds, 0.05);
            EXPECT_LT(seconds, 1.0);
            float peak = 0;
            // The peak is taken over absolute values, so a negative swing counts as much as a
            // positive one.
            for (float v : sound->samples) peak = std::max(peak, std::abs(v));
            EXPECT_GT(peak, 0.1f) << "audible";
            EXPECT_LT(peak, 1.0f) << "not clipped";
        }
    }
}

TEST_F(FeedbackTest, TheOutputDeviceSettingChoosesTheDevice) {
    struct Case {
        std::optional<std::string> setting;
        std::optional<AudioDeviceId> expected;
        // The line the choice must log; nullptr means that it must log nothing at all, as when the
        // named device is found.
        const char* log;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "Using default device"},
        {"Default", std::nullopt, "Using default device"},
        {"USB Headset", AudioDeviceId{"usb", false}, nullptr},
        {"usb headset", std::nullopt, "Device 'usb headset' not found, using default device"},
        {"Unplugged Speaker", std::nullopt, "Device 'Unplugged Speaker' not found, using default device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(unset)"));
        // Made anew for each case, so the check for an empty log cannot see the lines of the case
        // before.
        sorvi::testing::LogCapture logs;
        auto chosen = choose_output_device(*host, c.setting);
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(chosen.value(), c.expected);
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log));
        } else {
            EXPECT_TRUE(logs.records().empty());
        }
        // Runs zero times for the cases that give no warning; where the fallback line does appear,
        // it has to be a warning and not mere information.
        for (const auto& warning : logs.find("not found, using default device"))
            EXPECT_EQ(warning.level, log::Level::Warn);
    }

    // Failing to list the devices is an error for the caller, unlike a name that is not in the
    // list, which falls back to the default.
    host->set_enumeration_error("server busy");
    auto failed = choose_output_device(*host, "USB Headset");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "server busy");

    // A device whose name cannot be read is met before the one looked for.
    host->set_enumeration_error(std::nullopt);
    // Taking "usb" out and adding it again puts it behind the nameless device. Its name would
    // still match exactly, yet the search ends with an error at the unreadable one instead of
    // skipping it.
    host->remove_device("usb");
    host->add_device(output("nameless", std::nullopt));
    host->add_device(output("usb", "USB Headset"));
    EXPECT_FALSE(choose_output_device(*host, "USB Headset"));
}

// Follows one sound through settings, device choice, decoding and the host. The host's list of
// playbacks keeps growing, so the expected sizes 1, 2 and 3 count every sound since the start of
// the test.
TEST_F(FeedbackTest, AFeedbackSoundPlaysTheThemeFileOnTheChosenDeviceAtTheChosenVolume) {
    change_settings([](settings::AppSettings& s) {
        s.sound_theme = SoundTheme::Pop;
        s.audio_feedback_volume = 0.3f;
        s.selected_output_device = "USB Headset";
    });
    play_feedback_sound(*app, SoundType::Stop);
    auto played = host->playbacks();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].output, (AudioDeviceId{"usb", false}));
    EXPECT_FLOAT_EQ(played[0].volume, 0.3f);
    EXPECT_EQ(played[0].buffer.samples, decoded(kResources / "sounds/pop_stop.wav"));
    EXPECT_EQ(played[0].buffer.sample_rate, 22050u);

    // A device that is gone: the warning, and the sound on the default output all the same.
    change_settings([](settings::AppSettings& s) { s.selected_output_device = "Unplugged Speaker"; });
    sorvi::testing::LogCapture logs;
    play_feedback_sound(*app, SoundType::Start);
    // The list is fetched again because the earlier copy does not grow with the host's.
    played = host->playbacks();
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[1].output, std::nullopt);
    EXPECT_TRUE(logs.contains("Device 'Unplugged Speaker' not found, using default device"));

    // Volume 0 is played (and waited for) silently.
    change_settings([](settings::AppSettings& s) { s.audio_feedback_volume = 0.0f; });
    play_feedback_sound(*app, SoundType::Start);
    ASSERT_EQ(host->playbacks().size(), 3u);
    EXPECT_EQ(host->playbacks()[2].volume, 0.0f);

    // Feedback off: nothing.
    change_settings([](settings::AppSettings& s) { s.audio_feedback = false; });
    play_feedback_sound(*app, SoundType::Start);
    play_feedback_sound_async(*app, SoundType::Stop);
    // An asynchronous play would reach the host late, so the count is read only after a short
    // wait; without it the check could pass before a wrongly started thread had played.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host->playbacks().size(), 3u);
}

TEST_F(FeedbackTest, CustomSoundsReplaceTheThemeAndAMissingOneIsLoggedWithoutAPlay) {
    std::filesystem::create_directories(data_dir());
    // 0.2 s at 16000 Hz gives 3200 samples, at a rate that differs from the 22050 Hz of the
    // bundled pop sound, so the rate checked below tells the two apart.
    const auto custom = sorvi::testing::sine(1000, 0.2, 16000, 0.5f);
    ASSERT_TRUE(sorvi::testing::write_wav(data_dir() / "custom_start.wav", custom, 16000));
    change_settings([](settings::AppSettings& s) { s.sound_theme = SoundTheme::Custom; });
    EXPECT_TRUE(custom_sound_exists(*app, "start"));
    EXPECT_FALSE(custom_sound_exists(*app, "stop"));

    sorvi::testing::LogCapture logs;
    play_feedback_sound(*app, SoundType::Start);
    auto played = host->playbacks();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].buffer.sample_rate, 16000u);
    // Compared with the decoded file and not with the generated sine, because writing 16-bit PCM
    // rounds the samples.
    EXPECT_EQ(played[0].buffer.samples, decoded(data_dir() / "custom_start.wav"));

    play_feedback_sound(*app, SoundType::Stop);
    // The missing stop sound must not fall back to a bundled one, so the count stays at the one
    // play from before.
    EXPECT_EQ(host->playbacks().size(), 1u);
    auto failures = logs.find("Failed to play sound '" + (data_dir() / "custom_stop.wav").string() + "': ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, log::Level::Error);
    EXPECT_EQ(failures[0].target, "sorvi_app_lib::audio_feedback");
    EXPECT_NE(failures[0].message.find("Cannot open the sound file"), std::string::npos) << failures[0].message;
}

// Each failure is met twice: play_sound_blocking hands the error back, then play_sound_sync meets
// the same condition and must log exactly that text behind the file's path.
TEST_F(FeedbackTest, PlaybackFailuresAreReturnedAndLoggedNeverThrown) {
    std::filesystem::create_directories(data_dir());
    const auto broken = data_dir() / "broken.wav";
    sorvi::testing::write_file(broken, "RIFF....WAVEfmt this is not a sound");
    const auto good = kResources / "sounds/pop_start.wav";

    struct Case {
        const char* name;
        // Sets up the failure just before the case's calls; the two file cases need nothing from
        // the host.
        std::function<void()> arrange;
        std::filesystem::path file;
        const char* error;
    };
    const Case cases[] = {
        {"missing file", [] {}, data_dir() / "absent.wav", "Cannot open the sound file"},
        {"not a sound", [] {}, broken, "Cannot open the sound file"},
        {"no default output", [&] { host->set_default_output(std::nullopt); }, good, "No default output device found"},
        {"the server refuses", [&] { host->set_play_error("stream refused"); }, good, "stream refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto played = play_sound_blocking(*app, c.file);
        ASSERT_FALSE(played);
        EXPECT_NE(played.error().find(c.error), std::string::npos) << played.error();

        // Starts after the blocking call, so the single line counted below belongs to
        // play_sound_sync.
        sorvi::testing::LogCapture logs;
        play_sound_sync(*app, c.file);
        EXPECT_EQ(logs.find("Failed to play sound '" + c.file.string() + "': " + played.error()).size(), 1u);
        // Undoes what the case arranged. Without this the missing default output would still be in
        // force when the next case expects "stream refused".
        host->set_default_output("speakers");
        host->set_play_error(std::nullopt);
    }
    EXPECT_TRUE(host->playbacks().empty());
}

TEST_F(FeedbackTest, ASoundLongerThanACueIsRefusedWhateverItsHeaderClaims) {
    std::filesystem::create_directories(data_dir());
    // A short FLAC file whose stream header claims 2^36 - 1 frames, under the custom sound's name:
    // the 36-bit total-samples field ends the 18 bytes of stream info that follow "fLaC" and the
    // 4-byte block header.
    const auto flac = data_dir() / "claims.flac";
    // The real content is 0.05 s at 8000 Hz, 400 samples, far below the limit, so only the altered
    // header can cause the refusal.
    ASSERT_TRUE(sorvi::testing::write_wav(flac, sorvi::testing::sine(440, 0.05, 8000, 0.5f), 8000, 1,
                                          SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    std::string bytes = sorvi::testing::read_file(flac);
    ASSERT_TRUE(bytes.starts_with("fLaC"));
    // Stream info starts at byte 8, and its first 18 bytes end at byte 25. The 36-bit count is
    // therefore the low four bits of byte 21 and all of bytes 22 to 25; the OR leaves the high
    // four bits, part of the sample size, as they were.
    bytes[21] = static_cast<char>(bytes[21] | 0x0f);
    for (int i = 22; i < 26; ++i) bytes[static_cast<std::size_t>(i)] = '\xff';
    sorvi::testing::write_file(data_dir() / "custom_start.wav", bytes);

    struct Case {
        const char* name;
        std::filesystem::path file;
        std::size_t frames;  // 0: refused
    };
    // The limit itself is allowed: 10 s at 8000 Hz is 80000 frames and decodes whole, while 11 s,
    // 88000 frames, is refused.
    ASSERT_TRUE(sorvi::testing::write_wav(data_dir() / "ten.wav", sorvi::testing::sine(440, 10, 8000, 0.1f), 8000));
    ASSERT_TRUE(sorvi::testing::write_wav(data_dir() / "eleven.wav", sorvi::testing::sine(440, 11, 8000, 0.1f), 8000));
    const Case cases[] = {
        {"header claims 2^36 frames", data_dir() / "custom_start.wav", 0},
        {"eleven seconds", data_dir() / "eleven.wav", 0},
        {"ten seconds", data_dir() / "ten.wav", 80000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sound = decode_sound_file(c.file);
        if (c.frames == 0) {
            ASSERT_FALSE(sound);
            EXPECT_NE(sound.error().find("longer than 10 seconds"), std::string::npos) << sound.error();
        } else {
            ASSERT_TRUE(sound) << sound.error();
            EXPECT_EQ(sound->samples.size(), c.frames);
        }
    }

    // At a recording start the refusal is one logged failure, and nothing plays.
    change_settings([](settings::AppSettings& s) { s.sound_theme = SoundTheme::Custom; });
    sorvi::testing::LogCapture logs;
    play_feedback_sound(*app, SoundType::Start);
    EXPECT_TRUE(host->playbacks().empty());
    EXPECT_EQ(logs.find("Failed to play sound '" + (data_dir() / "custom_start.wav").string() + "': ").size(), 1u);
}

TEST_F(FeedbackTest, AnAsynchronousSoundReturnsAtOnceAndPlaysOnItsOwnThread) {
    change_settings([](settings::AppSettings& s) { s.audio_feedback_volume = 0.8f; });
    play_feedback_sound_async(*app, SoundType::Stop);
    // One deadline serves both waits of this test, so the second gets what the first left of the
    // five seconds. Polling ends as soon as the result shows, and the time limit turns a lost
    // sound into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (host->playbacks().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    auto played = host->playbacks();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_FLOAT_EQ(played[0].volume, 0.8f);
    // The test sets no theme, so this also pins Marimba as the default one.
    EXPECT_EQ(played[0].buffer.samples, decoded(kResources / "sounds/marimba_stop.wav"));

    // A failure on that thread is logged there.
    sorvi::testing::LogCapture logs;
    play_sound_async(*app, dir / "absent.wav");
    const auto logged = [&] { return logs.contains("Failed to play sound '" + (dir / "absent.wav").string()); };
    while (!logged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(logged());
}

// Existence is judged separately for each type and through the current shell's data directory.
TEST_F(FeedbackTest, CustomSoundsCountOnlyWhenTheDataDirectoryHasThem) {
    EXPECT_FALSE(custom_sound_exists(*app, "start"));
    std::filesystem::create_directories(data_dir());
    // An empty file is enough: the question is whether the file is there, not whether it can be
    // decoded.
    sorvi::testing::write_file(data_dir() / "custom_stop.wav", "");
    EXPECT_TRUE(custom_sound_exists(*app, "stop"));
    EXPECT_FALSE(custom_sound_exists(*app, "start"));
    // The file is still on disk, but a shell without a data directory has nowhere to look for it.
    start_app("");
    EXPECT_FALSE(custom_sound_exists(*app, "stop"));
}

TEST_F(FeedbackTest, StereoAndOtherRatesDecodeAsTheyAre) {
    std::filesystem::create_directories(data_dir());
    std::vector<float> stereo;
    // The right channel is the left one negated, so mixing down would give silence and swapped
    // channels would show as wrong signs.
    for (float v : sorvi::testing::sine(440, 0.1, 44100, 0.25f)) {
        stereo.push_back(v);
        stereo.push_back(-v);
    }
    ASSERT_TRUE(sorvi::testing::write_wav(data_dir() / "stereo.wav", stereo, 44100, 2));
    auto sound = decode_sound_file(data_dir() / "stereo.wav");
    ASSERT_TRUE(sound) << sound.error();
    EXPECT_EQ(sound->channels, 2);
    EXPECT_EQ(sound->sample_rate, 44100u);
    ASSERT_EQ(sound->samples.size(), stereo.size());
    // Allows for one step of 16-bit PCM, 1/32768, plus a little for float rounding.
    for (std::size_t i = 0; i < stereo.size(); ++i) ASSERT_NEAR(sound->samples[i], stereo[i], 1.0 / 32768 + 1e-6);
}

namespace {

// The scripted host with playbacks that last until the test lets them end.
class HeldSpeaker final : public sorvi::testing::ForwardingAudioHost {
public:
    explicit HeldSpeaker(std::shared_ptr<ScriptedAudioHost> inner) : ForwardingAudioHost(std::move(inner)) {}

    Status play(const std::optional<AudioDeviceId>& output, const platform::PcmBuffer& buffer, float volume) override {
        {
            std::unique_lock lock(mutex_);
            started_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, so release() can take it meanwhile. After 20 s the play
            // goes ahead anyway, so a test that stops early does not block for good.
            changed_.wait_for(lock, 20s, [&] { return released_; });
        }
        // Outside the lock's scope, so the mutex is not held during the real play, which is what
        // records the sound in the scripted host.
        return inner().play(output, buffer, volume);
    }
    // Returns false if no play began within 20 s.
    bool wait_started() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return started_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool released_ = false;
};

}  // namespace

TEST_F(FeedbackTest, TheShellWaitsForAnAsynchronousSoundBeforeItGoesAway) {
    // The fixture's shell is bound to the plain host, and start_app would bind it again, so this
    // shell is put together by hand around the held speaker.
    app.reset();
    auto speaker = std::make_shared<HeldSpeaker>(host);
    app = std::make_unique<shell::HeadlessShell>(shell::AppConfig{},
                                                 shell::HeadlessDirs{data_dir(), dir / "logs", kResources});
    settings::register_settings_services(*app, std::make_shared<platform::MemoryCredentialStore>());
    app->manage<platform::AudioHost>(speaker);

    play_feedback_sound_async(*app, SoundType::Stop);
    // Teardown must begin only once the sound is running; otherwise the shell could go before
    // there was anything to wait for.
    ASSERT_TRUE(speaker->wait_started());
    // The reset blocks while the sound is held, so it runs on another thread, leaving this one
    // free to release it.
    auto gone = std::async(std::launch::async, [&] { app.reset(); });
    // Ample time for the rest of the teardown: only the sound may hold it up.
    EXPECT_EQ(gone.wait_for(1s), std::future_status::timeout) << "the shell went while its sound played";
    speaker->release();
    // The future of std::async waits for its thread when destroyed, so leaving the test normally
    // would hang here as well; aborting ends the run with a message.
    if (gone.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "the shell's teardown did not return\n");
        std::abort();
    }
    // The held sound reached the host, so the shell waited for it to finish and did not drop it.
    EXPECT_EQ(host->playbacks().size(), 1u);
}
