// The one way tests make a temporary folder: a fresh folder under the
// temporary folder ($TMPDIR, else /tmp), owned by the object and removed
// with everything in it when the object goes, also when the test fails.
//
//   const kibrax::testing::TempFolder dir("kibrax-walk");
//   write(dir / "a.txt", ...);   // dir.path() is the host folder
#pragma once

#include <string>
#include <string_view>

namespace kibrax::testing {

class TempFolder {
public:
    // The folder's name is prefix, a dash and six random characters.
    explicit TempFolder(std::string_view prefix = "kibrax-test");
    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&& other) noexcept;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::string& path() const { return path_; }
    // The host path of rel ("a/b.txt") below the folder.
    std::string operator/(std::string_view rel) const;

private:
    std::string path_;
};

// Removes a host folder with everything in it, read-only parts included;
// nothing when it is missing.
void remove_folder(const std::string& path);

}  // namespace kibrax::testing
