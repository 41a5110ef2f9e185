#include <gtest/gtest.h>

#include <mutex>

#include "overlay/input_cursor_source.hpp"
#include "platform/input_simulation.hpp"
#include "platform/recording_input_simulation.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_dir.hpp"

using namespace sorvi;
using Kind = overlay::CursorReading::Kind;

// The overlay reads the pointer through the input-simulation layer, and a paste holds that
// layer for its whole run: the read must answer at once, never wait for the paste.
TEST(InputCursorSource, ReadsThePointerAndNeverWaitsForAPaste) {
    sorvi::testing::TempDir dir;
    shell::HeadlessShell app({}, {dir / "data", dir / "logs", dir / "res"});
    overlay::InputCursorSource source(app);
    EXPECT_EQ(source.try_read_cursor().kind, Kind::Unavailable) << "before input simulation is initialised";

    auto simulation = std::make_unique<platform::RecordingInputSimulation>();
    simulation->set_cursor({3000, 700});
    auto state = std::make_shared<platform::InputSimulationState>(std::move(simulation));
    app.manage(state);

    const auto reading = source.try_read_cursor();
    ASSERT_EQ(reading.kind, Kind::Position);
    EXPECT_EQ(reading.position.x, 3000);
    EXPECT_EQ(reading.position.y, 700);

    std::lock_guard paste(state->mutex);
    EXPECT_EQ(source.try_read_cursor().kind, Kind::Busy);
}
