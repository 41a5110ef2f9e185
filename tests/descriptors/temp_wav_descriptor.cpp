// The transducer engine's temporary WAV file closes its descriptor exactly once, also when the
// sound file cannot be started on it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "descriptors/close_counter.hpp"
#include "managers/transcription/kestrowave_transcription.hpp"
#include "support/kestrowave_double.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::testing {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at `dir` and caps the size of files this process writes, for its lifetime.
class SmallFilesIn {
public:
    SmallFilesIn(const fs::path& dir, rlim_t max_bytes) {
        if (const char* old = std::getenv("TMPDIR")) previous_tmpdir_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
        ::getrlimit(RLIMIT_FSIZE, &previous_limit_);
        // Past the cap a write fails with EFBIG instead of ending the process.
        previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit capped{max_bytes, previous_limit_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~SmallFilesIn() {
        ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
        ::signal(SIGXFSZ, previous_handler_);
        if (previous_tmpdir_)
            ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> previous_tmpdir_;
    rlimit previous_limit_{};
    sighandler_t previous_handler_ = SIG_DFL;
};

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(TempWavDescriptor, IsClosedOnceWhateverPhaseFails) {
    struct Case {
        const char* name;
        rlim_t max_bytes;       // the header alone is 44 bytes
        std::size_t samples;
        const char* error;
    };
    const Case cases[] = {
        {"the header cannot be written", 0, 160, "Failed to create temp WAV: "},
        {"the samples cannot be written", 1000, 16000, "WAV write error: "},
        {"everything fits", RLIM_INFINITY, 160, nullptr},
    };
    KestrowaveDouble engine;
    engine.script_init({1});
    const auto api = engine.api();
    ASSERT_EQ(api.init_kestrowave_asr(), 1);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const int before = closes_of_closed_descriptors();
        std::optional<Result<std::string>> text;
        {
            SmallFilesIn limited(dir.path(), c.max_bytes);
            text.emplace(managers::transcribe_with_kestrowave(api, std::vector<float>(c.samples, 0.25f)));
        }
        EXPECT_EQ(closes_of_closed_descriptors(), before) << "a descriptor was closed twice";
        EXPECT_EQ(entries(dir.path()), 0u) << "the temporary file was left behind";
        if (c.error) {
            ASSERT_FALSE(text->ok());
            EXPECT_TRUE(text->error().starts_with(c.error)) << text->error();
        } else {
            EXPECT_TRUE(text->ok()) << text->error();
        }
    }
}

}  // namespace
}  // namespace sorvi::testing
