// The file facade over a test machine's drive map.
#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/machine.h"
#include "support/test_machine.h"

namespace kibrax::fs {
namespace {

using platform::FaultOp;
using testing::TestMachine;

// Each drive letter is a folder under the machine's drives folder. Resolving matches existing
// names without regard to case and returns the case on disk, so every spelling of one file ends at
// the same host path.
TEST(Fs, DrivePathsResolveWithoutCaseAndMapBack) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\Users\\ana\\Documents\\Nota.TXT", "text": "oi"}]})");
    std::string host = m.host("C:\\Users\\ana\\Documents\\Nota.TXT");
    EXPECT_EQ(host, m.folder() + "/drives/C/Users/ana/Documents/Nota.TXT");
    EXPECT_EQ(*host_path("c:\\USERS\\Ana\\documents\\nota.txt"), host);
    EXPECT_EQ(*host_path("C:/Users/ana/Documents/../Documents/./Nota.TXT"), host);
    EXPECT_EQ(*host_path("\\\\?\\C:\\Users\\ana\\Documents\\Nota.TXT"), host);
    // A missing tail keeps the case it was written in.
    EXPECT_EQ(*host_path("c:\\users\\ana\\Novo\\X"), m.folder() + "/drives/C/Users/ana/Novo/X");
    // ".." never climbs out of the drive.
    EXPECT_EQ(*host_path("C:\\..\\..\\Users"), m.folder() + "/drives/C/Users");
    EXPECT_EQ(windows_path(host), "C:\\Users\\ana\\Documents\\Nota.TXT");
    EXPECT_EQ(windows_path(m.folder() + "/drives/D"), "D:\\");
    EXPECT_EQ(*read_file("c:\\users\\ana\\documents\\nota.txt"), "oi");
}

