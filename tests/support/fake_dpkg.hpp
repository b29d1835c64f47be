// A dpkg database of a test's own, which the real dpkg-query reads through its
// --admindir: the package vesko-studio installed with the given files (and
// their folders) as its files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/minisign_signer.hpp"

namespace vesko::test {

// Makes the database under `dir`; answers the query command that reads it.
inline std::vector<std::string> fake_dpkg(const std::filesystem::path& dir,
                                          const std::vector<std::filesystem::path>& files) {
  const std::filesystem::path admin = dir / "dpkg";
  std::filesystem::create_directories(admin / "info");
  write_bytes(admin / "status",
              "Package: vesko-studio\nStatus: install ok installed\nVersion: 0.4.0\n"
              "Architecture: amd64\nMaintainer: you\nDescription: A desktop application\n\n");
  std::string list = "/.\n/usr\n/usr/bin\n/usr/bin/vesko-studio-other\n";
  for (const std::filesystem::path& file : files) {
    for (auto p = file.parent_path(); p != p.root_path(); p = p.parent_path()) {
      list += p.string() + "\n";
    }
    list += file.string() + "\n";
  }
  write_bytes(admin / "info" / "vesko-studio.list", list);
  return {"dpkg-query", "--admindir=" + admin.string()};
}

}  // namespace vesko::test
