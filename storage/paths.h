#pragma once

#include <filesystem>

namespace vantori::Paths {

// The support folder ($VANTORI_SYNC_HOME, else the data home's "VantoriSync", seeded once from
// "TolvenarSync"); created when missing. Never fails: file-system errors are ignored.
std::filesystem::path support();

}  // namespace vantori::Paths
