// The page's file operations: questions and the open-file dialog through the shell's dialogs,
// the drag-and-drop payloads, and reading a recording, which must never read anything but a
// file of the recordings folder.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/file_facilities.hpp"
#include "shell/headless/headless_dialogs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The iterator pair copies the whole string, so a NUL inside it is kept, and each char converts to
// its unsigned byte: '\xff' becomes 255.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Each test gets a new temp folder, headless shell and fake dialogs. Commands enter through the
// shell's invoke handler, so argument checking and the form of the reply are tested along with the
// work itself.
class FileOperationsTest : public ::testing::Test {
protected:
    FileOperationsTest() {
        fs::create_directories(recordings());
        // The fixture keeps its own pointer to the fake that the shell manages: tests queue
        // answers on it beforehand and read the recorded requests from it afterwards.
        dialogs = std::make_shared<FakeDialogs>();
        shell.manage<ShellDialogs>(dialogs);
        // The bool tells the shell whether the command was one of the file operations.
        shell.set_invoke_handler([this](Invoke& invoke) { return handle_file_operation(shell, invoke); });
        (void)shell.build_window(WindowConfig{.label = "main"});
    }

    // The shell below is built with tmp / "data" as its first directory, and the tests expect the
    // read operation to look in this folder, so the two paths must change together.
    fs::path recordings() const { return tmp / "data" / "recordings"; }

    // Blocks the test thread until the reply is there. A dialog test therefore has to queue its
    // answer first, or call invoke_from_page itself and answer while the future is pending.
    InvokeReply call(const std::string& command, Json args) {
        auto reply = shell.invoke_from_page("main", command, std::move(args));
        // Without the time limit a command that is never resolved would hang the whole run in
        // get().
        if (reply.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << command << " never answered";
            return {};
        }
        return reply.get();
    }

    // Declared before the shell because the shell's initializer reads it, and so also destroyed
    // after it: the folder outlives the shell that works in it.
    testing::TempDir tmp;
    HeadlessShell shell{AppConfig{}, HeadlessDirs{tmp / "data", tmp / "data" / "logs", tmp / "resources"}};
    std::shared_ptr<FakeDialogs> dialogs;
};

TEST(Base64, EncodesEveryPaddingCaseAndEveryByte) {
    struct Case {
        std::string in, out;
    };
    // One byte left over from the groups of three pads with "==", two with "=", none with nothing;
    // "foobar" covers two full groups in a row.
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) EXPECT_EQ(base64_encode(bytes_of(c.in)), c.out) << c.in;
    // Bytes 00 ff fe give the sextets 0, 15, 63, 62, so "AP/+", which reaches the last two letters
    // of the alphabet. The remaining 0a 00 gives 2, 32, 0 and one pad, so "CgA=": the final zero
    // byte must not be lost.
    const std::vector<std::uint8_t> binary = {0x00, 0xff, 0xfe, 0x0a, 0x00};
    EXPECT_EQ(base64_encode(binary), "AP/+CgA=");
}

TEST(DragDropPayload, CarriesPathsOnlyForADrop) {
    EXPECT_EQ(drag_drop_payload(DragDropKind::Drop, {"/a/b.wav", "/c d.mp3"}),
              Json::parse(R"({"type":"drop","paths":["/a/b.wav","/c d.mp3"]})"));
    // A drop without paths still carries an empty array, so the page can read the field the same
    // way for every kind.
    EXPECT_EQ(drag_drop_payload(DragDropKind::Drop), Json::parse(R"({"type":"drop","paths":[]})"));
    // A path is passed in on purpose: for these kinds it has to be left out of the payload.
    for (auto [kind, name] : {std::pair{DragDropKind::Over, "over"}, std::pair{DragDropKind::Leave, "leave"},
                              std::pair{DragDropKind::Cancel, "cancel"}})
        EXPECT_EQ(drag_drop_payload(kind, {"/x.wav"}), (Json{{"type", name}, {"paths", Json::array()}}));
}