TEST(Fs, HostPathsPassThroughAndMissingDrivesFail) {
    auto m = TestMachine::create();
    const kibrax::testing::TempFolder temp("kibrax-fs");
    // This folder lies outside the machine's drive map, so its paths stay the same in both
    // directions, with no drive letter added.
    std::string outside = temp.path();
    ASSERT_TRUE(write_file(outside + "/x", "host").has_value());
    EXPECT_EQ(*host_path(outside + "/x"), outside + "/x");
    EXPECT_EQ(windows_path(outside + "/x"), outside + "/x");
    EXPECT_EQ(*read_file(outside + "/x"), "host");
    ASSERT_TRUE(remove_tree(outside).has_value());

    // A drive the machine does not have reads as a missing file, so callers meet the usual ENOENT.
    auto missing = read_file("Q:\\x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    EXPECT_FALSE(host_path("\\\\server\\share\\x").has_value());
    // The explicit length keeps the NUL inside the view; built from the bare literal, the view
    // would end at C:\Users and the check for embedded NULs would not be reached.
    EXPECT_EQ(host_path(std::string_view("C:\\Users\0\\x", 12)).error().os_code(), EINVAL);
}

TEST(Fs, OnTheHostMachineCIsTheRoot) {
    // The machine in use is shared by the whole process, so the current one is kept here and put
    // back at the end. A failed EXPECT does not leave the test, so it does not skip that last
    // step.
    auto before = platform::machine();
    platform::use_machine(platform::Machine::host());
    EXPECT_EQ(*host_path("C:\\"), "/");
    EXPECT_EQ(*host_path("C:\\tmp\\..\\tmp\\x"), "/tmp/x");
    EXPECT_EQ(*host_path("C:\\tmp\\..\\.."), "/");
    EXPECT_EQ(windows_path("/tmp/x"), "C:\\tmp\\x");
    EXPECT_EQ(windows_path("/"), "C:\\");
    platform::use_machine(before);
}

TEST(Fs, StatListReadWriteRemove) {
    auto m = TestMachine::create();
    ASSERT_TRUE(create_dirs("D:\\Apps\\Tool\\bin").has_value());
    ASSERT_TRUE(create_dir("D:\\Apps\\Tool\\bin").has_value());  // already there is fine
    ASSERT_TRUE(write_file("D:\\Apps\\Tool\\a.bin", std::string(100000, 'x')).has_value());
    ASSERT_TRUE(append_file("D:\\Apps\\Tool\\a.bin", "yz").has_value());
    // The last digits are not zero, so a time cut to seconds or microseconds on the way to disk or
    // back would fail the comparison below.
    ASSERT_TRUE(set_mtime("D:\\Apps\\Tool\\a.bin", 1'700'000'000'123'456'789).has_value());

    auto st = stat("d:\\apps\\tool\\A.BIN");
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->kind, Kind::File);
    // 100000 bytes written and 2 appended: the append added to the file and did not replace it.
    EXPECT_EQ(st->size, 100002u);
    EXPECT_EQ(st->mtime_ns, 1'700'000'000'123'456'789);
    EXPECT_TRUE(is_dir("D:\\Apps\\Tool\\bin"));
    EXPECT_FALSE(is_file("D:\\Apps\\Tool\\bin"));
    EXPECT_FALSE(exists("D:\\Apps\\none"));
    EXPECT_EQ(stat("D:\\Apps\\none").error().message(), "No such file or directory (os error 2)");

    auto entries = list("D:\\Apps\\Tool");
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2u);
    // The kind is derived from the name, so the check holds in whatever order the entries are
    // listed.
    for (const auto& e : *entries) EXPECT_EQ(e.kind, e.name == "bin" ? Kind::Dir : Kind::File) << e.name;

    // The two removals do not stand in for each other: a folder is refused by remove_file, and
    // remove_dir refuses one that still has entries, here a.bin and bin.
    EXPECT_EQ(remove_file("D:\\Apps\\Tool\\bin").error().os_code(), EISDIR);
    EXPECT_EQ(remove_dir("D:\\Apps\\Tool").error().os_code(), ENOTEMPTY);
    ASSERT_TRUE(remove_tree("D:\\Apps").has_value());
    EXPECT_FALSE(exists("D:\\Apps"));
}

// A document the user picks is read only when it is a file within its
// limit, so a device, a pipe or a huge file never fills memory.
TEST(Fs, ADocumentIsReadOnlyWhenItIsAFileWithinItsLimit) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\d\\small.json", "text": "0123456789"}],
                                     "links": [{"path": "C:\\d\\atalho.json", "target": "small.json", "type": "file"}]})");
    // The pipe is made with a host call on the host path, then reached as C:\d\pipe in the table.
    // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
    // reader that simply opened it would hang the test.
    const std::string fifo = m.host("C:\\d") + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        // The limit is inclusive: the 10 bytes of small.json pass with a limit of 10 and are
        // refused with 9.
        uint64_t limit;
        std::string answer;  // the bytes, or the error text
    };
    const Case cases[] = {
        {"C:\\d\\small.json", 10, "0123456789"},
        {"C:\\d\\small.json", 9, "C:\\d\\small.json is larger than 9 bytes"},
        // Reached through a link, the file it points at is read.
        {"C:\\d\\atalho.json", 10, "0123456789"},
        // Its size reads 0 but it holds more, as a file that grows while it
        // is read: the limit holds for what is read.
        {"/proc/self/cmdline", 16, "/proc/self/cmdline is larger than 16 bytes"},
        {"C:\\d", 1 << 20, "C:\\d is not a file"},
        {"C:\\d\\pipe", 1 << 20, "C:\\d\\pipe is not a file"},
        {"/dev/zero", 1 << 20, "/dev/zero is not a file"},
        {"C:\\d\\none.json", 1 << 20, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = read_document(c.path, c.limit);
        // Contents and error text are compared through one string, so a case that fails when it
        // should succeed shows its message in the output.
        EXPECT_EQ(r.has_value() ? *r : r.error().message(), c.answer);
    }
}

