/*
 * Tests a JSON key-value store that loads its file once, answers from memory and writes changes
 * back later. A change reaches the disk in one of three ways: after a pause, through `flush`, or
 * when the store is destroyed; most tests use a one-hour pause to rule out the first. Content that
 * cannot be loaded is kept under another name, so that the store can start empty without losing
 * it. The last tests cover the atomic file write and JsonStores, which shares one store between
 * paths that lead to the same file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "store/json_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::store {
namespace {

using namespace std::chrono_literals;
using sorvi::testing::read_file;
using sorvi::testing::TempDir;
using sorvi::testing::write_file;

// With a pause of one hour no timed save falls within a test, so what appears on disk comes from a
// flush or from destruction.
constexpr StoreOptions kNeverOnItsOwn{std::chrono::hours(1)};

// A JSON object whose one value is nested `levels` arrays deep (the object counts as a level).
std::string nested(std::size_t levels) {
    // nested(3) gives {"k": [[]]}: the object and two arrays. `levels` must be at least 2, since 1
    // leaves the key without a value and 0 would wrap around in the subtraction.
    return "{\"k\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests compare them.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(JsonStore, MissingFileOpensEmptyAndIsCreatedByTheFirstSave) {
    TempDir dir;
    auto store = JsonStore::open(dir / "sub" / "s.json", kNeverOnItsOwn);
    EXPECT_EQ(store->get("settings"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "s.json"));
    store->set("settings", Json{{"b", 1}, {"a", 2}});
    EXPECT_EQ(store->get("settings"), (Json{{"a", 2}, {"b", 1}}));
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(Json::parse(read_file(dir / "sub" / "s.json")), (Json{{"settings", {{"a", 2}, {"b", 1}}}}));
    // A file that does not exist is not a damaged one, so there is nothing to keep as a backup.
    EXPECT_FALSE(store->load_backup());
}

TEST(JsonStore, SavesOnItsOwnAfterTheChangesPause) {
    TempDir dir;
    auto store = JsonStore::open(dir / "s.json", StoreOptions{20ms});
    for (int i = 0; i <= 5; ++i) store->set("n", i);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        // An earlier number may be saved first if this thread is held up between two changes, so
        // the loop waits for the last one, 5. Json::parse throws on half a document, so reading
        // during a save relies on each save appearing whole.
        if (std::filesystem::exists(dir / "s.json") && Json::parse(read_file(dir / "s.json")).value("n", -1) == 5) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(Json::parse(read_file(dir / "s.json"))["n"], 5);
}

TEST(JsonStore, ExistingFileIsLoadedOnce) {
    TempDir dir;
    write_file(dir / "s.json", R"({"settings": {"x": true}, "other": [1]})");
    auto store = JsonStore::open(dir / "s.json", kNeverOnItsOwn);
    // Replaces the content after opening; the store has to go on answering from what it loaded.
    write_file(dir / "s.json", R"({"settings": "changed on disk"})");
    EXPECT_EQ(store->get("settings"), (Json{{"x", true}}));
    EXPECT_EQ(store->get("other"), Json::array({1}));
}

TEST(JsonStore, UnreadableFileIsKeptBesideAndOpensEmpty) {
    struct Case {
        std::string content;
        bool kept;
    };
    // Valid JSON whose top level is not an object is kept just like broken text, because the store
    // needs keys. Files that are empty or hold only white space carry nothing worth keeping and
    // open empty without a backup.
    const std::vector<Case> cases = {
        {"{\"settings\": ", true},
        {"[1, 2]", true},
        {"\"text\"", true},
        {"{\"a\": \"\xff\xfe\"}", true},  // not UTF-8
        {nested(300000), true},              // copying or printing it would overflow the stack
        {"", false},
        {" \n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        write_file(dir / "s.json", c.content);
        sorvi::testing::LogCapture logs;
        auto store = JsonStore::open(dir / "s.json", kNeverOnItsOwn);
        EXPECT_EQ(store->snapshot(), Json::object());
        ASSERT_EQ(store->load_backup().has_value(), c.kept);
        if (c.kept) {
            // The copy has to match byte for byte, including the text that is not UTF-8.
            EXPECT_EQ(read_file(*store->load_backup()), c.content);
            EXPECT_EQ(store->load_backup()->parent_path(), dir.path());
            EXPECT_TRUE(store->load_backup()->filename().string().starts_with("s.json."));
            EXPECT_EQ(logs.find("kept it as").size(), 1u);
        }
        // The store must stay usable after a failed load: the next save goes to the original name,
        // and the backup has taken its own.
        store->set("k", 1);
        ASSERT_TRUE(store->flush().ok());
        EXPECT_EQ(Json::parse(read_file(dir / "s.json")), (Json{{"k", 1}}));
    }
}

TEST(JsonStore, NestingIsBoundedAtSixtyFourLevels) {
    struct Case {
        const char* name;
        std::string content;
        bool kept;
    };
    // The outer object counts, so nested(64) is one object around 63 arrays and just fits. In the
    // third row the escaped quote does not end the string, so the two braces after it are still
    // text; a counter that ignored escapes would misread them.
    const Case cases[] = {
        {"64 levels", nested(64), false},
        {"65 levels", nested(65), true},
        {"brackets inside a string do not count", "{\"k\": \"" + std::string(100, '[') + "\\\"{{\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "s.json", c.content);
        sorvi::testing::LogCapture logs;
        auto store = JsonStore::open(dir / "s.json", kNeverOnItsOwn);
        EXPECT_EQ(store->load_backup().has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(store->snapshot(), Json::object());
            EXPECT_TRUE(logs.contains("nests deeper than 64 levels"));
        } else {
            EXPECT_EQ(store->snapshot(), Json::parse(c.content));
        }
    }
}

TEST(JsonStore, BackupsNeverOverwriteEachOther) {
    TempDir dir;
    write_file(dir / "s.json", "not json 1");
    auto first = JsonStore::open(dir / "s.json", kNeverOnItsOwn);
    // Puts a second damaged file under the same name, so two backups of one path are made moments
    // apart and need different names.
    write_file(dir / "s.json", "not json 2");
    auto second = JsonStore::open(dir / "s.json", kNeverOnItsOwn);
    ASSERT_TRUE(first->load_backup() && second->load_backup());
    EXPECT_NE(*first->load_backup(), *second->load_backup());
    EXPECT_EQ(read_file(*first->load_backup()), "not json 1");
    EXPECT_EQ(read_file(*second->load_backup()), "not json 2");
}

TEST(JsonStore, DestructionWritesThePendingChange) {
    TempDir dir;
    {
        auto store = JsonStore::open(dir / "s.json", kNeverOnItsOwn);
        // Nothing flushes this change, so the store's destructor is left to write it at the end of
        // the block.
        store->set("settings", "last words");
    }
    EXPECT_EQ(Json::parse(read_file(dir / "s.json"))["settings"], "last words");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.json"});
}

TEST(JsonStore, FlushWithoutChangesLeavesTheFileAlone) {
    TempDir dir;
    write_file(dir / "s.json", "{\"a\":1}");
    auto store = JsonStore::open(dir / "s.json", kNeverOnItsOwn);
    ASSERT_TRUE(store->flush().ok());
    // Compares the exact text, so even rewriting the same data with other spacing would fail here.
    EXPECT_EQ(read_file(dir / "s.json"), "{\"a\":1}");
}

TEST(JsonStore, FileIsPrivateToItsOwner) {
    TempDir dir;
    auto store = JsonStore::open(dir / "s.json", kNeverOnItsOwn);
    store->set("k", "v");
    ASSERT_TRUE(store->flush().ok());
    struct stat st{};
    ASSERT_EQ(::stat((dir / "s.json").c_str(), &st), 0);
    // The mask leaves the nine permission bits; 0600 is read and write for the owner and nothing
    // for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(JsonStore, TextsThatAreNotUtf8DoNotStopTheSave) {
    TempDir dir;
    auto store = JsonStore::open(dir / "s.json", kNeverOnItsOwn);
    // The byte 0xff never occurs in valid UTF-8. The check below asks only for a file that parses
    // and a value that is not empty, so the way the byte is replaced stays open.
    store->set("device", std::string("Mic \xff"));
    ASSERT_TRUE(store->flush().ok());
    EXPECT_FALSE(Json::parse(read_file(dir / "s.json"))["device"].get<std::string>().empty());
}

TEST(JsonStore, SaveFailureIsReportedAndRetriedLater) {
    TempDir dir;
    write_file(dir / "blocker", "a file where the directory should be");
    auto store = JsonStore::open(dir / "blocker" / "s.json", kNeverOnItsOwn);
    store->set("k", 1);
    // The failed save must leave the change pending: nothing is set again before the second flush,
    // which still has to write k. By then the blocking file is gone, and a folder of that name can
    // be created in its place.
    EXPECT_FALSE(store->flush().ok());
    std::filesystem::remove(dir / "blocker");
    EXPECT_TRUE(store->flush().ok());
    EXPECT_EQ(Json::parse(read_file(dir / "blocker" / "s.json"))["k"], 1);
}

TEST(WriteFileAtomically, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "f", "old content that is longer");
    // The new content is shorter than the old, so overwriting in place without truncating would
    // leave the old tail behind.
    ASSERT_TRUE(write_file_atomically(dir / "f", "new").ok());
    EXPECT_EQ(read_file(dir / "f"), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
    // The parent here is a regular file, so the write has to fail, leaving neither a temporary
    // file nor any other new name.
    EXPECT_FALSE(write_file_atomically(dir / "f" / "below-a-file", "x").ok());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

TEST(JsonStores, OneSharedStorePerFile) {
    TempDir dir;
    std::filesystem::create_directories(dir / "a");
    JsonStores stores(kNeverOnItsOwn);
    auto one = stores.open(dir / "a" / "s.json");
    // Spells the first path differently: a/./../a/s.json comes down to a/s.json, so the same store
    // has to be returned.
    auto two = stores.open(dir / "a" / "." / ".." / "a" / "s.json");
    auto other = stores.open(dir / "a" / "t.json");
    ASSERT_TRUE(one && two && other);
    EXPECT_EQ(one->get(), two->get());
    EXPECT_NE(one->get(), other->get());
    (*one)->set("k", 1);
    EXPECT_EQ((*two)->get("k"), Json(1));  // a write is seen at once, before any save

    (*other)->set("k", 2);
    // One call has to save both stores, each into its own file.
    ASSERT_TRUE(stores.flush_all().ok());
    EXPECT_EQ(Json::parse(read_file(dir / "a" / "s.json"))["k"], 1);
    EXPECT_EQ(Json::parse(read_file(dir / "a" / "t.json"))["k"], 2);

    EXPECT_FALSE(stores.open("").ok());
    EXPECT_FALSE(stores.open(dir / "a").ok());  // a directory
}

}  // namespace
}  // namespace sorvi::store