TEST_F(FileOperationsTest, ReadsTheBytesOfARecordingUnchanged) {
    // The length is given because the constructor would otherwise stop at the first NUL and keep
    // just "RIFF". It counts 4 letters, 4 NULs, 4 letters and 2 bytes that are not valid UTF-8.
    std::string wav("RIFF\0\0\0\0WAVE\xff\xfe", 14);
    testing::write_file(recordings() / "gruvo-1.wav", wav);
    auto read = read_recording_file(recordings(), (recordings() / "gruvo-1.wav").string());
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, bytes_of(wav));

    // Through the page operation the bytes travel as base64 text, never as a list of numbers.
    const auto reply = call(kReadRecordingOperation, {{"path", (recordings() / "gruvo-1.wav").string()}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, base64_encode(bytes_of(wav)));
}

TEST_F(FileOperationsTest, RefusesEverythingButAFileOfTheRecordingsFolder) {
    // The targets really exist, so a dotted or linked path below cannot be refused merely because
    // nothing is there.
    testing::write_file(recordings() / "gruvo-1.wav", "inside");
    testing::write_file(tmp / "data" / "settings_store.json", "secret");
    fs::create_directories(recordings() / "sub");
    testing::write_file(recordings() / "sub" / "deep.wav", "deeper");
    fs::create_symlink(tmp / "data" / "settings_store.json", recordings() / "out.wav");
    fs::create_symlink(recordings() / "gruvo-1.wav", tmp / "data" / "in.wav");
    fs::create_symlink(tmp / "data", recordings() / "up");

    const std::string rec = recordings().string();
    // The NUL entry is joined from a one-character string because a literal would end at the NUL.
    // C file calls would see that path as the existing gruvo-1.wav, so it has to be refused before
    // it reaches them.
    const struct {
        std::string path;
        const char* why;
    } refused[] = {
        {(tmp / "data" / "settings_store.json").string(), "a file beside the folder"},
        {rec + "/../settings_store.json", "a climb out"},
        {rec + "/./gruvo-1.wav", "a dot step"},
        {rec + "/sub/../gruvo-1.wav", "a climb back in"},
        {rec + "/sub/deep.wav", "a file of a sub-folder"},
        {rec + "/out.wav", "a link leading out"},
        {rec + "/up/settings_store.json", "a folder link leading out"},
        {(tmp / "data" / "in.wav").string(), "a link from outside leading in"},
        {rec + "/sub", "a folder"},
        {rec, "the folder itself"},
        {rec + "/", "the folder with a slash"},
        {"gruvo-1.wav", "a relative name"},
        {"", "nothing"},
        {rec + "/gruvo-1.wav" + std::string(1, '\0') + ".txt", "a NUL byte"},
        {"/etc/passwd", "a system file"},
    };
    // Each path goes through the function and through the page operation, so neither way in can be
    // looser than the other.
    for (const auto& c : refused) {
        auto read = read_recording_file(recordings(), c.path);
        EXPECT_FALSE(read) << c.why;
        const auto reply = call(kReadRecordingOperation, {{"path", c.path}});
        EXPECT_FALSE(reply.ok) << c.why;
    }
    // A path outside the rules has its own message, different from the "Failed to read recording"
    // of a permitted path with no file behind it.
    EXPECT_EQ(read_recording_file(recordings(), rec + "/out.wav").error(), "Invalid file path");
}

TEST_F(FileOperationsTest, AMissingRecordingIsAnErrorNotAnEmptyFile) {
    auto read = read_recording_file(recordings(), (recordings() / "gone.wav").string());
    ASSERT_FALSE(read);
    // Searches for the phrase instead of comparing the whole text, which leaves room for a
    // system-dependent detail in the message.
    EXPECT_NE(read.error().find("Failed to read recording"), std::string::npos) << read.error();
    EXPECT_FALSE(call(kReadRecordingOperation, {{"path", (recordings() / "gone.wav").string()}}).ok);
    // An absent path and a path of the wrong type must come back as failed replies too, not as an
    // exception out of the handler.
    EXPECT_FALSE(call(kReadRecordingOperation, Json::object()).ok);
    EXPECT_FALSE(call(kReadRecordingOperation, {{"path", 5}}).ok);
}