TEST(Fs, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\j.json", "text": "old"}]})");
    ASSERT_TRUE(write_file_atomic("C:\\j.json", "new contents").has_value());
    EXPECT_EQ(m.read("C:\\j.json"), "new contents");
    // The fault lets 3 bytes through and then fails, so the write stops partway. It is set on the
    // target's name and must still strike although the new contents do not go straight into that
    // file.
    platform::inject_fault("C:\\j.json", FaultOp::Write, ENOSPC, 3);
    auto broken = write_file_atomic("C:\\j.json", "would be torn");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().os_code(), ENOSPC);
    // The target still holds the previous whole contents, neither the first 3 bytes of the new
    // text nor an empty file.
    EXPECT_EQ(m.read("C:\\j.json"), "new contents");
    // Both the write that succeeded and the one that failed must have cleaned up by now.
    auto entries = list("C:\\");
    ASSERT_TRUE(entries.has_value());
    for (const auto& e : *entries) EXPECT_EQ(e.name.find(".tmp"), std::string::npos) << e.name;
}

TEST(Fs, RenameKeepsWindowsRules) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\a\\Old.txt", "text": "1"},
                                               {"path": "C:\\a\\other.txt", "text": "2"}]})");
    // Across drives Windows refuses even though both are folders of one host disk.
    auto cross = rename("C:\\a\\Old.txt", "D:\\Old.txt");
    ASSERT_FALSE(cross.has_value());
    // EXDEV is what a host rename between two file systems gives. Here it has to come from
    // comparing the drives, since the host itself could do this move.
    EXPECT_EQ(cross.error().os_code(), EXDEV);
    // Replacing an existing file.
    ASSERT_TRUE(rename("C:\\a\\other.txt", "C:\\a\\old.txt").has_value());
    // The target was written as old.txt but names the existing Old.txt, so that file is replaced
    // and no second one appears beside it.
    EXPECT_EQ(m.read("C:\\a\\Old.txt"), "2");
    // Folders are never replaced, nor replace anything.
    ASSERT_TRUE(create_dirs("C:\\a\\empty").has_value());
    ASSERT_TRUE(create_dirs("C:\\b").has_value());
    // POSIX rename lets a folder replace an empty folder, so this refusal must be made before the
    // host call.
    EXPECT_EQ(rename("C:\\b", "C:\\a\\empty").error().os_code(), EISDIR);
    EXPECT_EQ(rename("C:\\a\\Old.txt", "C:\\a\\empty").error().os_code(), EISDIR);
    EXPECT_EQ(rename("C:\\b", "C:\\a\\Old.txt").error().os_code(), EEXIST);
    ASSERT_TRUE(rename("C:\\b", "C:\\a\\b2").has_value());
    // Both folders go away so that the listing below holds the one file alone.
    ASSERT_TRUE(remove_dir("C:\\a\\empty").has_value());
    ASSERT_TRUE(remove_dir("C:\\a\\b2").has_value());
    // A change of letter case only renames.
    ASSERT_TRUE(rename("C:\\a\\Old.txt", "C:\\a\\OLD.txt").has_value());
    auto names = list("C:\\a");
    // One entry shows two things: other.txt was moved and not copied, and the change of case left
    // no file under the old spelling.
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ((*names)[0].name, "OLD.txt");
}

TEST(Fs, ReadonlyRefusesWritesEvenForRoot) {
    // Root passes the host's permission bits, so when the tests run as root the refusal has to
    // come from the facade's own check of the flag.
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\ro.txt", "text": "keep", "readonly": true}]})");
    EXPECT_TRUE(stat("C:\\ro.txt")->readonly);
    EXPECT_EQ(write_file("C:\\ro.txt", "x").error().os_code(), EACCES);
    // A replacement by rename needs write access to the folder and not to the old file, so the
    // atomic path must look at the target's flag itself.
    EXPECT_EQ(write_file_atomic("C:\\ro.txt", "x").error().os_code(), EACCES);
    EXPECT_EQ(m.read("C:\\ro.txt"), "keep");
    ASSERT_TRUE(set_readonly("C:\\ro.txt", false).has_value());
    EXPECT_TRUE(write_file("C:\\ro.txt", "x").has_value());
}

