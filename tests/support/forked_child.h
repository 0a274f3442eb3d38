#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vantori::testing {

// Runs `body` in a forked child process and returns the text it returned (an exception becomes
// "exception: " and its message); "child ended abnormally" when the child crashed or was killed.
// `body` must report through its result: assertions made inside the child are lost. Call from the
// test's main thread.
std::string inChild(const std::function<std::string()>& body);

// inChild on a child for which file permission bits bind even when the tests run as root (it sheds
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from its effective set first). std::nullopt when the
// child cannot shed them, so a refusal cannot be staged here. A child that ends abnormally yields a
// text saying so.
std::optional<std::string> inPermissionBoundChild(const std::function<std::string()>& body);

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this process's effective capabilities, so that
// file permission bits bind even for root; true when neither is left. Call it in a child process.
bool shedPermissionOverrides();

}  // namespace vantori::testing