TEST_F(FileOperationsTest, AskShowsAWarningQuestionOnTheCallingWindowAndAnswersTheClick) {
    for (const bool yes : {true, false}) {
        // Queued before the call, because call() waits for the reply.
        dialogs->queue_yes_no(yes);
        const auto reply =
            call(kAskOperation, {{"title", "Delete Model"}, {"message", "Sure?"}, {"kind", "warning"}});
        ASSERT_TRUE(reply.ok) << reply.value;
        EXPECT_EQ(reply.value, yes);
    }
    const auto asked = dialogs->questions();
    // One question per round, in order; both rounds send the same arguments, so looking at the
    // first is enough.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].title, "Delete Model");
    EXPECT_EQ(asked[0].message, "Sure?");
    EXPECT_EQ(asked[0].kind, DialogKind::Warning);
    EXPECT_EQ(asked[0].window_label, "main");
}

TEST_F(FileOperationsTest, TheAnswerWaitsForTheUser) {
    // Nothing is queued, so the question stays open. A message alone is enough: title and kind are
    // optional.
    auto reply = shell.invoke_from_page("main", kAskOperation, Json{{"message", "Sure?"}});
    EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
    // The true result shows that a question was in fact waiting, so the timeout above was not just
    // a slow start.
    ASSERT_TRUE(dialogs->answer_pending_question(true));
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reply.get().value, true);
}

TEST_F(FileOperationsTest, BadQuestionsAreRefusedWithoutADialog) {
    EXPECT_FALSE(call(kAskOperation, {{"title", "t"}}).ok);
    EXPECT_FALSE(call(kAskOperation, {{"message", "m"}, {"kind", "panic"}}).ok);
    // A body of raw bytes instead of JSON has no fields to read and is refused as well.
    EXPECT_FALSE(shell.invoke_from_page("main", kAskOperation, std::vector<std::uint8_t>{1, 2}).get().ok);
    EXPECT_TRUE(dialogs->questions().empty());
}

TEST_F(FileOperationsTest, OpenFilePassesTheFiltersAndAnswersAPathOrNothing) {
    const Json audio = Json::parse(
        R"({"filters":[{"name":"Audio","extensions":["wav","mp3","flac","ogg","aac","m4a"]}]})");
    // The fake hands these out in order, one for each call below: a path, a cancel, and an error.
    dialogs->queue_open_file(std::optional<fs::path>("/home/u/talk.M4A"));
    dialogs->queue_open_file(std::optional<fs::path>());
    dialogs->queue_open_file(err("The chosen file's name is not valid UTF-8"));

    auto chosen = call(kOpenFileOperation, audio);
    ASSERT_TRUE(chosen.ok);
    EXPECT_EQ(chosen.value, "/home/u/talk.M4A");
    auto cancelled = call(kOpenFileOperation, audio);
    ASSERT_TRUE(cancelled.ok);
    // A cancel is a successful reply with null, which lets the page tell it from a failure, where
    // ok is false and the value is the message.
    EXPECT_TRUE(cancelled.value.is_null());
    auto failed = call(kOpenFileOperation, audio);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "The chosen file's name is not valid UTF-8");

    const auto requests = dialogs->open_file_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].window_label, "main");
    EXPECT_EQ(requests[0].filters,
              (std::vector<FileFilter>{{"Audio", {"wav", "mp3", "flac", "ogg", "aac", "m4a"}}}));
}

TEST_F(FileOperationsTest, FilterExtensionsMustBePlainWords) {
    // An extension becomes a file-name pattern: nothing that could widen it gets through.
    for (const char* extension : {"*", "w?v", "", "wav/..", "[a-z]"}) {
        // The braces build a "filters" array holding one object, whose "extensions" holds the
        // single string under test.
        Json args = {{"filters", {{{"name", "Audio"}, {"extensions", {extension}}}}}};
        EXPECT_FALSE(call(kOpenFileOperation, args).ok) << extension;
    }
    EXPECT_FALSE(call(kOpenFileOperation, {{"filters", "Audio"}}).ok);
    // Refusal has to come before the dialog is asked for, not after the user has picked a file.
    EXPECT_TRUE(dialogs->open_file_requests().empty());
}

TEST_F(FileOperationsTest, OtherCommandsAreLeftToTheDispatcher) {
    // The resolver does nothing, because a command that is not a file operation must be left
    // unanswered here.
    Invoke invoke{"get_history_entries", Json::object(), "main", InvokeResolver([](bool, Json) {})};
    EXPECT_FALSE(handle_file_operation(shell, invoke));
}

}  // namespace
}  // namespace sorvi::shell