TEST(Fs, LinksAndJunctionsAreReparsePointsNeverFollowed) {
    auto m = TestMachine::create(R"({
        "folders": ["D:\\Target\\sub"],
        "files": [{"path": "D:\\Target\\f.txt", "text": "t"}],
        "links": [{"path": "C:\\J", "target": "D:\\Target", "type": "junction"},
                  {"path": "C:\\DirLink", "target": "D:\\Target", "type": "dir"},
                  {"path": "C:\\FileLink", "target": "D:\\Target\\f.txt", "type": "file"},
                  {"path": "C:\\Gone", "target": "D:\\Missing", "type": "dir"},
                  {"path": "D:\\Target\\rel", "target": "sub", "type": "dir"}]})");
    // The target is compared as the link stores it: the relative "sub" comes back as written, not
    // joined to the link's folder.
    struct Case { const char* path; bool to_dir; bool junction; const char* target; };
    const Case cases[] = {
        {"C:\\J", true, true, "D:\\Target"},
        {"C:\\DirLink", true, false, "D:\\Target"},
        {"C:\\FileLink", false, false, "D:\\Target\\f.txt"},
        {"C:\\Gone", true, false, "D:\\Missing"},
        {"D:\\Target\\rel", true, false, "sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // stat describes the link itself. That is why C:\Gone, whose target does not exist, still
        // has a stat, still exists and still counts as a link to a folder.
        auto st = stat(c.path);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->kind, Kind::Link);
        EXPECT_EQ(st->link_to_dir, c.to_dir);
        EXPECT_EQ(st->junction, c.junction);
        EXPECT_TRUE(is_reparse_point(c.path));
        EXPECT_TRUE(exists(c.path));
        EXPECT_EQ(*read_link(c.path), c.target);
    }
    // Unlike stat, is_dir and read_file go through the link, so C:\J is a folder here while
    // C:\Gone, with nothing behind it, is not.
    EXPECT_TRUE(is_dir("C:\\J"));
    EXPECT_EQ(*read_file("C:\\J\\f.txt"), "t");
    EXPECT_EQ(*canonical("C:\\J\\f.txt"), "D:\\Target\\f.txt");
    EXPECT_FALSE(is_dir("C:\\Gone"));
    // Removing a link or a tree holding one never touches the target.
    ASSERT_TRUE(remove_file("C:\\J").has_value());
    ASSERT_TRUE(create_dirs("C:\\T").has_value());
    ASSERT_TRUE(create_junction("D:\\Target", "C:\\T\\in").has_value());
    ASSERT_TRUE(create_junction("D:\\Target", "C:\\T\\j2").has_value());
    // A junction can be removed as a folder too. The target's contents do not make it fail with
    // ENOTEMPTY, because the link alone is removed.
    ASSERT_TRUE(remove_dir("C:\\T\\j2").has_value());
    EXPECT_FALSE(exists("C:\\T\\j2"));
    ASSERT_TRUE(remove_tree("C:\\T").has_value());
    EXPECT_EQ(m.read("D:\\Target\\f.txt"), "t");
    // A junction needs an absolute target; a relative one is refused.
    EXPECT_FALSE(create_junction("rel", "C:\\bad").has_value());
}

