// Volume sources: drives through their raw device, shadow copy devices,
// plain files, and the texts that are refused.
#include "image/volume_source.h"

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "support/test_machine.h"

namespace kibrax::image {
namespace {

using testing::TestMachine;

// F: is a 16 MiB raw device whose file system only counts 8 MiB of clusters.
TestMachine machine(bool elevated = true) {
    // G: has an empty file system name and no device size of its own; MeasuresADrive expects that
    // name back as nullopt, not as an empty string.
    nlohmann::json d = nlohmann::json::parse(R"({
        "drives": [{"letter": "F", "label": "Backup", "filesystem": "NTFS", "kind": "fixed",
                    "total_bytes": 8388608, "free_bytes": 4194304, "device_size": 16777216},
                   {"letter": "G", "label": "", "filesystem": "", "kind": "removable", "total_bytes": 1048576}],
        "folders": ["F:\\Users"],
        "files": [{"path": "F:\\disk.img", "size": 3000000}]
    })");
    // Added after parsing, so one description serves both the elevated and the plain machine.
    d["elevated"] = elevated;
    return TestMachine::create(d);
}

// Folds success into "ok", so comparing with an error text also fails, and readably, when a source
// opens that should not.
std::string message(const Result<VolumeSource>& r) { return r.has_value() ? "ok" : r.error().message(); }

TEST(VolumeSource, RecognisesDriveAndShadowTexts) {
    // Spaces are trimmed, the letter is raised to upper case and what follows the drive is
    // dropped; a letter without its colon is no drive.
    EXPECT_EQ(raw_volume_path(" f: "), "\\\\.\\F:");
    EXPECT_EQ(raw_volume_path("\\\\?\\f:\\Users"), "\\\\.\\F:");
    EXPECT_EQ(raw_volume_path("F"), std::nullopt);
    const std::string prefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
    EXPECT_TRUE(is_shadow_device(prefix));
    EXPECT_TRUE(is_shadow_device("  \\\\.\\globalroot\\device\\harddiskvolumeshadowcopy12\\ "));
    // The prefix has 46 characters, so this cut loses only the final y: a near match must not
    // pass.
    EXPECT_FALSE(is_shadow_device(prefix.substr(0, 45)));
    EXPECT_FALSE(is_shadow_device("C:\\GLOBALROOT"));
}

TEST(VolumeSource, MeasuresADrive) {
    auto m = machine();
    // The folder is not on this machine: only the drive in the path counts for measuring, while
    // source keeps the text as it was given.
    auto g = volume_geometry("f:\\qualquer\\coisa");
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(g->source, "f:\\qualquer\\coisa");
    EXPECT_EQ(g->filesystem, "NTFS");
    EXPECT_EQ(g->total_bytes, 8388608u);
    EXPECT_EQ(g->sector_bytes, 512u);
    EXPECT_EQ(g->cluster_bytes % 512, 0u);
    auto g2 = volume_geometry("G:");
    ASSERT_TRUE(g2.has_value());
    EXPECT_EQ(g2->filesystem, std::nullopt);

    // The first two cannot be read as a drive at all; Q: can, but the machine has none, and so it
    // gets a different message.
    const std::pair<const char*, const char*> refused[] = {
        {"F", "não sei abrir F: use F:, F:\\ ou \\.\\F:"},
        {"banana", "não sei abrir banana: use F:, F:\\ ou \\.\\F:"},
        {"Q:", "o disco Q: não existe nesta máquina"},
    };
    for (const auto& [text, want] : refused) {
        auto r = volume_geometry(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), want);
    }
}

TEST(VolumeSource, MeasuringFailureNamesTheRoot) {
    auto m = machine();
    platform::inject_fault(m.host("F:\\"), platform::FaultOp::Read, EIO);
    auto g = volume_geometry("F:");
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), "não consegui medir F:\\ (talvez precise de elevação)");
}

