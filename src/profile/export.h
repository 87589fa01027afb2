// Captures the current user's settings into a settings profile file, with
// the wallpaper image and the user's fonts in its companion folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "profile/profile_format.h"
#include "util/error.h"

namespace kibrax::profile {

// Writes the profile (the machine-specific sections only with `all`) and
// answers it as written. A section whose key cannot be read is left out; a
// file that cannot be copied gets no FileRef. Fails only with "gravando {}".
Result<ProfileImage> export_profile(std::string_view path, bool all);

// "{} seção(ões), {} valor(es)": sections, and their values with those of
// their subkeys.
std::string summarize_profile(const ProfileImage& image);
// The number of values of one section, its subkeys' included.
size_t section_value_count(const SectionSnapshot& section);

// LOCALAPPDATA\Microsoft\Windows\Fonts; nothing when LOCALAPPDATA is unset.
std::optional<std::string> user_fonts_dir();

}  // namespace kibrax::profile