// Another program swaps the tree's folders for links to a folder outside it
// while the tree is removed: whatever the timing, the outside folder keeps
// every file (a removal by path would go through a swapped link).
TEST(Fs, RemoveTreeNeverGoesThroughAFolderSwappedForALink) {
    auto m = TestMachine::create();
    constexpr int kFolders = 150, kFiles = 12;
    // The files f1.txt to f11.txt have the same names as files in the tree's folders, so a removal
    // by path through a swapped link would find and delete them.
    m.write("D:\\Keep\\a.txt", "keep");
    for (int i = 1; i < kFiles; ++i) m.write(fmt::format("D:\\Keep\\f{}.txt", i), "keep");
    const std::string keep = m.host("D:\\Keep");
    for (int round = 0; round < 5; ++round) {
        for (int d = 0; d < kFolders; ++d)
            for (int i = 0; i < kFiles; ++i) m.write(fmt::format("C:\\T\\s{:03}\\f{}.txt", d, i), "x");
        const std::string tree = m.host("C:\\T");
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            // The index wraps from 149 back to 0, so the swapping goes on until done is set, for
            // as long as the removal runs.
            for (int d = 0; !done && d < kFolders; d = (d + 1) % kFolders) {
                const std::string sub = fmt::format("{}/s{:03}", tree, d);
                // The real folder is moved aside first, because symlink fails on a name that is
                // taken. If the rename fails, for instance because the folder is already removed,
                // no link is made.
                if (::rename(sub.c_str(), (sub + ".away").c_str()) == 0) (void)::symlink(keep.c_str(), sub.c_str());
            }
        });
        (void)remove_tree("C:\\T");
        // Set before the join: the thread's loop has no other end, so joining first would wait
        // forever.
        done = true;
        swapper.join();
        std::error_code ec;
        // Clears what the race left, such as folders moved aside and links, so that the next round
        // starts from a fresh tree. remove_all deletes links without following them, and the tree
        // may already be gone, so the error is ignored.
        std::filesystem::remove_all(tree, ec);
        ASSERT_EQ(m.read("D:\\Keep\\a.txt"), "keep") << "round " << round;
        for (int i = 1; i < kFiles; ++i) ASSERT_TRUE(exists(fmt::format("D:\\Keep\\f{}.txt", i))) << "round " << round;
    }
}

TEST(Fs, SpaceComesFromTheDescriptionOrTheHost) {
    // Drive E is described without sizes, so its numbers come from the host disk and can only be
    // checked for sense. C has fixed sizes: 256 << 30 is 256 GiB.
    auto m = TestMachine::create(R"({"drives": [{"letter": "E", "label": "", "kind": "removable",
                                                 "filesystem": "FAT32"}]})");
    auto c = space("C:\\Users");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->total, 256ull << 30);
    EXPECT_EQ(c->free, 100ull << 30);
    auto e = space("E:\\");
    ASSERT_TRUE(e.has_value());
    EXPECT_GT(e->total, 0u);
    EXPECT_LE(e->free, e->total);
}

TEST(Fs, InjectedFaultsFailLikeTheOs) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\d\\a.bin", "size": 1000}]})");
    struct Case { FaultOp op; int code; };
    const Case cases[] = {{FaultOp::Open, EACCES}, {FaultOp::Read, EIO}, {FaultOp::Stat, EACCES},
                          {FaultOp::Remove, EBUSY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.op));
        // The cases share one file, so a fault still in place would spoil the next: a leftover
        // Open fault would answer the Read case with EACCES instead of EIO.
        platform::clear_faults();
        // Written in another case than the calls below use: a fault is matched to the file, not to
        // the spelling.
        platform::inject_fault("c:\\D\\A.BIN", c.op, c.code);
        Status r;
        // read_file and stat return different result types; this keeps just the error, so that
        // every case can be checked through one Status.
        auto keep_error = [&](const auto& result) {
            if (!result.has_value()) r = std::unexpected(result.error());
        };
        switch (c.op) {
            case FaultOp::Open:
            case FaultOp::Read: keep_error(read_file("C:\\d\\a.bin")); break;
            case FaultOp::Stat: keep_error(stat("C:\\d\\a.bin")); break;
            default: r = remove_file("C:\\d\\a.bin"); break;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().os_code(), c.code);
        EXPECT_EQ(r.error().message(), Error::os(c.code).message());
    }
    platform::clear_faults();
    platform::inject_fault("C:\\d", FaultOp::List, EACCES);
    EXPECT_EQ(list("C:\\d").error().os_code(), EACCES);
    platform::inject_fault("C:\\d\\a.bin", FaultOp::Rename, EBUSY);
    EXPECT_EQ(rename("C:\\d\\a.bin", "C:\\d\\b.bin").error().os_code(), EBUSY);
    platform::clear_faults();
    // The same rename now works, which also shows that the refused one had left a.bin where it
    // was.
    EXPECT_TRUE(rename("C:\\d\\a.bin", "C:\\d\\b.bin").has_value());
}