TEST(VolumeSource, ADriveReadsItsRawDeviceWithTheDeviceLength) {
    auto m = machine();
    for (const char* text : {"F:", "f:\\", "\\\\.\\F:", "\\\\?\\F:"}) {
        auto s = open_volume_source(text);
        ASSERT_TRUE(s.has_value()) << text << ": " << s.error().message();
        EXPECT_EQ(s->path, "\\\\.\\F:");
        // The device's own length, not the 8 MiB its clusters cover.
        EXPECT_EQ(s->length, 16777216u);
        EXPECT_FALSE(s->is_shadow);
    }
}

TEST(VolumeSource, AFileIsReadAsItselfAndAFolderIsRefused) {
    auto m = machine();
    auto f = open_volume_source(" F:\\disk.img ");
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->path, "F:\\disk.img");
    EXPECT_EQ(f->length, 3000000u);
    EXPECT_EQ(message(open_volume_source("F:\\Users")),
              "F:\\Users é uma pasta, não um volume. Para a imagem do volume use a unidade (F:) ou o disco "
              "(\\\\.\\F:); para copiar arquivos use a imagem de pasta.");
}

TEST(VolumeSource, APathThatNamesNothingIsRefusedNotReadAsTheDrive) {
    auto m = machine();
    EXPECT_EQ(message(open_volume_source("F:\\Userz")),
              "F:\\Userz não existe: para a imagem do volume inteiro use a unidade (F:) ou o disco (\\\\.\\F:)");
    // A missing drive is reported as such, before anything is said about the path on it.
    EXPECT_EQ(message(open_volume_source("Q:\\x")), "o disco Q: não existe nesta máquina");
    EXPECT_EQ(message(open_volume_source("banana")), "não sei abrir banana: use F:, F:\\ ou \\.\\F:");
}

TEST(VolumeSource, ARawDriveNeedsElevationAFileDoesNot) {
    auto m = machine(false);
    auto s = open_volume_source("F:");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "abrindo \\\\.\\F: (volume bruto exige elevação; arquivo comum não)");
    // The system's code stays on the error beside the text, so callers can test for EACCES without
    // parsing a message.
    EXPECT_EQ(s.error().os_code(), EACCES);
    EXPECT_TRUE(open_volume_source("F:\\disk.img").has_value());
}

TEST(VolumeSource, AShadowDeviceTakesItsLengthFromTheDeviceOrTheMeasuringDrive) {
    auto m = machine();
    m.write("F:\\x", "");  // the drive exists; the devices folder is the machine's
    std::string dir = m.folder() + "/devices";
    // ASSERT_NE leaves only this lambda, not the test, when a file cannot be created.
    auto write_host = [](const std::string& path, std::string_view bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    write_host(dir + "/HarddiskVolumeShadowCopy3", std::string(5000, 'v'));
    write_host(dir + "/HarddiskVolumeShadowCopy4", "");

    // Found although the device file's name has capitals; the path keeps the caller's spelling
    // without the outer spaces.
    auto s = open_volume_source(" \\\\?\\globalroot\\device\\harddiskvolumeshadowcopy3 ");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->path, "\\\\?\\globalroot\\device\\harddiskvolumeshadowcopy3");
    EXPECT_EQ(s->length, 5000u);
    EXPECT_TRUE(s->is_shadow);

    const std::string empty = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4\\\\";
    // The device file is empty, so its own length says nothing; the length comes from F: as its
    // file system counts it, 8388608, not from the 16777216 of its raw device.
    auto measured = open_volume_source(empty, std::string_view("F:\\"));
    ASSERT_TRUE(measured.has_value()) << measured.error().message();
    EXPECT_EQ(measured->length, 8388608u);
    // Without a drive to measure by, a length of zero is an error, and the text is echoed with its
    // closing backslashes.
    EXPECT_EQ(message(open_volume_source(empty)), "não consegui medir o tamanho do snapshot VSS " + empty);
}

}  // namespace
}  // namespace kibrax::image
