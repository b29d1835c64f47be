// Semantic versions as the updater compares them: MAJOR.MINOR.PATCH with an
// optional pre-release and build part, ordered by the semantic-versioning rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::update {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};

// None when the text is not a semantic version (no leading "v", no spaces).
std::optional<SemVer> parse_semver(std::string_view text);

// <0, 0 or >0. Build metadata takes no part; a pre-release sorts before its release.
int compare(const SemVer& a, const SemVer& b);

}  // namespace vesko::update