TEST(Fs, FaultsAfterBytesBreakStreamsMidway) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\big.bin", "size": 10000}]})");
    platform::inject_fault("C:\\big.bin", FaultOp::Read, EIO, 4096);
    auto f = File::open("C:\\big.bin", File::Mode::Read);
    ASSERT_TRUE(f.has_value());
    // The buffer does not divide 4096 evenly: after a full read of 3000 bytes, the next must be
    // cut to the 1096 left before the fault instead of failing whole.
    std::vector<char> buf(3000);
    uint64_t total = 0;
    Status failed;
    for (;;) {
        auto n = f->read(buf.data(), buf.size());
        if (!n.has_value()) {
            failed = std::unexpected(n.error());
            break;
        }
        // A read of 0 bytes means the end of the file. It would come after 10000 bytes, past the
        // fault, and without this check the loop could spin on it.
        ASSERT_GT(*n, 0u);
        total += *n;
    }
    EXPECT_EQ(total, 4096u);
    EXPECT_EQ(failed.error().os_code(), EIO);

    platform::inject_fault("C:\\out.bin", FaultOp::Write, ENOSPC, 5000);
    auto out = File::open("C:\\out.bin", File::Mode::CreateTruncate);
    ASSERT_TRUE(out.has_value());
    std::string block(3000, 'b');
    EXPECT_TRUE(out->write_all(block.data(), block.size()).has_value());
    // The first block leaves 2000 of the 5000 allowed bytes. This one writes those and then fails,
    // so the file ends at 5000 bytes and not at 3000.
    auto second = out->write_all(block.data(), block.size());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().os_code(), ENOSPC);
    ASSERT_TRUE(out->close().has_value());
    EXPECT_EQ(stat("C:\\out.bin")->size, 5000u);
}

TEST(Fs, FileStreamsPositionsAndSizes) {
    auto m = TestMachine::create();
    {
        // The inner scope ends this handle before the file is opened again below.
        auto f = File::open("C:\\s.bin", File::Mode::CreateNew);
        ASSERT_TRUE(f.has_value());
        ASSERT_TRUE(f->write_all("0123456789", 10).has_value());
        ASSERT_TRUE(f->sync().has_value());
    }
    EXPECT_EQ(File::open("C:\\s.bin", File::Mode::CreateNew).error().os_code(), EEXIST);
    auto f = File::open("C:\\s.bin", File::Mode::ReadWrite);
    ASSERT_TRUE(f.has_value());
    char buf[4];
    // pread takes its own offset: 4 bytes from offset 6 are the last four of the ten.
    EXPECT_EQ(*f->pread(buf, 4, 6), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    ASSERT_TRUE(f->seek(2).has_value());
    EXPECT_EQ(*f->read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "23");
    ASSERT_TRUE(f->truncate(5).has_value());
    EXPECT_EQ(*f->size(), 5u);
    // Linux lets a folder be opened for reading, but Windows denies access, and the facade answers
    // as Windows does.
    EXPECT_EQ(File::open("C:\\Users", File::Mode::Read).error().os_code(), EACCES);
}

}  // namespace
}  // namespace kibrax::fs
