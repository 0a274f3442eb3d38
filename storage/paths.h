#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantori::Paths {

// Where the support folder lies: `folder`, seeded once from `legacy` when it has one. A folder the
// user named has none, and is never narrowed (it may be shared on purpose).
struct SupportLocation {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> legacy;

  bool operator==(const SupportLocation&) const = default;
};

// The location: `named` (the value of VANTORI_SYNC_HOME) taken as given when present, also when
// empty (no tilde expansion, no normalisation), else dataHome + "/VantoriSync" with
// dataHome + "/TolvenarSync" as its legacy folder. Pure.
SupportLocation locate(const std::optional<std::string>& named, const std::filesystem::path& dataHome);

// The support folder at `location`, created (owner-only) when missing; ours is first seeded once
// from the legacy folder and narrowed to owner-only when found wider. Never fails: file-system
// errors are ignored. Blocking; any thread.
std::filesystem::path support(const SupportLocation& location);

}  // namespace vantori::Paths
