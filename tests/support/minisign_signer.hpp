// A minisign key pair made by Debian's minisign at test time, and signatures made
// with it, in the base64 forms the updater reads.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesko::test {

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string base64(std::string_view data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

class MinisignSigner {
 public:
  MinisignSigner(const std::filesystem::path& dir, const std::string& name)
      : dir_(dir), name_(name) {
    run("minisign -G -W -p '" + file("pub") + "' -s '" + file("key") + "'");
    pubkey = base64(read_bytes(file("pub")));
  }
  // The base64 text of the .minisig file of `data`.
  std::string sign(std::string_view data, const std::string& comment, bool legacy = false) {
    write_bytes(file("data"), data);
    return sign_file(file("data"), comment, legacy);
  }
  // The same for a file on disk, however large.
  std::string sign_file(const std::string& path, const std::string& comment, bool legacy = false) {
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + file("key") + "' -m '" + path +
        "' -x '" + file("sig") + "' -t '" + comment + "'");
    return base64(read_bytes(file("sig")));
  }
  std::string pubkey;  // base64 of the public-key file

 private:
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  }
  std::string file(const char* ext) const { return (dir_ / (name_ + "." + ext)).string(); }
  std::filesystem::path dir_;
  std::string name_;
};

}  // namespace vesko::test
